// Turns at a gate: how many are out, the order waiters get theirs (short requests first, then as
// they came), waits that end without one, and the compute turns of requests, which only the
// threads that take turns wait for.

#include "kvn/sys/turn_gate.hpp"

#include "../shared/processor_time.hpp"
#include "kvn/sys/request_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::sys::deadline_clock;
using kvn::sys::turn;
using kvn::sys::turn_account;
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

// A turn taken for the account, which uses `work` of processor time in it. Returns the processor
// time the thread used from before the take to after the give-back: at least what the turn counted.
std::chrono::nanoseconds hold_a_turn(turn_gate & gate, const std::shared_ptr<turn_account> & account,
                                     std::chrono::nanoseconds work = std::chrono::nanoseconds(0))
{
    const auto began = kvn::test::thread_processor_time();
    {
        const turn t = gate.take(kvn::sys::no_deadline, account);
        EXPECT_TRUE(t);
        kvn::test::use_processor_time(work);
    }
    return kvn::test::thread_processor_time() - began;
}

// An account whose one turn used `work` and was counted under short_request. The thread's clock
// may be charged more than the step used (an interrupt served on its processor, time a hypervisor
// took from it): a turn the clock itself put at short_request or more says nothing of the gate, so
// the step is made again, on a fresh account, a few times at most.
std::shared_ptr<turn_account> short_account(turn_gate & gate, std::chrono::nanoseconds work)
{
    std::chrono::nanoseconds used{};
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        auto account = std::make_shared<turn_account>();
        used = hold_a_turn(gate, account, work);
        if (used < turn_gate::short_request) return account;
    }
    ADD_FAILURE() << "the thread's clock never counted a step of " << work.count() << " ns under "
                  << turn_gate::short_request.count() << " ms (last: " << used.count() << " ns)";
    return std::make_shared<turn_account>();
}

// Every turn of the gate held, without an account; each of `names` then waits for a turn, in that
// order, on a thread of its own, for its account (none for a null one). One turn is given back,
// and the names are returned in the order the waiters got it.
std::vector<std::string> order_of_turns(turn_gate & gate, const std::vector<std::string> & names,
                                        const std::vector<std::shared_ptr<turn_account>> & accounts)
{
    std::vector<turn> held;
    for (std::size_t i = 0; i < gate.count(); ++i) held.push_back(gate.take(deadline_clock::now()));
    EXPECT_FALSE(gate.take(deadline_clock::now()));
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::thread> takers;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        takers.emplace_back([&, i] {
            const turn t = gate.take(kvn::sys::no_deadline, accounts[i]);
            EXPECT_TRUE(t);
            const std::lock_guard lock(mutex);
            order.push_back(names[i]);
        });
        wait_for_waiters(gate, i + 1);
    }
    held.pop_back();
    for (auto & t : takers) t.join();
    return order;
}

// The requests whose turns have taken little processor time go first, in the order they asked,
// though they asked last; then the others, in the order they asked, takers without an account
// among them: a short request's step is not served behind one step of every long request, and
// the long ones keep their order.
TEST(turn_gate, short_requests_go_first_and_each_kind_in_the_order_it_asked)
{
    turn_gate gate(1);
    const auto long_one = std::make_shared<turn_account>();
    const auto long_two = std::make_shared<turn_account>();
    hold_a_turn(gate, long_one, turn_gate::short_request);
    hold_a_turn(gate, long_two, turn_gate::short_request);
    const auto short_one = short_account(gate, std::chrono::nanoseconds(0));
    EXPECT_EQ(order_of_turns(gate, {"long one", "without", "short one", "long two", "new"},
                             {long_one, nullptr, short_one, long_two, std::make_shared<turn_account>()}),
              (std::vector<std::string>{"short one", "new", "long one", "without", "long two"}));
}

// The processor time of a request's turns adds up: once they have taken `short_request` in all,
// however many steps it took, the request waits with the long ones. A line of short requests
// holds a long step off for that much processor time each, at most.
TEST(turn_gate, a_request_is_short_until_its_turns_have_taken_short_request_in_all)
{
    turn_gate gate(1);
    const auto growing = short_account(gate, turn_gate::short_request / 2);
    EXPECT_EQ(order_of_turns(gate, {"without", "growing"}, {nullptr, growing}),
              (std::vector<std::string>{"growing", "without"}));
    hold_a_turn(gate, growing, turn_gate::short_request / 2);
    EXPECT_EQ(order_of_turns(gate, {"without", "growing"}, {nullptr, growing}),
              (std::vector<std::string>{"without", "growing"}));
}

// A line of short requests that never ends goes first only so long: once `shorts_before_a_long` of
// them in a row have had their turn while a long one waited, the long one has the next, and the
// count starts again.
TEST(turn_gate, a_long_request_has_a_turn_after_a_run_of_short_ones)
{
    turn_gate gate(1);
    const auto long_one = std::make_shared<turn_account>();
    hold_a_turn(gate, long_one, turn_gate::short_request);
    const std::size_t shorts = 2 * turn_gate::shorts_before_a_long + 3;
    std::vector<std::string> names{"long"};
    std::vector<std::shared_ptr<turn_account>> accounts{long_one};
    for (std::size_t i = 0; i < shorts; ++i)
    {
        names.push_back("short " + std::to_string(i));
        accounts.push_back(std::make_shared<turn_account>());
    }
    names.push_back("without");
    accounts.push_back(nullptr);

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < turn_gate::shorts_before_a_long; ++i) expected.push_back("short " + std::to_string(i));
    expected.push_back("long");
    for (std::size_t i = turn_gate::shorts_before_a_long; i < 2 * turn_gate::shorts_before_a_long; ++i)
        expected.push_back("short " + std::to_string(i));
    expected.push_back("without");
    for (std::size_t i = 2 * turn_gate::shorts_before_a_long; i < shorts; ++i)
        expected.push_back("short " + std::to_string(i));
    EXPECT_EQ(order_of_turns(gate, names, accounts), expected);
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
