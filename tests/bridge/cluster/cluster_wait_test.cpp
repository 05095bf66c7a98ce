// Requests that wait on the cluster, end to end with the default single worker: a node that
// accepts and never answers holds its own requests only; every other client is answered meanwhile,
// the waits are bounded in number, and stopping does not wait for them.

#include "../http_test_client.hpp"
#include "../routes_e2e_fixture.hpp"
#include "../silent_nodes.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../foundation/process_time.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/www/cluster/cluster_work.hpp"
#include "kvn/www/routes/client_pool.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_connection;
using namespace std::chrono_literals;

// The clients' own bound: far below the minute a request on a silent node may take.
constexpr int client_timeout_seconds = 15;

// A cluster node that accepts connections and never answers, until released.
using silent_node = kvn::test::silent_nodes;

class cluster_wait : public kvn::test::logged_test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        start();
        ring = std::make_unique<sim::cluster>(2);
        ASSERT_FALSE(ring->start());
        sim::seed_demo_data(*ring);

        const boost::filesystem::path root = dir.path() / "www";
        boost::filesystem::create_directories(root);
        std::ofstream(root.string() + "/index.html") << "<html>console</html>";
        config.doc_root = root.string();
        config.remote_node = ring->at(0).listening_endpoint();
        ASSERT_EQ(config.threads, 1); // the default: one worker
    }

    void TearDown() override
    {
        // Silent nodes are released by their owners first, so that nothing is left running.
        server.reset();
        if (ring) ring->stop();
        EXPECT_TRUE(kvn::test::eventually([] { return http::server3::cluster_work::threads_alive() == 0; }));
        logged_test::TearDown();
    }

    // Requests may name the nodes.
    void allow(const silent_node & nodes)
    {
        for (const auto & e : nodes.endpoints()) config.allowed_nodes.push_back(e);
    }

    void serve(http::server3::cluster_limits cluster = {},
               std::chrono::milliseconds io_deadline = http::server3::default_io_deadline)
    {
        server = std::make_unique<kvn::test::running_server>(config, io_deadline, cluster);
    }

    // A request sent and not read yet.
    std::unique_ptr<http_connection> send(const std::string & target, const std::vector<std::string> & headers = {})
    {
        auto c = std::make_unique<http_connection>(server->endpoint(), client_timeout_seconds);
        EXPECT_FALSE(c->send(kvn::test::get_request(target, headers)));
        return c;
    }

    // `n` cluster-status requests to the node, sent and not read yet.
    std::vector<std::unique_ptr<http_connection>> send_status_requests(const silent_node & node, int n)
    {
        std::vector<std::unique_ptr<http_connection>> sent;
        for (int i = 0; i < n; ++i) sent.push_back(send("/cluster_status?daemon=" + node.daemon() + "&callback=cb"));
        return sent;
    }

    // Each reply of the connections has the status.
    static void expect_replies(const std::vector<std::unique_ptr<http_connection>> & sent, int status)
    {
        for (const auto & c : sent) EXPECT_EQ(kvn::test::parse_http_reply(c->read_all()).status, status);
    }

    int status_of(const std::string & target, const std::vector<std::string> & headers = {})
    {
        return server->get(target, headers, client_timeout_seconds).status;
    }

    std::string healthy(std::size_t i) const { return kvn::network::endpoint_to_string(ring->at(i).listening_endpoint()); }

    kvn::www::bridge_config config;
    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::test::running_server> server;
};

// Threads of this process right now.
std::size_t process_threads()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto & entry : boost::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Threads of the process whose name begins with `name` (names are cut to 15 bytes).
std::size_t threads_named(const std::string & name)
{
    std::size_t n = 0;
    for (const auto & entry : boost::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm((entry.path() / "comm").string());
        std::string line;
        if (std::getline(comm, line) && line.starts_with(name)) ++n;
    }
    return n;
}

bool inside_request(const silent_node & node)
{
    return kvn::test::eventually([&] { return node.accepted() >= 1; }, 30s);
}

