// Threads that share a handle and wait on one another: a connection attempt under way is joined,
// not repeated, and its failure reaches every thread that waited for it; each wait ends at the
// waiting thread's own request deadline; the node directory's lock lets waiters in in order of
// arrival, and they sleep meanwhile.

#include "../ring_support.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/sys/request_deadline.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../foundation/process_time.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::client::handle;
using kvn::test::uri_of;
using namespace std::chrono_literals;

class connection_wait : public kvn::test::logged_test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        start();
    }

    // A one-node ring whose node reads every request and answers none.
    void start_silent_ring()
    {
        ring = std::make_unique<sim::cluster>(1);
        ASSERT_FALSE(ring->start());
        ring->at(0).set_fault(sim::fault::silent);
    }

    // The node has read the first request of an attempt: the attempt is under way.
    bool attempt_under_way() const
    {
        return kvn::test::eventually([&] { return ring->at(0).received_frames().size() >= 1; }, 30s);
    }

    std::unique_ptr<sim::cluster> ring;
};

TEST_F(connection_wait, threads_that_connect_together_share_one_attempt_and_its_failure)
{
    start_silent_ring();
    // The attempt ends at this time-out; the threads below join it well before.
    handle h(3);
    const std::string uri = uri_of(*ring, 0);

    constexpr std::size_t threads = 8;
    std::vector<kvn_error_t> codes(threads, kvn_e_ok);
    std::vector<std::thread> connecting;
    connecting.emplace_back([&] { codes[0] = kvn_connect(&h, uri.c_str()); });
    ASSERT_TRUE(attempt_under_way());
    for (std::size_t i = 1; i < threads; ++i) connecting.emplace_back([&, i] { codes[i] = kvn_connect(&h, uri.c_str()); });
    for (std::thread & t : connecting) t.join();

    for (std::size_t i = 0; i < threads; ++i) EXPECT_EQ(codes[i], kvn_e_timeout) << "thread " << i;
    // One after another, each would have asked the node again and waited a time-out of its own.
    EXPECT_EQ(ring->at(0).received_frames().size(), 1u);
    EXPECT_EQ(ring->at(0).accepted_connections(), 1u);
    EXPECT_FALSE(h.await_connection_attempt()) << "no attempt is left under way";
}

TEST_F(connection_wait, a_thread_waits_for_an_attempt_no_longer_than_its_own_deadline)
{
    start_silent_ring();
    handle h(3);
    const std::string uri = uri_of(*ring, 0);

    std::atomic<bool> first_done{false};
    std::thread first([&] {
        EXPECT_EQ(kvn_connect(&h, uri.c_str()), kvn_e_timeout);
        first_done.store(true);
    });
    ASSERT_TRUE(attempt_under_way());

    const struct
    {
        const char * name;
        std::function<kvn_error_t()> wait;
    } waits[] = {
        {"connect", [&] { return kvn_connect(&h, uri.c_str()); }},
        {"reconnect", [&] { return h.reconnect(); }},
        {"await", [&] { return h.await_connection_attempt().value_or(kvn_e_ok); }},
        {"key change", [&] { return kvn_set_cluster_public_key(&h, "P", 1); }},
    };
    for (const auto & w : waits)
    {
        const kvn::sys::deadline_scope deadline(kvn::sys::deadline_clock::now() + 100ms);
        EXPECT_EQ(w.wait(), kvn_e_timeout) << w.name;
    }
    // The attempt itself runs on to its own time-out.
    EXPECT_FALSE(first_done.load());
    first.join();
    EXPECT_EQ(ring->at(0).received_frames().size(), 1u);
}

TEST_F(connection_wait, the_directory_lock_admits_in_order_of_arrival)
{
    handle h(30);
    auto & lock = h.directory().mutex();
    std::mutex record_mutex;
    std::vector<std::string> order;
    std::atomic<int> readers_inside{0};
    std::atomic<bool> writer_inside{false};

    std::vector<std::thread> threads;
    {
        kvn::client::node_directory::mutex_type::scoped_lock held(lock, true);
        // Reader, writer, reader, reader, each queued before the next arrives.
        const bool writes[] = {false, true, false, false};
        for (std::size_t i = 0; i < std::size(writes); ++i)
        {
            const bool write = writes[i];
            const std::string name = (write ? "w" : "r") + std::to_string(i);
            threads.emplace_back([&, write, name] {
                kvn::client::node_directory::mutex_type::scoped_lock inside(lock, write);
                if (write)
                {
                    EXPECT_EQ(readers_inside.load(), 0) << name;
                    writer_inside.store(true);
                }
                else
                {
                    EXPECT_FALSE(writer_inside.load()) << name;
                    readers_inside.fetch_add(1);
                }
                {
                    const std::lock_guard record(record_mutex);
                    order.push_back(name);
                }
                std::this_thread::sleep_for(10ms); // long enough for an overtaker to show
                if (write)
                    writer_inside.store(false);
                else
                    readers_inside.fetch_sub(1);
            });
            if (!kvn::test::eventually([&] { return lock.waiting() == i + 1; }))
            {
                ADD_FAILURE() << "thread " << name << " did not queue";
                break;
            }
        }
    }
    for (std::thread & t : threads) t.join();

    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "r0");
    EXPECT_EQ(order[1], "w1") << "a reader does not pass a writer that came before it";
    EXPECT_TRUE((order[2] == "r2" && order[3] == "r3") || (order[2] == "r3" && order[3] == "r2"));
}

TEST_F(connection_wait, threads_waiting_for_the_directory_lock_take_no_processor_time)
{
    handle h(30);
    auto & lock = h.directory().mutex();
    constexpr std::size_t waiters = 8;
    std::vector<std::thread> threads;
    std::chrono::microseconds spent{0};
    {
        // Held as a ring query holds it: across a round trip that may last a session time-out.
        kvn::client::node_directory::mutex_type::scoped_lock held(lock, true);
        for (std::size_t i = 0; i < waiters; ++i) threads.emplace_back([&] { (void)h.connected(); });
        EXPECT_TRUE(kvn::test::eventually([&] { return lock.waiting() == waiters; }));

        const auto before = kvn::test::process_cpu_time();
        std::this_thread::sleep_for(500ms);
        spent = kvn::test::process_cpu_time() - before;
    }
    for (std::thread & t : threads) t.join();
    // Eight threads spinning on the lock would take a core each for the half second; sleeping
    // ones take next to nothing. The bound is wide: this is a fault check, not a measurement.
    EXPECT_LT(spent, 250ms);
}

} // namespace
