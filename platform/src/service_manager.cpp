/*
 * Emulates a service control manager, a registry and an event log with files under one state
 * directory: a registry key is a directory, a value is a file holding its type line and then its
 * data, and the event log is one tab-separated file that every writer appends to. The managing
 * side starts a service by a double fork, learns its pid through a pipe, records it in a .started
 * file and waits for the service's dispatcher to write a .status file naming that pid. Controls
 * then travel as signals, which the dispatcher thread takes with sigwait and hands to the
 * registered handler.
 */
#include "kvn/platform/service_manager.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

// The environment that start_service copies into the service's own, minus the two variables it
// sets itself.
extern char ** environ;

namespace kvn::platform::svc {

namespace fs = std::filesystem;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

namespace {

// Reads errno at once, so it must be called before any other call that may change errno, such as
// close or unlink.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Keeps the number but moves it into the boost system category; an empty std::error_code stays
// empty.
error_code from_std(const std::error_code & ec)
{
    return ec ? error_code(ec.value(), boost::system::system_category()) : error_code();
}

// Rejects any part that could leave or reach across the state directory: an empty part, dot,
// dot-dot, a slash or an embedded NUL. Key parts, value names and service names all pass through
// it.
bool valid_component(std::string_view c)
{
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
           c.find('\0') == std::string_view::npos;
}

// Maps a backslash-separated key path to nested directories under registry, one per part. Example:
// "SYSTEM\\Services\\x" becomes registry/SYSTEM/Services/x, while a doubled or trailing backslash
// gives an empty part and the whole path is refused.
error_code key_directory(std::string_view key_path, fs::path & out)
{
    fs::path dir = state_directory() / "registry";
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = key_path.find('\\', start);
        // npos as the length takes the rest of the path.
        const std::string_view part = key_path.substr(start, end == std::string_view::npos ? end : end - start);
        if (!valid_component(part)) return make_error_code(errc::invalid_argument);
        dir /= std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out = std::move(dir);
    return {};
}

fs::path value_file(const registry_key & key, std::string_view name) { return key.directory / (std::string(name) + ".value"); }

// Each service keeps its files side by side here: .status written by the service, .started by the
// manager, .lock for flock and .log for its output.
fs::path services_directory() { return state_directory() / "services"; }
fs::path status_file(std::string_view name) { return services_directory() / (std::string(name) + ".status"); }
fs::path started_file(std::string_view name) { return services_directory() / (std::string(name) + ".started"); }
fs::path lock_file(std::string_view name) { return services_directory() / (std::string(name) + ".lock"); }

// Writes the whole file under a temporary name and renames it into place, so that a reader sees the
// old content or the new, never a part.
error_code replace_file(const fs::path & path, std::string_view content)
{
    // The pid and a process-wide counter keep concurrent writers, in this process or another, off
    // each other's temporary files. The temporary sits beside the target, so the rename stays
    // within one file system.
    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.string() + fmt::format(".{}.{}.tmp", ::getpid(), counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    std::size_t done = 0;
    while (done < content.size())
    {
        // write may take fewer bytes than asked: the loop carries on from where it stopped, and
        // retries after an interrupting signal.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            const error_code ec = last_error();
            ::close(fd);
            ::unlink(tmp.c_str());
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // rename replaces the target in one step; on failure the temporary is removed so that no stray
    // file stays behind.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
    {
        const error_code ec = last_error();
        ::unlink(tmp.c_str());
        return ec;
    }
    return {};
}

// Reads the whole file as bytes. It returns false only when the file cannot be opened, so an empty
// file gives true and an empty string.
bool read_file(const fs::path & path, std::string & out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Makes a field fit the tab-separated event log: backslash, tab, newline and carriage return
// become two-character escapes, so a field never splits an entry. Example: a, tab, b becomes a,
// backslash, t, b.
std::string escape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (const char c : s)
    {
        switch (c)
        {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Reverses escape. A lone trailing backslash is kept as it stands, and an unknown escape yields
// the character after the backslash, so backslash followed by x reads as x.
std::string unescape(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] != '\\' || i + 1 == s.size())
        {
            out += s[i];
            continue;
        }
        const char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}

// Always yields at least one part: n tabs give n + 1 parts, empty ones included. The views point
// into line, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view line)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = line.find('\t', start);
        parts.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The status file: the seven fields, then the process id.
struct stored_status
{
    service_status status;
    // Zero when no status was read; process_alive takes that as no process.
    pid_t pid{0};
};

// Parses the eight whitespace-separated numbers; a missing, short or malformed file reads as no
// status. The pid is read as long long and then narrowed.
bool read_status(std::string_view name, stored_status & out)
{
    std::string text;
    if (!read_file(status_file(name), text)) return false;
    std::istringstream in(text);
    service_status & s = out.status;
    long long pid = 0;
    if (!(in >> s.service_type >> s.current_state >> s.controls_accepted >> s.win32_exit_code >>
          s.service_specific_exit_code >> s.check_point >> s.wait_hint >> pid))
        return false;
    out.pid = static_cast<pid_t>(pid);
    return true;
}

// Writes the numbers on one line in the order read_status expects, through replace_file, so a
// concurrent reader never sees half a status.
error_code write_status(std::string_view name, const service_status & s, pid_t pid)
{
    return replace_file(status_file(name),
                        fmt::format("{} {} {} {} {} {} {} {}\n", s.service_type, s.current_state, s.controls_accepted,
                                    s.win32_exit_code, s.service_specific_exit_code, s.check_point, s.wait_hint, pid));
}

// A zombie still answers kill(pid, 0): its state letter in /proc tells it apart.
bool process_alive(pid_t pid)
{
    if (pid <= 0) return false;
    // Only ESRCH means gone: EPERM, for a process of another user, still means the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string stat;
    // Without a readable stat file the process is taken as alive.
    if (!read_file(fs::path("/proc") / std::to_string(pid) / "stat", stat)) return true;
    // The command name in parentheses may itself hold ')' or spaces, so the state letter is read
    // two places after the last ')'. Example: "12 (a) b) Z ..." finds the ')' before " Z" and
    // reads Z.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The status as the manager sees it: a service whose process has gone is stopped, and one that went
// without reporting stopped ended abnormally: it must not read like a clean stop.
stored_status current_status(std::string_view name)
{
    stored_status s;
    // Without a readable status the result is the default stored_status, with pid 0.
    if (!read_status(name, s)) return stored_status{};
    if (s.status.current_state == service_stopped || process_alive(s.pid)) return s;
    // The process may have reported stopped and ended between the read and the look at it: read
    // once more, now that it has surely ended, so that a clean stop never reads as a crash.
    stored_status last;
    // The second read is kept only if it still names the same process, so a status left by a newer
    // start is not taken for this one's.
    if (read_status(name, last) && last.pid == s.pid) s = last;
    if (s.status.current_state != service_stopped)
    {
        s.status.current_state = service_stopped;
        // exit_process_aborted marks the crash for whoever queries the status; the remaining
        // fields are cleared because a stopped service accepts no controls and has no pending
        // progress.
        s.status.win32_exit_code = exit_process_aborted;
        s.status.controls_accepted = 0;
        s.status.check_point = 0;
        s.status.wait_hint = 0;
    }
    return s;
}

// The process the manager last started for the service, as long as it has not connected: until it
// does, no status names it.
pid_t read_started(std::string_view name)
{
    std::string text;
    if (!read_file(started_file(name), text)) return 0;
    // strtol gives 0 for an unparsable file, which callers take as no process.
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Returns the pid of a live process of the service, or 0. The reported process counts while its
// status is not stopped; otherwise the started record counts, unless the status already names that
// same pid, since the service then connected and its own report governs.
pid_t running_process(std::string_view name)
{
    stored_status s;
    const bool reported = read_status(name, s);
    if (reported && s.status.current_state != service_stopped && process_alive(s.pid)) return s.pid;
    const pid_t started = read_started(name);
    if (started > 0 && !(reported && s.pid == started) && process_alive(started)) return started;
    return 0;
}

// Held while the manager looks at whether a process of the service runs and acts on what it saw
// (a start, a removal): no start slips in between a removal's look and its removal.
class service_lock
{
public:
    // Opens the lock file, creating it if needed, and takes an exclusive flock, waiting as long as
    // another holder keeps it. A failure is kept in error() rather than thrown, and the lock is
    // then not held; closing the descriptor in the destructor releases it.
    explicit service_lock(std::string_view name)
        : _fd(::open(lock_file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (_fd < 0)
        {
            _error = last_error();
            return;
        }
        // flock may be interrupted by a signal while it waits; it is simply asked again.
        while (::flock(_fd, LOCK_EX) != 0)
        {
            if (errno == EINTR) continue;
            _error = last_error();
            return;
        }
    }
    ~service_lock()
    {
        if (_fd >= 0) ::close(_fd);
    }
    service_lock(const service_lock &) = delete;
    service_lock & operator=(const service_lock &) = delete;
    const error_code & error() const noexcept { return _error; }

private:
    int _fd;
    error_code _error;
};

// Splits a command line: a quoted part runs to its closing quote; an unquoted one to the next blank.
error_code split_command_line(std::string_view line, std::vector<std::string> & words)
{
    // Example: "/opt/a b/run" in quotes, then -x and y, gives the three words /opt/a b/run, -x and
    // y. There are no escapes: a quote inside an unquoted word stays an ordinary character.
    std::size_t i = 0;
    while (i < line.size())
    {
        if (line[i] == ' ' || line[i] == '\t')
        {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"')
        {
            const std::size_t close = line.find('"', i + 1);
            // An unclosed quote refuses the whole line.
            if (close == std::string_view::npos) return make_error_code(errc::invalid_argument);
            word = std::string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        else
        {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
        }
        words.push_back(std::move(word));
    }
    // A line of only blanks, or one whose program word is an empty quoted pair, has nothing to
    // run.
    if (words.empty() || words.front().empty()) return make_error_code(errc::invalid_argument);
    return {};
}

// Returns the data after the type line, or an empty string when the value is missing or has no
// type line; the stored type is not checked.
std::string string_value(const registry_key & key, std::string_view name)
{
    std::string text;
    if (!read_file(value_file(key, name), text)) return {};
    const std::size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

struct spawn_message
{
    // The message is written whole in one write of a few bytes, below PIPE_BUF, so a reader gets
    // all of it or none.
    char tag; // 'p': the service's pid; 'e': exec failed with errno
    int value;
};

void write_message(int fd, char tag, int value)
{
    const spawn_message m{tag, value};
    // The result is not checked: the reader takes a short or missing message as no pid.
    [[maybe_unused]] const ssize_t n = ::write(fd, &m, sizeof m);
}

} // namespace

// The environment variable wins when it is set and non-empty, then $HOME/.kvn-services, then
// /tmp/.kvn-services. The path is made absolute so that the copy handed to a service's environment
// does not depend on its working directory; if that fails, the relative path is returned.
fs::path state_directory()
{
    const char * dir = std::getenv(state_dir_variable);
    fs::path p;
    if (dir && *dir)
        p = dir;
    else
    {
        const char * home = std::getenv("HOME");
        p = fs::path(home && *home ? home : "/tmp") / ".kvn-services";
    }
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

fs::path event_log_file() { return state_directory() / "eventlog" / "application.log"; }

fs::path service_output_file(std::string_view service_name)
{
    return services_directory() / (std::string(service_name) + ".log");
}

// Turns the error codes this file returns for a service into words for a message; any other error
// falls back to the system's text.
std::string refusal_reason(std::string_view name, const error_code & ec)
{
    if (ec == errc::no_such_file_or_directory) return "it is not installed";
    if (ec == errc::file_exists) return "it is already installed";
    if (ec == errc::invalid_argument) return fmt::format("\"{}\" is not a service name", name);
    return ec.message();
}

const char * state_name(std::uint32_t state)
{
    switch (state)
    {
    case service_stopped: return "STOPPED";
    case service_start_pending: return "START_PENDING";
    case service_stop_pending: return "STOP_PENDING";
    case service_running: return "RUNNING";
    case service_continue_pending: return "CONTINUE_PENDING";
    case service_pause_pending: return "PAUSE_PENDING";
    case service_paused: return "PAUSED";
    default: return "UNKNOWN";
    }
}

// ---- registry ----------------------------------------------------------------------------------

error_code reg_create_key(std::string_view key_path, registry_key & key)
{
    fs::path dir;
    if (const error_code ec = key_directory(key_path, dir)) return ec;
    std::error_code ec;
    // Every missing parent is made too, and creating a key that already exists succeeds, just as
    // opening it would.
    fs::create_directories(dir, ec);
    if (ec) return from_std(ec);
    key.directory = dir;
    return {};
}

error_code reg_open_key(std::string_view key_path, registry_key & key)
{
    fs::path dir;
    if (const error_code ec = key_directory(key_path, dir)) return ec;
    std::error_code ec;
    // An error from is_directory also counts as the key not existing.
    if (!fs::is_directory(dir, ec)) return make_error_code(errc::no_such_file_or_directory);
    key.directory = dir;
    return {};
}

error_code reg_set_value(const registry_key & key, std::string_view name, value_type type, std::string_view data)
{
    if (!valid_component(name)) return make_error_code(errc::invalid_argument);
    // The file holds the type as a decimal number, a newline, then the data byte for byte; the
    // data may itself hold newlines, since readers take everything after the first one.
    std::string content = fmt::format("{}\n", static_cast<std::uint32_t>(type));
    content.append(data);
    return replace_file(value_file(key, name), content);
}

error_code reg_query_value(const registry_key & key, std::string_view name, value_type & type, void * buffer,
                           std::size_t & size)
{
    if (!valid_component(name)) return make_error_code(errc::invalid_argument);
    std::string text;
    if (!read_file(value_file(key, name), text)) return make_error_code(errc::no_such_file_or_directory);
    const std::size_t nl = text.find('\n');
    if (nl == std::string::npos) return make_error_code(errc::io_error);
    type = static_cast<value_type>(std::strtoul(text.c_str(), nullptr, 10));
    const std::size_t length = text.size() - nl - 1;
    // size goes in and out: it holds the capacity on entry and the value's length on return, even
    // when the value is too large, so a caller can ask again with a buffer that fits. Example: a
    // 10-byte value with size 4 gives value_too_large, size 10 and nothing copied.
    const std::size_t capacity = size;
    size = length;
    if (length > capacity) return make_error_code(errc::value_too_large);
    // A zero length skips the copy.
    if (length) std::memcpy(buffer, text.data() + nl + 1, length);
    return {};
}

error_code reg_delete_tree(std::string_view key_path)
{
    fs::path dir;
    if (const error_code ec = key_directory(key_path, dir)) return ec;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return make_error_code(errc::no_such_file_or_directory);
    fs::remove_all(dir, ec);
    return from_std(ec);
}

std::string service_key_path(std::string_view service_name)
{
    return std::string("SYSTEM\\CurrentControlSet\\Services\\").append(service_name);
}

// ---- event log ---------------------------------------------------------------------------------

error_code register_event_source(std::string_view name, event_source & source)
{
    // Only makes sure the log directory exists; the source is just its name, written into each
    // entry.
    if (name.empty()) return make_error_code(errc::invalid_argument);
    std::error_code ec;
    fs::create_directories(event_log_file().parent_path(), ec);
    if (ec) return from_std(ec);
    source.name = std::string(name);
    return {};
}

error_code report_event(const event_source & source, std::uint16_t type, std::uint16_t category, std::uint32_t event_id,
                        const std::vector<std::string> & strings)
{
    if (source.name.empty()) return make_error_code(errc::invalid_argument);
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // If the time cannot be broken down, the time field stays empty but the entry is still
    // written.
    if (::gmtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Entry layout: time, type, category, event id and source, then each string, all tab-separated
    // and escaped, one line per entry.
    std::string line = fmt::format("{}\t{}\t{}\t{}\t{}", when, type, category, event_id, escape(source.name));
    for (const auto & s : strings)
    {
        line += '\t';
        line += escape(s);
    }
    line += '\n';

    const fs::path path = event_log_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    // One write: concurrent writers never interleave inside an entry.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const error_code ec = n < 0 ? last_error() : error_code();
    ::close(fd);
    // A short write counts as a failure, since only part of the entry reached the file.
    if (!ec && static_cast<std::size_t>(n) != line.size()) return make_error_code(errc::io_error);
    return ec;
}

error_code read_event_log(std::vector<event_record> & records)
{
    records.clear();
    std::ifstream in(event_log_file(), std::ios::binary);
    // A log that was never written to reads as missing, not as empty.
    if (!in) return make_error_code(errc::no_such_file_or_directory);
    std::string line;
    while (std::getline(in, line))
    {
        const auto parts = split_tabs(line);
        // A line with fewer than five fields is skipped rather than failing the whole read.
        if (parts.size() < 5) continue;
        event_record r;
        r.time = std::string(parts[0]);
        // strtoul yields 0 for a field that is not a number.
        r.type = static_cast<std::uint16_t>(std::strtoul(std::string(parts[1]).c_str(), nullptr, 10));
        r.category = static_cast<std::uint16_t>(std::strtoul(std::string(parts[2]).c_str(), nullptr, 10));
        r.event_id = static_cast<std::uint32_t>(std::strtoul(std::string(parts[3]).c_str(), nullptr, 10));
        r.source = unescape(parts[4]);
        for (std::size_t i = 5; i < parts.size(); ++i) r.strings.push_back(unescape(parts[i]));
        records.push_back(std::move(r));
    }
    return {};
}

// ---- control manager: the managing side --------------------------------------------------------

error_code open_manager()
{
    std::error_code ec;
    // Made on each call that needs them; directories that already exist are no error.
    fs::create_directories(services_directory(), ec);
    if (ec) return from_std(ec);
    fs::create_directories(state_directory() / "registry", ec);
    return from_std(ec);
}

error_code create_service(const service_config & config)
{
    if (!valid_component(config.name) || config.binary_path.empty()) return make_error_code(errc::invalid_argument);
    registry_key key;
    // reg_open_key returns an empty error on success, so an opened key means the service already
    // exists.
    if (!reg_open_key(service_key_path(config.name), key)) return make_error_code(errc::file_exists);
    if (const error_code ec = reg_create_key(service_key_path(config.name), key)) return ec;
    error_code ec = reg_set_value(key, "ImagePath", value_type::string, config.binary_path);
    if (!ec) ec = reg_set_value(key, "DisplayName", value_type::string, config.display_name);
    if (!ec) ec = reg_set_value(key, "Type", value_type::dword, std::to_string(service_own_process));
    if (!ec) ec = reg_set_value(key, "Start", value_type::dword, std::to_string(config.start_type));
    if (!ec) ec = reg_set_value(key, "ErrorControl", value_type::dword, std::to_string(error_control_normal));
    if (!ec) ec = reg_set_value(key, "ObjectName", value_type::string, config.account);
    if (!ec && !config.dependencies.empty())
        ec = reg_set_value(key, "DependOnService", value_type::string, config.dependencies);
    // A value that fails to write takes the whole key with it, so no half-made service remains.
    if (ec) reg_delete_tree(service_key_path(config.name));
    return ec;
}

error_code open_service(std::string_view name)
{
    if (!valid_component(name)) return make_error_code(errc::invalid_argument);
    registry_key key;
    return reg_open_key(service_key_path(name), key);
}

error_code start_service(std::string_view name)
{
    if (const error_code ec = open_service(name)) return ec;
    if (const error_code ec = open_manager()) return ec;
    // Kept in an optional so that the lock can be released once the start is recorded, before the
    // wait for the service to connect.
    std::optional<service_lock> lock(std::in_place, name);
    if (lock->error()) return lock->error();
    registry_key key;
    if (const error_code ec = reg_open_key(service_key_path(name), key)) return ec;
    // current_status reports a service whose process has gone as stopped, so only a live reporting
    // process blocks a new start.
    if (current_status(name).status.current_state != service_stopped)
        return make_error_code(errc::device_or_resource_busy);

    std::vector<std::string> words;
    if (const error_code ec = split_command_line(string_value(key, "ImagePath"), words)) return ec;
    // Checked here so that a missing or non-executable program fails with its own error before any
    // process is made.
    if (::access(words.front().c_str(), X_OK) != 0) return last_error();

    // Everything the children need is prepared here: between fork and exec only plain system calls.
    std::vector<std::string> env_strings;
    // Both variables are dropped and then set anew, so the service always sees this manager's
    // state directory and its own name rather than inherited values.
    for (char ** e = environ; e && *e; ++e)
    {
        const std::string_view entry(*e);
        if (entry.starts_with(std::string(state_dir_variable) + "=") ||
            entry.starts_with(std::string(service_name_variable) + "="))
            continue;
        env_strings.emplace_back(entry);
    }
    env_strings.push_back(std::string(state_dir_variable) + "=" + state_directory().string());
    env_strings.push_back(std::string(service_name_variable) + "=" + std::string(name));
    std::vector<char *> envp;
    // The pointer arrays point into env_strings and words, which stay alive and unchanged until
    // the exec.
    for (auto & s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto & w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string log_path = service_output_file(name).string();

    // The last run's records go together, under the lock: a start that fails before it has a
    // process of its own must not leave the last run's process named as the one it started, which
    // would keep every removal refused while another process has that id.
    std::error_code ignored;
    fs::remove(status_file(name), ignored);
    fs::remove(started_file(name), ignored);

    int channel[2];
    // With O_CLOEXEC a successful exec closes the service's copy of the write end, so the parent's
    // read reaches end of file once both children have exited or exec'd.
    if (::pipe2(channel, O_CLOEXEC) != 0) return last_error();
    const pid_t middle = ::fork();
    if (middle < 0)
    {
        const error_code ec = last_error();
        ::close(channel[0]);
        ::close(channel[1]);
        return ec;
    }
    if (middle == 0)
    {
        // The service is the grandchild: it belongs to no one that would have to reap it.
        ::close(channel[0]);
        ::setsid();
        // The middle child writes the pid and exits at once; the parent reaps it below, and the
        // grandchild is left to be adopted.
        const pid_t service = ::fork();
        if (service < 0)
        {
            write_message(channel[1], 'e', errno);
            ::_exit(1);
        }
        if (service > 0)
        {
            write_message(channel[1], 'p', static_cast<int>(service));
            ::_exit(0);
        }
        // A blocked signal mask survives fork and exec; it is cleared so that the service does not
        // inherit the manager's.
        sigset_t none;
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Standard input comes from /dev/null, output and errors are appended to the service's
        // log; a file that fails to open leaves that descriptor as inherited.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (log_fd >= 0)
        {
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed.
        write_message(channel[1], 'e', errno);
        ::_exit(127);
    }
    ::close(channel[1]);
    int middle_status = 0;
    // The middle child is reaped first: once it has exited, the grandchild's pid is already in the
    // pipe.
    while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {}

    pid_t service = 0;
    int exec_error = 0;
    spawn_message m{};
    while (true)
    {
        const ssize_t n = ::read(channel[0], &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        // Reads until end of file or a short read. An 'e' after a 'p' means the grandchild was
        // made but its exec failed.
        if (n != static_cast<ssize_t>(sizeof m)) break;
        if (m.tag == 'p') service = static_cast<pid_t>(m.value);
        if (m.tag == 'e') exec_error = m.value;
    }
    ::close(channel[0]);
    // An exec failure wins over a pid, since that pid names a process that has already ended.
    if (exec_error) return error_code(exec_error, boost::system::system_category());
    if (service <= 0) return make_error_code(errc::io_error);
    // Until it connects, this record is all that tells that a process of the service runs.
    replace_file(started_file(name), fmt::format("{}\n", service));
    // Released only after the .started record is written, so a removal or a pid query under the
    // lock sees this process.
    lock.reset();

    // The manager waits for the dispatcher to connect, and not for ever.
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    // Polls every 20 ms until connect_timeout; a status naming this pid means the dispatcher
    // connected.
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Asked before the status is read: a program that connected, failed its start and ended
        // in between has left its status behind, and must read as connected, not as gone before.
        const bool alive = process_alive(service);
        stored_status s;
        if (read_status(name, s) && s.pid == service) return {};
        if (!alive)
        {
            std::error_code ignored;
            fs::remove(started_file(name), ignored);
            // The process ended without connecting; its .started record is dropped so that it no
            // longer counts as running.
            return make_error_code(errc::no_child_process);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the process may still run, and its .started record stays.
    return make_error_code(errc::timed_out);
}

error_code control_service(std::string_view name, std::uint32_t control, service_status & status)
{
    if (const error_code ec = open_service(name)) return ec;
    const stored_status s = current_status(name);
    // status is filled even when the control is refused, so the caller always sees the current
    // state.
    status = s.status;
    if (control == control_pause || control == control_continue)
        return make_error_code(errc::function_not_supported);
    if (control != control_stop && control != control_shutdown && control != control_interrogate)
        return make_error_code(errc::invalid_argument);
    // Interrogating a stopped service is refused with no_such_process as well, since this check
    // comes first.
    if (s.status.current_state == service_stopped) return make_error_code(errc::no_such_process);
    if (control == control_interrogate) return {};

    const std::uint32_t bit = control == control_stop ? accept_stop : accept_shutdown;
    const std::uint32_t state = s.status.current_state;
    // A control goes only where the service has said it accepts it, and never while it is starting
    // or stopping.
    const bool can = (s.status.controls_accepted & bit) != 0 && state != service_start_pending &&
                     state != service_stop_pending;
    if (!can) return make_error_code(errc::operation_not_permitted);
    // Stop travels as SIGUSR1 and shutdown as SIGTERM, the signals the dispatcher waits for, sent
    // to the pid in the status. Only a failure to send is reported; what the handler then does
    // shows in later statuses.
    if (::kill(s.pid, control == control_stop ? SIGUSR1 : SIGTERM) != 0) return last_error();
    return {};
}

error_code query_service_status(std::string_view name, service_status & status)
{
    if (const error_code ec = open_service(name)) return ec;
    status = current_status(name).status;
    return {};
}

int service_process_id(std::string_view name)
{
    // Returns 0 for an invalid name, a manager directory that cannot be made, or no live process
    // of the service.
    if (!valid_component(name) || open_manager()) return 0;
    // A start records its process under the lock: asked under it, a process just made is seen.
    const service_lock lock(name);
    return running_process(name);
}

error_code delete_service(std::string_view name)
{
    if (const error_code ec = open_service(name)) return ec;
    if (const error_code ec = open_manager()) return ec;
    const service_lock lock(name);
    if (lock.error()) return lock.error();
    // A record removed under a running process would leave that process beyond every control.
    if (running_process(name) != 0) return make_error_code(errc::device_or_resource_busy);
    if (const error_code ec = reg_delete_tree(service_key_path(name))) return ec;
    std::error_code ignored;
    // The status and started files go after the key; the lock and log files stay.
    fs::remove(status_file(name), ignored);
    fs::remove(started_file(name), ignored);
    return {};
}

// ---- control manager: the service's side -------------------------------------------------------

struct status_slot
{
    // Its address serves as the status handle; the name is copied in when the dispatcher starts.
    std::string name;
};

namespace {

// The dispatcher of this process: one service, one handler.
struct dispatcher_state
{
    std::mutex mutex;
    // True from the dispatcher's start until it returns; registrations and status reports are
    // refused outside that span.
    bool active{false};
    std::string name;
    // The thread running the dispatcher loop, which takes the control signals; wakes are sent to
    // it.
    pthread_t thread{};
    handler_function handler;
    status_slot slot;
    // Set once a handler is registered; a main that ends without one stops the dispatcher.
    bool registered{false};
    // Set when the service reports stopped, or when its main ends unregistered; the loop ends at
    // its next look.
    bool stopped{false};
};

dispatcher_state & dispatcher()
{
    // A function-local static, made on first use and shared by every thread of the process.
    static dispatcher_state d;
    return d;
}

// stop_signal and shutdown_signal match the signals control_service sends; wake_signal only ends a
// sigwait so that the loop looks at stopped again.
constexpr int stop_signal = SIGUSR1;
constexpr int wake_signal = SIGUSR2;
constexpr int shutdown_signal = SIGTERM;

void wake_dispatcher()
{
    dispatcher_state & d = dispatcher();
    // Called with the mutex held.
    if (d.active) ::pthread_kill(d.thread, wake_signal);
}

} // namespace

error_code start_service_ctrl_dispatcher(std::string_view name, const service_main_function & service_main)
{
    const char * assigned = std::getenv(service_name_variable);
    // Refuses unless the manager started this process for this very service, as told by the
    // variable it put in the environment.
    if (!assigned || name != assigned || !service_main) return make_error_code(errc::not_connected);

    dispatcher_state & d = dispatcher();
    {
        std::lock_guard lock(d.mutex);
        // A second dispatcher in the same process is refused while one runs.
        if (d.active) return make_error_code(errc::operation_in_progress);
        d.active = true;
        d.name = std::string(name);
        d.thread = ::pthread_self();
        d.handler = nullptr;
        d.registered = false;
        d.stopped = false;
        d.slot.name = d.name;
    }

    // Controls arrive as signals: blocked here before any thread starts, so that every thread of the
    // service inherits the mask and only this thread takes them.
    sigset_t controls;
    ::sigemptyset(&controls);
    ::sigaddset(&controls, stop_signal);
    ::sigaddset(&controls, wake_signal);
    ::sigaddset(&controls, shutdown_signal);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &controls, &previous);

    // Clears the running state, after which the handle no longer passes set_service_status's
    // check.
    auto end = [&] {
        std::lock_guard lock(d.mutex);
        d.active = false;
        d.handler = nullptr;
    };

    service_status connected;
    connected.current_state = service_start_pending;
    // This status, naming the process's own pid, is what start_service waits for: writing it is
    // the connection.
    if (const error_code ec = write_status(name, connected, ::getpid()))
    {
        end();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return ec;
    }

    // The lambda captures d, name and service_main by reference; they outlive it because the
    // dispatcher joins the thread before returning.
    std::thread main_thread([&] {
        service_main({std::string(name)});
        std::lock_guard lock(d.mutex);
        // A main that ended without a handler can never report: the service is over.
        if (!d.registered) d.stopped = true;
        wake_dispatcher();
    });

    // stopped is looked at before each wait. A wake sent after that look stays pending while
    // blocked, so sigwait returns at once and the next look sees it.
    while (true)
    {
        {
            std::lock_guard lock(d.mutex);
            if (d.stopped) break;
        }
        int received = 0;
        // A failed wait loops back; a wake_signal needs nothing beyond the next look at stopped.
        if (::sigwait(&controls, &received) != 0) continue;
        handler_function handler;
        {
            std::lock_guard lock(d.mutex);
            handler = d.handler;
        }
        // Controls that arrive before a handler is registered are dropped.
        if (!handler) continue;
        // The handler runs without the mutex held, so it may call set_service_status, which takes
        // the mutex.
        if (received == stop_signal) handler(control_stop);
        if (received == shutdown_signal) handler(control_shutdown);
    }
    // Main may still be running after a stop report; the dispatcher waits for it before returning.
    main_thread.join();
    end();
    // A wake that came after the last look must not stay pending for whoever runs next.
    sigset_t pending;
    ::sigpending(&pending);
    if (::sigismember(&pending, wake_signal))
    {
        int received = 0;
        sigset_t wake;
        ::sigemptyset(&wake);
        ::sigaddset(&wake, wake_signal);
        ::sigwait(&wake, &received);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return {};
}

// Only possible while the dispatcher runs and only under its own name; a second call replaces the
// handler and hands out the same slot.
error_code register_service_ctrl_handler(std::string_view name, handler_function handler,
                                         service_status_handle & handle)
{
    dispatcher_state & d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.active) return make_error_code(errc::not_connected);
    if (name != d.name || !handler) return make_error_code(errc::invalid_argument);
    d.handler = std::move(handler);
    d.registered = true;
    handle = &d.slot;
    return {};
}

error_code set_service_status(service_status_handle handle, const service_status & status)
{
    if (!handle) return make_error_code(errc::invalid_argument);
    dispatcher_state & d = dispatcher();
    std::lock_guard lock(d.mutex);
    // Only the slot handed out by register_service_ctrl_handler, while the dispatcher is still
    // running, is accepted.
    if (!d.active || handle != &d.slot) return make_error_code(errc::invalid_argument);
    const error_code ec = write_status(d.name, status, ::getpid());
    // A stopped report ends the dispatcher even when writing the status failed.
    if (status.current_state == service_stopped)
    {
        d.stopped = true;
        wake_dispatcher();
    }
    return ec;
}

} // namespace kvn::platform::svc
