/*
 * Replaces the global operator new and delete with malloc and free wrappers. Each thread can ask
 * that an allocation throw std::bad_alloc after a countdown of successful allocations.
 * fail_allocation_after arms the countdown, allocate spends it and disarms itself at the moment it
 * throws, and allocation_failed reports whether that throw happened. for_each_failing_allocation
 * repeats an operation with the failure moved one allocation later each time, until a run needs no
 * failure.
 */
#include "allocation_failure.hpp"

#include <cstdlib>
#include <new>

namespace {

// The state is thread_local, so allocations on other threads neither spend the countdown nor fail.
thread_local bool armed = false;
thread_local bool failed = false;
thread_local std::size_t remaining = 0;

void * allocate(std::size_t size)
{
    if (armed)
    {
        if (remaining == 0)
        {
            // Disarming before the throw lets only one allocation fail per arming, so exception
            // handling and check() run on a working heap.
            armed = false;
            failed = true;
            throw std::bad_alloc();
        }
        --remaining;
    }
    // A zero-size request is turned into a one-byte request, so a null result from malloc(0) can
    // never be mistaken for exhaustion.
    if (size == 0) size = 1;
    if (void * p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

} // namespace

void * operator new(std::size_t size)
{
    return allocate(size);
}

void * operator new[](std::size_t size)
{
    return allocate(size);
}

// The forms that do not throw must come from the same heap as the rest, since the deletes below
// free into it (the standard library's temporary buffers use them).
void * operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try
    {
        return allocate(size);
    }
    catch (const std::bad_alloc &)
    {
        return nullptr;
    }
}

void * operator new[](std::size_t size, const std::nothrow_t & tag) noexcept
{
    return operator new(size, tag);
}

void operator delete(void * p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

void operator delete[](void * p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

void operator delete(void * p) noexcept
{
    std::free(p);
}

void operator delete[](void * p) noexcept
{
    std::free(p);
}

void operator delete(void * p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void * p, std::size_t) noexcept
{
    std::free(p);
}

namespace kvn::test {

void fail_allocation_after(std::size_t successful_allocations) noexcept
{
    failed = false;
    remaining = successful_allocations;
    armed = true;
}

void stop_failing_allocations() noexcept
{
    armed = false;
}

bool allocation_failed() noexcept
{
    return failed;
}

std::size_t for_each_failing_allocation(const std::function<void()> & operation, const std::function<void()> & check)
{
    // For example, an operation making 3 allocations fails at n = 0, 1 and 2, with check() after
    // each; at n = 3 it completes, failed stays false, and the function returns 3.
    for (std::size_t n = 0;; ++n)
    {
        fail_allocation_after(n);
        try
        {
            operation();
            stop_failing_allocations();
            // If the operation caught the bad_alloc itself and returned normally, failed is still
            // true, so the run counts as a failed attempt and check() runs.
            if (!allocation_failed()) return n;
        }
        catch (const std::bad_alloc &)
        {
            stop_failing_allocations();
        }
        check();
    }
}

} // namespace kvn::test
