/*
 * Does timespec arithmetic on nanosecond offsets and on calendar durations made of years, months,
 * weeks, days, seconds and nanoseconds. Nanosecond addition uses 128-bit sums, and subtraction
 * clamps any result below zero to {0, 0}. Calendar shifting splits a time point into a day number
 * and a time of day, moves the date through Boost.Date_Time, and then adds back the time of day
 * with the duration's seconds and nanoseconds. Calendar counts follow Boost's special-value rules
 * when combined, but shifting refuses them. Interval lists are kept sorted and without duplicates.
 */
#include "kvn/query/language/duration.hpp"

#include "kvn/query/language/wrapping_arithmetic.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/timespec.hpp"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

using kvn::nanoseconds_per_second;

using kvn::query::magnitude;
using kvn::query::wrapping_add;
using kvn::query::wrapping_mul;
using kvn::query::wrapping_sub;

} // namespace

namespace kvn {

namespace {

void add_magnitude(kvn::timespec & t, std::uint64_t m) noexcept
{
    // 128 bits keep m up to 2^64 - 1 plus tv_nsec from overflowing; for example, {5, 900'000'000}
    // plus 200'000'000 gives a total of 1'100'000'000, so seconds become 6 and nanoseconds
    // 100'000'000.
    const __int128 total = static_cast<__int128>(m) + t.tv_nsec;
    t.tv_sec = wrapping_add(t.tv_sec, static_cast<std::int64_t>(total / nanoseconds_per_second));
    t.tv_nsec = static_cast<std::int64_t>(total % nanoseconds_per_second);
}

void subtract_magnitude(kvn::timespec & t, std::uint64_t m) noexcept
{
    // At most 2^64 / 10^9: both fit the signed range.
    const auto q = static_cast<std::int64_t>(m / nanoseconds_per_second);
    const auto r = static_cast<std::int64_t>(m % nanoseconds_per_second);
    // A start with fewer whole seconds than q, which includes every negative time point, clamps to
    // {0, 0}.
    if (t.tv_sec < q)
    {
        t = kvn::timespec{};
        return;
    }
    if (t.tv_nsec >= r)
    {
        t.tv_sec -= q;
        t.tv_nsec -= r;
        return;
    }
    // Borrow one second; for example, {5, 100} minus q = 2, r = 300 gives {2, 999'999'800}.
    if (t.tv_sec > q)
    {
        t.tv_sec = t.tv_sec - q - 1;
        t.tv_nsec = t.tv_nsec + (nanoseconds_per_second - r);
        return;
    }
    // Equal seconds but too few nanoseconds would land just below zero, so this case clamps too.
    t = kvn::timespec{};
}

} // namespace

// A negative n goes to the clamping subtraction, so the result's seconds are never negative on
// that path.
kvn::timespec & add_nanoseconds(kvn::timespec & t, std::int64_t n) noexcept
{
    if (n < 0)
        subtract_magnitude(t, magnitude(n));
    else
        add_magnitude(t, static_cast<std::uint64_t>(n));
    return t;
}

kvn::timespec & subtract_nanoseconds(kvn::timespec & t, std::int64_t n) noexcept
{
    if (n < 0)
        add_magnitude(t, magnitude(n));
    else
        subtract_magnitude(t, static_cast<std::uint64_t>(n));
    return t;
}

// Seconds add with wrapping; the nanoseconds then go through add_nanoseconds, which carries a sum
// of a second or more into tv_sec.
kvn::timespec add_time_points(kvn::timespec left, const kvn::timespec & right) noexcept
{
    left.tv_sec = wrapping_add(left.tv_sec, right.tv_sec);
    return kvn::add_nanoseconds(left, right.tv_nsec);
}

// With non-negative right seconds in the non-wrapping range, each step clamps at zero, so a right
// later than left yields {0, 0}.
kvn::timespec subtract_time_points(kvn::timespec left, const kvn::timespec & right) noexcept
{
    kvn::subtract_nanoseconds(left, right.tv_nsec);
    // Beyond about 292 years of right seconds the product wraps: a defined result, no trap.
    return kvn::subtract_nanoseconds(left, wrapping_mul(right.tv_sec, nanoseconds_per_second));
}

} // namespace kvn

