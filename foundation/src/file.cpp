/*
 * Owns one POSIX file descriptor: open picks flags from a mode, while the destructor, close and
 * move assignment release it. A move hands over descriptor and mode and leaves the source at -1
 * and 0, so its destructor closes nothing. size, read and write act on the open descriptor, report
 * bad_file_descriptor when none is open, and retry calls interrupted by a signal.
 */
#include "kvn/util/file.hpp"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn::util {

namespace {

// Retries only on EINTR; any other failure returns -1 with errno as open set it.
int open_retrying(const char * path, int flags, mode_t permission) noexcept
{
    int fd = -1;
    do
    {
        fd = ::open(path, flags, permission);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

// Each writing mode may create the file, owner read and write only; truncate empties an existing
// file, and append puts every write at its end.
int open_for_writing(const boost::filesystem::path & path, open_extra extra)
{
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    switch (extra)
    {
    case open_extra::none: break;
    case open_extra::truncate: flags |= O_TRUNC; break;
    case open_extra::append: flags |= O_APPEND; break;
    }
    // O_CREAT applies the permission only to a file it creates; an existing file keeps its own,
    // so a read-only file is refused rather than made writable behind its owner's back.
    return open_retrying(path.c_str(), flags, S_IRUSR | S_IWUSR);
}

file::~file()
{
    close();
}

file::file(file && other) noexcept
    : _mode{std::exchange(other._mode, 0)}
    , _fd{std::exchange(other._fd, -1)}
{
}

// The self check keeps close from shutting the descriptor that is about to be taken over.
file & file::operator=(file && other) noexcept
{
    if (this != &other)
    {
        close();
        _mode = std::exchange(other._mode, 0);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

void file::close() noexcept
{
    if (_fd >= 0)
    {
        // The descriptor is released even when close reports an error; retrying is unsafe.
        ::close(_fd);
        _fd = -1;
    }
    _mode = 0;
}

error_code file::open(const boost::filesystem::path & path, std::int32_t mode)
{
    // Closing first means a failed open, or an unknown mode, leaves the object closed with fd -1
    // and mode 0.
    close();

    int fd = -1;
    switch (mode)
    {
    case mode_read: fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0); break;
    case mode_read_write: fd = open_for_writing(path, open_extra::none); break;
    case mode_read_write_trunc: fd = open_for_writing(path, open_extra::truncate); break;
    case mode_append: fd = open_for_writing(path, open_extra::append); break;
    default: return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }

    if (fd < 0) return last_system_error();
    _fd = fd;
    _mode = mode;
    return {};
}

// Seeks to the end and back, so success leaves the offset unchanged: at offset 10 of a 100-byte
// file it returns 100 and the offset stays 10. If the seek back fails, 0 is returned and the
// offset stays at the end.
std::uint64_t file::size(error_code & ec) const
{
    if (_fd < 0)
    {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return 0;
    }
    const off_t position = ::lseek(_fd, 0, SEEK_CUR);
    if (position < 0)
    {
        ec = last_system_error();
        return 0;
    }
    const off_t end = ::lseek(_fd, 0, SEEK_END);
    if (end < 0)
    {
        ec = last_system_error();
        return 0;
    }
    if (::lseek(_fd, position, SEEK_SET) < 0)
    {
        ec = last_system_error();
        return 0;
    }
    ec.clear();
    return static_cast<std::uint64_t>(end);
}

// Loops until size bytes arrive or the file ends, so a smaller count means end of file: asking 50
// bytes of a 30-byte file returns 30. On an error, bytes already read are not counted.
std::int64_t file::read(void * buffer, std::size_t size, error_code & ec)
{
    if (_fd < 0)
    {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
        return -1;
    }
    auto * out = static_cast<char *>(buffer);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::read(_fd, out + done, size - done);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            ec = last_system_error();
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ec.clear();
    return static_cast<std::int64_t>(done);
}

error_code file::write(const void * buffer, std::size_t size)
{
    std::size_t written = 0;
    return write(buffer, size, written);
}

error_code file::write(const void * buffer, std::size_t size, std::size_t & written)
{
    // Counts bytes that reached the file even when an error is returned part way.
    written = 0;
    if (_fd < 0) return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
    const auto * in = static_cast<const char *>(buffer);
    while (written < size)
    {
        const ssize_t n = ::write(_fd, in + written, size - written);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace kvn::util
