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

// No service state is 0: a transition that reports nothing at some step says so with it.
constexpr std::uint32_t no_report = 0;

struct CServiceBase::transition
{
    std::uint32_t pending = no_report;       // reported before the operation
    std::uint32_t done = no_report;          // reported when it returns
    const char * label = "";                 // the error entry's label when it throws an error value
    const char * failure = "";               // the error event when it throws anything else
    std::uint32_t after_failure = no_report; // reported after either of those
    bool value_is_exit_code = false;         // a thrown error value is also the reported Win32 exit code
    // The Win32 exit code reported after a failure that is no error value: a start that failed must
    // not read like a clean stop.
    std::uint32_t failure_exit_code = 0;
    // Where a std::exception has a clause of its own: the error event (followed by the exception's
    // text when asked) and the state reported after it. Otherwise it counts as anything else.
    const char * standard_failure = nullptr;
    bool standard_failure_with_text = false;
    std::uint32_t after_standard_failure = no_report;
};

template <typename Operation>
void CServiceBase::run_transition(const transition & t, const Operation & operation)
{
    const auto failed = [&](const std::string & message, std::uint32_t state) {
        write_event_log_entry(message, svc::event_error);
        if (state != no_report) set_service_status(state, t.failure_exit_code);
    };
    try
    {
        if (t.pending != no_report) set_service_status(t.pending);
        operation();
        if (t.pending != no_report)
            set_service_status_if(t.pending, t.done);
        else
            set_service_status(t.done);
    }
    catch (std::uint32_t e)
    {
        write_error_log_entry(t.label, e);
        if (t.after_failure != no_report) set_service_status(t.after_failure, t.value_is_exit_code ? e : 0);
    }
    catch (const std::exception & e)
    {
        if (t.standard_failure)
        {
            char message[message_capacity];
            std::snprintf(message, sizeof message, "%s%s", t.standard_failure,
                          t.standard_failure_with_text ? e.what() : "");
            failed(message, t.after_standard_failure);
        }
        else
        {
            failed(t.failure, t.after_failure);
        }
    }
    catch (...)
    {
        failed(t.failure, t.after_failure);
    }
}

void CServiceBase::start(const std::vector<std::string> & arguments)
{
    run_transition({.pending = svc::service_start_pending,
                    .done = svc::service_running,
                    .label = "Service Start",
                    .failure = "Service failed to start.",
                    .after_failure = svc::service_stopped,
                    .value_is_exit_code = true,
                    .failure_exit_code = svc::exit_service_specific_error,
                    .standard_failure = "Service failed to start: ",
                    .standard_failure_with_text = true,
                    .after_standard_failure = svc::service_stopped},
                   [&] { on_start(arguments); });
}

void CServiceBase::stop()
{
    // A failure other than a std::exception takes the service back to where it was.
    const std::uint32_t original = status().current_state;
    run_transition({.pending = svc::service_stop_pending,
                    .done = svc::service_stopped,
                    .label = "Service Stop",
                    .failure = "Service failed to stop.",
                    .after_failure = original,
                    .standard_failure = "Service failed to stop.",
                    .after_standard_failure = svc::service_stopped},
                   [this] { on_stop(); });
}

void CServiceBase::pause()
{
    run_transition({.pending = svc::service_pause_pending,
                    .done = svc::service_paused,
                    .label = "Service Pause",
                    .failure = "Service failed to pause.",
                    .after_failure = svc::service_running},
                   [this] { on_pause(); });
}

void CServiceBase::resume()
{
    run_transition({.pending = svc::service_continue_pending,
                    .done = svc::service_running,
                    .label = "Service Continue",
                    .failure = "Service failed to resume.",
                    .after_failure = svc::service_paused},
                   [this] { on_continue(); });
}

// Reports stopped when done; a failure is written to the event log and reports nothing.
void CServiceBase::shutdown()
{
    run_transition({.done = svc::service_stopped,
                    .label = "Service Shutdown",
                    .failure = "Service failed to shut down."},
                   [this] { on_shutdown(); });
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
    report_locked(state, win32_exit_code, wait_hint);
}

void CServiceBase::set_service_status_if(std::uint32_t expected, std::uint32_t state)
{
    std::lock_guard lock(_status_mutex);
    if (_status.current_state == expected) report_locked(state, 0, 0);
}

void CServiceBase::report_locked(std::uint32_t state, std::uint32_t win32_exit_code, std::uint32_t wait_hint)
{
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
