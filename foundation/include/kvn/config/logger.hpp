#pragma once

#include "kvn/log/level.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>

namespace kvn::config {

// The logger section of the bridge configuration (and of a node's configuration).
struct logger
{
    log::level log_level{log::level::info};
    std::chrono::seconds flush_interval{3};
    boost::filesystem::path log_directory;
    bool log_to_console{false};
    bool log_to_syslog{false};

    friend bool operator==(const logger &, const logger &) = default;
};

} // namespace kvn::config
