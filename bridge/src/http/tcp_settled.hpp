#pragma once

#include <cstddef>
#include <cstdint>

namespace http::server3 {

// Whether a connected TCP socket has nothing left in either direction: every byte written to it
// acknowledged by the peer, and no byte received beyond the `bytes_read` the program has read. Asked
// of the kernel in one call; false when the kernel cannot tell.
bool tcp_settled(int fd, std::uint64_t bytes_read) noexcept;

// The window the peer last offered: what its kernel takes beyond the bytes it acknowledged, whether
// or not its program reads. 0 when the kernel cannot tell.
std::size_t peer_window(int fd) noexcept;

} // namespace http::server3
