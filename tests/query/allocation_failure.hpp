#pragma once

// Failure injection for the strong guarantee: while a countdown is armed on this thread, the
// allocation that brings it to zero throws std::bad_alloc (the count says how many allocations
// succeed first). The replaced global operator new of this test program reads it.

#include <cstddef>
#include <functional>

namespace kvn::test {

void fail_allocation_after(std::size_t successful_allocations) noexcept;
void stop_failing_allocations() noexcept;
// Whether an armed countdown has thrown since it was armed.
bool allocation_failed() noexcept;

// Runs the operation with the nth allocation failing, for n = 0, 1, 2, ... until it completes
// without a failure; calls check() after each failed attempt (the state must be unchanged) and
// returns the number of allocations of the successful run.
std::size_t for_each_failing_allocation(const std::function<void()> & operation, const std::function<void()> & check);

} // namespace kvn::test
