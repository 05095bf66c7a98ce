#pragma once

// Test support: a named pipe whose reader reads nothing, for a writer whose writes must stall.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace kvn::test {

// Opens the named pipe at `path` as its reader (both ends, so that the open does not wait) and fills
// it but for `room` bytes of its last page: a writer's first `room` bytes go in, its next writes
// wait. Returns the descriptor, or -1.
inline int open_stalled_reader(const char * path, std::size_t room)
{
    const int fd = ::open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    const std::string filler(capacity > static_cast<int>(room) ? static_cast<std::size_t>(capacity) - room : 0, '.');
    if (capacity <= 4096 || ::write(fd, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a writer put into the pipe after the filler; closes the descriptor.
inline std::string written_to_stalled_pipe(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t start = text.find_first_not_of('.');
    return start == std::string::npos ? std::string() : text.substr(start);
}

} // namespace kvn::test
