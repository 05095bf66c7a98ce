#pragma once

#include "kvn/log/level.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>

namespace kvn::config {

// The logger section of the bridge configuration (and of a node's configuration).
struct logger
{
    // The longest flush period a bridge's configuration takes: a day. Records wait that long at
    // most before they reach a file, and no longer period is of use to anyone reading the log.
    static constexpr std::chrono::seconds max_flush_interval{86'400};

    log::level log_level{log::level::info};
    std::chrono::seconds flush_interval{3};
    boost::filesystem::path log_directory;
    bool log_to_console{false};
    bool log_to_syslog{false};

    friend bool operator==(const logger &, const logger &) = default;
};

} // namespace kvn::config
