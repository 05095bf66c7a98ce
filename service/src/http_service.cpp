#include "kvn/service/http_service.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/platform/locale.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/www/program/console.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kvn::service {

namespace svc = kvn::platform::svc;
namespace errc = boost::system::errc;

namespace {

constexpr const char * crash_dump_name = "kvn_http_service_crash_dump.log";
constexpr const char * logger_program_name = "kvn_httpd";
// The registry value is read into this many characters, the terminating NUL included.
constexpr std::size_t path_capacity = 260;
// How long removal waits for a running service to stop before it gives up.
constexpr int stop_wait_seconds = 30;

// A failed install or removal: what could not be done and why, in words, then the call that failed
// and its error number.
std::string failure_line(const char * action, const std::string & service_name, const std::string & why,
                         const char * function, const boost::system::error_code & ec)
{
    return fmt::format("cannot {} {}: {} ({} failed w/err 0x{:08x})\n", action, service_name, why, function,
                       static_cast<std::uint32_t>(ec.value()));
}

std::string manager_unusable(const boost::system::error_code & ec)
{
    return fmt::format("the service manager's state directory {} cannot be used: {}", svc::state_directory().string(),
                       kvn::www::reason_text(ec));
}

void print_usage(const service_parameters & parameters, std::ostream & out)
{
    out << fmt::format("{} service\n\n", parameters.display_name) << " -install  to install the service.\n"
        << " -remove   to remove the service.\n";
}

bool equals_ignoring_case(const std::string & a, const char * b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// -help, --help, -h and -? (or with '/'), in any case.
bool asks_for_help(const std::string & command)
{
    const std::string word = !command.empty() && command[0] == '-' ? command.substr(1) : command;
    return equals_ignoring_case(word, "help") || equals_ignoring_case(word, "h") || word == "?";
}

// The path travels as UTF-8 all the way; text that is not UTF-8 cannot name the file.
bool valid_utf8(const std::string & s)
{
    std::size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
        else return false;
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The program's own file.
boost::system::error_code module_file_name(std::string & path)
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return boost::system::error_code(ec.value(), boost::system::system_category());
    path = p.string();
    return {};
}

} // namespace

logger_reference::~logger_reference() { kvn::log::stop_logger(); }

int run_service_command(const service_parameters & parameters, const std::vector<std::string> & arguments,
                        std::ostream & out)
{
    if (!arguments.empty() && !arguments[0].empty() && (arguments[0][0] == '-' || arguments[0][0] == '/'))
    {
        const std::string command = arguments[0].substr(1);
        if (equals_ignoring_case(command, "install"))
        {
            out << fmt::format("installing {}\n", parameters.display_name);
            const std::string * password = parameters.password.empty() ? nullptr : &parameters.password;
            return install_service(parameters.service_name, parameters.display_name, parameters.start_type,
                                   parameters.dependencies, parameters.account, password, out)
                       ? 0
                       : 1;
        }
        if (equals_ignoring_case(command, "remove"))
        {
            out << fmt::format("removing {}\n", parameters.display_name);
            return remove_service(parameters.service_name, out) ? 0 : 1;
        }
        if (asks_for_help(command))
        {
            errno = 0;
            print_usage(parameters, out);
            return kvn::www::output_written(out) ? 0 : 1;
        }
        // A mistyped switch must not pass for one that did its work.
        out << fmt::format("unknown switch {}\n", arguments[0]);
        print_usage(parameters, out);
        return 1;
    }

    print_usage(parameters, out);
    out.flush();

    kvn::platform::set_locale("en_US.UTF-8");

    int result = 0;
    {
        // Error handling starts here, without a dump file until the start has read where it goes,
        // so that this thread's guard counts: it gives the main thread, the dispatcher's, an
        // alternate stack for the whole run, and a stack overflow on it is reported too.
        kvn::sys::init_error_handling({});
        const kvn::sys::seh_translator_guard translator;
        kvn_http_service service(parameters.service_name.c_str());
        if (!CServiceBase::run(service))
        {
            const boost::system::error_code ec(errno, boost::system::system_category());
            out << fmt::format("Service failed to run w/err 0x{:08x}\n", static_cast<std::uint32_t>(ec.value()));
            result = 1;
        }
    }
    out.flush();
    return result;
}

bool install_service(const std::string & service_name, const std::string & display_name, std::uint32_t start_type,
                     const std::string & dependencies, const std::string & account, const std::string * password,
                     std::ostream & out)
{
    // The stand-in manager runs every service as the user who starts it: no password is kept.
    (void)password;

    std::string program;
    if (const auto ec = module_file_name(program))
    {
        out << failure_line("install", service_name,
                            "the program's own file cannot be found: " + kvn::www::reason_text(ec), "GetModuleFileName",
                            ec);
        return false;
    }
    if (const auto ec = svc::open_manager())
    {
        out << failure_line("install", service_name, manager_unusable(ec), "OpenSCManager", ec);
        return false;
    }
    svc::service_config config;
    config.name = service_name;
    config.display_name = display_name;
    config.start_type = start_type;
    config.dependencies = dependencies;
    config.account = account;
    // Quoted, so that a path with blanks names this program and no other.
    if (program.find('"') != std::string::npos)
    {
        out << failure_line("install", service_name,
                            fmt::format("the program's path {} holds a double quote, which the service record cannot "
                                        "quote",
                                        program),
                            "CreateService", errc::make_error_code(errc::invalid_argument));
        return false;
    }
    config.binary_path = "\"" + program + "\"";
    if (const auto ec = svc::create_service(config))
    {
        out << failure_line("install", service_name, svc::refusal_reason(service_name, ec), "CreateService", ec);
        return false;
    }
    out << fmt::format("{} is installed.\n", service_name);
    return true;
}

std::string process_still_runs(int process, std::uint32_t state)
{
    // Named by its id when it is known: the process that refused the removal may have ended before
    // it was looked for.
    const std::string its_process = process > 0 ? fmt::format("its process {}", process) : "its process";
    // A process that has not connected yet has reported no state: it would read stopped.
    if (state == svc::service_stopped)
        return fmt::format("{} still runs and has not connected to the service manager", its_process);
    return fmt::format("{} still runs (it is {})", its_process, svc::state_name(state));
}

bool remove_service(const std::string & service_name, std::ostream & out)
{
    if (const auto ec = svc::open_manager())
    {
        out << failure_line("remove", service_name, manager_unusable(ec), "OpenSCManager", ec);
        return false;
    }
    if (const auto ec = svc::open_service(service_name))
    {
        out << failure_line("remove", service_name, svc::refusal_reason(service_name, ec), "OpenService", ec);
        return false;
    }

    svc::service_status status;
    if (!svc::control_service(service_name, svc::control_stop, status))
    {
        out << fmt::format("Stopping {}.", service_name) << std::flush;
        // The signal may not have been taken yet: a service still running counts as stopping.
        int waited = 0;
        bool gave_up = false;
        while (true)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (svc::query_service_status(service_name, status)) break;
            if (status.current_state != svc::service_stop_pending && status.current_state != svc::service_running)
                break;
            if (++waited >= stop_wait_seconds)
            {
                gave_up = true;
                break;
            }
            out << "." << std::flush;
        }
        if (gave_up)
            out << fmt::format("\n{} did not stop within {} seconds.\n", service_name, stop_wait_seconds);
        else if (status.current_state == svc::service_stopped)
            out << fmt::format("\n{} is stopped.\n", service_name);
        else
            out << fmt::format("\n{} failed to stop.\n", service_name);
    }

