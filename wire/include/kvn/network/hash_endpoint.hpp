#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>

namespace kvn::network {

// The hash of a node endpoint in the session pools: the address (an IPv4 address as its host-order
// number, an IPv6 address byte by byte; the scope id is left out) folded with the port, in the
// 64-bit multiply-shift mix the pools have always used.
std::uint64_t hash_endpoint(const boost::asio::ip::tcp::endpoint & endpoint) noexcept;

// Adapters for the concurrent containers of the pools.
struct endpoint_hash
{
    std::size_t operator()(const boost::asio::ip::tcp::endpoint & e) const noexcept
    {
        return static_cast<std::size_t>(hash_endpoint(e));
    }
};

struct endpoint_hash_compare
{
    static std::size_t hash(const boost::asio::ip::tcp::endpoint & e) noexcept
    {
        return static_cast<std::size_t>(hash_endpoint(e));
    }
    // Same family, same address (for IPv6 also the same scope id) and the same port.
    static bool equal(const boost::asio::ip::tcp::endpoint & a, const boost::asio::ip::tcp::endpoint & b) noexcept
    {
        return a == b;
    }
};

} // namespace kvn::network
