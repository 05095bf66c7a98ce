#include "kvn/sys/crash_handlers.hpp"

#include "kvn/log/logger.hpp"

#include <cstdlib>
#include <exception>

namespace kvn::sys {

namespace {

[[noreturn]] void log_flush_abort(const char * line) noexcept
{
    log::write(log::level::panic, line);
    try
    {
        log::flush();
    }
    catch (...)
    {
    }
    std::abort();
}

} // namespace

void install_crash_handlers() noexcept
{
    std::set_terminate(&terminate_handler);
}

void terminate_handler() noexcept
{
    log_flush_abort("terminate handler called");
}

void pure_call_handler() noexcept
{
    log_flush_abort("pure virtual function call");
}

} // namespace kvn::sys
