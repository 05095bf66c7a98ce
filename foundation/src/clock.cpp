#include "kvn/time/clock.hpp"

#include "kvn/log/logger.hpp"

#include <fmt/format.h>

#include <bit>
#include <ctime>
#include <exception>

namespace kvn::sys {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// The monotonic counter counts nanoseconds.
constexpr std::uint64_t counter_frequency = 1'000'000'000;

// How often a clock that has not moved is read again before the next nanosecond is taken instead:
// a clock stuck at one value must not hold the caller forever.
constexpr int max_unchanged_reads = 10'000;

kvn::timespec split_ticks(std::uint64_t ticks) noexcept
{
    return kvn::timespec{static_cast<std::int64_t>(ticks / ticks_per_second),
                         static_cast<std::int64_t>(ticks % ticks_per_second) * 100};
}

std::int64_t to_nanoseconds(const kvn::timespec & t) noexcept
{
    return t.tv_sec * nanoseconds_per_second + t.tv_nsec;
}

kvn::timespec from_nanoseconds(std::int64_t ns) noexcept
{
    std::int64_t sec = ns / nanoseconds_per_second;
    std::int64_t nsec = ns % nanoseconds_per_second;
    if (nsec < 0)
    {
        nsec += nanoseconds_per_second;
        --sec;
    }
    return kvn::timespec{sec, nsec};
}

struct counter_anchor
{
    std::uint64_t ticks;   // wall clock at first use, ticks since 1970
    std::uint64_t counter; // counter value at that moment
};

std::uint64_t read_counter() noexcept
{
    ::timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * counter_frequency + static_cast<std::uint64_t>(ts.tv_nsec);
}

counter_anchor make_counter_anchor() noexcept
{
    ::timespec res{};
    ::timespec now{};
    if (::clock_getres(CLOCK_MONOTONIC, &res) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
    {
        kvn::log::write(kvn::log::level::panic, "no high performance counter available on this machine");
        std::terminate();
    }
    const std::uint64_t counter = read_counter();
    const std::uint64_t ticks = static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second
                              + static_cast<std::uint64_t>(now.tv_nsec) / 100;
    return counter_anchor{ticks, counter};
}

// 64 x 64 -> 128-bit product as (high, low).
void multiply_wide(std::uint64_t x, std::uint64_t y, std::uint64_t & high, std::uint64_t & low) noexcept
{
    const std::uint64_t x0 = x & 0xFFFFFFFFu, x1 = x >> 32;
    const std::uint64_t y0 = y & 0xFFFFFFFFu, y1 = y >> 32;
    const std::uint64_t p00 = x0 * y0;
    const std::uint64_t p01 = x0 * y1;
    const std::uint64_t p10 = x1 * y0;
    const std::uint64_t p11 = x1 * y1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    low = (middle << 32) | (p00 & 0xFFFFFFFFu);
    high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// (high:low) / v by normalised long division in 32-bit digits; requires high < v so that the
// quotient fits in 64 bits. Arithmetic on the partial remainders is modulo 2^64 on purpose.
std::uint64_t divide_wide(std::uint64_t high, std::uint64_t low, std::uint64_t v) noexcept
{
    constexpr std::uint64_t digit = std::uint64_t{1} << 32;
    const int shift = std::countl_zero(v);
    v <<= shift;
    const std::uint64_t vn1 = v >> 32;
    const std::uint64_t vn0 = v & 0xFFFFFFFFu;
    const std::uint64_t un32 = (high << shift) | (shift == 0 ? 0 : low >> (64 - shift));
    const std::uint64_t un10 = low << shift;
    const std::uint64_t un1 = un10 >> 32;
    const std::uint64_t un0 = un10 & 0xFFFFFFFFu;

    std::uint64_t q1 = un32 / vn1;
    std::uint64_t rhat = un32 - q1 * vn1;
    while (q1 >= digit || q1 * vn0 > digit * rhat + un1)
    {
        --q1;
        rhat += vn1;
        if (rhat >= digit) break;
    }

    const std::uint64_t un21 = un32 * digit + un1 - q1 * v;
    std::uint64_t q0 = un21 / vn1;
    rhat = un21 - q0 * vn1;
    while (q0 >= digit || q0 * vn0 > digit * rhat + un0)
    {
        --q0;
        rhat += vn1;
        if (rhat >= digit) break;
    }
    return q1 * digit + q0;
}

} // namespace

std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept
{
    const std::uint64_t q = a / c;
    const std::uint64_t r = a % c;
    const std::uint64_t b_mod_c = b % c;
    std::uint64_t result = b * q + r * (b / c);
    if (r != 0 && b_mod_c != 0)
    {
        if (c < (std::uint64_t{1} << 32))
        {
            result += (r * b_mod_c) / c;
        }
        else
        {
            // r and b mod c are both below c, so the product's high half is too.
            std::uint64_t high = 0, low = 0;
            multiply_wide(r, b_mod_c, high, low);
            result += divide_wide(high, low, c);
        }
    }
    return result;
}

kvn::timespec precise_clock_now() noexcept
{
    ::timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kvn::timespec{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

kvn::timespec counter_clock_now() noexcept
{
    static const counter_anchor anchor = make_counter_anchor();
    const std::uint64_t elapsed = mul_div(read_counter() - anchor.counter, ticks_per_second, counter_frequency);
    return split_ticks(anchor.ticks + elapsed);
}

clock_function select_clock() noexcept
{
    ::timespec res{};
    if (::clock_getres(CLOCK_REALTIME, &res) == 0 && res.tv_sec == 0 && res.tv_nsec <= 1000)
    {
        return &precise_clock_now;
    }
    return &counter_clock_now;
}

namespace detail {

kvn::timespec next_timestamp(clock_function clock, std::atomic<std::int64_t> & last) noexcept
{
    const kvn::timespec first = clock();
    kvn::timespec now = clock();
    for (int reads = 0; now == first && reads < max_unchanged_reads; ++reads)
    {
        now = clock();
    }
    // A clock that went back (the system time was set back) is not waited for: waiting could last
    // as long as the time was moved.
    std::int64_t candidate = to_nanoseconds(now);
    const std::int64_t past_first = to_nanoseconds(first) + 1;
    if (candidate < past_first) candidate = past_first;

    // Never hand out a time point at or before one already handed out.
    std::int64_t previous = last.load(std::memory_order_relaxed);
    std::int64_t result = 0;
    do
    {
        result = candidate > previous ? candidate : previous + 1;
    } while (!last.compare_exchange_weak(previous, result, std::memory_order_relaxed));
    return from_nanoseconds(result);
}

} // namespace detail

kvn::timespec next_timestamp() noexcept
{
    static const clock_function clock = select_clock();
    static std::atomic<std::int64_t> last{0};
    return detail::next_timestamp(clock, last);
}

} // namespace kvn::sys

namespace kvn::time {

const std::int64_t epoch_2008 = kvn::calendar_to_ticks(2008, 1, 1);

} // namespace kvn::time

namespace kvn {

namespace {

// The C runtime's broken-down UTC time; every field -1 when the time cannot be converted.
bool broken_down_utc(std::int64_t seconds, std::tm & out) noexcept
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (::gmtime_r(&t, &out) != nullptr) return true;
    out = std::tm{};
    out.tm_sec = out.tm_min = out.tm_hour = out.tm_mday = out.tm_mon = out.tm_year = -1;
    out.tm_wday = out.tm_yday = out.tm_isdst = -1;
    return false;
}

} // namespace

time::calendar timespec_to_calendar(const kvn::timespec & t) noexcept
{
    std::tm tm{};
    broken_down_utc(t.tv_sec, tm);
    return time::calendar{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec};
}

std::string format_iso8601_utc(std::int64_t seconds)
{
    std::tm tm{};
    if (!broken_down_utc(seconds, tm)) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<std::int64_t>(tm.tm_year) + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = 0;
    return static_cast<std::int64_t>(::timegm(&tm)) * 10'000'000;
}

std::int64_t calendar_to_ticks(std::int32_t year, std::int32_t month, std::int32_t day,
                               std::int32_t hour, std::int32_t minute, std::int32_t second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Let the C library decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 10'000'000;
}

} // namespace kvn
