#pragma once

// Test support: a temporary directory and a process logger writing into a file there, whose
// lines the tests read back.

#include "../shared/eventually.hpp"
#include "kvn/log/logger.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

class temp_dir
{
public:
    temp_dir()
        : _path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kvn-log-%%%%-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(_path);
    }
    ~temp_dir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(_path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir & operator=(const temp_dir &) = delete;

    const boost::filesystem::path & path() const noexcept { return _path; }

private:
    boost::filesystem::path _path;
};

inline std::string read_file(const boost::filesystem::path & p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One line of the log file: date, process id, thread id, level (centred), text.
struct file_line
{
    std::string process_id;
    std::string thread_id;
    std::string level; // trimmed
    std::string text;
};

inline std::string trim(const std::string & s)
{
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

inline std::vector<file_line> parse_log(const std::string & content)
{
    std::vector<file_line> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i)
        {
            const auto tab = line.find('\t', start);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        EXPECT_EQ(fields.size(), 4u) << "malformed log line: " << line;
        if (fields.size() != 4) continue;
        lines.push_back(file_line{fields[1], fields[2], trim(fields[3]), line.substr(start)});
    }
    return lines;
}

inline std::vector<file_line> read_log(const boost::filesystem::path & p)
{
    return parse_log(read_file(p));
}

inline std::vector<std::string> texts(const std::vector<file_line> & lines)
{
    std::vector<std::string> out;
    for (const auto & l : lines) out.push_back(l.text);
    return out;
}

// How many lines of the kind `format` a report of lines left out counts, or -1 when `text` is no
// such report.
inline long long left_out_count(const std::string & text, const std::string & format)
{
    const std::string tail = " lines like \"" + format + "\" were left out (over 10 of one kind at once, then 1 a second)";
    if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return -1;
    const std::string count = text.substr(0, text.size() - tail.size());
    if (count.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(count);
}

// The lines of one kind in a log: those written, whose text begins with `line_start`, and the
// reports of those left out of the kind `format`, with what the reports add up to.
struct kind_lines
{
    long long written{0};
    long long left_out{0};
    int reports{0};
    std::set<std::string> levels; // of the lines and the reports
};

inline kind_lines count_kind(const std::vector<file_line> & lines, const std::string & line_start,
                             const std::string & format)
{
    kind_lines c;
    for (const auto & l : lines)
    {
        if (l.text.rfind(line_start, 0) == 0)
        {
            ++c.written;
            c.levels.insert(l.level);
        }
        else if (const long long n = left_out_count(l.text, format); n >= 0)
        {
            c.left_out += n;
            ++c.reports;
            c.levels.insert(l.level);
        }
    }
    return c;
}

// The lines of a text, without their ends; the last one too where it has no end.
inline std::vector<std::string> lines_of(const std::string & text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A process logger for one test, writing to "<temp>/kvn_test.log"; every reference is
// released at the end.
class logged_test : public ::testing::Test
{
protected:
    static constexpr const char * program = "kvn_test";

    void start(log::level threshold = log::level::detailed, std::chrono::seconds interval = std::chrono::seconds(3600))
    {
        config::logger settings;
        settings.log_level = threshold;
        settings.flush_interval = interval;
        settings.log_directory = dir.path();
        log::init(program, settings);
        _threshold = threshold;
        _interval = interval;
    }

    // A fresh logger, as the last start made it: what the repeat limit counted is forgotten, so
    // that a test may make one call site's warning or error as often as it has lines to check.
    void restart()
    {
        while (log::process_logger()) log::stop_logger();
        start(_threshold, _interval);
    }

    void TearDown() override
    {
        while (log::process_logger()) log::stop_logger();
    }

    boost::filesystem::path log_file() const { return dir.path() / (std::string(program) + ".log"); }

    // Flushes, then reads the whole log file.
    std::vector<file_line> lines()
    {
        log::flush();
        return read_log(log_file());
    }

    // The lines whose text contains `part`, as "level|text".
    std::vector<std::string> lines_about(const std::string & part)
    {
        std::vector<std::string> out;
        for (const auto & l : lines())
        {
            if (l.text.find(part) != std::string::npos) out.push_back(l.level + "|" + l.text);
        }
        return out;
    }

    temp_dir dir;

private:
    log::level _threshold{log::level::detailed};
    std::chrono::seconds _interval{3600};
};

} // namespace kvn::test
