// Which nodes a request may make the bridge connect to, end to end: the configured node, the nodes
// of its ring, and the endpoints the configuration allows. A request naming any other node is
// answered 403 before anything connects to it.

#include "../routes_e2e_fixture.hpp"
#include "../silent_nodes.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/www/http/reply.hpp"
#include "kvn/www/routes/node_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using endpoint = boost::asio::ip::tcp::endpoint;
using kvn::test::parse;
using kvn::test::silent_nodes;

// Every route that names its node with daemon=, naming `node`.
std::vector<std::string> routes_naming(const std::string & node)
{
    const std::string range = "&start=201701010000&end=201701020000";
    return {"/global_status?daemon=" + node + "&callback=cb",  "/cluster_status?daemon=" + node + "&callback=cb",
            "/history?daemon=" + node + range + "&callback=cb", "/cluster_history?daemon=" + node + range + "&callback=cb",
            "/config?daemon=" + node + "&callback=cb",         "/topology?daemon=" + node + "&callback=cb",
            "/cluster_topology?daemon=" + node + "&callback=cb"};
}

std::string refusal_of(const std::string & node)
{
    return "warning|a request names node " + node
         + ", which is neither a node of the configured cluster nor one of allowed_nodes: answered 403";
}

using node_admission = kvn::test::routes_e2e;

TEST_F(node_admission, a_node_outside_the_cluster_is_refused_before_anything_connects_to_it)
{
    // It would take any connection and close it at once: the count shows whether one was opened.
    silent_nodes outside(1, silent_nodes::on_accept::close);
    const std::vector<std::string> targets = routes_naming(outside.daemon());
    // The first on a fresh bridge, which knows no ring yet and learns it from the configured node;
    // the others on a bridge that knows it.
    for (const std::string & target : targets)
    {
        const kvn::test::http_reply r = get(target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, http::server3::stock_page(403)) << target;
    }
    EXPECT_EQ(outside.accepted(), 0u);
    EXPECT_EQ(lines_about("answered 403"), std::vector<std::string>(targets.size(), refusal_of(outside.daemon())));

    // Any address and port: a node that is not there is refused as fast as one that is.
    for (const std::string node : {"127.0.0.2:22", "[::1]:5432", "10.255.255.1:2836"})
        EXPECT_EQ(get("/global_status?daemon=" + node + "&callback=cb").status, 403) << node;
    EXPECT_EQ(lines_about("answered 403").size(), targets.size() + 3);
}

TEST_F(node_admission, the_ring_and_the_allowed_nodes_are_served_and_no_other)
{
    sim::cluster other(2);
    ASSERT_FALSE(other.start());
    const std::string allowed = kvn::network::endpoint_to_string(other.at(0).listening_endpoint());
    const std::string not_allowed = kvn::network::endpoint_to_string(other.at(1).listening_endpoint());
    config.allowed_nodes.push_back(other.at(0).listening_endpoint());

    // On a fresh bridge a node of the ring other than the configured one is served: a cluster
    // thread learns the ring first.
    for (const std::string & target : routes_naming(daemon(2))) EXPECT_EQ(get(target).status, 200) << target;
    for (const std::string & target : routes_naming(daemon(1))) EXPECT_EQ(get(target).status, 200) << target;
    // The console's history links name the node as its own topology gives it.
    const std::string center = parse(get("/topology").body)["center"]["endpoint"].GetString();
    EXPECT_EQ(get("/history?daemon=" + center + "&start=201701010000&end=201701020000&callback=cb").status, 200);

    // Another cluster's node: refused, unless allowed.
    EXPECT_EQ(get("/global_status?daemon=" + not_allowed + "&callback=cb").status, 403);
    EXPECT_EQ(other.at(1).accepted_connections(), 0u);
    EXPECT_EQ(lines_about("answered 403"), std::vector<std::string>{refusal_of(not_allowed)});
    EXPECT_EQ(get("/global_status?daemon=" + allowed + "&callback=cb").status, 200);
    EXPECT_EQ(get("/cluster_status?daemon=" + allowed + "&callback=cb").status, 200);
    other.stop();
}

