#pragma once

#include <compare>
#include <cstdint>

namespace kvn {

// A time point: seconds since 1970-01-01T00:00:00Z and nanoseconds kept in 0..999'999'999.
inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

struct timespec
{
    std::int64_t tv_sec{0};
    std::int64_t tv_nsec{0};

    friend constexpr auto operator<=>(const timespec &, const timespec &) = default;
};

// Ticks are signed counts of 100 ns since 1970-01-01T00:00:00Z. Times before 1970 keep their
// nanoseconds in 0..999'999'999 (the seconds are rounded down).
constexpr timespec ticks_to_timespec(std::int64_t ticks) noexcept
{
    std::int64_t seconds = ticks / 10'000'000;
    std::int64_t rest = ticks % 10'000'000;
    if (rest < 0)
    {
        rest += 10'000'000;
        --seconds;
    }
    return timespec{seconds, rest * 100};
}

} // namespace kvn