TEST_F(cluster_wait, other_clients_are_answered_while_a_node_stays_silent)
{
    config.user = "admin";
    config.password = "s3cret";
    const std::vector<std::string> auth = {"Authorization: Basic YWRtaW46czNjcmV0"};
    silent_node silent;
    allow(silent);
    serve();

    auto pending = send("/global_status?daemon=" + silent.daemon() + "&callback=cb", auth);
    ASSERT_TRUE(inside_request(silent));

    const struct
    {
        std::string target;
        bool authorized;
        int status;
    } cases[] = {
        {"/view/", true, 200},
        {"/", true, 302},
        {"/foo", true, 400},
        {"/view%zz", true, 400},
        {"/view/", false, 401},
        {"/global_status?daemon=" + healthy(1) + "&callback=cb", true, 200},
        {"/cluster_topology", true, 200},
        {"/get?alias=demo_greeting", true, 200},
    };
    for (const auto & c : cases) EXPECT_EQ(status_of(c.target, c.authorized ? auth : std::vector<std::string>{}), c.status) << c.target;
    EXPECT_FALSE(pending->answered());

    // Once the node gives up the connection, its request is answered too.
    silent.release();
    EXPECT_EQ(kvn::test::parse_http_reply(pending->read_all()).status, 503);
}

TEST_F(cluster_wait, past_its_line_a_cluster_request_is_refused_at_once)
{
    http::server3::cluster_limits limits;
    limits.places = 1;
    limits.status_places = 0;
    limits.queue = 1;
    silent_node a;
    allow(a);
    serve(limits);
    auto first = send("/global_status?daemon=" + a.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(a));
    auto second = send("/cluster_status?daemon=" + a.daemon() + "&callback=cb");
    // The second is in line once the watch over the line runs beside the first's thread: the
    // third, on a connection of its own, may be read before it otherwise.
    ASSERT_TRUE(kvn::test::eventually([] { return http::server3::cluster_work::threads_alive() == 2; }));

    // The node's place is taken and its line is full: a third request to it gets 503 without
    // waiting, while a healthy node, a cluster of its own, is answered.
    EXPECT_EQ(status_of("/cluster_status?daemon=" + a.daemon() + "&callback=cb"), 503);
    EXPECT_EQ(lines_about("too many requests"),
              std::vector<std::string>{"warning|too many requests waiting on the cluster (1 at once): a request to "
                                       + a.daemon() + " is answered 503"});
    EXPECT_EQ(status_of("/global_status?daemon=" + healthy(1) + "&callback=cb"), 200);
    EXPECT_EQ(status_of("/view/"), 200);
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());

    a.release();
    EXPECT_EQ(kvn::test::parse_http_reply(first->read_all()).status, 503);
    EXPECT_EQ(kvn::test::parse_http_reply(second->read_all()).status, 503);
    EXPECT_EQ(lines_about("too many requests").size(), 1u) << "the waiting request got its turn";
}

TEST_F(cluster_wait, a_healthy_cluster_is_answered_while_seventy_requests_wait_on_a_silent_node)
{
    silent_node silent;
    allow(silent);
    serve();
    const auto waiting = send_status_requests(silent, 70);
    ASSERT_TRUE(inside_request(silent));

    const std::vector<std::string> targets = {"/cluster_status", "/cluster_topology",
                                              "/global_status?daemon=" + healthy(1) + "&callback=cb",
                                              "/get?alias=demo_greeting",
                                              "/view/"};
    for (const std::string & target : targets)
        EXPECT_EQ(status_of(target), 200) << target;
    EXPECT_TRUE(lines_about("too many requests").empty());
    for (const auto & c : waiting) EXPECT_FALSE(c->answered());

    silent.release();
    expect_replies(waiting, 503);
}

