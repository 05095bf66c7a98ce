#pragma once

// Endpoints written as an address text (IPv4 or IPv6) and a port, and a loopback port where
// nothing listens.

#include "kvn/network/endpoint.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace kvn::testing {

inline kvn::network::endpoint endpoint_of(const char * address, std::uint16_t port)
{
    return {boost::asio::ip::make_address(address), port};
}

// A loopback port that refuses every connection for as long as this object lives: a socket holds
// it bound and never listens. Bound without SO_REUSEADDR, it keeps every other socket off the
// port, a listener that sets the option included, so a test running beside this one cannot start
// serving there the way it could on a port that was merely free a moment ago.
// The port is the system's choice, or, given `lowest`, the first port from there that is free --
// below the system's range of ports, for a test where the refusing endpoint must sort first.
class refusing_port
{
public:
    explicit refusing_port(std::uint16_t lowest = 0) : _fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (_fd < 0) fail("socket for a refusing port");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::uint32_t port = lowest;; ++port)
        {
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            if (::bind(_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) break;
            if (lowest == 0 || errno != EADDRINUSE || port == 65535) fail("bind of a refusing port on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        if (::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) fail("address of a refusing port");
        _port = ntohs(address.sin_port);
    }
    ~refusing_port() { ::close(_fd); }
    refusing_port(const refusing_port &) = delete;
    refusing_port & operator=(const refusing_port &) = delete;

    std::uint16_t port() const noexcept { return _port; }
    kvn::network::endpoint endpoint() const { return {boost::asio::ip::address_v4::loopback(), _port}; }
    // "127.0.0.1:port"
    std::string text() const { return kvn::network::endpoint_to_string(endpoint()); }

private:
    // Throws the error of the call that just failed, after closing the socket.
    [[noreturn]] void fail(const char * what)
    {
        const int error = errno;
        if (_fd >= 0) ::close(_fd);
        throw std::system_error(error, std::generic_category(), what);
    }

    int _fd;
    std::uint16_t _port = 0;
};

} // namespace kvn::testing
