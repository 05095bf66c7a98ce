#pragma once

// Calendar durations and time intervals of the query language, and the time arithmetic of time
// ranges and group-by windows.

#include "kvn/client/timeseries/interval.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/timespec.hpp"

#include <boost/date_time/int_adapter.hpp>
#include <tbb/scalable_allocator.h>

#include <cstdint>
#include <vector>

namespace kvn {

// In-place nanosecond arithmetic on a time point; each returns the updated value.
//
// add_nanoseconds with n >= 0: the nanoseconds plus n are carried into the seconds (truncating
// division), nothing clamped; a negative n subtracts its magnitude instead.
// subtract_nanoseconds with n >= 0 never yields a time point before {0, 0}: it clamps at the epoch
// (a time point that is already negative becomes {0, 0} too); a negative n adds its magnitude.
// The magnitude of -2^63 is taken as 2^63. Seconds wrap modulo 2^64 rather than overflow.
kvn::timespec & add_nanoseconds(kvn::timespec & t, std::int64_t n) noexcept;
kvn::timespec & subtract_nanoseconds(kvn::timespec & t, std::int64_t n) noexcept;

// left + right on time points: the seconds added (wrapping), then the right nanoseconds added.
kvn::timespec add_time_points(kvn::timespec left, const kvn::timespec & right) noexcept;

// left - right on time points: the right nanoseconds, then the right seconds as nanoseconds (the
// product wrapping modulo 2^64) subtracted with the clamping subtraction, so that a result before
// {0, 0} is {0, 0}.
kvn::timespec subtract_time_points(kvn::timespec left, const kvn::timespec & right) noexcept;

} // namespace kvn

namespace kvn::time {

// A Boost.Date_Time count: 32-bit signed, whose extreme values 0x7fffffff, 0x80000000 and
// 0x7ffffffe stand for positive infinity, negative infinity and not-a-number.
using calendar_count = boost::date_time::int_adapter<std::int32_t>;

// A calendar duration: the group-by window and the offsets of time ranges. All zero: none.
struct duration
{
    calendar_count years{0};
    calendar_count months{0};
    calendar_count weeks{0}; // in days: seven times the number of weeks written
    calendar_count days{0};
    std::int64_t seconds{0};
    std::int64_t nanoseconds{0};

    // True when years and months are plain zero (a special value is not zero) and every other
    // field is 0.
    bool is_zero() const noexcept;

    friend bool operator==(const duration & a, const duration & b) noexcept
    {
        return a.years == b.years && a.months == b.months && a.weeks == b.weeks && a.days == b.days &&
               a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
    }
};

// One field set from a count; the count is taken as 32-bit signed (its high half dropped).
duration make_years(std::int64_t n) noexcept;
duration make_months(std::int64_t n) noexcept;
duration make_weeks(std::int64_t n) noexcept; // weeks = 7 n days
duration make_days(std::int64_t n) noexcept;

// Field-by-field sum: calendar counts with Boost.Date_Time's special values, the others modulo 2^64.
duration operator+(const duration & a, const duration & b) noexcept;
// Every field times n (the weeks as 7 x (n x (weeks / 7))).
duration scale_duration(std::int64_t n, const duration & d) noexcept;
// The date part with its seconds and nanoseconds replaced by those of the time part.
duration combine_date_time(const duration & date_part, const duration & time_part) noexcept;

// A time point plus or minus a duration over the Gregorian calendar: the UTC date moves by the
// years (as twelve months each), then by the months (the day of month stays, or is reduced to the
// last day of the target month; a last day of month stays a last day of month), then by the weeks
// and days; the time of day and nanoseconds move by the seconds and nanoseconds and are carried
// with add_nanoseconds / subtract_nanoseconds from 00:00:00 UTC of the new date.
// Throws std::out_of_range when a date falls outside the calendar's years 1400 to 9999, or when a
// calendar count is a special value.
kvn::timespec add_duration(const kvn::timespec & t, const duration & d);
kvn::timespec subtract_duration(const kvn::timespec & t, const duration & d);

// 00:00:00 UTC of the date; month and day are not range-checked: they roll over (month 13 is
// January of the next year, day 0 the last day of the previous month).
kvn::timespec date_to_timespec(std::int32_t year, std::int32_t month, std::int32_t day) noexcept;

// A fine group-by over a long range makes a million windows: they count against the request's
// memory budget, where it has one.
using interval_vector = std::vector<interval, kvn::sys::budget_allocator<interval>>;

// The interval between two time points, the earlier one first.
interval make_interval(const kvn::timespec & a, const kvn::timespec & b) noexcept;

// Sorts ascending by (begin, end) and removes exact duplicates; overlapping intervals stay.
void normalize_intervals(interval_vector & intervals);

} // namespace kvn::time