// Selects of a large table, read slowly, hold every place of the configured cluster that is not kept
// for status routes while the bridge builds their results, long after the nodes have answered, and
// more wait in line for them: the status, topology, configuration and history routes are answered
// meanwhile, each ahead of the selects that came before it.
TEST_F(cluster_wait, status_routes_are_answered_while_large_selects_are_built)
{
    constexpr std::size_t rows = 60000;
    sim::seed_large_time_series(*ring, rows);
    http::server3::cluster_limits limits;
    limits.places = 2;
    // No select waits out its place, nor its request's time, however slow the machine.
    limits.queue_wait = 300s;
    limits.request_timeout = 300s;
    serve(limits);

    const std::string select = "/query_exp?query="
                             + kvn::test::url_encoded("select value from " + std::string(sim::large_ts_table)
                                                      + " in range(2020-01-01, +" + std::to_string(rows) + "s)")
                             + "&date_format=js";
    constexpr std::size_t selects = 8;
    std::vector<std::unique_ptr<http_connection>> readers;
    for (std::size_t i = 0; i < selects; ++i)
    {
        // A small window: the reply waits in the bridge for its reader, who reads only at the end.
        readers.push_back(std::make_unique<http_connection>(server->endpoint(), 300, 4096));
        ASSERT_FALSE(readers.back()->send(kvn::test::get_request(select)));
    }
    // Two are built, and the watch over the line runs: the others wait for their places.
    ASSERT_TRUE(kvn::test::eventually([&] { return http::server3::cluster_work::threads_alive() == limits.places + 1; }));

    // All at once, as a console asks them; the history of the configured node, the selects' cluster.
    const std::string history = "daemon=" + healthy(0) + "&start=201701010000&end=201701020000&callback=cb";
    const std::vector<std::string> targets = {"/cluster_status", "/global_status", "/topology", "/cluster_topology",
                                              "/config", "/history?" + history, "/cluster_history?" + history};
    std::vector<int> statuses(targets.size());
    {
        std::vector<std::thread> askers;
        for (std::size_t i = 0; i < targets.size(); ++i)
            askers.emplace_back([&, i] { statuses[i] = status_of(targets[i]); });
        for (std::thread & t : askers) t.join();
    }
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(statuses[i], 200) << targets[i];
    // Behind the selects, the first of them would have waited until all but the last were built.
    const auto built = std::count_if(readers.begin(), readers.end(), [](const auto & c) { return c->answered(); });
    EXPECT_LT(built, static_cast<std::ptrdiff_t>(selects / 2)) << "the status routes waited for the selects";

    for (const auto & c : readers) EXPECT_EQ(kvn::test::parse_http_reply(c->read_all()).status, 200);
}

TEST_F(cluster_wait, requests_to_a_silent_node_end_together_within_one_session_time_out)
{
    http::server3::cluster_limits limits;
    limits.request_timeout = 3s;
    silent_node silent;
    allow(silent);
    serve(limits);
    const auto began = std::chrono::steady_clock::now();
    auto first = send("/cluster_status?daemon=" + silent.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(silent));
    constexpr int others = 7;
    const auto waiting = send_status_requests(silent, others);

    // The node's silence times the connection out (500, as the error table maps a time-out); every
    // request that waited for that attempt gets its failure instead of trying again behind it.
    EXPECT_EQ(kvn::test::parse_http_reply(first->read_all()).status, 500);
    expect_replies(waiting, 500);
    EXPECT_EQ(silent.accepted(), 1u) << "one connection attempt for them all";
    EXPECT_EQ(lines_about("(context: connect to client, code 0xd200000a)"),
              std::vector<std::string>(1 + others, "error|an error (context: connect to client, code 0xd200000a) with node "
                                                       + silent.daemon() + ": The operation timed out."));
    // Every line about the failed exchange names the node it was with.
    std::size_t about_the_failure = 0;
    for (const kvn::test::file_line & l : lines())
    {
        if (l.level != "warning" && l.level != "error") continue;
        ++about_the_failure;
        EXPECT_NE(l.text.find(silent.daemon()), std::string::npos) << l.level << "|" << l.text;
    }
    EXPECT_GT(about_the_failure, static_cast<std::size_t>(1 + others));
    // One after another they would take eight time-outs; together about one. A wide bound: a fault
    // check, not a measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4 * limits.request_timeout);
}

TEST_F(cluster_wait, requests_waiting_on_a_silent_node_take_no_processor_time)
{
    silent_node silent;
    allow(silent);
    serve();
    const auto waiting = send_status_requests(silent, 16);
    ASSERT_TRUE(inside_request(silent));
    // Time for the others to reach their wait behind the first; any still on the way only spend less.
    std::this_thread::sleep_for(300ms);

    const auto before = kvn::test::process_cpu_time();
    std::this_thread::sleep_for(1s);
    const auto spent = kvn::test::process_cpu_time() - before;
    // Fifteen threads spinning for the first one's connection would take every core for the
    // second; sleeping, the whole process takes next to nothing. A wide bound: a fault check.
    EXPECT_LT(spent, 300ms);
    for (const auto & c : waiting) EXPECT_FALSE(c->answered());

    silent.release();
    expect_replies(waiting, 503);
}