TEST_F(node_admission, while_the_configured_node_cannot_be_reached_no_other_node_is_asked)
{
    silent_nodes outside(1, silent_nodes::on_accept::close);
    const std::string configured = daemon(0);
    ring->at(0).shut_down();

    // Whether the node belongs to the cluster cannot be told: the request fails as the configured
    // node's connection does, and nothing connects to the node it names.
    EXPECT_EQ(get("/global_status?daemon=" + outside.daemon() + "&callback=cb").status, 503);
    EXPECT_EQ(outside.accepted(), 0u);
    EXPECT_EQ(lines_about("cannot be checked"),
              std::vector<std::string>{"warning|a request names node " + outside.daemon()
                                       + ", which cannot be checked against the configured cluster while the "
                                         "configured node cannot be reached"});
    EXPECT_EQ(lines_about("(context: connect to client"),
              std::vector<std::string>{"error|an error (context: connect to client, code 0xd300000e) with node "
                                       + configured + ": Connection refused."});
}

// The ring is learned again after every request of the configured cluster: a ring that changed is
// learned, and one that did not is not read again, so that learning does not queue behind a walk of
// the ring that holds the directory's lock.
TEST(node_admission_learning, learns_a_changed_ring_and_reads_an_unchanged_one_without_the_lock)
{
    using kvn::www::node_verdict;
    namespace chord = kvn::chord;
    const auto at = [](std::uint16_t port) { return endpoint(boost::asio::ip::make_address("127.0.0.1"), port); };
    const auto info = [&](std::uint64_t id, std::uint16_t port) {
        return chord::node_info{kvn::id{id, 0, 0, 0}, kvn::serialization::endpoint(at(port).address(), port)};
    };
    kvn::client::handle own(30);
    kvn::www::node_admission admission(at(7000), {});
    const auto insert = [&](const chord::arc & a) {
        kvn::client::node_directory::mutex_type::scoped_lock lock(own.directory().mutex(), true);
        ASSERT_TRUE(own.directory().insert_arc(a));
    };

    insert({info(30, 7003), info(10, 7001), info(20, 7002)});
    admission.learn_ring(own);
    EXPECT_EQ(admission.check(at(7001)), node_verdict::admitted);
    EXPECT_EQ(admission.check(at(7004)), node_verdict::refused);

    {
        kvn::client::node_directory::mutex_type::scoped_lock lock(own.directory().mutex(), true);
        auto learning = std::async(std::launch::async, [&] { admission.learn_ring(own); });
        const bool returned = learning.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        lock.release();
        EXPECT_TRUE(returned);
    }

    insert({info(10, 7001), info(40, 7004), info(30, 7003)});
    admission.learn_ring(own);
    EXPECT_EQ(admission.check(at(7004)), node_verdict::admitted);
}

// The nodes of the configured cluster, whose failures the log keeps apart from those of the nodes a
// client named from allowed_nodes: the configured node, and the ring as learned, whether or not a
// node of it is also allowed.
TEST(node_admission_learning, tells_the_configured_cluster_from_the_allowed_nodes)
{
    const auto at = [](std::uint16_t port) { return endpoint(boost::asio::ip::make_address("127.0.0.1"), port); };
    const auto info = [&](std::uint64_t id, std::uint16_t port) {
        return kvn::chord::node_info{kvn::id{id, 0, 0, 0}, kvn::serialization::endpoint(at(port).address(), port)};
    };
    kvn::client::handle own(30);
    kvn::www::node_admission admission(at(7000), {at(7002), at(8000)});
    EXPECT_TRUE(admission.of_configured_cluster(at(7000)));
    EXPECT_FALSE(admission.of_configured_cluster(at(7001)));
    {
        kvn::client::node_directory::mutex_type::scoped_lock lock(own.directory().mutex(), true);
        for (const kvn::chord::arc & a : {kvn::chord::arc{info(30, 7002), info(10, 7000), info(20, 7001)},
                                          kvn::chord::arc{info(10, 7000), info(20, 7001), info(30, 7002)},
                                          kvn::chord::arc{info(20, 7001), info(30, 7002), info(10, 7000)}})
            ASSERT_TRUE(own.directory().insert_arc(a));
    }
    admission.learn_ring(own);

    const std::pair<std::uint16_t, bool> cases[] = {{7000, true}, {7001, true}, {7002, true}, {8000, false}, {9000, false}};
    for (const auto & [port, ours] : cases) EXPECT_EQ(admission.of_configured_cluster(at(port)), ours) << port;
}

} // namespace
