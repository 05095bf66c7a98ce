/*
 * Checks later_by, which adds a span to a deadline_clock time point. The cases show how it clamps:
 * a zero or negative span leaves the point unchanged, and a sum that would pass the end of the
 * clock becomes no_deadline. They probe both sides of that end in seconds, nanoseconds, larger
 * units and an unsigned count. deadline_in of the largest span must also give no_deadline rather
 * than wrap around.
 */
#include "kvn/sys/request_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using kvn::sys::deadline_clock;
using kvn::sys::later_by;
using kvn::sys::no_deadline;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using time_point = deadline_clock::time_point;

// The steady clock counts signed 64-bit nanoseconds: its end is 9,223,372,036.854775807 s after its
// start. A sum that would pass it is held there, whatever the span's unit or the sign of its count.
TEST(later_by, a_sum_past_the_end_of_the_clock_is_held_there)
{
    // start is the clock's epoch, so its count is zero.
    const time_point start{};
    const time_point t{seconds(1'000)};
    // near_end is two seconds short of no_deadline. One more second fits, and two seconds reach
    // the end and are held there.
    const time_point near_end = no_deadline - seconds(2);

    const struct
    {
        const char * what;
        time_point got;
        time_point expected;
    } cases[] = {
        {"3 s", later_by(t, seconds(3)), t + seconds(3)},
        {"zero", later_by(t, seconds(0)), t},
        {"negative", later_by(t, seconds(-5)), t},
        {"most negative", later_by(t, seconds::min()), t},
        {"the last whole second that fits", later_by(start, seconds(9'223'372'035)), start + seconds(9'223'372'035)},
        {"the second that does not", later_by(start, seconds(9'223'372'036)), no_deadline},
        {"a flush interval of 9999999999 s", later_by(t, seconds(9'999'999'999)), no_deadline},
        {"the largest count of seconds", later_by(t, seconds::max()), no_deadline},
        {"the largest count of hours", later_by(t, hours::max()), no_deadline},
        {"the largest count of milliseconds", later_by(t, milliseconds::max()), no_deadline},
        {"an unsigned count past the signed ones",
         later_by(t, std::chrono::duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())), no_deadline},
        {"nanoseconds short of the end", later_by(start, nanoseconds::max() - nanoseconds(1)),
         start + (nanoseconds::max() - nanoseconds(1))},
        {"nanoseconds past the end", later_by(start + nanoseconds(2), nanoseconds::max() - nanoseconds(1)),
         no_deadline},
        {"one second before the end, one second on", later_by(near_end, seconds(1)), near_end + seconds(1)},
        {"one second before the end, two seconds on", later_by(near_end, seconds(2)), no_deadline},
        {"from the end", later_by(no_deadline, seconds(1)), no_deadline},
    };
    for (const auto & c : cases)
    {
        // Raw counts are compared so that a failure prints plain numbers.
        EXPECT_EQ(c.got.time_since_epoch().count(), c.expected.time_since_epoch().count()) << c.what;
    }
    // A huge timeout must still lie in the future and equal no_deadline, not wrap around into the
    // past.
    EXPECT_GT(kvn::sys::deadline_in(seconds::max()), deadline_clock::now());
    EXPECT_EQ(kvn::sys::deadline_in(seconds::max()), no_deadline);
}

} // namespace