// The configured cluster keeps its places and its pooled handle however many other clusters are
// asked, and the threads a storm of requests to silent nodes took end once it is over; their
// handles keep the pool's places, and give them up to the next cluster asked.
TEST_F(cluster_wait, the_configured_cluster_is_served_while_every_other_place_is_taken)
{
    constexpr std::size_t places = http::server3::max_active_clusters;
    static_assert(places == kvn::www::client_pool::default_max_handles, "both bounds are taken at once");
    constexpr std::size_t refused = 6;
    silent_node storm(places + refused);
    allow(storm);
    http::server3::cluster_limits limits;
    limits.thread_idle_time = 100ms;
    // A fresh bridge: the storm comes first.
    serve(limits);
    const std::size_t threads_before = process_threads();
    const std::size_t brokers_before = threads_named("client broker");

    std::vector<std::unique_ptr<http_connection>> storm_requests;
    for (std::size_t i = 0; i < storm.size(); ++i)
        storm_requests.push_back(send("/cluster_status?daemon=" + storm.daemon(i) + "&callback=x"));
    // Each request is inside its silent node or refused.
    const auto answered = [&] {
        return static_cast<std::size_t>(
            std::count_if(storm_requests.begin(), storm_requests.end(), [](const auto & c) { return c->answered(); }));
    };
    ASSERT_TRUE(kvn::test::eventually([&] { return storm.nodes_reached() + answered() == storm.size(); }, 30s));

    for (const std::string & target :
         {std::string("/cluster_status"), std::string("/global_status"),
          "/query_exp?query=" + kvn::test::url_encoded("select temperature from demo_room_a in range(2017-01-01, +2h)")
              + "&date_format=js"})
    {
        EXPECT_EQ(status_of(target), 200) << target;
    }
    // Every place for other clusters (and every handle of the pool) is held by a silent node; the
    // requests to the clusters past them were refused at once.
    EXPECT_EQ(storm.nodes_reached(), places);
    EXPECT_EQ(answered(), refused);
    EXPECT_EQ(lines_about("too many clusters asked at once").size(), refused);

    storm.release();
    std::map<int, std::size_t> statuses;
    for (const auto & c : storm_requests) ++statuses[kvn::test::parse_http_reply(c->read_all()).status];
    EXPECT_EQ(statuses, (std::map<int, std::size_t>{{503, places + refused}}));
    // The storm's cluster threads end once idle. Its handles stay, each with its broker thread, in
    // the places of the pool and no more: the configured node's handle besides them.
    EXPECT_TRUE(kvn::test::eventually([&] { return http::server3::cluster_work::threads_alive() == 0; }, 30s));
    EXPECT_TRUE(kvn::test::eventually([&] { return process_threads() <= threads_before + 10 + places + 1; }, 30s))
        << process_threads() << " threads, " << threads_before << " before";
    EXPECT_EQ(threads_named("client broker"), brokers_before + places + 1);
    // A cluster asked next takes the place of one of them (its broker names its thread once it runs).
    EXPECT_EQ(status_of("/cluster_status?daemon=" + healthy(1) + "&callback=cb"), 200);
    EXPECT_TRUE(kvn::test::eventually(
        [&] { return threads_named("client broker") == brokers_before + places + 1; }, 10s))
        << threads_named("client broker") << " brokers";
}

