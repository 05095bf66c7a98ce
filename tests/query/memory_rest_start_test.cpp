// The memory rest's thread when it cannot be started. Here, because this is the test program whose
// allocations can be made to fail.

#include "allocation_failure.hpp"

#include "kvn/sys/memory_rest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The rest's thread is started by the first large block that goes back. A start that fails, for
// want of memory here, costs the rest and nothing else: the caller, which frees memory and expects
// no exception, goes on, and so does the process. Run in a process of its own, where no rest has
// started its thread yet.
TEST(memory_rest, a_thread_that_cannot_be_started_costs_only_the_rest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kvn::sys::memory_rest & rest = kvn::sys::memory_rest::instance();
            kvn::test::fail_allocation_after(0);
            rest.released(kvn::sys::memory_rest::returned_block_bytes);
            // The start was what failed: the only allocation of the call.
            const bool failed = kvn::test::allocation_failed();
            kvn::test::stop_failing_allocations();
            std::_Exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
