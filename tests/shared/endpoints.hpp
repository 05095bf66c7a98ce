#pragma once

// Endpoints written as an address text (IPv4 or IPv6) and a port.

#include "kvn/network/endpoint.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace kvn::testing {

inline kvn::network::endpoint endpoint_of(const char * address, std::uint16_t port)
{
    return {boost::asio::ip::make_address(address), port};
}

} // namespace kvn::testing
