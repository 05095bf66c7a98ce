#pragma once

#include "kvn/log/log_packet.hpp"
#include "kvn/util/file.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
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
struct file_output
{
    explicit file_output(boost::filesystem::path p) : path(std::move(p)) {}

    void write_batch(log_packet * const * records, std::size_t count);
    void after_flush() {}

    boost::filesystem::path path;
    util::file handle;
    // A failure has been said and no batch has been written whole since.
    bool failing{false};
};

using output = std::variant<console_output, file_output>;

// Line layouts, exposed for tests. Both return the number of characters written into out.
std::size_t format_console_line(const log_packet & record, char * out, std::size_t capacity) noexcept;
std::size_t format_file_line(const log_packet & record, char * out, std::size_t capacity) noexcept;

} // namespace kvn::log
