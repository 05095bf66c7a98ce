#pragma once

// The service control manager, the registry and the event log, as a small file-backed layer of our
// own. Everything lives under one state directory, chosen by KVN_SERVICE_STATE_DIR (or
// ~/.kvn-services), so no part of it needs root:
//
//   registry/<key components...>/<value>.value   one file per value: type line, then the data
//   eventlog/application.log                      append-only, one entry per line
//   services/<name>.status                        the status a running service last reported
//   services/<name>.log                           the service process's standard output and error
//   services/<name>.started                       the process a start made, until it connects
//   services/<name>.lock                          taken while a start or a removal looks and acts
//
// A service is started by the manager as a detached process with KVN_SERVICE_NAME set; that is
// how the program learns it runs under the manager. Controls reach it as signals, which the
// dispatcher thread takes synchronously: stop = SIGUSR1, system shutdown = SIGTERM.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::platform::svc {

using error_code = boost::system::error_code;

inline constexpr const char * state_dir_variable = "KVN_SERVICE_STATE_DIR";
inline constexpr const char * service_name_variable = "KVN_SERVICE_NAME";

// Service states.
inline constexpr std::uint32_t service_stopped = 1;
inline constexpr std::uint32_t service_start_pending = 2;
inline constexpr std::uint32_t service_stop_pending = 3;
inline constexpr std::uint32_t service_running = 4;
inline constexpr std::uint32_t service_continue_pending = 5;
inline constexpr std::uint32_t service_pause_pending = 6;
inline constexpr std::uint32_t service_paused = 7;

// Controls.
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_pause = 2;
inline constexpr std::uint32_t control_continue = 3;
inline constexpr std::uint32_t control_interrogate = 4;
inline constexpr std::uint32_t control_shutdown = 5;

// Accepted-control bits.
inline constexpr std::uint32_t accept_stop = 1;
inline constexpr std::uint32_t accept_pause_continue = 2;
inline constexpr std::uint32_t accept_shutdown = 4;

// Exit codes the manager and the service host report beside a service's own error values.
// A start that failed: the service wrote why in the event log before it reported stopped.
inline constexpr std::uint32_t exit_service_specific_error = 1066;
// A process that ended without reporting stopped (it crashed or was killed), as the manager reads it.
inline constexpr std::uint32_t exit_process_aborted = 1067;

inline constexpr std::uint32_t service_own_process = 16;
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t error_control_normal = 1;

// Event types.
inline constexpr std::uint16_t event_error = 1;
inline constexpr std::uint16_t event_information = 4;

struct service_status
{
    std::uint32_t service_type{service_own_process};
    std::uint32_t current_state{service_stopped};
    std::uint32_t controls_accepted{0};
    std::uint32_t win32_exit_code{0};
    std::uint32_t service_specific_exit_code{0};
    std::uint32_t check_point{0};
    std::uint32_t wait_hint{0};
};

// The state directory (absolute); not created.
std::filesystem::path state_directory();
// The event log's file, and the file that takes a service process's standard output and error.
std::filesystem::path event_log_file();
std::filesystem::path service_output_file(std::string_view service_name);

// ---- registry ----------------------------------------------------------------------------------

enum class value_type : std::uint32_t
{
    string = 1,
    binary = 3,
    dword = 4,
};

// A key path such as "SYSTEM\\CurrentControlSet\\Services\\kvn_httpd". Empty components, "." and
// "..", and '/' inside a component are refused as invalid arguments.
struct registry_key
{
    std::filesystem::path directory;
};

error_code reg_create_key(std::string_view key_path, registry_key & key);
// A missing key is no_such_file_or_directory.
error_code reg_open_key(std::string_view key_path, registry_key & key);
error_code reg_set_value(const registry_key & key, std::string_view name, value_type type, std::string_view data);
// Reads at most `size` bytes into `buffer` and sets `size` to the value's length. A missing value is
// no_such_file_or_directory; a value longer than the buffer is value_too_large (nothing copied).
error_code reg_query_value(const registry_key & key, std::string_view name, value_type & type, void * buffer,
                           std::size_t & size);
