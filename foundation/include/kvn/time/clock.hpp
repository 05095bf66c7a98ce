#pragma once

#include "kvn/timespec.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace kvn::sys {

using clock_function = kvn::timespec (*)() noexcept;

// A time point strictly later than the clock's reading at the moment of the call, and strictly
// later than every time point this function returned before in the process, even when the
// system time has been set back in between.
kvn::timespec next_timestamp() noexcept;

// The clock chosen for the process: the precise wall clock when the system offers one of at least
// microsecond resolution, otherwise the counter clock.
clock_function select_clock() noexcept;

// The system's wall clock; follows changes of the system time.
kvn::timespec precise_clock_now() noexcept;

// A monotonic counter anchored to the wall clock at its first use; a later change of the system
// time does not move it.
kvn::timespec counter_clock_now() noexcept;

// floor(a * b / c) without overflow of the intermediate product; the result must fit in 64 bits.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

namespace detail {

// The timestamp algorithm over any clock. `last` holds the previous result in nanoseconds since
// 1970 (a process-wide value for next_timestamp()).
kvn::timespec next_timestamp(clock_function clock, std::atomic<std::int64_t> & last) noexcept;

} // namespace detail

} // namespace kvn::sys

namespace kvn::time {

// UTC calendar fields of a time point.
struct calendar
{
    std::int32_t year;   // full year, e.g. 2008
    std::int32_t month;  // 1..12
    std::int32_t day;    // 1..31
    std::int32_t hour;   // 0..23
    std::int32_t minute;
    std::int32_t second;
    std::int64_t nanoseconds;
};

// 2008-01-01T00:00:00Z in ticks; wire time points count from it.
extern const std::int64_t epoch_2008;

} // namespace kvn::time

namespace kvn {

// Fields of a time the C runtime cannot convert are all -1 (year 1899, month 0).
time::calendar timespec_to_calendar(const kvn::timespec & t) noexcept;

// e.g. 2008-01-01T00:00:00Z; empty when the time cannot be converted.
std::string format_iso8601_utc(std::int64_t seconds);

// Midnight of that date, UTC, in ticks.
std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day);
// That date and time read as local time (daylight saving time as the host's rules say), in ticks.
std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day,
                               std::int32_t hour, std::int32_t minute, std::int32_t second);

} // namespace kvn