    auto ec = svc::delete_service(service_name);
    int process = 0;
    // A process that ended between the look and the question is gone: the removal goes ahead.
    if (ec == errc::device_or_resource_busy && (process = svc::service_process_id(service_name)) == 0)
        ec = svc::delete_service(service_name);
    if (ec)
    {
        std::string why = svc::refusal_reason(service_name, ec);
        if (ec == errc::device_or_resource_busy)
        {
            if (process == 0) process = svc::service_process_id(service_name);
            svc::query_service_status(service_name, status);
            why = process_still_runs(process, status.current_state);
        }
        out << failure_line("remove", service_name, why, "DeleteService", ec);
        return false;
    }
    out << fmt::format("{} is removed.\n", service_name);
    return true;
}

std::pair<std::string, boost::system::error_code> config_file_path_from_registry(const std::string & service_name)
{
    svc::registry_key key;
    if (const auto ec = svc::reg_open_key(svc::service_key_path(service_name), key)) return {std::string(), ec};

    char buffer[path_capacity] = {};
    // One character is kept back for the terminating NUL: a value that fills the buffer does not fit.
    std::size_t size = sizeof buffer - 1;
    svc::value_type type{};
    if (const auto ec = svc::reg_query_value(key, "ConfigFile", type, buffer, size)) return {std::string(), ec};
    if (type != svc::value_type::string)
    {
        return {std::string(), errc::make_error_code(errc::invalid_argument)};
    }
    buffer[sizeof buffer - 1] = '\0';
    return {std::string(buffer), {}};
}

