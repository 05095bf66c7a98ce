#include "tcp_settled.hpp"

// The kernel's own tcp_info: the C library's copy stops before the byte counts read here, and the
// two headers cannot meet in one translation unit (the batched build keeps this file apart).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace http::server3 {

bool tcp_settled(int fd, std::uint64_t bytes_read) noexcept
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // A kernel too old to count them leaves the fields out of what it fills.
    if (length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return false;
    // A received end of stream counts as a byte too: the peer has closed its side, and the
    // connection takes the slower path that reads that end.
    return info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0 && info.tcpi_bytes_received == bytes_read;
}

std::size_t peer_window(int fd) noexcept
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return 0;
    return info.tcpi_snd_wnd;
}

} // namespace http::server3
