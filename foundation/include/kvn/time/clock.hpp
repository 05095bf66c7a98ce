#pragma once

#include "kvn/timespec.hpp"

#include <cstdint>
#include <string>

namespace kvn::sys {

using clock_function = kvn::timespec (*)() noexcept;

// A time point strictly later than the clock's reading at the moment of the call.
kvn::timespec next_timestamp() noexcept;

clock_function select_clock() noexcept;
kvn::timespec precise_clock_now() noexcept;
kvn::timespec counter_clock_now() noexcept;

// floor(a * b / c) without overflow of the intermediate product.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

} // namespace kvn::sys

namespace kvn::time {

struct calendar
{
    std::int32_t year;
    std::int32_t month;  // 1..12
    std::int32_t day;    // 1..31
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
    std::int64_t nanoseconds;
};

// 2008-01-01T00:00:00Z in ticks; wire time points count from it.
extern const std::int64_t epoch_2008;

} // namespace kvn::time

namespace kvn {

time::calendar timespec_to_calendar(const kvn::timespec & t) noexcept;

// e.g. 2008-01-01T00:00:00Z
std::string format_iso8601_utc(std::int64_t seconds);

// Midnight of that date, UTC, in ticks.
std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day);
// That date and time read as local time, in ticks.
std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day,
                               std::int32_t hour, std::int32_t minute, std::int32_t second);

} // namespace kvn
