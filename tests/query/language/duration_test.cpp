/*
 * Tests calendar durations and intervals. Extreme year and week counts read as infinities or NaN,
 * and these special values combine as the checks below show. Plain sums wrap as 32-bit integers.
 * Durations added to or subtracted from a timespec carry nanoseconds and handle negative parts,
 * dates before 1970 and month ends. Results outside the calendar throw out_of_range. Intervals are
 * built with ordered ends and are sorted and deduplicated.
 */
#include "kvn/query/language/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using namespace kvn::time;

TEST(duration_arithmetic, special_values_follow_the_calendar_rules)
{
    const duration inf = make_years(0x7fffffff);
    const duration minus_inf = make_years(std::int64_t{-0x7fffffff} - 1);
    EXPECT_TRUE(inf.years.is_pos_infinity());
    EXPECT_TRUE(minus_inf.years.is_neg_infinity());
    EXPECT_TRUE(make_years(0x7ffffffe).years.is_nan());
    // Opposite infinities give NaN. Scaling by a negative flips the sign of an infinity, and
    // scaling by zero gives NaN.
    EXPECT_TRUE((inf + minus_inf).years.is_nan());
    EXPECT_TRUE((inf + make_years(5)).years.is_pos_infinity());
    EXPECT_TRUE(scale_duration(-2, inf).years.is_neg_infinity());
    EXPECT_TRUE(scale_duration(0, inf).years.is_nan());
    EXPECT_TRUE(make_weeks(0x7fffffff).weeks.is_pos_infinity());
    // The weeks field counts days: 3 weeks reads as 21, and doubling gives 42.
    EXPECT_EQ(make_weeks(3).weeks.as_number(), 21);
    EXPECT_EQ(scale_duration(2, make_weeks(3)).weeks.as_number(), 42);
    EXPECT_FALSE(inf.is_zero());
    EXPECT_TRUE(duration().is_zero());
    // Plain sums wrap modulo 2^32 instead of overflowing (and may land on a special value).
    EXPECT_EQ((make_days(0x40000000) + make_days(0x40000000)).days.as_number(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ((make_days(0x7ffffff0) + make_days(0x20)).days.as_number(), std::int32_t{-0x7ffffff0});
}

TEST(duration_arithmetic, adding_and_subtracting)
{
    // One day plus 43,200 s is 86,400 + 43,200 = 129,600 s.
    duration one_day_twelve_hours = make_days(1);
    one_day_twelve_hours.seconds = 43'200;
    EXPECT_EQ(add_duration(kvn::timespec{0, 0}, one_day_twelve_hours), (kvn::timespec{129'600, 0}));
    EXPECT_EQ(subtract_duration(kvn::timespec{129'600, 5}, one_day_twelve_hours), (kvn::timespec{0, 5}));
    duration ten_seconds;
    ten_seconds.seconds = 10;
    EXPECT_EQ(subtract_duration(kvn::timespec{5, 0}, ten_seconds), (kvn::timespec{0, 0}));
    duration minus_ten_seconds;
    minus_ten_seconds.seconds = -10;
    EXPECT_EQ(add_duration(kvn::timespec{5, 0}, minus_ten_seconds), (kvn::timespec{0, 0}));
    duration nanoseconds;
    nanoseconds.nanoseconds = -2;
    // 1 s 1 ns minus 2 ns borrows a second: 0 s 999,999,999 ns.
    EXPECT_EQ(add_duration(kvn::timespec{1, 1}, nanoseconds), (kvn::timespec{0, 999'999'999}));
    // Before 1970 the date moves and the time of day carries from its midnight.
    EXPECT_EQ(add_duration(kvn::timespec{-86'400 + 3'600, 7}, make_days(1)), (kvn::timespec{3'600, 7}));
    // End of month.
    EXPECT_EQ(add_duration(kvn::timespec{1'485'820'800, 0}, make_months(1)), (kvn::timespec{1'488'240'000, 0}));
    // Adding minus one month and subtracting one month agree, and both return to the earlier
    // timestamp.
    EXPECT_EQ(add_duration(kvn::timespec{1'488'240'000, 0}, make_months(-1)), (kvn::timespec{1'485'820'800, 0}));
    EXPECT_EQ(subtract_duration(kvn::timespec{1'488'240'000, 0}, make_months(1)), (kvn::timespec{1'485'820'800, 0}));
}

TEST(duration_arithmetic, dates_outside_the_calendar_are_refused)
{
    // The extreme second counts are refused even with a zero duration.
    EXPECT_THROW(add_duration(kvn::timespec{std::numeric_limits<std::int64_t>::max(), 0}, duration()), std::out_of_range);
    EXPECT_THROW(add_duration(kvn::timespec{std::numeric_limits<std::int64_t>::min(), 0}, duration()), std::out_of_range);
    // From the epoch, 8029 years is accepted and 8030 refused.
    EXPECT_THROW(add_duration(kvn::timespec{0, 0}, make_years(8030)), std::out_of_range);
    EXPECT_THROW(add_duration(kvn::timespec{0, 0}, make_months(-2147483647)), std::out_of_range);
    EXPECT_THROW(add_duration(kvn::timespec{0, 0}, make_days(2'000'000'000)), std::out_of_range);
    EXPECT_THROW(add_duration(kvn::timespec{0, 0}, make_days(0x7fffffff)), std::out_of_range);
    EXPECT_NO_THROW(add_duration(kvn::timespec{0, 0}, make_years(8029)));
}

TEST(intervals, are_ordered_and_normalized)
{
    // make_interval swaps ends given in reverse order. The nanoseconds take part in the ordering.
    EXPECT_EQ(make_interval({5, 1}, {5, 0}), (interval{{5, 0}, {5, 1}}));
    EXPECT_EQ(make_interval({4, 9}, {5, 0}), (interval{{4, 9}, {5, 0}}));
    // Normalizing sorts by start, then end, and drops the repeated 3–4. Overlapping intervals such
    // as 1–2 and 1–9 are both kept, not merged.
    interval_vector v{{{3, 0}, {4, 0}}, {{1, 0}, {9, 0}}, {{3, 0}, {4, 0}}, {{1, 0}, {2, 0}}};
    normalize_intervals(v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], (interval{{1, 0}, {2, 0}}));
    EXPECT_EQ(v[1], (interval{{1, 0}, {9, 0}}));
    EXPECT_EQ(v[2], (interval{{3, 0}, {4, 0}}));
}

} // namespace
