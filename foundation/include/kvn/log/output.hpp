#pragma once

#include "kvn/log/log_packet.hpp"
#include "kvn/util/file.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <variant>

namespace kvn::log {

// Writes records to the process's standard output.
struct console_output
{
    void write_batch(log_packet * const * records, std::size_t count);
    void after_flush();
};

// Appends records to a log file, opened only while a batch is written so that the file
// may be moved or deleted between batches. A file that cannot be opened or written (a full disk)
// is said once on standard error, with its path and the reason; once a batch is written to it
// whole again, the next failure is said again.
//
// A record is in the file whole, or cut short on a line of its own: the last byte of a line that a
// full disk cut short becomes its end (never cut off the file, which could take another process's
// lines appended after it), and where that fails the next line written starts a line of its own.
// The lines lost or cut meanwhile are counted, and the count is the first line written once the
// file takes lines again.
struct file_output
{
    explicit file_output(boost::filesystem::path p) : path(std::move(p)) {}

    void write_batch(log_packet * const * records, std::size_t count);
    void after_flush() {}

    boost::filesystem::path path;
    util::file handle;
    // A failure has been said and no batch has been written whole since.
    bool failing{false};
    // Lines that did not reach the file since it last took one, and why the first of them did not.
    std::uint64_t lost{0};
    kvn::error_code lost_because;
    // The file may end inside a line: its end is looked at before the next line is written. So at
    // first (another process may have been cut off there) and after a line the disk cut short
    // whose end could not be written.
    bool check_end{true};

private:
    // Writes one line whole; on a failure ends what went out of it as a line of its own and returns
    // the error.
    kvn::error_code write_line(const char * line, std::size_t size);
    // Why a write to fd went out only in part.
    static kvn::error_code why_cut_short(int fd) noexcept;
    // Turns the byte at `last`, the last this process appended, into a line end; false when it
    // cannot.
    bool end_own_bytes(off_t last) noexcept;
    // Writes a line end when the file ends inside a line.
    kvn::error_code end_a_cut_line();
};

using output = std::variant<console_output, file_output>;

// Line layouts, exposed for tests. Both return the number of characters written into out.
std::size_t format_console_line(const log_packet & record, char * out, std::size_t capacity) noexcept;
std::size_t format_file_line(const log_packet & record, char * out, std::size_t capacity) noexcept;

} // namespace kvn::log
