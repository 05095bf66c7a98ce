#include "kvn/log/output.hpp"

#include "kvn/log/level.hpp"
#include "kvn/sys/process.hpp"
#include "kvn/time/clock.hpp"

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kvn::log {

namespace {

constexpr std::size_t console_prefix_capacity = 64;
constexpr std::size_t file_line_capacity = 1024;

// Appends into a bounded buffer; whatever does not fit is dropped.
class line_writer
{
public:
    line_writer(char * out, std::size_t capacity) noexcept : _out(out), _capacity(capacity) {}

    void put(char c) noexcept
    {
        if (_size < _capacity) _out[_size++] = c;
    }

    void put(const char * s, std::size_t n) noexcept
    {
        const std::size_t take = std::min(n, _capacity - _size);
        std::memcpy(_out + _size, s, take);
        _size += take;
    }

    void put(std::string_view s) noexcept { put(s.data(), s.size()); }

    void spaces(std::size_t n) noexcept
    {
        for (std::size_t i = 0; i < n; ++i) put(' ');
    }

    // Right-aligned in `width`, filled with '0'; a longer number keeps its first `max_digits`.
    void number(std::uint64_t value, std::size_t width, std::size_t max_digits = 20) noexcept
    {
        char digits[20];
        std::size_t n = 0;
        do
        {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (std::size_t i = n; i < width; ++i) put('0');
        const std::size_t keep = std::min(n, max_digits);
        for (std::size_t i = 0; i < keep; ++i) put(digits[n - 1 - i]);
    }

    // W - floor((n + W) / 2) spaces before, the item, then spaces up to W; never cut.
    void centred(std::string_view item, std::size_t width) noexcept
    {
        const std::size_t n = item.size();
        const std::size_t before = n >= width ? 0 : width - (n + width) / 2;
        spaces(before);
        put(item);
        if (before + n < width) spaces(width - before - n);
    }

    std::size_t size() const noexcept { return _size; }

private:
    char * _out;
    std::size_t _capacity;
    std::size_t _size{0};
};

std::string_view record_level_name(const log_packet & record) noexcept
{
    if (record.level < 0 || record.level > 5) return "unknown";
    return level_name(static_cast<level>(record.level));
}

// Time, thread id and level: everything of a console line before the text.
std::size_t format_console_prefix(const log_packet & record, char * out, std::size_t capacity) noexcept
{
    const time::calendar cal = kvn::timespec_to_calendar(record.timestamp);
    line_writer w(out, capacity);
    w.number(static_cast<std::uint64_t>(cal.hour), 2);
    w.put(':');
    w.number(static_cast<std::uint64_t>(cal.minute), 2);
    w.put(':');
    w.number(static_cast<std::uint64_t>(cal.second), 2);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.nanoseconds), 9);

    char tid[10];
    line_writer t(tid, sizeof tid);
    t.number(record.thread_id, 0);
    w.centred(std::string_view(tid, t.size()), 10);
    w.centred(record_level_name(record), 12);
    return w.size();
}

std::size_t text_length(const log_packet & record) noexcept
{
    return std::min<std::uint64_t>(record.length, log_packet::max_text);
}

} // namespace

std::size_t format_console_line(const log_packet & record, char * out, std::size_t capacity) noexcept
{
    char prefix[console_prefix_capacity];
    const std::size_t n = format_console_prefix(record, prefix, sizeof prefix);
    line_writer w(out, capacity);
    w.put(prefix, n);
    w.put(record.text, text_length(record));
    w.put('\n');
    return w.size();
}

std::size_t format_file_line(const log_packet & record, char * out, std::size_t capacity) noexcept
{
    const time::calendar cal = kvn::timespec_to_calendar(record.timestamp);
    // A file line never exceeds 1023 characters.
    line_writer w(out, std::min(capacity, file_line_capacity - 1));
    w.number(static_cast<std::uint64_t>(cal.year), 4, 4);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.month), 2, 2);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.day), 2, 2);
    w.put('-');
    w.number(static_cast<std::uint64_t>(cal.hour), 2, 2);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.minute), 2, 2);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.second), 2, 2);
    w.put('.');
    w.number(static_cast<std::uint64_t>(cal.nanoseconds), 9, 9);
    w.put('\t');
    w.number(record.process_id, 0, 9);
    w.put('\t');
    w.number(record.thread_id, 0, 9);
    w.put('\t');
    w.centred(record_level_name(record), 10);
    w.put('\t');
    w.put(record.text, ::strnlen(record.text, text_length(record)));
    w.put('\n');
    return w.size();
}

void console_output::write_batch(log_packet * const * records, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const log_packet & record = *records[i];
        char prefix[console_prefix_capacity];
        const std::size_t n = format_console_prefix(record, prefix, sizeof prefix);
        std::fwrite(prefix, 1, n, stdout);
        std::fwrite(record.text, 1, text_length(record), stdout);
        std::fwrite("\n", 1, 1, stdout);
    }
}

void console_output::after_flush()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

