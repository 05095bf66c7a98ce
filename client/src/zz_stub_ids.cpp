// Temporary: stands in for the process logger until it lands. Without a logger, log calls do nothing.
#include "kvn/log/logger.hpp"

namespace kvn::log {

logger * process_logger() noexcept { return nullptr; }
void * logger::allocate_packet() noexcept { return nullptr; }
void logger::release_packet(log_packet *) noexcept {}
void logger::enqueue(log_packet *) noexcept {}

namespace detail {
kvn::timespec packet_clock_now() noexcept { return {}; }
} // namespace detail

} // namespace kvn::log
