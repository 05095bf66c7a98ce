/*
 * Small helpers for services: one writes a service error to the log with the service's name, one
 * names the calling thread after a service.
 */
#include "kvn/sys/service.hpp"

#include "kvn/platform/thread.hpp"

namespace kvn::sys {

void log_service_error(log::level l, fmt::string_view format, const std::string & name, const std::string & message) noexcept
{
    log::write(l, format, name, message);
}

namespace detail {

void name_service_thread(const std::string & name) noexcept
{
    kvn::platform::set_thread_name(name.c_str());
}

} // namespace detail

} // namespace kvn::sys
