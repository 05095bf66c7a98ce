#include "kvn/sys/crash_handlers.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/platform/fault.hpp"
#include "kvn/sys/crash.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>

namespace kvn::sys {

namespace {

[[noreturn]] void log_flush_abort(const char * line) noexcept
{
    // The flush may wait for ever: on a log file that hangs, or on the logger's lock, held by this
    // very thread when the failure came while it wrote the log. The process aborts all the same.
    platform::arm_crash_watchdog(SIGABRT, static_cast<unsigned>(fault_report_bound.count()));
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
