/*
 * Checks the endpoint hash and a pool of client sessions kept per endpoint. acquire hands out an
 * idle session for the endpoint or creates one, release puts it back on that endpoint's idle list,
 * and clear drops idle sessions. A session acquired before a clear is destroyed when released. The
 * logged_test fixture captures log lines, which show creations, the idle limit, and the statistics
 * printed every hundredth creation. The last test runs acquire, release and clear from several
 * threads at once.
 */
#include "kvn/network/pool.hpp"

#include "../foundation/log_capture.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/network/hash_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::network::client::client_ptr;
using kvn::network::client::pool;
using tcp = boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

// make_address accepts v4 or v6 text, so this helper also builds v6 endpoints despite its name.
tcp::endpoint v4(const char * address, std::uint16_t port) { return {ip::make_address(address), port}; }

TEST(hash_endpoint, folds_the_address_and_the_port)
{
    struct known
    {
        tcp::endpoint endpoint;
        std::uint64_t hash;
    };
    // These are fixed hashes for known endpoints, so any change in how the address bytes and the
    // port are folded shows up here.
    const known table[] = {
        {v4("127.0.0.1", 2836), 0xE747E39F46BBF33Aull},
        {v4("0.0.0.0", 0), 0xCB34C5AE03D8F098ull},
        {v4("10.0.0.1", 80), 0x764CB1D929F0E930ull},
        {v4("192.168.1.10", 65535), 0x6D56CDF00794C967ull},
        {v4("::1", 2836), 0x0C73E9DDC28F361Dull},
        {v4("fe80::1", 443), 0x271557EF46D7CC94ull},
        {v4("::", 0), 0x69D7688B8ACA3972ull},
    };
    for (const auto & k : table)
    {
        EXPECT_EQ(kvn::network::hash_endpoint(k.endpoint), k.hash) << kvn::network::endpoint_to_string(k.endpoint);
    }
    // The scope id is not hashed, but it tells endpoints apart.
    ip::address_v6 scoped = ip::make_address_v6("fe80::1");
    scoped.scope_id(3);
    const tcp::endpoint with_scope(scoped, 443);
    EXPECT_EQ(kvn::network::hash_endpoint(with_scope), 0x271557EF46D7CC94ull);
    // equal compares the scope id, so endpoints whose hashes collide are still told apart.
    EXPECT_FALSE(kvn::network::endpoint_hash_compare::equal(with_scope, v4("fe80::1", 443)));
}

// mux is declared before synchronous, so it is built before the pool that receives its address and
// is destroyed after it.
class pool_test : public kvn::test::logged_test
{
protected:
    pool_test() : mux("pool test"), synchronous("synchronous", &mux, 60, nullptr, nullptr) {}

    kvn::sys::multiplexer mux;
    pool synchronous;
    const tcp::endpoint node = v4("127.0.0.1", 2836);
};

// Unspecified addresses, port zero, and an all-zero v6 address with only a scope id must all be
// refused with EINVAL. No session is returned and nothing is logged under the pool's name.
TEST_F(pool_test, an_unspecified_endpoint_is_an_invalid_argument)
{
    start();
    for (const auto & e : {v4("0.0.0.0", 2836), v4("::", 2836), v4("127.0.0.1", 0)})
    {
        kvn::error_code ec;
        EXPECT_FALSE(synchronous.acquire(e, "client request", ec));
        EXPECT_EQ(ec, kvn::make_generic_error(EINVAL));
    }
    ip::address_v6 scoped;
    scoped.scope_id(2);
    kvn::error_code ec;
    EXPECT_FALSE(synchronous.acquire(tcp::endpoint(scoped, 2836), "client request", ec));
    EXPECT_EQ(ec, kvn::make_generic_error(EINVAL));
    EXPECT_TRUE(lines_about("synchronous - ").empty());
}

