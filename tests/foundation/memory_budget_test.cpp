/*
 * Checks budgets that count charged bytes against a limit, pass each charge up to an optional
 * parent, track peak use and record why they refused. memory_charge holds bytes on a budget for
 * its lifetime and can be resized, moved to the parent or forced past the limit. budget_allocator
 * charges a container's storage to the budget made current by a memory_budget_scope.
 */
#include "kvn/sys/memory_budget.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kvn::sys::budget_allocator;
using kvn::sys::memory_budget;
using kvn::sys::memory_budget_exceeded;
using kvn::sys::memory_budget_scope;
using kvn::sys::memory_charge;
using kvn::sys::memory_refusal;

std::shared_ptr<memory_budget> budget(std::size_t limit, std::shared_ptr<memory_budget> parent = {})
{
    return std::make_shared<memory_budget>(limit, std::move(parent));
}

std::shared_ptr<memory_budget> shared_budget(std::size_t limit)
{
    // A shared budget refuses only the charge that does not fit and serves later ones; the
    // ordinary kind stays refused.
    return std::make_shared<memory_budget>(limit, nullptr, memory_budget::shared);
}

TEST(memory_budget, charges_up_to_the_limit_and_refuses_for_good_past_it)
{
    const auto b = budget(100);
    EXPECT_TRUE(b->charge(60));
    EXPECT_TRUE(b->charge(40));
    EXPECT_EQ(b->held(), 100u);
    EXPECT_EQ(b->refusal(), memory_refusal::none);

    EXPECT_FALSE(b->charge(1));
    EXPECT_EQ(b->refusal(), memory_refusal::own);
    EXPECT_EQ(b->held(), 100u) << "a refused charge takes nothing";
    // A request past its budget ends: once it was refused, it stays refused, room or not.
    b->release(100);
    // After the release, held is 0 and the charge still fails, while peak keeps the high mark of
    // 100.
    EXPECT_FALSE(b->charge(1));
    EXPECT_EQ(b->held(), 0u);
    EXPECT_EQ(b->peak(), 100u);
}

TEST(memory_budget, a_charge_larger_than_any_room_cannot_wrap_the_count)
{
    const auto b = budget(100);
    ASSERT_TRUE(b->charge(10));
    // Added naively, this would wrap past the 10 already held; it must be refused with held left
    // at 10.
    EXPECT_FALSE(b->charge(static_cast<std::size_t>(-1) - 5));
    EXPECT_EQ(b->held(), 10u);
}

TEST(memory_budget, the_parent_holds_every_child_byte_and_its_refusal_is_told_apart)
{
    const auto all = shared_budget(100);
    auto first = budget(80, all);
    const auto second = budget(80, all);
    EXPECT_TRUE(first->charge(70));
    EXPECT_EQ(all->held(), 70u);

    // Room of its own, none left in the parent: nothing is taken anywhere.
    EXPECT_FALSE(second->charge(40));
    EXPECT_EQ(second->refusal(), memory_refusal::parent);
    EXPECT_EQ(second->held(), 0u);
    EXPECT_EQ(all->held(), 70u);
    EXPECT_EQ(all->refusal(), memory_refusal::none) << "the shared budget serves the next request";
    EXPECT_FALSE(all->charge(31));
    EXPECT_TRUE(all->charge(30)) << "a shared budget judges each charge alone";
    all->release(30);

    // A child that goes gives its parent back what it still holds.
    first->release(20);
    EXPECT_EQ(all->held(), 50u);
    first.reset();
    EXPECT_EQ(all->held(), 0u);
}

TEST(memory_charge, gives_back_what_it_holds_and_moves_to_the_parent)
{
    const auto all = budget(1000);
    auto one = budget(100, all);
    {
        memory_charge c(one, 30);
        EXPECT_EQ(one->held(), 30u);
        c.resize(90);
        EXPECT_EQ(all->held(), 90u);
        EXPECT_THROW(c.resize(101), memory_budget_exceeded);
        EXPECT_EQ(c.bytes(), 90u) << "a refused growth leaves the charge as it was";
        EXPECT_EQ(all->held(), 90u);
    }
    EXPECT_EQ(all->held(), 0u);

    // What outlives the request: the parent alone holds it, past the child's end.
    auto other = budget(100, all);
    memory_charge document(other, 50);
    // The child's 50 bytes now sit on the parent alone, so the child can go while they stay
    // counted until kept is reset.
    memory_charge kept = std::move(document).to_parent();
    EXPECT_EQ(document.bytes(), 0u);
    EXPECT_EQ(kept.bytes(), 50u);
    EXPECT_EQ(kept.budget(), all);
    EXPECT_EQ(other->held(), 0u);
    other.reset();
    EXPECT_EQ(all->held(), 50u);
    kept.reset();
    EXPECT_EQ(all->held(), 0u);

    // Forced: counted beyond the limit, never refused.
    const auto small = budget(10);
    memory_charge big = memory_charge::forced(small, 50);
    EXPECT_EQ(small->held(), 50u);
    EXPECT_EQ(small->refusal(), memory_refusal::none);
    // The forced 50 already exceed the limit of 10, so even a one-byte ordinary charge throws.
    EXPECT_THROW(memory_charge(small, 1), memory_budget_exceeded);
}

TEST(budget_allocator, counts_a_container_against_the_budget_in_scope_where_it_was_made)
{
    const auto b = budget(1024);
    std::vector<std::uint64_t, budget_allocator<std::uint64_t>> outside;
    {
        const memory_budget_scope scope(b.get());
        std::vector<std::uint64_t, budget_allocator<std::uint64_t>> inside;
        inside.reserve(64);
        EXPECT_EQ(b->held(), 64 * sizeof(std::uint64_t));
        // 200 × 8 = 1600 bytes exceed 1024, so reserve throws and the capacity and charge stay at
        // 64 elements.
        EXPECT_THROW(inside.reserve(200), memory_budget_exceeded);
        EXPECT_EQ(inside.capacity(), 64u);
        EXPECT_EQ(b->held(), 64 * sizeof(std::uint64_t));

        // Moved, the storage keeps its budget.
        outside = std::move(inside);
    }
    EXPECT_EQ(b->held(), 64 * sizeof(std::uint64_t));
    outside = {};
    outside.shrink_to_fit();
    EXPECT_EQ(b->held(), 0u);

    // Made without a scope, nothing is counted.
    std::vector<std::uint64_t, budget_allocator<std::uint64_t>> free_of_budget;
    free_of_budget.reserve(1000);
    EXPECT_EQ(b->held(), 0u);
}

TEST(memory_budget, threads_that_charge_at_once_never_pass_the_shared_limit)
{
    constexpr std::size_t threads = 8;
    constexpr std::size_t unit = 64;
    // The 25600-byte parent is half of the 8 × 6400 the children could ask for, so they compete
    // for it.
    const auto all = shared_budget(threads * unit * 50);
    std::vector<std::thread> workers;
    std::vector<std::size_t> taken(threads, 0);
    for (std::size_t t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            const auto own = budget(unit * 100, all);
            for (int i = 0; i < 1000; ++i)
            {
                if (own->charge(unit))
                {
                    taken[t] += unit;
                    EXPECT_LE(all->held(), all->limit());
                }
                if (i % 3 == 0 && taken[t] != 0)
                {
                    own->release(unit);
                    taken[t] -= unit;
                }
            }
            own->release(taken[t]);
        });
    }
    for (auto & w : workers) w.join();
    EXPECT_EQ(all->held(), 0u);
    EXPECT_LE(all->peak(), all->limit());
}

} // namespace
