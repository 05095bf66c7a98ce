#include "kvn/sys/service.hpp"

#if __has_include("kvn/platform/thread.hpp")
#include "kvn/platform/thread.hpp"
#else
// TEMPORARY until the platform thread helper lands (stubbed in zz_stub_logging.cpp).
namespace kvn::platform {
void set_thread_name(const char * name) noexcept;
}
#endif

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
