/*
 * Checks that a log_packet formats its arguments into a fixed text buffer with a length and a
 * closing NUL, keeps its level, ids and timestamp, cuts long text and turns a failed format into
 * empty text. text_of builds an info packet and checks the terminator before returning the text.
 */
#include "kvn/log/log_packet.hpp"

#include "kvn/util/error_category.hpp"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

using kvn::log::level;
using kvn::log::log_packet;

// Has only a stream operator, so these tests show that such arguments print through operator<< and
// that width specs pad the streamed text.
struct streamed_only
{
    const char * label;
};

std::ostream & operator<<(std::ostream & os, const streamed_only & v)
{
    return os << "<" << v.label << ">";
}

template <typename... Args>
std::string text_of(const char * format, const Args &... args)
{
    const log_packet p(level::info, 1, 2, format, args...);
    // Even when text is empty or cut, text[length] must hold the terminator.
    EXPECT_EQ(p.text[p.length], '\0');
    return std::string(p.text, p.length);
}

TEST(log_packet, arguments_print_as_in_messages)
{
    EXPECT_EQ(text_of("{} {} {} {}", std::int32_t{-5}, std::uint32_t{4000000000u},
                      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
              "-5 4000000000 -9223372036854775808 18446744073709551615");
    EXPECT_EQ(text_of("an error (context: {}, code {:#x}): {}", "grouped requests on ring", 0xC2000018u, std::string("msg")),
              "an error (context: grouped requests on ring, code 0xc2000018): msg");
    EXPECT_EQ(text_of("{}", reinterpret_cast<const void *>(0x1234)), "0x1234");
    EXPECT_EQ(text_of("{}", reinterpret_cast<const int *>(0xbeef)), "0xbeef");
    EXPECT_EQ(text_of("{}", kvn::make_generic_error(22)), "generic:22");
    // "{:>6}" right-aligns the three-character "<c>" in six columns, so three spaces come before
    // it.
    EXPECT_EQ(text_of("[{}] [{:>6}]", streamed_only{"ab"}, streamed_only{"c"}), "[<ab>] [   <c>]");
    EXPECT_EQ(text_of("no arguments"), "no arguments");
}

TEST(log_packet, keeps_ids_level_and_a_100ns_timestamp)
{
    const auto before = std::chrono::system_clock::now();
    for (int i = 0; i < 50; ++i)
    {
        const log_packet p(level::warning, 4242, 1234, "x");
        EXPECT_EQ(p.level, 3);
        EXPECT_EQ(p.thread_id, 4242u);
        EXPECT_EQ(p.process_id, 1234u);
        // The nanosecond part is a whole multiple of 100 and stays under one second.
        EXPECT_EQ(p.timestamp.tv_nsec % 100, 0);
        EXPECT_GE(p.timestamp.tv_nsec, 0);
        EXPECT_LT(p.timestamp.tv_nsec, 1'000'000'000);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(p.timestamp.tv_sec, seconds);
    }
    // A level outside the named values is stored unchanged, not clamped.
    const log_packet odd(static_cast<level>(200), 1, 1, "x");
    EXPECT_EQ(odd.level, 200);
}

TEST(log_packet, text_is_cut_to_255_characters)
{
    struct case_t
    {
        std::size_t size;
        std::size_t kept;
    };
    // Each case pairs a message size with the characters kept: up to 255 are kept whole, while 256
    // or 1000 are cut to 255.
    for (const case_t c : {case_t{254, 254}, case_t{255, 255}, case_t{256, 255}, case_t{1000, 255}})
    {
        std::string message;
        for (std::size_t i = 0; i < c.size; ++i) message.push_back(static_cast<char>('a' + i % 26));
        const log_packet p(level::panic, 1, 1, "{}", message);
        ASSERT_EQ(p.length, c.kept) << c.size;
        EXPECT_EQ(std::string(p.text, p.length), message.substr(0, c.kept));
        EXPECT_EQ(p.text[p.length], '\0');
    }
}

TEST(log_packet, formatting_failures_leave_an_empty_record)
{
    EXPECT_EQ(text_of(""), "");
    // Too few arguments, an unbalanced brace or a spec that doesn't fit the argument type all give
    // length 0 instead of an error.
    EXPECT_EQ(text_of("{} and {}", 1), "");
    EXPECT_EQ(text_of("unbalanced {", 1), "");
    EXPECT_EQ(text_of("{:d}", "not a number"), "");
}

} // namespace