kvn::error_code file_output::write_line(const char * line, std::size_t size)
{
    const int fd = handle.descriptor();
    for (;;)
    {
        const ssize_t n = ::write(fd, line, size);
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0 && static_cast<std::size_t>(n) == size) return {};
        if (n <= 0) return n < 0 ? last_system_error() : kvn::error_code(EIO, boost::system::system_category());
        // Only a disk that fills up takes part of a line, and the rest would fail alike. What went out
        // is ended where it stands instead of being cut off the file again: another process that
        // appends to the same file may have written right after it, and no look at the file's end
        // and cut after it can be one step, so a cut would take that process's lines with it. Its
        // last byte is ours alone, and becomes the line's end: the record stays, cut short, on a line
        // of its own, and whatever follows it starts a line of its own.
        const kvn::error_code ec = why_cut_short(fd);
        // An append leaves the descriptor's offset just past its own bytes, wherever another
        // process's appends went.
        const off_t past = ::lseek(fd, 0, SEEK_CUR);
        if (past <= 0 || !end_own_bytes(past - 1)) check_end = true;
        return ec;
    }
}

kvn::error_code file_output::why_cut_short(int fd) noexcept
{
    // A write cut short says nothing of why; the next one would, but it would also put the rest of
    // the line in the file, after whatever another process appended meanwhile. A file at the
    // process's size limit is past it; a file system with room left for far more than a line is a
    // quota's; anything else that stops a write short is a full disk.
    struct ::stat status{};
    ::rlimit limit{};
    const bool at_limit = ::fstat(fd, &status) == 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                          limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(status.st_size) >= limit.rlim_cur;
    if (at_limit) return kvn::error_code(EFBIG, boost::system::system_category());
    constexpr unsigned long long room_of_a_quota = 1 << 20;
    struct ::statfs room{};
    const bool quota = ::fstatfs(fd, &room) == 0 && room.f_bsize > 0 &&
                       static_cast<unsigned long long>(room.f_bavail) * static_cast<unsigned long long>(room.f_bsize) >=
                           room_of_a_quota;
    return kvn::error_code(quota ? EDQUOT : ENOSPC, boost::system::system_category());
}

bool file_output::end_own_bytes(off_t last) noexcept
{
    // An appending descriptor writes at the end whatever the offset asked: it stops appending for
    // this one byte. The descriptor is this output's own, opened for the batch, so no other writer
    // sees the change. (A descriptor opened anew by the path could be another file by now.)
    const int fd = handle.descriptor();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    ssize_t n;
    do
        n = ::pwrite(fd, "\n", 1, last);
    while (n < 0 && errno == EINTR);
    const bool appends_again = ::fcntl(fd, F_SETFL, flags) == 0;
    return n == 1 && appends_again;
}

kvn::error_code file_output::end_a_cut_line()
{
    const int fd = handle.descriptor();
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) last = '\n';
    if (last == '\n') return {};
    return handle.write("\n", 1);
}

void file_output::write_batch(log_packet * const * records, std::size_t count)
{
    // The file is opened per batch, so a log file moved or deleted meanwhile is created anew;
    // its directory likewise.
    const boost::filesystem::path parent = path.parent_path();
    boost::system::error_code ec;
    if (!parent.empty() && !boost::filesystem::exists(parent, ec))
    {
        boost::filesystem::create_directories(parent, ec);
    }

    // The log cannot tell of its own failure: standard error is where the operator looks then.
    // `unwritten` lines of the batch are lost.
    const auto fail = [this](const kvn::error_code & why, std::size_t unwritten) {
        if (lost == 0 && unwritten != 0) lost_because = why;
        lost += unwritten;
        if (failing) return;
        failing = true;
        try
        {
            fmt::print(stderr, "cannot write the log file {}: {}; its lines are lost until it can be written again\n",
                       path.string(), why.message());
        }
        catch (...)
        {
        }
    };

    if (const kvn::error_code opened = handle.open(path, util::mode_append))
    {
        fail(opened, count);
        return;
    }
    // Nothing to write leaves the file as it is.
    if (count == 0 && lost == 0)
    {
        handle.close();
        return;
    }

    char line[file_line_capacity];
    if (check_end)
    {
        if (const kvn::error_code written = end_a_cut_line())
        {
            fail(written, count);
            handle.close();
            return;
        }
        check_end = false;
    }
    if (lost != 0)
    {
        // Said at the place of the lines it stands for, before the lines that follow them.
        const log_packet notice(level::warning, sys::current_thread_id(), sys::current_process_id(),
                                "{} log lines are missing here: the log file could not be written ({})", lost,
                                lost_because.message());
        const std::size_t n = format_file_line(notice, line, sizeof line);
        if (const kvn::error_code written = write_line(line, n))
        {
            fail(written, count);
            handle.close();
            return;
        }
        lost = 0;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::size_t n = format_file_line(*records[i], line, sizeof line);
        if (const kvn::error_code written = write_line(line, n))
        {
            // The rest of the batch would fail alike.
            fail(written, count - i);
            handle.close();
            return;
        }
    }
    handle.close();
    // Only lines written say that writing works: an empty batch proves nothing of a full disk.
    failing = false;
}

} // namespace kvn::log
