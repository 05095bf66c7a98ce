#include "tcp_settled.hpp"

// The kernel's own tcp_info: the C library's copy stops before the byte counts read here, and the
// two headers cannot meet in one translation unit (the batched build keeps this file apart).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace http::server3 {

namespace {

// The kernel's count of the socket's bytes; false when it cannot tell (a kernel too old to count
// them leaves the fields out of what it fills).
bool info_of(int fd, tcp_info & info) noexcept
{
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return length >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
}

// Segments sent and not acknowledged, or bytes (the end of the stream among them) not sent yet.
bool outstanding(const tcp_info & info) noexcept
{
    return info.tcpi_unacked != 0 || info.tcpi_notsent_bytes != 0;
}

} // namespace

bool tcp_settled(int fd, std::uint64_t bytes_read) noexcept
{
    tcp_info info{};
    // A received end of stream counts as a byte too: the peer has closed its side, and the
    // connection takes the slower path that reads that end.
    return info_of(fd, info) && !outstanding(info) && info.tcpi_bytes_received == bytes_read;
}

sent_progress progress_of(int fd) noexcept
{
    tcp_info info{};
    if (!info_of(fd, info)) return {};
    return {info.tcpi_bytes_acked, outstanding(info)};
}

} // namespace http::server3