// Removes the key with its values and sub-keys.
error_code reg_delete_tree(std::string_view key_path);

// The key of a service's record.
std::string service_key_path(std::string_view service_name);

// ---- event log ---------------------------------------------------------------------------------

struct event_source
{
    std::string name;
};

struct event_record
{
    std::string time;
    std::uint16_t type{0};
    std::uint16_t category{0};
    std::uint32_t event_id{0};
    std::string source;
    std::vector<std::string> strings;
};

// An empty source name is an invalid argument; an unusable state directory fails too.
error_code register_event_source(std::string_view name, event_source & source);
// Appends one entry with one write.
error_code report_event(const event_source & source, std::uint16_t type, std::uint16_t category, std::uint32_t event_id,
                        const std::vector<std::string> & strings);
error_code read_event_log(std::vector<event_record> & records);

// ---- control manager: the managing side --------------------------------------------------------

struct service_config
{
    std::string name;
    std::string display_name;
    std::uint32_t start_type{auto_start};
    std::string dependencies;
    std::string account;
    std::string binary_path; // the command line the manager starts; a path with spaces must be quoted
};

// Makes sure the state directory can be used.
error_code open_manager();
// An existing service is file_exists; a name that cannot be a key component is an invalid argument.
error_code create_service(const service_config & config);
// A service that is not installed is no_such_file_or_directory.
error_code open_service(std::string_view name);
// How long a start waits for the program's dispatcher to connect.
inline constexpr std::chrono::seconds connect_timeout{60};
// Starts the registered program as a detached process and waits (bounded) until its dispatcher has
// connected. A service that runs already is device_or_resource_busy; a program that does not
// connect within connect_timeout is timed_out; one that ends before it connects is
// no_child_process.
error_code start_service(std::string_view name);
// Sends a control: stop and system shutdown as signals; interrogate only reads the status. A service
// that is not running is no_such_process; a control it does not accept now is operation_not_permitted;
// pause and continue cannot be sent (function_not_supported). `status` is the status as of the call.
error_code control_service(std::string_view name, std::uint32_t control, service_status & status);
// A service whose process has gone reads as stopped; when its last report was not stopped, with
// exit_process_aborted as its exit code.
error_code query_service_status(std::string_view name, service_status & status);
// The id of a process of the service that still runs: the one whose last status is not stopped, or
// the one a start made that has not connected yet; 0 when none runs.
int service_process_id(std::string_view name);
// Removes the record and the status. While a process of the service runs, nothing is removed and
// the result is device_or_resource_busy.
error_code delete_service(std::string_view name);
// The name of a service state: "STOPPED", "START_PENDING", ..., or "UNKNOWN".
const char * state_name(std::uint32_t state);

// Why the manager would not act on a service, in words that follow "cannot <act> <name>: ": "it is
// not installed", "it is already installed", "\"<name>\" is not a service name", or the system's text.
std::string refusal_reason(std::string_view name, const error_code & ec);

// ---- control manager: the service's side -------------------------------------------------------

using service_main_function = std::function<void(const std::vector<std::string> & arguments)>;
using handler_function = std::function<void(std::uint32_t control)>;

struct status_slot;
using service_status_handle = status_slot *;

// Connects the process to the manager and runs `service_main` on a thread of its own; controls are
// handed to the registered handler on the calling thread. Returns once the service has reported
// stopped (or its main ended without a handler) and its main has returned. A process the manager did
// not start for this service gets not_connected at once.
error_code start_service_ctrl_dispatcher(std::string_view name, const service_main_function & service_main);
// Only from within the dispatcher, for its service; else not_connected / invalid_argument.
error_code register_service_ctrl_handler(std::string_view name, handler_function handler,
                                         service_status_handle & handle);
// Records the status for the manager. A null handle is an invalid argument.
error_code set_service_status(service_status_handle handle, const service_status & status);

} // namespace kvn::platform::svc
