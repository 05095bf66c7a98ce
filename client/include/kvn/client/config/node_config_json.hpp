#pragma once

// A node's configuration as a JSON document: the reader that fills a node_config from the node's
// reply and the writer of the text handed to callers. The writer always writes the whole record in
// its own order, whatever the reply held.

#include "kvn/client/config/json_read_string.hpp"
#include "kvn/client/config/node_config.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/core/demangle.hpp>
#include <rapidjson/document.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace kvn::config {

// The JSON key of a section: its type's name without namespaces (the text after the later of the
// first blank and the last ':').
template <typename Section>
std::string section_name()
{
    const std::string full = boost::core::demangle(typeid(Section).name());
    const auto blank = full.find(' ');
    const auto colon = full.rfind(':');
    std::string::size_type cut = blank;
    if (colon != std::string::npos && (cut == std::string::npos || colon > cut)) cut = colon;
    return cut == std::string::npos ? full : full.substr(cut + 1);
}

// Reads the root's "local" (then "global") member into the record. A failure coming in is returned
// as it is and nothing is read; an absent member leaves the record as it is. The first value
// refused ends all reading with its code (invalid argument, or the resolver's error for an endpoint
// whose host does not resolve); the record is then of no further use.
error_code read_json_local(const rapidjson::Value & root, error_code incoming, node_config & config);
error_code read_json_global(const rapidjson::Value & root, error_code incoming, node_config & config);

// The record as compact JSON text, every key present, in declaration order.
std::string node_config_to_json(const node_config & config);

// Reads an endpoint from a JSON string ("host:port" or "[v6]:port", host names resolved).
error_code json_to_endpoint(const rapidjson::Value & value, kvn::network::endpoint & out);

// One setting's value as every settings file reads it (the node's configuration and the bridge's
// own): a value of the wrong kind is an invalid argument. An unsigned setting keeps the low bits of
// a number too large for it, as a plain conversion of a number read does.
error_code read_value(const rapidjson::Value & value, bool & out);
error_code read_value(const rapidjson::Value & value, kvn::log::level & out);
error_code read_value(const rapidjson::Value & value, std::chrono::seconds & out);
error_code read_value(const rapidjson::Value & value, std::string & out);
error_code read_value(const rapidjson::Value & value, boost::filesystem::path & out);
error_code read_value(const rapidjson::Value & value, kvn::network::endpoint & out);
// An array of endpoint strings.
error_code read_value(const rapidjson::Value & value, std::vector<kvn::network::endpoint> & out);

template <typename T>
    requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
error_code read_value(const rapidjson::Value & value, T & out)
{
    std::uint64_t wide = 0;
    if (auto ec = kvn::json::read_unsigned(value, wide)) return ec;
    out = static_cast<T>(wide);
    return {};
}

} // namespace kvn::config
