// The log file output when the file takes only part of what is written: every line in the file
// is a whole record, and the lines lost are counted where they are missing.

#include "kvn/log/output.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"

#include "kvn/sys/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using kvn::log::file_output;
using kvn::log::level;
using kvn::log::log_packet;

// Writes `count` records "<prefix>000", "<prefix>001", ... as one batch.
void write_batch(file_output & out, const std::string & prefix, int count)
{
    std::vector<log_packet> records;
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        records.emplace_back(level::info, kvn::sys::current_thread_id(), kvn::sys::current_process_id(), "{}{:03}",
                             prefix, i);
    std::vector<log_packet *> batch;
    for (log_packet & r : records) batch.push_back(&r);
    out.write_batch(batch.data(), batch.size());
}

std::size_t file_line_size(const std::string & text)
{
    const log_packet record(level::info, kvn::sys::current_thread_id(), kvn::sys::current_process_id(), "{}", text);
    char line[1024];
    return kvn::log::format_file_line(record, line, sizeof line);
}

// The texts of the file's lines; every line must be one whole record, and the file must end with
// its last line's end.
std::vector<std::string> whole_records(const std::string & content)
{
    static const std::regex record(R"(\d{4}\.\d{2}\.\d{2}-\d{2}\.\d{2}\.\d{2}\.\d{9}\t\d+\t\d+\t +[a-z]+ +\t([^\t]*))");
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "the file ends inside a line:\n" << content;
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < content.size())
    {
        const std::size_t end = content.find('\n', start);
        const std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch m;
        if (std::regex_match(line, m, record))
            texts.push_back(m[1]);
        else
            ADD_FAILURE() << "not a whole record: " << line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return texts;
}

// A file whose size limit falls inside a line, as a disk that fills up: the line cut short is cut
// off again, the lines that followed are counted, and the count comes first once lines are
// written again. The limit is the process's own (RLIMIT_FSIZE), which needs no privilege, set in
// a child process.
TEST(log_file_output, a_line_cut_short_by_a_full_file_is_taken_back_and_the_lost_lines_are_counted)
{
    const kvn::test::temp_dir dir;
    const boost::filesystem::path log = dir.path() / "kvn_test.log";
    const boost::filesystem::path said = dir.path() / "stderr.txt";

    const int status = kvn::test::run_in_child(
        [&] {
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || ::dup2(err, 2) < 0) _exit(3);
            // Past the limit a write fails with EFBIG, where a full disk fails with ENOSPC; the
            // signal the kernel sends with it would end the process.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit unlimited{};
            if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(4);

            file_output out(log);
            write_batch(out, "before ", 3);
            // Room for two lines and half of a third.
            const std::size_t line = file_line_size("full 000");
            rlimit full = unlimited;
            full.rlim_cur = static_cast<rlim_t>(boost::filesystem::file_size(log) + 2 * line + line / 2);
            if (::setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(5);
            write_batch(out, "full ", 10);
            write_batch(out, "still full ", 4);
            write_batch(out, "", 0);
            if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(6);
            write_batch(out, "after ", 2);
        },
        false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(whole_records(kvn::test::read_file(log)),
              (std::vector<std::string>{
                  "before 000", "before 001", "before 002", "full 000", "full 001",
                  "12 log lines are missing here: the log file could not be written (File too large)", "after 000",
                  "after 001"}));
    EXPECT_EQ(kvn::test::read_file(said), "cannot write the log file " + log.string()
                                              + ": File too large; its lines are lost until it can be written again\n");
}

// Another process that writes the same file, its line landing right after the one the disk cut
// short, before the logger looks at the file's end: the signal a write past the size limit raises
// comes back from the very write that fails, so its handler appends the line at that moment.
namespace another_writer {
int fd = -1;
rlimit unlimited{};
rlimit full{};
constexpr char line[] = "another writer's line\n";
volatile std::sig_atomic_t wrote = 0;

void write_line(int)
{
    if (wrote != 0) return;
    wrote = 1;
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    if (::write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) wrote = 2;
    ::setrlimit(RLIMIT_FSIZE, &full);
}
} // namespace another_writer

// The line the disk cut short is taken back only where that cuts nothing else: another writer's
// line that came right after it stays whole, and the next batch starts on a line of its own.
TEST(log_file_output, a_cut_line_taken_back_never_takes_another_writers_bytes_with_it)
{
    const kvn::test::temp_dir dir;
    const boost::filesystem::path log = dir.path() / "kvn_test.log";

    const int status = kvn::test::run_in_child(
        [&] {
            if (::getrlimit(RLIMIT_FSIZE, &another_writer::unlimited) != 0) _exit(4);
            another_writer::fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (another_writer::fd < 0) _exit(3);
            std::signal(SIGXFSZ, another_writer::write_line);

            file_output out(log);
            write_batch(out, "before ", 2);
            // Room for one line and half of a second.
            const std::size_t line = file_line_size("full 000");
            another_writer::full = another_writer::unlimited;
            another_writer::full.rlim_cur = static_cast<rlim_t>(boost::filesystem::file_size(log) + line + line / 2);
            if (::setrlimit(RLIMIT_FSIZE, &another_writer::full) != 0) _exit(5);
            write_batch(out, "full ", 3);
            if (::setrlimit(RLIMIT_FSIZE, &another_writer::unlimited) != 0) _exit(6);
            if (another_writer::wrote != 1) _exit(7);
            write_batch(out, "after ", 2);
        },
        true);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string content = kvn::test::read_file(log);
    const std::size_t other = content.find(another_writer::line);
    ASSERT_NE(other, std::string::npos) << "the other writer's line was cut:\n" << content;
    EXPECT_EQ(whole_records(content.substr(other + sizeof another_writer::line - 1)),
              (std::vector<std::string>{
                  "2 log lines are missing here: the log file could not be written (File too large)", "after 000",
                  "after 001"}));
}

// A file that ends inside a line (another process was cut off there, or a cut could not be taken
// back) gets the next record on a line of its own; a file that ends with a whole line, or an empty
// one, gets nothing more than the record.
TEST(log_file_output, the_first_record_written_starts_a_line_of_its_own)
{
    const struct
    {
        const char * before;
        const char * kept;
    } cases[] = {
        {"", ""},
        {"an earlier line\n", "an earlier line\n"},
        {"a line cut sh", "a line cut sh\n"},
    };
    for (const auto & c : cases)
    {
        const kvn::test::temp_dir dir;
        const boost::filesystem::path log = dir.path() / "kvn_test.log";
        {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, c.before, std::strlen(c.before)), static_cast<ssize_t>(std::strlen(c.before)));
            ::close(fd);
        }
        file_output out(log);
        write_batch(out, "next ", 1);
        write_batch(out, "then ", 1);
        const std::string content = kvn::test::read_file(log);
        ASSERT_EQ(content.substr(0, std::strlen(c.kept)), c.kept) << c.before;
        EXPECT_EQ(whole_records(content.substr(std::strlen(c.kept))),
                  (std::vector<std::string>{"next 000", "then 000"}))
            << c.before;
    }
}

} // namespace
