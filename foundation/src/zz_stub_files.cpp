// Temporary link stand-ins until the logger lands; delete then.
#include "kvn/log/logger.hpp"

namespace kvn::log {

logger * process_logger() noexcept
{
    return nullptr;
}

void * logger::allocate_packet() noexcept
{
    return nullptr;
}

void logger::release_packet(log_packet *) noexcept {}

void logger::enqueue(log_packet *) noexcept {}

namespace detail {

kvn::timespec packet_clock_now() noexcept
{
    return {};
}

} // namespace detail

} // namespace kvn::log
