#pragma once

// Processor time used on purpose: a step that has taken so much of a processor, whatever else the
// machine runs meanwhile.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace kvn::test {

// Returns once the calling thread has used `span` of processor time from now.
inline void use_processor_time(std::chrono::nanoseconds span)
{
    const auto now = [] {
        ::timespec t{};
        EXPECT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), 0);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto until = now() + span;
    while (now() < until)
    {
    }
}

} // namespace kvn::test
