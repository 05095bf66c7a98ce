#pragma once

// The reusable core of a service program: connects the process to the service control manager,
// keeps and reports the service's status, turns controls into calls of the virtual operations, and
// writes event-log entries when an operation fails.

#include "kvn/platform/service_manager.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CServiceBase
{
public:
    CServiceBase(const char * service_name, bool can_stop = true, bool can_shutdown = true,
                 bool can_pause_continue = false);
    virtual ~CServiceBase() = default;

    CServiceBase(const CServiceBase &) = delete;
    CServiceBase & operator=(const CServiceBase &) = delete;

    // Blocks until the service has stopped; false (errno set) when the process was not started by the
    // control manager.
    static bool run(CServiceBase & service);

    void start(const std::vector<std::string> & arguments);
    void stop();
    void pause();
    void resume();
    void shutdown();

    // A copy of the status record as last reported.
    kvn::platform::svc::service_status status() const;
    const std::string & service_name() const noexcept { return _name; }

protected:
    virtual void on_start(const std::vector<std::string> & arguments);
    virtual void on_stop();
    virtual void on_pause();
    virtual void on_continue();
    virtual void on_shutdown();

    void set_service_status(std::uint32_t state, std::uint32_t win32_exit_code = 0, std::uint32_t wait_hint = 0);
    void write_event_log_entry(const std::string & message, std::uint16_t type);
    void write_error_log_entry(const std::string & label, std::uint32_t error);

private:
    static void service_main(const std::vector<std::string> & arguments);
    static void control_handler(std::uint32_t control);

    // What one state transition reports around its operation, and on each kind of failure.
    struct transition;
    template <typename Operation>
    void run_transition(const transition & t, const Operation & operation);
    // Reports `state` only while the last report is still `expected`: what the service's own
    // threads reported in the meantime (a bridge that failed at once) is not overwritten.
    void set_service_status_if(std::uint32_t expected, std::uint32_t state);
    void report_locked(std::uint32_t state, std::uint32_t win32_exit_code, std::uint32_t wait_hint);

    const std::string _name;
    // Written from the service-main thread, the dispatcher thread and, on a failure, the service's own
    // thread: one lock keeps each report whole.
    mutable std::mutex _status_mutex;
    kvn::platform::svc::service_status _status;
    kvn::platform::svc::service_status_handle _status_handle{nullptr};
};
