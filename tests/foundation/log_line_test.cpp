/*
 * Byte-exact tests of the console and file line formats. make_record builds a packet, then
 * overwrites its level and timestamp so that each field can be set at will. console_line and
 * file_line format into stack buffers and keep just the length the formatter returns. A console
 * line is the time of day, the thread id centred in 10 columns, the level name centred in 12, then
 * the text. A file line is the full date and time, the process id, the thread id and the level
 * name centred in 10, with tabs between the fields.
 */
#include "kvn/log/output.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using kvn::log::level;
using kvn::log::log_packet;

log_packet make_record(int lvl, std::uint32_t tid, std::uint32_t pid, kvn::timespec ts, std::string_view text)
{
    // The level is built as info, then replaced by a raw int, so that values outside the named
    // levels, such as 6 and 255, can be tested.
    log_packet p(level::info, tid, pid, "{}", text);
    p.level = lvl;
    p.timestamp = ts;
    return p;
}

std::string console_line(const log_packet & p)
{
    char out[512];
    // The string takes exactly the returned length, so an embedded NUL survives.
    return std::string(out, kvn::log::format_console_line(p, out, sizeof out));
}

std::string file_line(const log_packet & p)
{
    char out[1024];
    return std::string(out, kvn::log::format_file_line(p, out, sizeof out));
}

// 2019-03-14T09:05:03Z and 42 ns.
constexpr kvn::timespec example_time{1552554303, 42};

TEST(log_line, examples_are_byte_exact)
{
    const auto p = make_record(2, 4242, 1234, example_time, "hello");
    // The pid appears only in the file line. The thread id 4242 is padded to 10 columns, 3 spaces
    // on each side, and "info" takes 4 spaces on each side in its 12 columns.
    EXPECT_EQ(console_line(p), "09:05:03.000000042   4242       info    hello\n");
    EXPECT_EQ(file_line(p), "2019.03.14-09.05.03.000000042\t1234\t4242\t   info   \thello\n");
}

TEST(log_line, small_fields_are_zero_filled)
{
    // 2001-02-03T04:05:06Z
    const auto p = make_record(4, 7, 8, kvn::timespec{981173106, 999'999'900}, "x");
    // An odd remainder puts the extra space on the left: "7" in 10 columns is 5+1+4, and "error"
    // in 12 is 4+5+3.
    EXPECT_EQ(console_line(p), std::string("04:05:06.999999900") + "     7    " + "    error   " + "x\n");
    EXPECT_EQ(file_line(p), "2001.02.03-04.05.06.999999900\t8\t7\t   error  \tx\n");
}

TEST(log_line, level_names_are_centred)
{
    struct case_t
    {
        int level;
        const char * console;
        const char * file;
    };
    const case_t cases[] = {
        {0, "  detailed  ", " detailed "}, {1, "    debug   ", "   debug  "}, {2, "    info    ", "   info   "},
        {3, "   warning  ", "  warning "}, {4, "    error   ", "   error  "}, {5, "    panic   ", "   panic  "},
        {6, "   unknown  ", "  unknown "}, {255, "   unknown  ", "  unknown "},
    };
    // For example, "warning" (7) in 12 columns is 3 left and 2 right, and in 10 it is 2 left and 1
    // right; levels 6 and 255 both print as unknown.
    for (const auto & c : cases)
    {
        const auto p = make_record(c.level, 4242, 1234, example_time, "t");
        EXPECT_EQ(console_line(p), std::string("09:05:03.000000042   4242   ") + c.console + "t\n") << c.level;
        EXPECT_EQ(file_line(p), std::string("2019.03.14-09.05.03.000000042\t1234\t4242\t") + c.file + "\tt\n") << c.level;
    }
}

TEST(log_line, long_ids_are_not_padded_and_cut_to_nine_digits_in_the_file)
{
    // On the console a 10-digit thread id fills its field with no padding, so it runs into the
    // time. In the file both ids keep only their first nine digits: 4000000001 becomes 400000000
    // and 4294967295 becomes 429496729.
    const auto p = make_record(2, 4294967295u, 4000000001u, example_time, "t");
    EXPECT_EQ(console_line(p), "09:05:03.0000000424294967295    info    t\n");
    EXPECT_EQ(file_line(p), "2019.03.14-09.05.03.000000042\t400000000\t429496729\t   info   \tt\n");
}

TEST(log_line, a_nul_ends_the_text_in_the_file_only)
{
    const auto p = make_record(2, 4242, 1234, example_time, std::string_view("ab\0cd", 5));
    ASSERT_EQ(p.length, 5u);
    // 46 bytes: the console line keeps all 5 text bytes, the NUL included.
    EXPECT_EQ(console_line(p), std::string("09:05:03.000000042   4242       info    ab\0cd\n", 46));
    EXPECT_EQ(file_line(p), "2019.03.14-09.05.03.000000042\t1234\t4242\t   info   \tab\n");
}

TEST(log_line, batch_writers_produce_the_same_bytes)
{
    const log_packet records[] = {
        make_record(2, 4242, 1234, example_time, "hello"),
        make_record(3, 4243, 1234, example_time, std::string_view("x\0y", 3)),
    };
    // write_batch takes pointers to non-const packets.
    log_packet * const batch[] = {const_cast<log_packet *>(&records[0]), const_cast<log_packet *>(&records[1])};

    testing::internal::CaptureStdout();
    kvn::log::console_output console;
    console.write_batch(batch, 2);
    console.after_flush();
    // 90 = 46 + 44: the second line has the 3-byte text with its NUL, and its level is warning
    // (3).
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("09:05:03.000000042   4242       info    hello\n"
                          "09:05:03.000000042   4243      warning  x\0y\n",
                          90));

    kvn::test::temp_dir dir;
    kvn::log::file_output file{dir.path() / "out.log"};
    file.write_batch(batch, 2);
    // The second batch is appended after the first, not written over it.
    file.write_batch(batch, 1);
    // The file is not held open between batches.
    EXPECT_FALSE(file.handle.is_open());
    EXPECT_EQ(kvn::test::read_file(dir.path() / "out.log"),
              "2019.03.14-09.05.03.000000042\t1234\t4242\t   info   \thello\n"
              "2019.03.14-09.05.03.000000042\t1234\t4243\t  warning \tx\n"
              "2019.03.14-09.05.03.000000042\t1234\t4242\t   info   \thello\n");
}

} // namespace
