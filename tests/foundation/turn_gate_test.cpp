// Turns at a gate: how many are out, the order waiters get theirs, waits that end without one, and
// the compute turns of requests, which only the threads that take turns wait for.

#include "kvn/sys/turn_gate.hpp"

#include "kvn/sys/request_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using kvn::sys::deadline_clock;
using kvn::sys::turn;
using kvn::sys::turn_gate;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (on the gate's own count, not a sleep) until `n` takers wait.
void wait_for_waiters(const turn_gate & gate, std::size_t n)
{
    const auto until = deadline_clock::now() + seconds(30);
    while (gate.waiting() < n && deadline_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(gate.waiting(), n);
}

// No more turns are out than the gate has; a turn given back goes to the first of those waiting,
// not to whoever asks next.
TEST(turn_gate, turns_are_bounded_and_given_in_the_order_they_were_asked_for)
{
    turn_gate gate(2);
    std::optional<turn> first = gate.take(kvn::sys::no_deadline);
    turn second = gate.take(kvn::sys::no_deadline);
    ASSERT_TRUE(*first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(gate.take(deadline_clock::now())) << "a third turn was given";

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i)
    {
        takers.emplace_back([&, i] {
            const turn t = gate.take(kvn::sys::no_deadline);
            EXPECT_TRUE(t);
            const std::lock_guard lock(mutex);
            order.push_back(i);
        });
        wait_for_waiters(gate, static_cast<std::size_t>(i) + 1);
    }
    // One turn back: one waiter goes (and gives its own back), then the next, in line.
    first.reset();
    for (auto & t : takers) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(gate.waiting(), 0u);

    // Both turns are free again: what the waiters took, they gave back.
    second = turn();
    turn a = gate.take(deadline_clock::now());
    turn b = gate.take(deadline_clock::now());
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

// A wait that ends at its deadline, or as the gate closes, ends without a turn and leaves no turn
// behind it: the line goes on as if it had never waited.
TEST(turn_gate, a_wait_ended_by_its_deadline_or_a_close_costs_no_turn)
{
    turn_gate gate(1);
    {
        turn held = gate.take(kvn::sys::no_deadline);
        ASSERT_TRUE(held);
        const auto began = deadline_clock::now();
        EXPECT_FALSE(gate.take(began + milliseconds(20)));
        EXPECT_GE(deadline_clock::now() - began, milliseconds(20));
        EXPECT_EQ(gate.waiting(), 0u);
    }
    EXPECT_TRUE(gate.take(deadline_clock::now())) << "the turn given back did not come free";

    turn held = gate.take(kvn::sys::no_deadline);
    auto waiter = std::async(std::launch::async, [&] { return static_cast<bool>(gate.take(kvn::sys::no_deadline)); });
    wait_for_waiters(gate, 1);
    gate.close();
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(gate.take(kvn::sys::no_deadline)) << "a closed gate gave a turn";
    held = turn(); // the turn out when the gate closed goes back all the same
}

// The process's compute turns: a thread outside every scope, and one that holds a turn already,
// pass freely; a thread in a scope waits for one within its request's deadline.
TEST(compute_turns, only_a_request_that_takes_turns_waits_and_never_for_its_own)
{
    const std::size_t count = kvn::sys::usable_processors();
    ASSERT_GE(count, 1u);

    // Every turn held by threads of their own, until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<void>> taken(count);
    std::vector<std::thread> holders;
    for (std::size_t i = 0; i < count; ++i)
        holders.emplace_back([&, i] {
            const kvn::sys::compute_turns_scope scope(true);
            const turn t = kvn::sys::take_compute_turn();
            EXPECT_TRUE(t);
            taken[i].set_value();
            released.wait();
        });
    for (auto & t : taken) t.get_future().wait();

    // Outside every scope, and in a scope that takes none: a free pass at once.
    EXPECT_TRUE(kvn::sys::take_compute_turn());
    {
        const kvn::sys::compute_turns_scope scope(false);
        EXPECT_TRUE(kvn::sys::take_compute_turn());
    }
    // A request that takes turns finds none before its deadline.
    {
        const kvn::sys::compute_turns_scope scope(true);
        const kvn::sys::deadline_scope deadline(deadline_clock::now() + milliseconds(20));
        EXPECT_FALSE(kvn::sys::take_compute_turn());
    }
    // Once one is back it has it, and a heavy step inside that one passes without a second.
    release.set_value();
    for (auto & t : holders) t.join();
    {
        const kvn::sys::compute_turns_scope scope(true);
        const kvn::sys::deadline_scope deadline(deadline_clock::now() + seconds(30));
        std::vector<turn> all;
        for (std::size_t i = 0; i < count; ++i)
        {
            std::thread([&] {
                const kvn::sys::compute_turns_scope inner(true);
                all.push_back(kvn::sys::take_compute_turn());
            }).join();
        }
        // Every turn is out, to this thread's list: its own take waits, but not for a nested one.
        const kvn::sys::deadline_scope soon(deadline_clock::now() + milliseconds(20));
        EXPECT_FALSE(kvn::sys::take_compute_turn());
        all.pop_back();
        const turn mine = kvn::sys::take_compute_turn();
        ASSERT_TRUE(mine);
        EXPECT_TRUE(kvn::sys::take_compute_turn()) << "a step inside a held turn waited for another";
    }
}

} // namespace
