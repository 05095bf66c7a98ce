// Requests that wait on the cluster, end to end with the default single worker: a node that
// accepts and never answers holds its own requests only; every other client is answered meanwhile,
// the waits are bounded in number, and stopping does not wait for them.

#include "http_test_client.hpp"

#include "../foundation/log_capture.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/www/cluster_work.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using boost::asio::ip::tcp;
using kvn::test::http_connection;
using namespace std::chrono_literals;

// The clients' own bound: far below the minute a request on a silent node may take.
constexpr int client_timeout_seconds = 15;

// A cluster node that accepts connections and never answers, until released: then it closes every
// connection it holds and takes no more.
class silent_node
{
public:
    silent_node() : _acceptor(_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        _where = _acceptor.local_endpoint();
        accept();
        _thread = std::thread([this] { _io.run(); });
    }
    ~silent_node() { release(); }

    silent_node(const silent_node &) = delete;
    silent_node & operator=(const silent_node &) = delete;

    std::string daemon() const { return kvn::network::endpoint_to_string(_where); }
    // Connections accepted so far: one means the bridge is inside a request to this node.
    std::size_t accepted() const { return _accepted.load(); }

    void release()
    {
        if (!_thread.joinable()) return;
        boost::asio::post(_io, [this] {
            boost::system::error_code ignored;
            _acceptor.close(ignored);
            for (tcp::socket & s : _held) s.close(ignored);
            _held.clear();
        });
        _thread.join();
    }

private:
    void accept()
    {
        _acceptor.async_accept([this](const boost::system::error_code & ec, tcp::socket s) {
            if (ec) return;
            _held.push_back(std::move(s));
            _accepted.fetch_add(1);
            accept();
        });
    }

    boost::asio::io_context _io;
    tcp::acceptor _acceptor;
    tcp::endpoint _where;
    std::vector<tcp::socket> _held;
    std::atomic<std::size_t> _accepted{0};
    std::thread _thread;
};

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

    void serve(std::size_t cluster_requests = http::server3::max_cluster_requests,
               std::chrono::milliseconds io_deadline = http::server3::default_io_deadline)
    {
        server = std::make_unique<kvn::test::running_server>(config, io_deadline, cluster_requests);
    }

    // A request sent and not read yet.
    std::unique_ptr<http_connection> send(const std::string & target, const std::vector<std::string> & headers = {})
    {
        auto c = std::make_unique<http_connection>(server->endpoint(), client_timeout_seconds);
        EXPECT_FALSE(c->send(kvn::test::get_request(target, headers)));
        return c;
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

bool inside_request(const silent_node & node)
{
    return kvn::test::eventually([&] { return node.accepted() >= 1; }, 30s);
}

TEST_F(cluster_wait, other_clients_are_answered_while_a_node_stays_silent)
{
    config.user = "admin";
    config.password = "s3cret";
    const std::vector<std::string> auth = {"Authorization: Basic YWRtaW46czNjcmV0"};
    serve();

    silent_node silent;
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

TEST_F(cluster_wait, past_the_bound_a_cluster_request_is_refused_at_once)
{
    serve(2);
    silent_node a;
    silent_node b;
    auto first = send("/global_status?daemon=" + a.daemon() + "&callback=cb");
    auto second = send("/cluster_status?daemon=" + b.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(a));
    ASSERT_TRUE(inside_request(b));

    // Both rooms are taken: a request to a healthy node gets 503 without waiting for them.
    EXPECT_EQ(status_of("/global_status?daemon=" + healthy(1) + "&callback=cb"), 503);
    EXPECT_EQ(lines_about("too many requests"),
              std::vector<std::string>{"warning|too many requests waiting on the cluster (2 at once): a request to "
                                       + healthy(1) + " is answered 503"});
    EXPECT_EQ(status_of("/view/"), 200);
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());

    a.release();
    b.release();
    EXPECT_EQ(kvn::test::parse_http_reply(first->read_all()).status, 503);
    EXPECT_EQ(kvn::test::parse_http_reply(second->read_all()).status, 503);
    // The rooms are free again.
    EXPECT_EQ(status_of("/global_status?daemon=" + healthy(1) + "&callback=cb"), 200);
}

// The peer's deadline covers its reading and writing only: a wait on the cluster far longer than it
// still ends with the reply.
TEST_F(cluster_wait, no_deadline_runs_while_the_cluster_is_asked)
{
    serve(http::server3::max_cluster_requests, 100ms);
    silent_node silent;
    auto pending = send("/global_status?daemon=" + silent.daemon() + "&callback=cb");
    ASSERT_TRUE(inside_request(silent));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(pending->answered());

    silent.release();
    EXPECT_EQ(kvn::test::parse_http_reply(pending->read_all()).status, 503);
}

TEST_F(cluster_wait, stopping_does_not_wait_for_a_silent_node)
{
    serve();
    silent_node silent;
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
