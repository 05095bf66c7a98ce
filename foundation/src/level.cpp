/*
 * Turns a log level into the name that log lines print.
 */
#include "kvn/log/level.hpp"

namespace kvn::log {

std::string_view level_name(level l) noexcept
{
    switch (l)
    {
    case level::detailed: return "detailed";
    case level::debug: return "debug";
    case level::info: return "info";
    case level::warning: return "warning";
    case level::error: return "error";
    case level::panic: return "panic";
    }
    // Reached only for a value outside the six enumerators.
    return "unknown";
}

} // namespace kvn::log
