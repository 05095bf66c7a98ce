#include "kvn/service/service_base.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>

namespace svc = kvn::platform::svc;

namespace {

CServiceBase * running_service = nullptr;
std::uint32_t check_point_counter = 1;

// The texts are cut at 260 characters, as the event log's messages always were.
constexpr std::size_t message_capacity = 260;

} // namespace

CServiceBase::CServiceBase(const char * service_name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : _name(service_name ? service_name : "")
{
    _status.service_type = svc::service_own_process;
    _status.current_state = svc::service_start_pending;
    std::uint32_t accepted = 0;
    if (can_stop) accepted |= svc::accept_stop;
    if (can_shutdown) accepted |= svc::accept_shutdown;
    if (can_pause_continue) accepted |= svc::accept_pause_continue;
    _status.controls_accepted = accepted;
}

bool CServiceBase::run(CServiceBase & service)
{
    running_service = &service;
    const svc::error_code ec = svc::start_service_ctrl_dispatcher(service._name, &CServiceBase::service_main);
    if (ec) errno = ec.value();
    return !ec;
}

void CServiceBase::service_main(const std::vector<std::string> & arguments)
{
    CServiceBase * const service = running_service;
    if (!service) return;
    svc::service_status_handle handle = nullptr;
    // Without a handler no status can be reported: the service does not run.
    if (svc::register_service_ctrl_handler(service->_name, &CServiceBase::control_handler, handle)) return;
    {
        std::lock_guard lock(service->_status_mutex);
        service->_status_handle = handle;
    }
    service->start(arguments);
}

void CServiceBase::control_handler(std::uint32_t control)
{
    CServiceBase * const service = running_service;
    if (!service) return;
    switch (control)
    {
    case svc::control_stop: service->stop(); break;
    case svc::control_pause: service->pause(); break;
    case svc::control_continue: service->resume(); break;
    case svc::control_shutdown: service->shutdown(); break;
    default: break;
    }
}

void CServiceBase::start(const std::vector<std::string> & arguments)
{
    try
    {
        set_service_status(svc::service_start_pending);
        on_start(arguments);
        set_service_status(svc::service_running);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry("Service Start", e);
        set_service_status(svc::service_stopped, e);
    }
    catch (const std::exception & e)
    {
        char message[message_capacity];
        std::snprintf(message, sizeof message, "Service failed to start: %s", e.what());
        write_event_log_entry(message, svc::event_error);
        set_service_status(svc::service_stopped);
    }
    catch (...)
    {
        write_event_log_entry("Service failed to start.", svc::event_error);
        set_service_status(svc::service_stopped);
    }
}

void CServiceBase::stop()
{
    const std::uint32_t original = status().current_state;
    try
    {
        set_service_status(svc::service_stop_pending);
        on_stop();
        set_service_status(svc::service_stopped);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry("Service Stop", e);
        set_service_status(original);
    }
    catch (const std::exception &)
    {
        write_event_log_entry("Service failed to stop.", svc::event_error);
        set_service_status(svc::service_stopped);
    }
    catch (...)
    {
        write_event_log_entry("Service failed to stop.", svc::event_error);
        set_service_status(original);
    }
}

void CServiceBase::pause()
{
    try
    {
        set_service_status(svc::service_pause_pending);
        on_pause();
        set_service_status(svc::service_paused);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry("Service Pause", e);
        set_service_status(svc::service_running);
    }
    catch (...)
    {
        write_event_log_entry("Service failed to pause.", svc::event_error);
        set_service_status(svc::service_running);
    }
}

void CServiceBase::resume()
{
    try
    {
        set_service_status(svc::service_continue_pending);
        on_continue();
        set_service_status(svc::service_running);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry("Service Continue", e);
        set_service_status(svc::service_paused);
    }
    catch (...)
    {
        write_event_log_entry("Service failed to resume.", svc::event_error);
        set_service_status(svc::service_paused);
    }
}

void CServiceBase::shutdown()
{
    try
    {
        on_shutdown();
        set_service_status(svc::service_stopped);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry("Service Shutdown", e);
    }
    catch (...)
    {
        write_event_log_entry("Service failed to shut down.", svc::event_error);
    }
}

svc::service_status CServiceBase::status() const
{
    std::lock_guard lock(_status_mutex);
    return _status;
}

void CServiceBase::on_start(const std::vector<std::string> &) {}
void CServiceBase::on_stop() {}
void CServiceBase::on_pause() {}
void CServiceBase::on_continue() {}
void CServiceBase::on_shutdown() {}

void CServiceBase::set_service_status(std::uint32_t state, std::uint32_t win32_exit_code, std::uint32_t wait_hint)
{
    std::lock_guard lock(_status_mutex);
    _status.current_state = state;
    _status.win32_exit_code = win32_exit_code;
    _status.wait_hint = wait_hint;
    _status.check_point =
        (state == svc::service_running || state == svc::service_stopped) ? 0 : check_point_counter++;
    if (_status_handle) svc::set_service_status(_status_handle, _status);
}

void CServiceBase::write_event_log_entry(const std::string & message, std::uint16_t type)
{
    svc::event_source source;
    if (svc::register_event_source(_name, source)) return;
    svc::report_event(source, type, 0, 0, {_name, message});
}

void CServiceBase::write_error_log_entry(const std::string & label, std::uint32_t error)
{
    char message[message_capacity];
    std::snprintf(message, sizeof message, "%s failed w/err 0x%08lx", label.c_str(), static_cast<unsigned long>(error));
    write_event_log_entry(message, svc::event_error);
}
