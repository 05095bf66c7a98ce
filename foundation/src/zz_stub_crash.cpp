// TEMPORARY: stand-ins for symbols that other parts of the foundation provide, so that crash
// handling links and its tests run before those parts exist. Delete once they are in.

#include "kvn/log/logger.hpp"
#include "kvn/sys/probe.hpp"
#include "kvn/time/clock.hpp"

#include <ctime>

namespace kvn::sys {

error_code probe_file(const boost::filesystem::path &, int)
{
    return {};
}

} // namespace kvn::sys

namespace kvn {

time::calendar timespec_to_calendar(const kvn::timespec & t) noexcept
{
    std::tm parts{};
    const std::time_t seconds = static_cast<std::time_t>(t.tv_sec);
    ::gmtime_r(&seconds, &parts);
    return time::calendar{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min,         parts.tm_sec,     t.tv_nsec};
}

} // namespace kvn

namespace kvn::log {

namespace detail {
kvn::timespec packet_clock_now() noexcept
{
    return {};
}
} // namespace detail

void * logger::allocate_packet() noexcept
{
    return nullptr;
}
void logger::release_packet(log_packet *) noexcept {}
void logger::enqueue(log_packet *) noexcept {}

logger * process_logger() noexcept
{
    return nullptr;
}

void flush() {}

} // namespace kvn::log
