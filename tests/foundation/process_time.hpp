#pragma once

// Test support: the processor time the whole test process has taken, for the checks that a wait
// sleeps instead of spinning.

#include <sys/resource.h>

#include <chrono>

namespace kvn::test {

// User and system time of every thread of the process so far.
inline std::chrono::microseconds process_cpu_time()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval & t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

} // namespace kvn::test
