/*
 * Checks kvn::completion, a wrapper that stores its callable inline. A callable of 392 bytes fits,
 * and one of 400 is rejected at compile time. Each copy of a completion holds its own copy of the
 * callable, a move only transfers it, and the last holder frees it. complete_with_error and
 * complete_success call a completion with no reply and do nothing for an empty shared_completion.
 */
#include "kvn/client/core/completion.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <type_traits>

namespace {

using kvn::completion;
using kvn::operation_result;

// A callable of exactly `N` bytes that counts its live copies.
template <std::size_t N>
struct sized_callable
{
    std::shared_ptr<int> live;
    // The padding fills the rest of the struct so that it is exactly N bytes, which requires N to
    // be at least the size of the shared_ptr.
    std::array<std::byte, N - sizeof(std::shared_ptr<int>)> padding{};

    kvn::error_code operator()(operation_result r) const
    {
        // *live counts calls; the number of live copies shows in the shared_ptr's use_count
        // instead.
        ++*live;
        return r.error;
    }
};

static_assert(sizeof(sized_callable<392>) == 392);
static_assert(std::is_constructible_v<completion, sized_callable<392>>);
// 400 bytes is more than the 392-byte capacity, so the completion cannot be built from it.
static_assert(!std::is_constructible_v<completion, sized_callable<400>>);
static_assert(completion::capacity == 392 && completion::alignment == 16);

TEST(completion, holds_its_callable_inline_and_releases_it_with_the_last_copy)
{
    auto counter = std::make_shared<int>(0);
    {
        completion first(sized_callable<392>{counter});
        EXPECT_EQ(counter.use_count(), 2);
        completion copy(first);
        EXPECT_EQ(counter.use_count(), 3);
        completion moved(std::move(copy));
        // A move hands the callable over without copying it, so the count stays at 3.
        EXPECT_EQ(counter.use_count(), 3);
        completion assigned;
        EXPECT_FALSE(assigned);
        assigned = first;
        EXPECT_EQ(counter.use_count(), 4);
        EXPECT_EQ(moved(operation_result(kvn::make_generic_error(EIO))), kvn::make_generic_error(EIO));
        // Only the call through moved ran, so the counter is 1, and the callable's return value,
        // EIO, came back as the result.
        EXPECT_EQ(*counter, 1);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(completion, the_helpers_call_a_completion_with_no_reply_and_skip_an_empty_one)
{
    kvn::shared_completion none;
    completion::complete_with_error(none, kvn::make_generic_error(EIO));
    completion::complete_success(none);

    std::vector<operation_result> seen;
    const kvn::shared_completion done = kvn::make_completion([&seen](operation_result r) {
        seen.push_back(r);
        return kvn::make_generic_error(EPERM);
    });
    completion::complete_with_error(done, kvn::make_generic_error(EIO));
    completion::complete_success(done);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].error, kvn::make_generic_error(EIO));
    // The error path passes an empty reply.
    EXPECT_FALSE(seen[0].reply);
    EXPECT_FALSE(seen[1].error);
    EXPECT_FALSE(seen[1].reply);
}

TEST(completion, the_callable_gets_its_own_reference_to_the_reply)
{
    kvn::shared_buffer kept;
    const kvn::shared_completion done = kvn::make_completion([&kept](operation_result r) {
        kept = r.reply;
        return kvn::error_code{};
    });
    {
        auto buffer = kvn::allocate_shared_buffer(3);
        buffer->data()[0] = 9;
        const operation_result result(kvn::shared_buffer(std::move(buffer)));
        EXPECT_FALSE(result.error);
        EXPECT_EQ((*done)(result), kvn::error_code{});
        EXPECT_EQ(result.reply.use_count(), 2);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.use_count(), 1);
    EXPECT_EQ(kept->data()[0], 9);
}

} // namespace
