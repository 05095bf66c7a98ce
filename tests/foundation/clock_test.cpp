/*
 * Checks the time helpers: mul_div against 128-bit arithmetic, next_timestamp driven both by a
 * scripted clock and by real threads, clock selection, the split of 100 ns ticks, calendar fields,
 * ISO 8601 text, and calendar_to_ticks across time zones. scripted_clock hands next_timestamp
 * fixed readings through static state, so each test scripts it before the call and reads its
 * counter afterwards. The time zone tests switch TZ through the fixture's use, one zone at a time.
 */
#include "kvn/time/clock.hpp"

#include "../shared/time_zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The product of two 64-bit values always fits in 128 bits, so only the quotient can overflow;
// that case gives nullopt. Callers keep c nonzero.
std::optional<std::uint64_t> reference_mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    const u128 q = static_cast<u128>(a) * b / c;
    if (q > u64_max) return std::nullopt;
    return static_cast<std::uint64_t>(q);
}

TEST(MulDiv, ExactWhereTheProductOverflows)
{
    struct row
    {
        std::uint64_t a, b, c;
    };
    // Every row's quotient fits in 64 bits, which the loop asserts; e.g. u64_max * u64_max /
    // u64_max is u64_max, although the product needs 128 bits.
    const row rows[] = {
        {std::uint64_t{1} << 63, 10'000'000, 10'000'000},
        {u64_max, u64_max, u64_max},
        {u64_max, 1, 1},
        {u64_max - 1, u64_max, u64_max - 1},
        {u64_max, 10'000'000, 1'000'000'000},
        {(std::uint64_t{1} << 63) + 12345, (std::uint64_t{1} << 40) + 7, (std::uint64_t{1} << 41) + 3},
        {0x123456789ABCDEF0u, 0xFEDCBA9876543210u, 0xFFFFFFFF00000001u},
        {0xFFFFFFFFFFFFFFFEu, 0x8000000000000001u, 0x8000000000000000u},
        {1'000'000'007u * 3, 10'000'000, 4'294'967'296u},  // c exactly 2^32
        {u64_max / 3, 5, 4'294'967'295u},                   // c just below 2^32
        {12345, 0, 7},
        {0, 12345, 7},
    };
    for (const auto & r : rows)
    {
        const auto expected = reference_mul_div(r.a, r.b, r.c);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(kvn::sys::mul_div(r.a, r.b, r.c), *expected) << r.a << " * " << r.b << " / " << r.c;
    }
    // 2^63 * 10^7 is about 2^86, far past 64 bits, yet dividing by 10^7 again must give 2^63
    // exactly.
    EXPECT_EQ(kvn::sys::mul_div(std::uint64_t{1} << 63, 10'000'000, 10'000'000), std::uint64_t{1} << 63);
}

TEST(MulDiv, AgreesWithWideArithmeticOverRandomOperands)
{
    // A fixed seed, so a failing operand triple recurs on every run.
    std::mt19937_64 gen{20080101};
    int checked = 0;
    for (int i = 0; i < 200'000; ++i)
    {
        // Mix full-width operands with divisors on both sides of 2^32 and near the operands.
        const std::uint64_t a = gen() >> (gen() % 64);
        const std::uint64_t b = gen() >> (gen() % 64);
        std::uint64_t c = 0;
        switch (i % 4)
        {
        case 0: c = gen() | (std::uint64_t{1} << 63); break;
        case 1: c = (gen() >> 32) | 1; break;
        case 2: c = (gen() >> (gen() % 64)) | 1; break;
        // c lies between about a/2 and a, so the quotient lies between b and about 2b, close to
        // overflowing when b is large.
        default: c = a > 1 ? a - (gen() % (a / 2 + 1)) : 1; break;
        }
        if (c == 0) c = 1;
        const auto expected = reference_mul_div(a, b, c);
        // Triples whose quotient overflows are skipped; the check below demands that over half of
        // them were still compared.
        if (!expected) continue;
        ++checked;
        ASSERT_EQ(kvn::sys::mul_div(a, b, c), *expected) << a << " * " << b << " / " << c;
    }
    EXPECT_GT(checked, 100'000);
}

// A scripted clock for the timestamp algorithm: returns the readings in order, then repeats the last.
struct scripted_clock
{
    // Static because next_timestamp takes a plain function pointer, which carries no state of its
    // own.
    static inline std::vector<kvn::timespec> readings;
    static inline std::size_t reads = 0;

    static kvn::timespec now() noexcept
    {
        // Past the end the last reading repeats; an empty script would index below zero, so every
        // script has a reading.
        const std::size_t i = reads < readings.size() ? reads : readings.size() - 1;
        ++reads;
        return readings[i];
    }

    static void script(std::vector<kvn::timespec> r)
    {
        readings = std::move(r);
        reads = 0;
    }
};

TEST(NextTimestamp, ReturnsTheFirstLaterReading)
{
    std::atomic<std::int64_t> last{0};
    scripted_clock::script({{100, 5}, {100, 5}, {100, 5}, {100, 6}, {100, 7}});
    // Reads one to three give {100, 5}; the fourth, {100, 6}, is the first later one, so exactly
    // four reads are made.
    EXPECT_EQ(kvn::sys::detail::next_timestamp(&scripted_clock::now, last), (kvn::timespec{100, 6}));
    EXPECT_EQ(scripted_clock::reads, 4u);
}

TEST(NextTimestamp, DoesNotWaitForAClockThatWasSetBack)
{
    std::atomic<std::int64_t> last{0};
    scripted_clock::script({{5000, 0}, {5000, 10}});
    const kvn::timespec before = kvn::sys::detail::next_timestamp(&scripted_clock::now, last);
    // last begins at 0, so after the reading {5000, 0} the call returns the next reading, {5000,
    // 10}.
    EXPECT_EQ(before, (kvn::timespec{5000, 10}));

    // The system time goes back an hour: the call returns at once, still later than anything before.
    scripted_clock::script({{1400, 0}, {1400, 1}, {1400, 2}});
    const kvn::timespec after = kvn::sys::detail::next_timestamp(&scripted_clock::now, last);
    // Only the script's two reads: the call does not spin until the clock passes 5000 s again, yet
    // its result still follows the one before.
    EXPECT_EQ(scripted_clock::reads, 2u);
    EXPECT_GT(after, before);

    // Going back between the two reads of one call is not waited for either.
    scripted_clock::script({{7000, 500}, {6999, 0}});
    const kvn::timespec third = kvn::sys::detail::next_timestamp(&scripted_clock::now, last);
    EXPECT_EQ(scripted_clock::reads, 2u);
    EXPECT_GT(third, (kvn::timespec{7000, 500}));
    // The result still follows the first reading, and its nanoseconds stay below one second.
    EXPECT_LT(third.tv_nsec, 1'000'000'000);
}

TEST(NextTimestamp, GivesUpOnAClockThatNeverMoves)
{
    std::atomic<std::int64_t> last{0};
    scripted_clock::script({{42, 999'999'999}});
    const kvn::timespec t = kvn::sys::detail::next_timestamp(&scripted_clock::now, last);
    // The clock never moves: the result is one nanosecond past the reading, carried into the next
    // second, and the bounded read count shows the wait gives up.
    EXPECT_EQ(t, (kvn::timespec{43, 0}));
    EXPECT_LT(scripted_clock::reads, 100'000u);
}

TEST(NextTimestamp, StrictlyIncreasingOnEveryThread)
{
    constexpr int threads = 4;
    constexpr int calls = 20'000;
    std::vector<std::vector<kvn::timespec>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&seen, t] {
            seen[t].reserve(calls);
            // The clock-free next_timestamp, shared by all four threads and their 80,000 calls.
            for (int i = 0; i < calls; ++i) seen[t].push_back(kvn::sys::next_timestamp());
        });
    }
    for (auto & w : workers) w.join();

    std::vector<kvn::timespec> all;
    for (const auto & s : seen)
    {
        for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]);
        for (const auto & t : s)
        {
            ASSERT_GE(t.tv_nsec, 0);
            ASSERT_LT(t.tv_nsec, 1'000'000'000);
        }
        all.insert(all.end(), s.begin(), s.end());
    }
    // Process-wide, no two calls get the same time point.
    std::sort(all.begin(), all.end());
    // After sorting, any two calls that got the same time point would sit side by side.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(Clocks, ReadTheWallClock)
{
    EXPECT_EQ(kvn::sys::select_clock(), &kvn::sys::precise_clock_now);

    const std::int64_t wall = static_cast<std::int64_t>(std::time(nullptr));
    const kvn::timespec precise = kvn::sys::precise_clock_now();
    const kvn::timespec counter_a = kvn::sys::counter_clock_now();
    const kvn::timespec counter_b = kvn::sys::counter_clock_now();
    // Generous bounds: these check the epoch and the anchor, not the speed of the machine.
    EXPECT_LT(std::llabs(precise.tv_sec - wall), 600);
    EXPECT_LT(std::llabs(counter_a.tv_sec - wall), 600);
    EXPECT_LE(counter_a, counter_b);
    // The counter clock counts in 100 ns steps, so its nanoseconds are multiples of 100.
    EXPECT_EQ(counter_a.tv_nsec % 100, 0);
}

TEST(Ticks, SplitIntoSecondsAndNanoseconds)
{
    // 12,345,678 ticks of 100 ns are 1 s plus 2,345,678 * 100 ns, which is 234,567,800 ns.
    EXPECT_EQ(kvn::ticks_to_timespec(12'345'678), (kvn::timespec{1, 234'567'800}));
    EXPECT_EQ(kvn::ticks_to_timespec(0), (kvn::timespec{0, 0}));
    // Seconds round down and nanoseconds stay non-negative: -1 tick, -100 ns, is -1 s plus
    // 999,999,900 ns.
    EXPECT_EQ(kvn::ticks_to_timespec(-1), (kvn::timespec{-1, 999'999'900}));
    EXPECT_EQ(kvn::ticks_to_timespec(-10'000'000), (kvn::timespec{-1, 0}));
    // epoch_2008 is 1,199,145,600 s after 1970 in ticks, which is 2008-01-01.
    EXPECT_EQ(kvn::ticks_to_timespec(kvn::time::epoch_2008), (kvn::timespec{1'199'145'600, 0}));
}

TEST(Calendar, UtcFieldsOfATimePoint)
{
    const kvn::time::calendar c = kvn::timespec_to_calendar({1'199'145'600, 5});
    EXPECT_EQ(c.year, 2008);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 0);
    EXPECT_EQ(c.minute, 0);
    EXPECT_EQ(c.second, 0);
    EXPECT_EQ(c.nanoseconds, 5);

    // One nanosecond before 2000-03-01 00:00:00 UTC, so the leap day 29 February shows.
    const kvn::time::calendar leap = kvn::timespec_to_calendar({951'868'799, 999'999'999});
    EXPECT_EQ(leap.year, 2000);
    EXPECT_EQ(leap.month, 2);
    EXPECT_EQ(leap.day, 29);
    EXPECT_EQ(leap.hour, 23);
    EXPECT_EQ(leap.minute, 59);
    EXPECT_EQ(leap.second, 59);
}

TEST(Calendar, Iso8601Text)
{
    struct row
    {
        std::int64_t seconds;
        const char * text;
    };
    const row rows[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'199'145'600, "2008-01-01T00:00:00Z"},
        {951'868'799, "2000-02-29T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {32'503'680'000, "3000-01-01T00:00:00Z"},
        {-62'135'596'800, "0001-01-01T00:00:00Z"},
        {std::numeric_limits<std::int64_t>::max(), ""},
    };
    for (const auto & r : rows) EXPECT_EQ(kvn::format_iso8601_utc(r.seconds), r.text) << r.seconds;
}

// Runs the body with the TZ variable set, then restores the process's time zone.
using TimeZone = kvn::testing::pinned_time_zone;

constexpr const char * zones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "JST-9",
    "NZST-12NZDT,M9.5.0,M4.1.0/3", // daylight saving time in effect on 1 January
    "<+0545>-5:45",
    "America/Los_Angeles",
    "Australia/Sydney",
};

TEST_F(TimeZone, DateFormIsUtcWhateverTheZone)
{
    for (const char * tz : zones)
    {
        use(tz);
        // 1,199,145,600 s times 10^7 ticks per second, the same in every zone.
        EXPECT_EQ(kvn::calendar_to_ticks(2008, 1, 1), 11'991'456'000'000'000) << tz;
        // 31+29+31+30+31+30 = 182 days from 1 January to 1 July in the leap year 2008.
        EXPECT_EQ(kvn::calendar_to_ticks(2008, 7, 1), (1'199'145'600LL + 182LL * 86'400) * 10'000'000) << tz;
        EXPECT_EQ(kvn::calendar_to_ticks(1970, 1, 1), 0) << tz;
    }
    EXPECT_EQ(kvn::time::epoch_2008, 11'991'456'000'000'000);
}

TEST_F(TimeZone, LocalFormFollowsDaylightSavingRules)
{
    constexpr std::int64_t hour = 3600LL * 10'000'000;
    use("UTC0");
    EXPECT_EQ(kvn::calendar_to_ticks(2008, 1, 1, 0, 0, 0), 11'991'456'000'000'000);

    use("EST5EDT,M3.2.0,M11.1.0");
    // EST is UTC-5 in January, so local noon is 17:00 UTC; in July EDT is UTC-4, giving 16 hours.
    EXPECT_EQ(kvn::calendar_to_ticks(2008, 1, 15, 12, 0, 0), kvn::calendar_to_ticks(2008, 1, 15) + 17 * hour);
    EXPECT_EQ(kvn::calendar_to_ticks(2008, 7, 1, 12, 0, 0), kvn::calendar_to_ticks(2008, 7, 1) + 16 * hour);

    use("NZST-12NZDT,M9.5.0,M4.1.0/3");
    // 2008-01-01 13:00 NZDT (UTC+13) is midnight UTC.
    EXPECT_EQ(kvn::calendar_to_ticks(2008, 1, 1, 13, 0, 0), 11'991'456'000'000'000);

    // Out-of-range fields are normalised: month 13 is January of the next year.
    use("UTC0");
    // Month 13 of 2007 becomes January 2008, so the result is epoch_2008.
    EXPECT_EQ(kvn::calendar_to_ticks(2007, 13, 1, 0, 0, 0), 11'991'456'000'000'000);
}

} // namespace
