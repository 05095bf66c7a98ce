// TEMPORARY stand-ins for symbols other parts of the foundation provide; delete once they land.
#include "kvn/sys/crash.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/util/file.hpp"

#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace kvn::sys {

seh_translator_guard::seh_translator_guard() noexcept = default;
seh_translator_guard::~seh_translator_guard() = default;

} // namespace kvn::sys

namespace kvn {

time::calendar timespec_to_calendar(const kvn::timespec & t) noexcept
{
    const std::time_t seconds = static_cast<std::time_t>(t.tv_sec);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return time::calendar{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec};
}

} // namespace kvn

namespace kvn::util {

file::~file()
{
    close();
}

file::file(file && other) noexcept : _mode(other._mode), _fd(other._fd)
{
    other._fd = -1;
}

file & file::operator=(file && other) noexcept
{
    if (this != &other)
    {
        close();
        _mode = other._mode;
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

error_code file::open(const boost::filesystem::path & path, std::int32_t mode)
{
    close();
    if (mode != mode_append) return make_generic_error(EINVAL);
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (_fd < 0) return make_system_error(errno);
    _mode = mode;
    return {};
}

void file::close() noexcept
{
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

error_code file::write(const void * buffer, std::size_t size)
{
    const char * p = static_cast<const char *>(buffer);
    while (size > 0)
    {
        const ssize_t n = ::write(_fd, p, size);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            return make_system_error(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace kvn::util