// A handle whose cluster stopped answering keeps its place and its broker thread: each request
// while the node is down sets it up again, and once the node is back the same handle serves it. No
// broker is made or torn down per request meanwhile.
TEST_F(cluster_wait, a_cluster_that_stops_answering_keeps_its_handle_until_it_answers_again)
{
    sim::cluster other(1);
    ASSERT_FALSE(other.start());
    const std::string node = kvn::network::endpoint_to_string(other.at(0).listening_endpoint());
    config.allowed_nodes.push_back(other.at(0).listening_endpoint());
    http::server3::cluster_limits limits;
    limits.thread_idle_time = 100ms;
    serve(limits);
    const auto settled = [] {
        return kvn::test::eventually([] { return http::server3::cluster_work::threads_alive() == 0; });
    };
    ASSERT_EQ(status_of("/cluster_status"), 200);
    ASSERT_TRUE(settled());

    // The handles' broker threads, by their name: other threads come and go meanwhile (a
    // sanitizer's, the logger's).
    const std::size_t brokers_before = threads_named("client broker");
    const std::string target = "/cluster_status?daemon=" + node + "&callback=cb";
    ASSERT_EQ(status_of(target), 200);
    ASSERT_TRUE(settled());
    // A broker names its thread once it runs.
    EXPECT_TRUE(kvn::test::eventually([&] { return threads_named("client broker") == brokers_before + 1; }, 10s))
        << "the pooled handle's broker";

    const std::size_t service_lines = lines_about(" service st").size();
    other.at(0).shut_down();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(target), 503);
    ASSERT_TRUE(settled());
    EXPECT_EQ(threads_named("client broker"), brokers_before + 1);
    EXPECT_EQ(lines_about(" service st").size(), service_lines) << "no broker started or stopped";

    ASSERT_FALSE(other.at(0).restart());
    EXPECT_EQ(status_of(target), 200);
    EXPECT_EQ(threads_named("client broker"), brokers_before + 1);
    other.stop();
}

TEST_F(cluster_wait, a_query_past_its_deadline_ends_with_the_time_out_code)
{
    // Millions of column operations: far more than the request's time allows.
    constexpr std::size_t rows = 200000;
    constexpr int terms = 4000;
    sim::seed_large_time_series(*ring, rows);
    http::server3::cluster_limits limits;
    limits.request_timeout = 2s;
    serve(limits);

    std::string select = "select value";
    for (int i = 1; i < terms; ++i) select += "-1";
    select += " from " + std::string(sim::large_ts_table) + " in range(2020-01-01, +" + std::to_string(rows) + "s) limit 1";
    std::string target = "/query_exp?query=";
    for (const char c : select) target += c == ' ' ? std::string("%20") : c == '+' ? std::string("%2B") : std::string(1, c);
    target += "&date_format=js";

    EXPECT_EQ(status_of(target), 500);
    // The time runs out in the column operations, or, on a slow machine, while a node is still
    // asked: then the line names that node.
    const std::vector<std::string> lines = lines_about("an error (context: query exp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(error\|an error \(context: query exp, code 0xd200000a\))"
                                                           R"(( with node 127\.0\.0\.1:[0-9]+)?: The operation timed out\.)")))
        << lines.front();
    // The bridge is free for the next request.
    EXPECT_EQ(status_of("/cluster_status"), 200);
}

// The peer's deadline covers its reading and writing only: a wait on the cluster far longer than it
// still ends with the reply.
TEST_F(cluster_wait, no_deadline_runs_while_the_cluster_is_asked)
{
    silent_node silent;
    allow(silent);
    serve({}, 100ms);
    auto pending = send("/global_status?daemon=" + silent.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(silent));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(pending->answered());

    silent.release();
    EXPECT_EQ(kvn::test::parse_http_reply(pending->read_all()).status, 503);
}

TEST_F(cluster_wait, stopping_does_not_wait_for_a_silent_node)
{
    silent_node silent;
    allow(silent);
    serve();
    auto pending = send("/topology?daemon=" + silent.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(silent));

    // The request itself could take a session time-out (a minute); the server goes well before.
    const auto before = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_EQ(pending->read_all(), ""); // closed without a reply
    EXPECT_EQ(lines_about("still running at shutdown"),
              std::vector<std::string>{"warning|requests to the cluster still running at shutdown: 1; they end on "
                                       "their own"});

    // The request ends on its own thread once the node lets go, after the server is gone.
    EXPECT_GE(http::server3::cluster_work::threads_alive(), 1u);
    silent.release();
    EXPECT_TRUE(kvn::test::eventually([] { return http::server3::cluster_work::threads_alive() == 0; }));
    EXPECT_EQ(lines_about("(context: connect to client").size(), 1u);
}

} // namespace
