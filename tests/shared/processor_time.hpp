#pragma once

// Processor time used on purpose: a step that has taken so much of a processor, whatever else the
// machine runs meanwhile.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace kvn::test {

// Where the calling thread's processor-time clock stands.
inline std::chrono::nanoseconds thread_processor_time()
{
    ::timespec t{};
    EXPECT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), 0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Returns once the calling thread has used `span` of processor time from now.
inline void use_processor_time(std::chrono::nanoseconds span)
{
    const auto until = thread_processor_time() + span;
    while (thread_processor_time() < until)
    {
    }
}

} // namespace kvn::test