// A new session starts unconnected, bound to the endpoint and with the pool's timeout. Once
// released, the next acquire for that endpoint takes it back rather than creating one.
TEST_F(pool_test, a_released_session_is_handed_out_again_without_a_new_one)
{
    start();
    kvn::error_code ec;
    client_ptr first = synchronous.acquire(node, "client request", ec);
    ASSERT_TRUE(first);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(first->connected());
    EXPECT_EQ(first->node(), node);
    EXPECT_FALSE(first->use_own_channel());
    EXPECT_EQ(first->timeout(), 60);
    const auto * address = first.get();
    synchronous.release(std::move(first));
    EXPECT_EQ(synchronous.idle_count(node), 1u);

    client_ptr again = synchronous.acquire(node, "chord ping", ec);
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(synchronous.idle_count(node), 0u);
    // A second caller at the same time gets a session of its own.
    client_ptr other = synchronous.acquire(node, "chord ping", ec);
    EXPECT_NE(other.get(), address);

    // Releasing a null pointer must be accepted.
    synchronous.release(nullptr);
    // Only two creations are logged, because the reused session caused none.
    EXPECT_EQ(lines_about("creating a new client"),
              (std::vector<std::string>{"detailed|synchronous - creating a new client for 127.0.0.1:2836 - context client request",
                                        "detailed|synchronous - creating a new client for 127.0.0.1:2836 - context chord ping"}));
}

// All 251 sessions are released. The last one finds 250 already idle, so it is destroyed rather
// than kept, and one debug line reports it.
TEST_F(pool_test, an_endpoint_keeps_at_most_250_idle_sessions)
{
    start(kvn::log::level::debug);
    std::vector<client_ptr> taken;
    kvn::error_code ec;
    for (int i = 0; i < 251; ++i) taken.push_back(synchronous.acquire(node, "grouped requests on ring", ec));
    // The weak pointer shows that the refused session is freed once the test drops it.
    std::weak_ptr<kvn::network::client::client> last = taken.back();
    for (auto & s : taken) synchronous.release(std::move(s));
    taken.clear();

    EXPECT_EQ(synchronous.idle_count(node), 250u);
    EXPECT_TRUE(last.expired());
    EXPECT_EQ(lines_about("maximum reached"),
              (std::vector<std::string>{"debug|synchronous - client pool size maximum reached for 127.0.0.1:2836 (250), "
                                        "not returning client from context grouped requests on ring"}));
}

TEST_F(pool_test, two_pools_never_share_sessions)
{
    // A second pool on the same multiplexer keeps idle lists of its own.
    pool asynchronous("asynchronous", &mux, 60, nullptr, nullptr);
    kvn::error_code ec;
    client_ptr s = asynchronous.acquire(node, "grouped requests on ring", ec);
    const auto * address = s.get();
    asynchronous.release(std::move(s));
    client_ptr other = synchronous.acquire(node, "client request", ec);
    EXPECT_NE(other.get(), address);
    EXPECT_EQ(asynchronous.idle_count(node), 1u);
}

TEST_F(pool_test, clear_drops_idle_sessions_and_the_endpoint_comes_back_with_the_next_release)
{
    kvn::error_code ec;
    client_ptr s = synchronous.acquire(node, "client request", ec);
    std::weak_ptr<kvn::network::client::client> watch = s;
    synchronous.release(std::move(s));
    synchronous.clear();
    // clear drops the pool's only reference to the idle session.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(synchronous.idle_count(node), 0u);

    client_ptr fresh = synchronous.acquire(node, "client request", ec);
    ASSERT_TRUE(fresh);
    const auto * address = fresh.get();
    // Releasing recreates the endpoint's idle list after the clear removed it.
    synchronous.release(std::move(fresh));
    EXPECT_EQ(synchronous.idle_count(node), 1u);
    EXPECT_EQ(synchronous.acquire(node, "client request", ec).get(), address);
}

TEST_F(pool_test, a_session_in_use_during_a_clear_is_not_taken_back)
{
    // The clear that follows a change of keys: the session was authenticated under the old ones.
    kvn::error_code ec;
    client_ptr in_use = synchronous.acquire(node, "client request", ec);
    client_ptr idle = synchronous.acquire(node, "client request", ec);
    synchronous.release(std::move(idle));
    std::weak_ptr<kvn::network::client::client> watch = in_use;

    synchronous.clear();
    // Released after the clear, the old-generation session is destroyed rather than stored.
    synchronous.release(std::move(in_use));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(synchronous.idle_count(node), 0u);

    client_ptr next = synchronous.acquire(node, "client request", ec);
    ASSERT_TRUE(next);
    // Sessions created after the clear carry the current generation and are kept on release.
    EXPECT_EQ(next->pool_generation(), synchronous.generation());
    synchronous.release(std::move(next));
    EXPECT_EQ(synchronous.idle_count(node), 1u);
}

