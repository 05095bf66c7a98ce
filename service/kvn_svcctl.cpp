// kvn_svcctl: starts, stops and queries the services of the file-backed service manager, and sets
// values in their records.

#include "kvn/platform/service_manager.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace svc = kvn::platform::svc;

namespace {

int usage()
{
    std::fputs("usage: kvn_svcctl start NAME | stop NAME | shutdown NAME | query NAME | set-value NAME KEY VALUE\n",
               stderr);
    return 2;
}

int failed(const char * what, const svc::error_code & ec)
{
    fmt::print(stderr, "kvn_svcctl: {} failed: {} ({})\n", what, ec.message(), ec.value());
    return 1;
}

const char * state_name(std::uint32_t state)
{
    switch (state)
    {
    case svc::service_stopped: return "STOPPED";
    case svc::service_start_pending: return "START_PENDING";
    case svc::service_stop_pending: return "STOP_PENDING";
    case svc::service_running: return "RUNNING";
    case svc::service_continue_pending: return "CONTINUE_PENDING";
    case svc::service_pause_pending: return "PAUSE_PENDING";
    case svc::service_paused: return "PAUSED";
    default: return "UNKNOWN";
    }
}

void print_status(const std::string & name, const svc::service_status & s)
{
    fmt::print("SERVICE_NAME: {}\n", name);
    fmt::print("STATE: {} {}\n", s.current_state, state_name(s.current_state));
    fmt::print("CONTROLS_ACCEPTED: {}\n", s.controls_accepted);
    fmt::print("WIN32_EXIT_CODE: {}\n", s.win32_exit_code);
    fmt::print("CHECKPOINT: {}\n", s.check_point);
}

} // namespace

int main(int argc, char ** argv)
{
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string name = argv[2];
    svc::service_status status;

    if (command == "start" && argc == 3)
    {
        if (const auto ec = svc::start_service(name)) return failed("start", ec);
        if (!svc::query_service_status(name, status)) print_status(name, status);
        return 0;
    }
    if ((command == "stop" || command == "shutdown") && argc == 3)
    {
        const std::uint32_t control = command == "stop" ? svc::control_stop : svc::control_shutdown;
        if (const auto ec = svc::control_service(name, control, status)) return failed(command.c_str(), ec);
        print_status(name, status);
        return 0;
    }
    if (command == "query" && argc == 3)
    {
        if (const auto ec = svc::query_service_status(name, status)) return failed("query", ec);
        print_status(name, status);
        return 0;
    }
    if (command == "set-value" && argc == 5)
    {
        svc::registry_key key;
        if (const auto ec = svc::reg_open_key(svc::service_key_path(name), key)) return failed("set-value", ec);
        if (const auto ec = svc::reg_set_value(key, argv[3], svc::value_type::string, argv[4]))
            return failed("set-value", ec);
        return 0;
    }
    return usage();
}