kvn_http_service::kvn_http_service(const char * service_name, kvn::www::server_factory make_server)
    : CServiceBase(service_name, true, true, false)
    , _make_server(std::move(make_server))
{
}

kvn_http_service::~kvn_http_service() { stop_bridge(); }

void kvn_http_service::on_start(const std::vector<std::string> &)
{
    kvn::sys::seh_translator_guard translator;

    write_event_log_entry("kelvarin web bridge is starting", svc::event_information);

    auto [path, ec] = config_file_path_from_registry(service_name());
    if (ec) throw std::runtime_error("could not find configuration file path in registry");
    if (!valid_utf8(path)) throw std::runtime_error("could not convert configuration file path to UTF-8");

    _config = kvn::www::load_service_config(path);

    // Error handling may run already without a dump file (run_service_command): it starts again
    // with the file, so that a fault from here on leaves its dump.
    kvn::sys::shutdown_error_handling();
    if (kvn::sys::init_error_handling(_config.logger.log_directory / crash_dump_name))
        throw std::runtime_error("could not initialize error handling");
    _error_handling = true;

    kvn::log::init(logger_program_name, _config.logger);
    _logger = std::make_unique<logger_reference>();

    try
    {
        make_server();
        if (kvn::log::process_logger())
        {
            kvn::log::write(kvn::log::level::info, "running kelvarin http bridge version {} build {}",
                            kvn::product_version(), kvn::build_text());
        }
        // The workers start here, not on the bridge thread: a service whose workers the system will
        // not start has not started, and says why.
        _server->start();
    }
    catch (const std::exception & e)
    {
        // The log tells why too, and has it on disk before the manager reads the service stopped:
        // the logger is released here, where the failure is known. The server goes with it, and
        // with it the port it listened on.
        kvn::log::write(kvn::log::level::error, "Service failed to start: {}", e.what());
        _server.reset();
        _logger.reset();
        throw;
    }

    _bridge_thread = std::make_unique<std::thread>([this] { run_server(); });

    write_event_log_entry("kelvarin web bridge started", svc::event_information);
}

void kvn_http_service::make_server()
{
    _server.reset();
    try
    {
        _server = _make_server(_config);
    }
    catch (const boost::system::error_code & e)
    {
        // The listening socket's own code carries no text of where: the event log names both.
        throw std::runtime_error(fmt::format("cannot listen on {}: {}",
                                             kvn::network::endpoint_to_string(_config.listen_on), e.message()));
    }
    if (!_server) throw std::runtime_error("cannot create the http server");
}

void kvn_http_service::run_server()
{
    // Nothing may leave this thread: an escaping exception would end the process.
    const char * failure = nullptr;
    std::string text;
    try
    {
        if (_server) _server->run();
        return;
    }
    catch (const boost::system::error_code & e)
    {
        text = e.message();
    }
    catch (const std::exception & e)
    {
        text = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }
    kvn::log::write(kvn::log::level::panic, "exception caught: {}", failure ? std::string(failure) : text);
    set_service_status(svc::service_stopped, static_cast<std::uint32_t>(errc::interrupted));
}

void kvn_http_service::on_stop()
{
    write_event_log_entry("kelvarin web bridge is stopping", svc::event_information);
    if (_server) _server->stop();
    if (_bridge_thread)
    {
        _bridge_thread->join();
        _bridge_thread.reset();
    }
    _server.reset();
    _logger.reset();
    _config = kvn::www::bridge_config{};
    if (_error_handling)
    {
        kvn::sys::shutdown_error_handling();
        _error_handling = false;
    }
    write_event_log_entry("kelvarin web bridge stopped", svc::event_information);
}

// A system shutdown takes the same steps as a stop: the bridge thread is joined and the log written
// out before the process ends.
void kvn_http_service::on_shutdown() { on_stop(); }

void kvn_http_service::stop_bridge() noexcept
{
    if (_server) _server->stop();
    if (_bridge_thread && _bridge_thread->joinable())
    {
        try
        {
            _bridge_thread->join();
        }
        catch (const std::system_error &)
        {
            _bridge_thread->detach();
        }
    }
    _bridge_thread.reset();
    _server.reset();
    _logger.reset();
    if (_error_handling)
    {
        kvn::sys::shutdown_error_handling();
        _error_handling = false;
    }
}

} // namespace kvn::service
