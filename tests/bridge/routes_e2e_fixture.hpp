/*
 * SetUp calls sodium_init and start() before anything else, then starts a three-node simulated
 * cluster with demo data and writes a four-file document root under dir.path(). It points the
 * bridge config at node 0 with two threads. The server is not built in SetUp: the first serve() or
 * get() builds it, so a test may change config until then. TearDown drops the server before it
 * stops the cluster.
 */
#pragma once

// A bridge server in this process in front of a three-node simulated cluster in this process,
// seeded with the demo data, asked over loopback HTTP.

#include "http_test_client.hpp"

#include "../foundation/log_capture.hpp"

#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/www/program/bridge_config.hpp"

#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kvn::test {

namespace sim = kvn::simcluster;

// A parse error fails the test with the text shown, but does not stop it: the document is still
// returned.
inline rapidjson::Document parse(const std::string & text)
{
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

inline void write_file(const boost::filesystem::path & p, const std::string & content)
{
    std::ofstream out(p.string(), std::ios::binary);
    out << content;
}

class routes_e2e : public kvn::test::logged_test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        start();
        ring = std::make_unique<sim::cluster>(3);
        // start() returns an error code, so any failure to bring the cluster up ends SetUp here.
        ASSERT_FALSE(ring->start());
        sim::seed_demo_data(*ring);

        root = dir.path() / "www";
        boost::filesystem::create_directories(root / "js");
        write_file(root / "index.html", "<html><body>console</body></html>");
        write_file(root / "js" / "app.js", "console.log('kelvarin');");
        write_file(root / "empty.txt", "");
        // The length argument is needed: built from the literal alone, the string would stop at
        // the first NUL byte and be empty.
        write_file(root / "favicon.ico", std::string("\x00\x01\x02", 3));

        config.doc_root = root.string();
        config.remote_node = ring->at(0).listening_endpoint();
        config.threads = 2;
    }

    void TearDown() override
    {
        // The bridge goes first, while the node it talks to still runs.
        server.reset();
        if (ring) ring->stop();
        logged_test::TearDown();
    }

    kvn::test::running_server & serve()
    {
        // Built once: changes to config after the first request have no effect.
        if (!server) server = std::make_unique<kvn::test::running_server>(config);
        return *server;
    }

    http_reply get(const std::string & target, const std::vector<std::string> & headers = {})
    {
        return serve().get(target, headers);
    }

    std::string daemon(std::size_t i) const { return kvn::network::endpoint_to_string(ring->at(i).listening_endpoint()); }

    // The error lines of the route handlers, as "level|text".
    std::vector<std::string> errors_about(const std::string & context) { return lines_about("(context: " + context); }

    std::unique_ptr<sim::cluster> ring;
    boost::filesystem::path root;
    kvn::www::bridge_config config;
    std::unique_ptr<kvn::test::running_server> server;
};

// The text with every byte but letters, digits, parentheses and '_' percent-encoded.
inline std::string url_encoded(const std::string & text)
{
    std::string out;
    for (const char c : text)
    {
        // The cast keeps std::isalnum defined for bytes above 127, which a signed char would make
        // negative.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '_')
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace kvn::test
