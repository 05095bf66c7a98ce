#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>

namespace kvn::util {

// Open modes of kvn::util::file.
enum file_mode : std::int32_t
{
    mode_read = 1,             // read only, never created
    mode_read_write = 2,       // created when missing
    mode_read_write_trunc = 3, // created when missing, truncated
    mode_append = 4,           // created when missing, writes go to the end
};

// One open file over a runtime descriptor; closed on destruction.
class file
{
public:
    file() noexcept = default;
    ~file();
    file(const file &) = delete;
    file & operator=(const file &) = delete;
    file(file && other) noexcept;
    file & operator=(file && other) noexcept;

    // Closes the current descriptor, then opens the path in one of the modes above. An existing
    // read-only file stays read-only: opening it for writing fails with the permission error.
    error_code open(const boost::filesystem::path & path, std::int32_t mode);
    void close() noexcept;
    bool is_open() const noexcept { return _fd >= 0; }
    int descriptor() const noexcept { return _fd; }
    std::int32_t mode() const noexcept { return _mode; }

    // Size of the open file, or 0 with the error set; the file position is kept.
    std::uint64_t size(error_code & ec) const;

    // Reads up to size bytes (fewer only at the end of the file); returns the count read, or -1
    // with the error set.
    std::int64_t read(void * buffer, std::size_t size, error_code & ec);
    // Writes all size bytes (continuing partial writes); returns the error.
    error_code write(const void * buffer, std::size_t size);
    // The same, and `written` tells how many bytes went out before an error (a full disk takes
    // what fits and refuses the rest).
    error_code write(const void * buffer, std::size_t size, std::size_t & written);

private:
    std::int32_t _mode{0};
    int _fd{-1};
};

enum class open_extra
{
    none,
    truncate,
    append,
};

// Opens for reading and writing, creating the file (owner read and write) when missing; -1 on
// failure with errno set. The permissions of an existing file are left as they are.
int open_for_writing(const boost::filesystem::path & path, open_extra extra);

} // namespace kvn::util
