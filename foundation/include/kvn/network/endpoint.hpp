#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::network {

using endpoint = boost::asio::ip::tcp::endpoint;

struct resolved_endpoint
{
    endpoint address;
    error_code error;
};

// "host:port" or "[host]:port" (the port decimal, 16 bits, leading zeros allowed; anything after
// the port is ignored), then the host resolved with resolve_endpoint. A text of another form is an
// invalid argument and leaves `out` untouched.
error_code parse_endpoint(std::string_view text, endpoint & out);

// A numeric host (IPv6 tried first, then IPv4) is taken as it is; any other host goes through the
// system resolver on an I/O context of its own and the first address found is taken. An empty host
// is an invalid argument; a host that gives nothing (or only 0.0.0.0 with port 0) is host not found.
resolved_endpoint resolve_endpoint(std::string_view host, std::uint16_t port);

// "{}:{}" for IPv4, "[{}]:{}" for IPv6.
std::string endpoint_to_string(const endpoint & ep);

// The IPv4 address in host byte order; empty for an IPv6 address.
std::optional<std::uint32_t> ipv4_value_of(const boost::asio::ip::address & address);

// Closeness of an address to a reference: 1, 8, 27 or 64 for 0 to 3 equal leading octets, 625 for
// the same address; 0 without a reference or for an IPv6 address.
int address_affinity(const std::optional<std::uint32_t> & reference, const boost::asio::ip::address & address);

} // namespace kvn::network
