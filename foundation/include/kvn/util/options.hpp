#pragma once

// Conversions of command-line and configuration texts into the program's option value types.
// Include this header wherever boost::program_options::value<T>() is used with one of these types:
// the option library finds the overloads below by argument-dependent lookup.

#include "kvn/log/level.hpp"
#include "kvn/network/endpoint.hpp"

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::log {

// Exactly one of "detailed", "debug", "info", "warning", "error", "panic" (same case).
void validate(boost::any & v, const std::vector<std::string> & values, level *, int);

} // namespace kvn::log

// Found through boost::any, the only associated namespace that is ours to extend for this type.
namespace boost {

// Decimal digits only, fitting 64 bits, greater than 0.
void validate(boost::any & v, const std::vector<std::string> & values, std::chrono::seconds *, int);

} // namespace boost

namespace boost::filesystem {

// Any text, taken as it is (the library's stream conversion would stop at a blank and drop quotes).
void validate(boost::any & v, const std::vector<std::string> & values, path *, int);

} // namespace boost::filesystem

namespace boost::asio::ip {

// kvn::network::parse_endpoint of the text; a host that cannot be resolved is refused.
void validate(boost::any & v, const std::vector<std::string> & values, tcp::endpoint *, int);

} // namespace boost::asio::ip

namespace kvn::util {

// The value divided by `base` as often as it is at least `base` (at most 8 times), printed with up
// to three decimals, then " ", " Ki", " Mi", ... " Yi" and the suffix: 1536, "B", 1024 gives
// "1.5 KiB". A suffix of 26 characters or more gives an empty string.
std::string format_with_unit_prefix(std::uint64_t value, std::string_view suffix, double base);

} // namespace kvn::util