TEST_F(pool_test, every_hundredth_creation_logs_the_statistics_at_debug_level)
{
    start(kvn::log::level::debug);
    static const char request_context[] = "client request";
    static const char same_text_elsewhere[] = "client request";
    const tcp::endpoint other = v4("10.0.0.7", 2836);
    kvn::error_code ec;
    std::vector<client_ptr> held;
    // 60 sessions for node plus 39 for other make 99 creations. A release creates nothing, so no
    // statistics appear yet.
    for (int i = 0; i < 60; ++i) held.push_back(synchronous.acquire(node, request_context, ec));
    for (int i = 0; i < 39; ++i) held.push_back(synchronous.acquire(other, same_text_elsewhere, ec));
    synchronous.release(std::move(held.front()));
    EXPECT_TRUE(lines_about("th client").empty());

    // This is the 100th creation. It logs one line naming it, then a count per context and an idle
    // count per endpoint.
    held.push_back(synchronous.acquire(other, same_text_elsewhere, ec));
    const auto created = lines_about("th client");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], "debug|synchronous - created 100th client (now for 10.0.0.7:2836 - context client request)");

    // The two context arrays hold the same text at different addresses, yet their 60 and 40
    // creations come out as separate lines, so contexts are counted by address.
    std::multiset<std::string> counts;
    for (const auto & l : lines_about("creations")) counts.insert(l);
    EXPECT_EQ(counts, (std::multiset<std::string>{"debug|synchronous - context client request - 60 creations",
                                                  "debug|synchronous - context client request - 40 creations"}));
    // Only node is listed, holding the one released session as its single idle entry.
    EXPECT_EQ(lines_about("entries"), (std::vector<std::string>{"debug|synchronous - endpoint 127.0.0.1:2836 - 1 entries"}));
}

TEST_F(pool_test, nothing_is_counted_above_debug_level)
{
    // Creations made while the level is above debug are not counted.
    start(kvn::log::level::info);
    kvn::error_code ec;
    for (int i = 0; i < 100; ++i) (void)synchronous.acquire(node, "client request", ec);
    kvn::log::stop_logger();
    // With the same pool at debug level, the count starts from zero, so the 100th creation after
    // this point is the one reported.
    start(kvn::log::level::debug);
    for (int i = 0; i < 99; ++i) (void)synchronous.acquire(node, "client request", ec);
    EXPECT_TRUE(lines_about("th client").empty());
    (void)synchronous.acquire(node, "client request", ec);
    EXPECT_EQ(lines_about("th client").size(), 1u);
}

// Four workers each acquire and release 2000 times across three endpoints while another thread
// calls clear in a loop.
TEST_F(pool_test, acquire_release_and_clear_run_safely_side_by_side)
{
    const tcp::endpoint nodes[] = {node, v4("127.0.0.2", 2836), v4("::1", 2836)};
    std::atomic<bool> stop{false};
    std::atomic<int> handed_out{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
    {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
            {
                kvn::error_code ec;
                client_ptr s = synchronous.acquire(nodes[(i + t) % 3], "client request", ec);
                // A null session is skipped, so the final total of 8000 shows none came back null.
                if (!s) continue;
                ++handed_out;
                synchronous.release(std::move(s));
            }
        });
    }
    std::thread clearer([&] {
        while (!stop.load()) synchronous.clear();
    });
    for (auto & w : workers) w.join();
    stop = true;
    clearer.join();
    EXPECT_EQ(handed_out.load(), 8000);
    // Each worker holds one session at a time, so no endpoint is expected to end with more than
    // four idle.
    for (const auto & n : nodes) EXPECT_LE(synchronous.idle_count(n), 4u);
}

} // namespace
