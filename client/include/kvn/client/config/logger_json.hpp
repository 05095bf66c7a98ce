#pragma once

// The logger section in JSON documents: the bridge's configuration file and a node's configuration.

#include "kvn/config/logger.hpp"
#include "kvn/util/error_category.hpp"

#include <rapidjson/document.h>

#include <concepts>
#include <type_traits>

namespace kvn::config {

// The section's members in document order (see node_config.hpp for how sections are walked).
template <typename S, typename V>
    requires std::same_as<std::remove_const_t<S>, logger>
void for_each_member(S & s, V && visit)
{
    visit("log_level", s.log_level);
    visit("flush_interval", s.flush_interval);
    visit("log_directory", s.log_directory);
    visit("log_to_console", s.log_to_console);
    visit("log_to_syslog", s.log_to_syslog);
}

// Adds "log_level" (the level's 8 bits sign-extended), "flush_interval" (the second count's bits,
// unsigned), "log_directory", "log_to_console" and "log_to_syslog" to the object, in this order.
void logger_to_json(const logger & settings, rapidjson::Value & object, rapidjson::Document::AllocatorType & allocator);

// "log_level": any integer that fits 64 signed bits, its low 8 bits unchecked; a level name or a
// floating-point number (even 2.0) is an invalid argument.
error_code read_log_level(const rapidjson::Value & value, log::level & out);

// "flush_interval": a non-negative number of seconds (kvn::json::read_unsigned's rules).
error_code read_seconds(const rapidjson::Value & value, std::chrono::seconds & out);

} // namespace kvn::config