namespace kvn::time {

namespace {

namespace greg = boost::gregorian;

constexpr std::int64_t seconds_per_day = 86'400;

calendar_count count_of(std::int64_t n) noexcept
{
    // The high half is dropped (modular since C++20); an extreme value becomes a special one.
    return calendar_count(static_cast<std::int32_t>(n));
}

// Boost.Date_Time's rules where either side is special; plain 32-bit wrapping sums otherwise.
calendar_count add_counts(const calendar_count & a, const calendar_count & b) noexcept
{
    if (a.is_special() || b.is_special()) return a + b;
    // The sum is widened to 64 bits so the addition itself cannot overflow; count_of then cuts it
    // to 32 bits.
    return count_of(static_cast<std::int64_t>(a.as_number()) + b.as_number());
}

// A special count times n: infinity takes the sign of the product, times zero it is
// not-a-number, not-a-number stays; Boost.Date_Time decides from the factor's sign.
calendar_count multiply_count(const calendar_count & c, std::int64_t n) noexcept
{
    if (c.is_special()) return c * (n > 0 ? 1 : (n < 0 ? -1 : 0));
    return count_of(wrapping_mul(c.as_number(), n));
}

// Integer division truncates toward zero, so 13 / 7 is 1; the shown callers always divide by 7.
calendar_count divide_count(const calendar_count & c, int divisor) noexcept
{
    if (c.is_special()) return c / divisor;
    return calendar_count(c.as_number() / divisor);
}

bool plain_zero(const calendar_count & c) noexcept
{
    return !c.is_special() && c.as_number() == 0;
}

const greg::date & epoch_date()
{
    static const greg::date epoch(1970, 1, 1);
    return epoch;
}

// The calendar covers the years 1400 to 9999; a date outside them is refused with the calendar's
// own exception.
greg::date date_from_day_number(std::int64_t days_since_epoch)
{
    // The bounds are computed once, as day numbers relative to 1970-01-01, which is day 0.
    static const std::int64_t first = (greg::date(1400, 1, 1) - epoch_date()).days();
    static const std::int64_t last = (greg::date(9999, 12, 31) - epoch_date()).days();
    if (days_since_epoch < first || days_since_epoch > last) throw greg::bad_year();
    return epoch_date() + greg::days(static_cast<long>(days_since_epoch));
}

std::int64_t day_number(const greg::date & d)
{
    return (d - epoch_date()).days();
}

// Boost.Date_Time's month arithmetic (day of month kept or reduced to the last day of the target
// month; a last day of month stays one). It computes the target year in 16 bits, so an offset of
// ten thousand years or more, which can only leave the calendar, is refused before it.
greg::date add_months(const greg::date & d, std::int64_t months)
{
    constexpr std::int64_t calendar_months = 10'000 * 12;
    if (months > calendar_months || months < -calendar_months) throw greg::bad_year();
    if (months == 0) return d;
    return d + greg::months(static_cast<int>(months));
}

// Shifting needs plain numbers; a special count throws std::out_of_range before any date
// arithmetic.
void refuse_special(const duration & d)
{
    if (d.years.is_special() || d.months.is_special() || d.weeks.is_special() || d.days.is_special())
        throw std::out_of_range("a calendar count of the duration is infinite or not a number");
}

// Moves t by sign times d. Years are applied as twelve months each, then months, then weeks and
// days on the date, and last the time of day is rebuilt. The order matters: 31 January plus one
// month gives the last day of February before any days are added.
kvn::timespec shift(const kvn::timespec & t, const duration & d, std::int64_t sign)
{
    refuse_special(d);
    // Floor division for negative seconds: a tv_sec of -1 gives day -1 with seconds_of_day 86'399,
    // rather than day 0 with -1.
    const bool before_midnight = t.tv_sec % seconds_per_day < 0;
    const std::int64_t day = t.tv_sec / seconds_per_day - (before_midnight ? 1 : 0);
    std::int64_t seconds_of_day = t.tv_sec % seconds_per_day + (before_midnight ? seconds_per_day : 0);
    std::int64_t nanoseconds = t.tv_nsec;

    greg::date date = date_from_day_number(day);
    // The product is computed in 64 bits, so twelve times a 32-bit count cannot overflow; a
    // too-large offset is refused by add_months.
    date = add_months(date, sign * 12 * static_cast<std::int64_t>(d.years.as_number()));
    date = add_months(date, sign * static_cast<std::int64_t>(d.months.as_number()));
    // Weeks already hold days (make_weeks stores n × 7), so weeks and days add directly; a date
    // leaving the calendar throws bad_year from date_from_day_number.
    const std::int64_t days =
        day_number(date) + sign * (static_cast<std::int64_t>(d.weeks.as_number()) + d.days.as_number());
    date = date_from_day_number(days);

    // seconds_of_day may now be negative or longer than a day; the nanosecond additions below
    // carry the excess into the date.
    seconds_of_day = sign > 0 ? wrapping_add(seconds_of_day, d.seconds) : wrapping_sub(seconds_of_day, d.seconds);
    nanoseconds = sign > 0 ? wrapping_add(nanoseconds, d.nanoseconds) : wrapping_sub(nanoseconds, d.nanoseconds);

    kvn::timespec result{day_number(date) * seconds_per_day, 0};
    // Routed through add_nanoseconds, so a negative time of day uses the clamping subtraction.
    kvn::add_nanoseconds(result, wrapping_mul(seconds_of_day, nanoseconds_per_second));
    kvn::add_nanoseconds(result, nanoseconds);
    return result;
}

} // namespace

// A special count, even not-a-number, never counts as zero.
bool duration::is_zero() const noexcept
{
    return plain_zero(years) && plain_zero(months) && plain_zero(weeks) && plain_zero(days) && seconds == 0 &&
           nanoseconds == 0;
}

duration make_years(std::int64_t n) noexcept
{
    duration d;
    d.years = count_of(n);
    return d;
}

duration make_months(std::int64_t n) noexcept
{
    duration d;
    d.months = count_of(n);
    return d;
}

duration make_weeks(std::int64_t n) noexcept
{
    duration d;
    // Weeks are stored as a day count, so make_weeks(2) holds 14.
    d.weeks = multiply_count(count_of(n), 7);
    return d;
}

duration make_days(std::int64_t n) noexcept
{
    duration d;
    d.days = count_of(n);
    return d;
}

duration operator+(const duration & a, const duration & b) noexcept
{
    duration sum;
    sum.years = add_counts(a.years, b.years);
    sum.months = add_counts(a.months, b.months);
    sum.weeks = add_counts(a.weeks, b.weeks);
    sum.days = add_counts(a.days, b.days);
    sum.seconds = wrapping_add(a.seconds, b.seconds);
    sum.nanoseconds = wrapping_add(a.nanoseconds, b.nanoseconds);
    return sum;
}

duration scale_duration(std::int64_t n, const duration & d) noexcept
{
    duration scaled;
    scaled.years = multiply_count(d.years, n);
    scaled.months = multiply_count(d.months, n);
    // Weeks are turned back into a week count, scaled, then returned to days; for example, 14
    // scaled by 3 gives 2 × 3 × 7 = 42.
    scaled.weeks = multiply_count(multiply_count(divide_count(d.weeks, 7), n), 7);
    scaled.days = multiply_count(d.days, n);
    scaled.seconds = wrapping_mul(d.seconds, n);
    scaled.nanoseconds = wrapping_mul(d.nanoseconds, n);
    return scaled;
}

// The calendar counts come from date_part; only seconds and nanoseconds are taken from time_part,
// and its calendar counts are dropped.
duration combine_date_time(const duration & date_part, const duration & time_part) noexcept
{
    duration combined = date_part;
    combined.seconds = time_part.seconds;
    combined.nanoseconds = time_part.nanoseconds;
    return combined;
}

kvn::timespec add_duration(const kvn::timespec & t, const duration & d)
{
    return shift(t, d, 1);
}

kvn::timespec subtract_duration(const kvn::timespec & t, const duration & d)
{
    return shift(t, d, -1);
}

kvn::timespec date_to_timespec(std::int32_t year, std::int32_t month, std::int32_t day) noexcept
{
    return kvn::timespec{kvn::calendar_to_ticks(year, month, day) / 10'000'000, 0};
}

interval make_interval(const kvn::timespec & a, const kvn::timespec & b) noexcept
{
    // Orders the endpoints so the first is never later; (7, 3) becomes {3, 7}.
    return b < a ? interval{b, a} : interval{a, b};
}

void normalize_intervals(interval_vector & intervals)
{
    // The sort is needed because std::unique drops only adjacent duplicates; overlapping intervals
    // stay separate.
    std::sort(intervals.begin(), intervals.end());
    intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
}

} // namespace kvn::time
