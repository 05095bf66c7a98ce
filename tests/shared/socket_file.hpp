#pragma once

// A UNIX socket's file on disk: what open() refuses with "No such device or address".

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvn::testing {

// Binds a UNIX socket at the path and closes it: the file stays until removed. The path must fit a
// socket address (under 108 bytes).
inline void make_socket_file(const std::filesystem::path & path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (bound != 0) throw std::system_error(error, std::generic_category(), "bind " + text);
}

} // namespace kvn::testing
