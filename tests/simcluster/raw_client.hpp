#pragma once

// Test support: a blocking TCP client that speaks in bytes, so that tests compare what a node sends
// with literal frames instead of our own codec.

#include "kvn/simcluster/cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::test {

using bytes = std::vector<std::uint8_t>;

// "14 00 01 00" (blanks optional) to bytes.
inline bytes from_hex(std::string_view text)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    bytes out;
    int high = -1;
    for (char c : text)
    {
        if (c == ' ' || c == '\n') continue;
        const int v = nibble(c);
        if (v < 0) throw std::invalid_argument("not hex");
        if (high < 0)
            high = v;
        else
        {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex");
    return out;
}

inline std::string hex(const bytes & b) { return kvn::simcluster::to_hex(b); }

// Waits are generous: a loaded machine under sanitizers can be slow, and a test only waits this
// long when it is about to fail anyway.
inline constexpr int patient_ms = 30000;

class raw_client
{
public:
    explicit raw_client(const kvn::simcluster::endpoint & ep)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (_fd < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ep.port());
        a.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~raw_client()
    {
        if (_fd >= 0) ::close(_fd);
    }
    raw_client(const raw_client &) = delete;
    raw_client & operator=(const raw_client &) = delete;

    void send(const bytes & b)
    {
        std::size_t done = 0;
        while (done < b.size())
        {
            const auto n = ::send(_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += static_cast<std::size_t>(n);
        }
    }
    void send_hex(std::string_view text) { send(from_hex(text)); }

    // Up to n bytes within the time limit; fewer when the peer closes or the time runs out.
    bytes read_exactly(std::size_t n, int timeout_ms = patient_ms)
    {
        bytes out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            std::uint8_t chunk[4096];
            const std::size_t want = std::min(sizeof chunk, n - out.size());
            const auto got = ::recv(_fd, chunk, want, 0);
            if (got <= 0)
            {
                _peer_closed = true;
                break;
            }
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

    // One frame: version, length varint, content. The content is read only when it is at most 1 MiB;
    // otherwise the head alone comes back. Empty when the peer closed or nothing came in time.
    bytes read_frame(int timeout_ms = patient_ms)
    {
        bytes frame = read_exactly(2, timeout_ms);
        if (frame.size() < 2) return {};
        std::uint64_t length = 0;
        for (unsigned i = 0; i < 10; ++i)
        {
            const bytes b = read_exactly(1, timeout_ms);
            if (b.empty()) return {};
            frame.push_back(b[0]);
            length |= static_cast<std::uint64_t>(b[0] & 0x7F) << (7 * i);
            if (b[0] < 0x80) break;
        }
        if (length > (1u << 20)) return frame;
        const bytes content = read_exactly(static_cast<std::size_t>(length), timeout_ms);
        if (content.size() != length) return {};
        frame.insert(frame.end(), content.begin(), content.end());
        return frame;
    }

    // Whether the peer ends the connection (end of file or reset) within the time limit; bytes that
    // arrive before are discarded.
    bool closed_by_peer(int timeout_ms = patient_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            std::uint8_t chunk[4096];
            if (::recv(_fd, chunk, sizeof chunk, 0) <= 0) return true;
        }
    }

    // Whether nothing at all arrives (and the connection stays open) for the given time.
    bool quiet_for(int ms)
    {
        pollfd p{_fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    bool peer_closed() const noexcept { return _peer_closed; }

private:
    int _fd = -1;
    bool _peer_closed = false;
};

} // namespace kvn::test
