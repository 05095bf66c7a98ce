// kvn_httpd stopped as a user stops it: while requests wait on the cluster, and with its standard
// output gone (`kvn_httpd ... | head -1`). Under the sanitizers the program is the
// sanitized one, and its standard error must stay empty.

#include "../http_test_client.hpp"
#include "httpd_process.hpp"
#include "../silent_nodes.hpp"

#include "../../foundation/log_capture.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using kvn::test::http_connection;
using silent_node = kvn::test::silent_nodes;
using kvn::test::httpd::exited_with;
using kvn::test::httpd::httpd_process;
using kvn::test::httpd::read_whole_file;
using kvn::test::httpd::scratch_dir;
using namespace std::chrono_literals;

boost::asio::ip::tcp::endpoint loopback(std::uint16_t port)
{
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Requests on cluster threads of their own, past the stop's grace: to a node that never answers,
// and to a ring that answers every message after a while, so that its requests are still decoding
// replies as the program ends. The program leaves them behind; nothing they use may be destroyed
// under them.
TEST(HttpdStop, RequestsStillOnTheClusterEndWithTheStop)
{
    ASSERT_GE(sodium_init(), 0);
    scratch_dir dir;
    silent_node silent;
    kvn::simcluster::cluster ring(3);
    ASSERT_FALSE(ring.start());
    kvn::simcluster::seed_demo_data(ring);
    for (std::size_t i = 0; i < ring.size(); ++i) ring.at(i).set_reply_delay(300ms);

    const std::string logs = (dir.path() / "logs").string();
    httpd_process p({"-a", "127.0.0.1:0", "--node", kvn::network::endpoint_to_string(ring.at(0).listening_endpoint()),
                     "-l", logs, "--log-flush-interval", "1", "--allowed-node", silent.daemon()});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);

    const std::string on_silent = "daemon=" + silent.daemon() + "&callback=cb";
    const std::vector<std::string> targets = {
        "/cluster_status", "/cluster_topology", "/global_status", "/query_find?query=find(tag='demo_ten')",
        "/get?alias=demo_greeting", "/cluster_status", "/query_find?query=find(tag='demo_ten')", "/cluster_topology",
        "/cluster_status?" + on_silent, "/global_status?" + on_silent, "/topology?" + on_silent};
    std::vector<std::unique_ptr<http_connection>> waiting;
    for (const std::string & target : targets)
    {
        waiting.push_back(std::make_unique<http_connection>(loopback(port), 30));
        ASSERT_FALSE(waiting.back()->send(kvn::test::get_request(target)));
    }
    ASSERT_TRUE(kvn::test::eventually([&] { return silent.accepted() >= 1; }, 30s));

    const auto stopped = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    // The grace for requests still running is two seconds; a wide bound, a check for a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    EXPECT_NE(r.out.find("requests to the cluster still running at shutdown: "), std::string::npos) << r.out;
    for (const auto & c : waiting) EXPECT_EQ(c->read_all(), ""); // closed without a reply
    const std::string log = read_whole_file(dir.path() / "logs" / "kvn_httpd.log");
    EXPECT_NE(log.find("shutting down kvn_httpd"), std::string::npos) << log;
}

// A reader of the standard output that goes away, and a SIGPIPE sent by hand, leave the bridge
// serving; the log file keeps every line, the last one included.
TEST(HttpdStop, ABrokenPipeDoesNotEndTheBridge)
{
    scratch_dir dir;
    const auto logs = dir.path() / "logs";
    httpd_process p({"-a", "127.0.0.1:0", "-l", logs.string(), "--log-flush-interval", "1"});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    p.close_output();

    // Each missing page logs an error line, which the next flush writes to the closed pipe too.
    const auto missing_pages_logged = [&](std::size_t n) {
        return kvn::test::eventually(
            [&] {
                const std::string log = read_whole_file(logs / "kvn_httpd.log");
                std::size_t found = 0;
                for (auto at = log.find("could not find the file"); at != std::string::npos;
                     at = log.find("could not find the file", at + 1))
                    ++found;
                return found >= n;
            },
            30s);
    };
    for (std::size_t i = 1; i <= 3; ++i)
    {
        http_connection c(loopback(port));
        EXPECT_EQ(kvn::test::parse_http_reply(c.exchange_raw(kvn::test::get_request("/view/missing.html"))).status, 404);
        ASSERT_TRUE(missing_pages_logged(i)) << i;
    }
    p.signal(SIGPIPE);
    {
        // Served after the writes to the pipe have failed and the signal has come.
        http_connection c(loopback(port));
        EXPECT_EQ(kvn::test::parse_http_reply(c.exchange_raw(kvn::test::get_request("/view/missing.html"))).status, 404);
        ASSERT_TRUE(missing_pages_logged(4));
    }

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    const std::string log = read_whole_file(logs / "kvn_httpd.log");
    EXPECT_NE(log.find("shutting down kvn_httpd"), std::string::npos) << log;
}

} // namespace
