// kvn_svcctl: starts, stops and queries the services of the file-backed service manager, and sets
// values in their records.

#include "kvn/platform/service_manager.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace svc = kvn::platform::svc;
namespace errc = boost::system::errc;

namespace {

// How long start, stop and shutdown wait for the service to report that it runs or has stopped.
constexpr std::chrono::seconds report_timeout{30};

// Prints to whichever stream it is given: stdout when help is asked for, stderr from usage(). The
// wait it shows is report_timeout.
void print_usage(std::FILE * to)
{
    fmt::print(to,
               "usage: kvn_svcctl start NAME | stop NAME | shutdown NAME | query NAME | set-value NAME KEY VALUE\n"
               "start, stop and shutdown wait up to {} s for the service to report that it runs or has stopped.\n",
               report_timeout.count());
}

// A command line it cannot take: the usage, where errors go.
int usage()
{
    print_usage(stderr);
    // Exit code 2 marks a bad command line; a command that failed exits 1 and success exits 0.
    return 2;
}

std::string exit_code_text(std::uint32_t code)
{
    // Only these two exit codes get words. Any other code, 0 included, adds nothing, so the number
    // stands alone.
    switch (code)
    {
    case svc::exit_service_specific_error:
        return fmt::format(" (the service failed: why is in the event log, {})", svc::event_log_file().string());
    case svc::exit_process_aborted: return " (the process ended without reporting a stop: it crashed or was killed)";
    default: return "";
    }
}

void print_status(const std::string & name, const svc::service_status & s)
{
    fmt::print("SERVICE_NAME: {}\n", name);
    fmt::print("STATE: {} {}\n", s.current_state, svc::state_name(s.current_state));
    fmt::print("CONTROLS_ACCEPTED: {}\n", s.controls_accepted);
    fmt::print("WIN32_EXIT_CODE: {}{}\n", s.win32_exit_code, exit_code_text(s.win32_exit_code));
    fmt::print("CHECKPOINT: {}\n", s.check_point);
}

int fail(const std::string & message)
{
    // Every failure goes to stderr with the program's prefix and exits 1.
    fmt::print(stderr, "kvn_svcctl: {}\n", message);
    return 1;
}

// Why a command could not act on the service, in the words of what the service manager found.
int refused(const char * action, const std::string & name, const svc::error_code & ec)
{
    return fail(fmt::format("cannot {} {}: {}", action, name, svc::refusal_reason(name, ec)));
}

std::string current_state_name(const std::string & name)
{
    svc::service_status s;
    // A nonzero error from the query means no status was read, so the name is UNKNOWN rather than
    // the state of an unread record.
    return svc::query_service_status(name, s) ? "UNKNOWN" : svc::state_name(s.current_state);
}

std::size_t event_count()
{
    std::vector<svc::event_record> records;
    svc::read_event_log(records);
    return records.size();
}

// The error entries the service wrote after the first `skip` entries of the event log.
std::string errors_since(const std::string & name, std::size_t skip)
{
    std::vector<svc::event_record> records;
    svc::read_event_log(records);
    std::string errors;
    for (std::size_t i = skip; i < records.size(); ++i)
    {
        const svc::event_record & r = records[i];
        // Only error entries whose source is this service and that carry at least two strings
        // count. The second string is the text kept, and several are joined with "; ".
        if (r.source != name || r.type != svc::event_error || r.strings.size() < 2) continue;
        if (!errors.empty()) errors += "; ";
        errors += r.strings[1];
    }
    return errors;
}

std::string where_to_look(const std::string & name)
{
    return fmt::format("event log {}, the service's output {}", svc::event_log_file().string(),
                       svc::service_output_file(name).string());
}

// Polls the service's status until `done` holds for it or the wait is over; the last status read
// is left in `status`.
template <typename Done>
bool wait_for(const std::string & name, svc::service_status & status, const Done & done)
{
    // With the 30 s timeout and a 20 ms pause, this reads the status up to about 1500 times. A
    // read that fails counts as not done, and polling goes on until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + report_timeout;
    while (true)
    {
        if (!svc::query_service_status(name, status) && done(status)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int start(const std::string & name)
{
    if (const auto ec = svc::open_service(name)) return refused("start", name, ec);
    // Counted before the start request so that errors_since later reads only the entries this
    // attempt wrote.
    const std::size_t events_before = event_count();
    if (const auto ec = svc::start_service(name))
    {
        // Three codes from start_service get their own words: busy means the service is not
        // stopped, timed_out that its program never connected within connect_timeout, and
        // no_child_process that it ended first. Any other code goes to refused.
        if (ec == errc::device_or_resource_busy)
            return fail(fmt::format("cannot start {}: it is not stopped (it is {})", name, current_state_name(name)));
        if (ec == errc::timed_out)
            return fail(fmt::format("cannot start {}: its program did not connect to the service manager within {} s",
                                    name, svc::connect_timeout.count()));
        if (ec == errc::no_child_process)
            return fail(fmt::format("cannot start {}: its program ended before it connected to the service manager "
                                    "(its output: {})",
                                    name, svc::service_output_file(name).string()));
        return refused("start", name, ec);
    }

    svc::service_status status;
    // Any state other than start pending ends the wait. Both running and stopped can follow, and
    // stopped is handled below as a failed start.
    const bool reported =
        wait_for(name, status, [](const svc::service_status & s) { return s.current_state != svc::service_start_pending; });
    if (!reported)
        return fail(fmt::format("{} did not report running within {} s (it is {}); see kvn_svcctl query {}", name,
                                report_timeout.count(), svc::state_name(status.current_state), name));
    if (status.current_state == svc::service_stopped)
    {
        // The service's own error entries explain a failed start; only when it wrote none does the
        // exit code take their place.
        std::string why = errors_since(name, events_before);
        if (why.empty())
            why = fmt::format("it stopped with exit code {}{}", status.win32_exit_code,
                              exit_code_text(status.win32_exit_code));
        return fail(fmt::format("{} did not start: {} ({})", name, why, where_to_look(name)));
    }
    print_status(name, status);
    return 0;
}

int stop(const std::string & name, const std::string & command)
{
    // Any command other than "stop" sends the shutdown control; main passes only stop or shutdown.
    const std::uint32_t control = command == "stop" ? svc::control_stop : svc::control_shutdown;
    if (const auto ec = svc::open_service(name)) return refused(command.c_str(), name, ec);
    const std::size_t events_before = event_count();
    svc::service_status status;
    if (const auto ec = svc::control_service(name, control, status))
    {
        if (ec == errc::no_such_process) return fail(fmt::format("cannot {} {}: it is not running", command, name));
        // A refused control is explained with the state left in status by control_service.
        if (ec == errc::operation_not_permitted)
            return fail(fmt::format("cannot {} {}: it does not take a {} while it is {}", command, name, command,
                                    svc::state_name(status.current_state)));
        return refused(command.c_str(), name, ec);
    }

    // A stop that failed takes the service back to running, which only its error entry tells from
    // a control not yet taken.
    std::string failure;
    // Stopped ends the wait. Running ends it only once an error entry from this service has
    // appeared since the control was sent. A service that is still running because it has not yet
    // taken the control keeps the loop polling until the timeout.
    const bool stopped = wait_for(name, status, [&](const svc::service_status & s) {
        if (s.current_state == svc::service_stopped) return true;
        if (s.current_state == svc::service_running) failure = errors_since(name, events_before);
        return !failure.empty();
    });
    // wait_for also returns true when an error entry was found, so the state is checked again
    // here. A stop with a nonzero exit code prints the status yet returns 1.
    if (stopped && status.current_state == svc::service_stopped)
    {
        print_status(name, status);
        if (status.win32_exit_code == 0) return 0;
        return fail(fmt::format("{} stopped with exit code {}{}", name, status.win32_exit_code,
                                exit_code_text(status.win32_exit_code)));
    }
    if (!failure.empty()) return fail(fmt::format("{} did not stop: {} ({})", name, failure, where_to_look(name)));
    // Reached only when the wait timed out; the message uses the last state read.
    return fail(fmt::format("{} did not stop within {} s (it is {})", name, report_timeout.count(),
                            svc::state_name(status.current_state)));
}

} // namespace

int main(int argc, char ** argv)
{
    // Help is taken only as the sole argument. Otherwise, fewer than two arguments after the
    // program name is a usage error.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))
    {
        print_usage(stdout);
        return 0;
    }
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::string name = argv[2];

    // Each command needs its exact argument count. A known command with the wrong count falls
    // through to usage and exits 2.
    if (command == "start" && argc == 3) return start(name);
    if ((command == "stop" || command == "shutdown") && argc == 3) return stop(name, command);
    if (command == "query" && argc == 3)
    {
        svc::service_status status;
        if (const auto ec = svc::query_service_status(name, status)) return refused("query", name, ec);
        print_status(name, status);
        return 0;
    }
    if (command == "set-value" && argc == 5)
    {
        svc::registry_key key;
        // set-value writes the value as a string into the service's own record key. An
        // invalid_argument from the write is reported as a bad value name; any other error is
        // reported with its message.
        if (const auto ec = svc::reg_open_key(svc::service_key_path(name), key)) return refused("set a value of", name, ec);
        if (const auto ec = svc::reg_set_value(key, argv[3], svc::value_type::string, argv[4]))
        {
            if (ec == errc::invalid_argument)
                return fail(fmt::format("cannot set a value of {}: \"{}\" is not a value name", name, argv[3]));
            return fail(fmt::format("cannot set {} of {}: {}", argv[3], name, ec.message()));
        }
        return 0;
    }
    return usage();
}
