#pragma once

// The logger section in JSON documents: the bridge's configuration file and a node's configuration.

#include "kvn/config/logger.hpp"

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

} // namespace kvn::config
