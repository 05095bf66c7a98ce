// The log file output when the file takes only part of what is written: every line in the file
// is a whole record, and the lines lost are counted where they are missing.

#include "kvn/log/output.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"

#include "kvn/sys/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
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

const std::regex & record_pattern()
{
    static const std::regex record(R"(\d{4}\.\d{2}\.\d{2}-\d{2}\.\d{2}\.\d{2}\.\d{9}\t\d+\t\d+\t +[a-z]+ +\t([^\t]*))");
    return record;
}

// The file's lines, without their ends; the file must end with its last line's end.
std::vector<std::string> lines_of(const std::string & content)
{
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "the file ends inside a line:\n" << content;
    return kvn::test::lines_of(content);
}

// The texts of the file's lines; every line must be one whole record.
std::vector<std::string> whole_records(const std::string & content)
{
    std::vector<std::string> texts;
    for (const std::string & line : lines_of(content))
    {
        std::smatch m;
        if (std::regex_match(line, m, record_pattern()))
            texts.push_back(m[1]);
        else
            ADD_FAILURE() << "not a whole record: " << line;
    }
    return texts;
}

// Whether `line` is the start of a record's line that a full disk cut short, anywhere in it: what
// there is of a record's time stamp, then anything but a line end (nothing at all when the cut
// came after the first byte, which became the line's end).
bool cut_record(const std::string & line)
{
    static const std::string stamp = "dddd.dd.dd-dd.dd.dd.ddddddddd\t";
    if (line.find('\n') != std::string::npos) return false;
    for (std::size_t i = 0; i < std::min(line.size(), stamp.size()); ++i)
        if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) return false;
    return true;
}

