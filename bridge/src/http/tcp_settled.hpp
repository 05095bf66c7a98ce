#pragma once

#include <cstddef>
#include <cstdint>

namespace http::server3 {

// Whether a connected TCP socket has nothing left in either direction: every byte written to it
// acknowledged by the peer, and no byte received beyond the `bytes_read` the program has read. Asked
// of the kernel in one call; false when the kernel cannot tell.
bool tcp_settled(int fd, std::uint64_t bytes_read) noexcept;

// What the peer of a connected TCP socket has taken of what was written to it.
struct sent_progress
{
    // Bytes it acknowledged since the connection began (the end of the stream counts as one); only
    // rises.
    std::uint64_t acknowledged{0};
    // Bytes written to the socket (or its end) that it has not acknowledged yet.
    bool outstanding{true};
};

// Asked of the kernel in one call; nothing acknowledged and something outstanding when the kernel
// cannot tell.
sent_progress progress_of(int fd) noexcept;

} // namespace http::server3