// A file whose size limit falls inside a line, as a disk that fills up: the line cut short stays
// cut short on a line of its own, the lines that followed are counted, and the count comes first
// once lines are written again. The limit is the process's own (RLIMIT_FSIZE), which needs no
// privilege, set in a child process.
TEST(log_file_output, a_line_cut_short_by_a_full_file_ends_where_it_was_cut_and_the_lost_lines_are_counted)
{
    const kvn::test::temp_dir dir;
    const boost::filesystem::path log = dir.path() / "kvn_test.log";
    const boost::filesystem::path said = dir.path() / "stderr.txt";

    const int status = kvn::test::run_in_child(
        [&] {
            // The line's size is the child's own: its process and thread ids may be written in
            // fewer or more digits than the parent's.
            const std::size_t line = file_line_size("full 000");
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || ::dup2(err, 2) < 0) _exit(3);
            // From the default disposition a shell leaves, as the programs set it up: past the
            // limit a write fails with EFBIG, where a full disk fails with ENOSPC, and the signal
            // the kernel sends with it must not end the process.
            std::signal(SIGXFSZ, SIG_DFL);
            kvn::sys::fail_writes_at_file_size_limit();
            rlimit unlimited{};
            if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(4);

            file_output out(log);
            write_batch(out, "before ", 3);
            // Room for two lines and half of a third.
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

    const std::string content = kvn::test::read_file(log);
    std::vector<std::string> lines = lines_of(content);
    ASSERT_EQ(lines.size(), 9u) << content;
    // The child's line size, from its first "full" line, which went out whole.
    const std::size_t line = lines[3].size() + 1;
    // The third "full" line: the half of it that went out, its last byte turned into its end.
    const std::string cut = lines[5];
    EXPECT_EQ(cut.size(), line / 2 - 1) << cut;
    EXPECT_TRUE(cut_record(cut)) << cut;
    lines.erase(lines.begin() + 5);
    std::string rest;
    for (const std::string & l : lines) rest += l + '\n';
    EXPECT_EQ(whole_records(rest),
              (std::vector<std::string>{
                  "before 000", "before 001", "before 002", "full 000", "full 001",
                  "12 log lines are missing here: the log file could not be written (File too large)", "after 000",
                  "after 001"}));
    EXPECT_EQ(kvn::test::read_file(said), "cannot write the log file " + log.string()
                                              + ": File too large; its lines are lost until it can be written again\n");
}

// Another process appends numbered lines of 64 bytes to the same file without pause while the
// logger's writes keep meeting its size limit (a quota of its own, say) inside a line. Whenever
// its line lands right after a cut one, anything that takes the cut back after a look at the
// file's end cuts that line too, and a cut line left open glues it to its end. Every line of the
// other process stays whole, on a line of its own; every line of the logger is a record, whole or
// cut short. Every fourth round the other process holds still while the logger looks at the file's
// end and writes, so that its limit surely falls inside a line of the batch: left to run, the other
// process may append past it first in every round, and the case would never be met.
TEST(log_file_output, another_process_appending_meanwhile_loses_no_line_to_lines_cut_short)
{
    constexpr int rounds = 1500;
    constexpr int held_every = 4;
    // Shared by the two children: the logger asks the other writer to hold still between two of its
    // lines (a hold numbered anew each time; 0: none), and the other writer says which hold it keeps.
    struct writer_hold
    {
        std::atomic<unsigned> asked{0};
        std::atomic<unsigned> kept{0};
    };
    void * const shared = ::mmap(nullptr, sizeof(writer_hold), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto * const hold = new (shared) writer_hold;
    const kvn::test::temp_dir dir;
    const boost::filesystem::path log = dir.path() / "kvn_test.log";
    {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0)
    {
        ::close(go[1]);
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) _exit(3);
        // Appends until the test's end closes the pipe.
        ::fcntl(go[0], F_SETFL, O_NONBLOCK);
        char text[65];
        for (unsigned n = 0;; ++n)
        {
            std::snprintf(text, sizeof text, "another writer's line %08u %032d\n", n % 100000000u, 0);
            if (::write(fd, text, 64) != 64) _exit(4);
            char byte;
            if (::read(go[0], &byte, 1) == 0) _exit(0);
            for (unsigned asked; (asked = hold->asked.load()) != 0;)
            {
                hold->kept.store(asked);
                if (::read(go[0], &byte, 1) == 0) _exit(0);
                ::sched_yield();
            }
        }
    }
    ::close(go[0]);

    const int status = kvn::test::run_in_child(
        [&] {
            std::signal(SIGXFSZ, SIG_DFL);
            kvn::sys::fail_writes_at_file_size_limit();
            rlimit unlimited{};
            if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(4);
            file_output out(log);
            const std::size_t line = file_line_size("full 000");
            for (int round = 0; round < rounds; ++round)
            {
                const bool held = round % held_every == 0;
                if (held)
                {
                    const unsigned number = static_cast<unsigned>(round) + 1;
                    hold->asked.store(number);
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (hold->kept.load() != number)
                    {
                        if (std::chrono::steady_clock::now() > give_up) _exit(7);
                        ::sched_yield();
                    }
                }
                // A limit a line and a part beyond the file's end now: the batch's second line
                // meets it, unless the other process got there first.
                rlimit full = unlimited;
                full.rlim_cur =
                    static_cast<rlim_t>(boost::filesystem::file_size(log) + line + 1 + round % (line - 2));
                if (::setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(5);
                write_batch(out, "full ", 3);
                if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(6);
                if (held) hold->asked.store(0);
                write_batch(out, "after ", 1);
            }
        },
        true);
    ::munmap(shared, sizeof(writer_hold));
    ::close(go[1]);
    int other_status = 0;
    ASSERT_EQ(::waitpid(other, &other_status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0) << other_status;

    const std::string others = "another writer's line ";
    std::vector<unsigned> numbers;
    int ours = 0;
    int cut = 0;
    int broken = 0;
    // A record cut inside its text still reads as a record, of another text.
    const std::regex whole_text(R"((full 00[0-2]|after 000|\d+ log lines are missing here: .*))");
    for (const std::string & l : lines_of(kvn::test::read_file(log)))
    {
        std::smatch m;
        if (l.size() == 63 && l.compare(0, others.size(), others) == 0 && l.substr(31) == std::string(32, '0'))
            numbers.push_back(static_cast<unsigned>(std::stoul(l.substr(others.size(), 8))));
        else if (std::regex_match(l, m, record_pattern()) && std::regex_match(m[1].str(), whole_text))
            ++ours;
        else if (cut_record(l) && l.find("another writer") == std::string::npos)
            ++cut;
        else if (++broken <= 5)
            ADD_FAILURE() << "a line neither whole nor the logger's own cut short: " << l;
    }
    EXPECT_EQ(broken, 0);
    ASSERT_FALSE(numbers.empty());
    // Each of the other process's lines, in the order written, none missing.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != i)
        {
            ADD_FAILURE() << "another writer's line " << i << " is missing (found " << numbers[i] << " in its place)";
            break;
        }
    EXPECT_GE(cut, rounds / held_every) << "fewer lines cut short than rounds held: the test did not meet the case";
    EXPECT_GT(ours, rounds);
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
