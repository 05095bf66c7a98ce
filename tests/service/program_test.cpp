// The service program and the control tool, run as processes against a private service manager.

#include "service_support.hpp"

#include "../shared/address_space.hpp"
#include "../shared/file_size_limit.hpp"
#include "../shared/sanitizers.hpp"
#include "../shared/socket_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>

namespace {

using namespace kvn::test::service;
using kvn::test::eventually;

class held_port;

class service_program : public state_dir_fixture
{
protected:
    // Starts the installed service with a configuration of `settings` listening on a port that
    // `held` keeps from before the start to the test's end: once the service has stopped, no
    // listener of a test running beside this one can answer there in its place. One that asked for
    // this very port can still come first and make the start fail; then another is picked.
    // `in_child` runs in the control tool's process before its program replaces it.
    void start_on_a_held_port(std::optional<held_port> & held, const std::string & settings,
                              const std::function<void()> & in_child = {});

    void install()
    {
        const auto r = run_service({"-install"});
        ASSERT_EQ(exit_code(r), 0) << r.out;
    }

    // Installs the service with `config` as its configuration file (no value when empty).
    void install_with(const std::filesystem::path & config)
    {
        ASSERT_NO_FATAL_FAILURE(install());
        if (!config.empty())
        {
            const auto r = run_svcctl({"set-value", service_name, "ConfigFile", config.string()});
            ASSERT_EQ(exit_code(r), 0) << r.out;
        }
    }

    // Installs the service with `config`, and starts it: the start returns once it runs.
    void install_and_start(const std::filesystem::path & config)
    {
        ASSERT_NO_FATAL_FAILURE(install_with(config));
        const auto r = run_svcctl({"start", service_name});
        ASSERT_EQ(exit_code(r), 0) << r.out << what_the_service_said();
        EXPECT_NE(r.out.find("STATE: 4 RUNNING"), std::string::npos) << r.out;
    }

    // The process the manager runs the service in, as its status record names it.
    pid_t service_pid() const
    {
        std::istringstream status(read_whole_file(dir() / "services" / (std::string(service_name) + ".status")));
        std::vector<long long> fields{std::istream_iterator<long long>(status), std::istream_iterator<long long>()};
        return fields.size() == 8 ? static_cast<pid_t>(fields.back()) : 0;
    }

    std::string what_the_service_said() const
    {
        std::string said = "events:\n";
        for (const auto & m : event_messages()) said += "  " + m + "\n";
        return said + "log:\n" + read_whole_file(dir() / "logs" / "kvn_httpd.log");
    }

    // The stop returns once the service has stopped, and says so.
    void stop_and_wait()
    {
        const auto r = run_svcctl({"stop", service_name});
        ASSERT_EQ(exit_code(r), 0) << r.out;
        EXPECT_NE(r.out.find("STATE: 1 STOPPED"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("RUNNING"), std::string::npos) << r.out;
        svc::service_status s;
        ASSERT_FALSE(svc::query_service_status(service_name, s));
        EXPECT_EQ(s.current_state, svc::service_stopped);
        EXPECT_EQ(s.win32_exit_code, 0u);
    }

    // Between the cases of a table: nothing installed, no events, no logs.
    void forget_everything()
    {
        svc::delete_service(service_name);
        std::filesystem::remove_all(dir() / "eventlog");
        std::filesystem::remove_all(dir() / "logs");
    }
};

struct argument_case
{
    std::vector<std::string> arguments;
    bool installed_before;
    int exit_code;
    std::string output; // all of it
    bool installed_after;
};

TEST_F(service_program, command_line_table)
{
    const std::string usage = "kelvarin web bridge service\n\n -install  to install the service.\n"
                              " -remove   to remove the service.\n";
    const std::string installed = "installing kelvarin web bridge\nkvn_httpd is installed.\n";
    const std::vector<argument_case> cases{
        {{"-install"}, false, 0, installed, true},
        {{"/INSTALL"}, false, 0, installed, true},
        {{"-InStAlL"}, false, 0, installed, true},
        // A failure says what and why in words, then the call and its number; and it is a failure.
        {{"-install"}, true, 1,
         "installing kelvarin web bridge\n"
         "cannot install kvn_httpd: it is already installed (CreateService failed w/err 0x00000011)\n",
         true},
        {{"-remove"}, true, 0, "removing kelvarin web bridge\nkvn_httpd is removed.\n", false},
        {{"/remove"}, false, 1,
         "removing kelvarin web bridge\n"
         "cannot remove kvn_httpd: it is not installed (OpenService failed w/err 0x00000002)\n",
         false},
        {{"--help"}, true, 0, usage, true},
        {{"-help"}, false, 0, usage, false},
        {{"/?"}, false, 0, usage, false},
        {{"-H"}, false, 0, usage, false},
        // A switch it does not know is no success: a mistyped -install must not read as done.
        {{"-foo"}, true, 1, "unknown switch -foo\n" + usage, true},
        {{"--install"}, false, 1, "unknown switch --install\n" + usage, false},
        {{"-"}, false, 1, "unknown switch -\n" + usage, false},
        // Without a switch the program is a service, which fails outside the manager.
        {{}, false, 1, usage + "Service failed to run w/err 0x0000006b\n", false},
        {{"install"}, false, 1, usage + "Service failed to run w/err 0x0000006b\n", false},
    };
    for (const auto & c : cases)
    {
        std::string label;
        for (const auto & a : c.arguments) label += a + " ";
        SCOPED_TRACE(label);
        if (c.installed_before) install();
        const auto r = run_service(c.arguments);
        EXPECT_EQ(exit_code(r), c.exit_code) << r.out;
        EXPECT_EQ(r.out, c.output);
        EXPECT_EQ(!svc::open_service(service_name), c.installed_after);
        svc::delete_service(service_name);
    }
}

TEST_F(service_program, registered_record_names_the_program_quoted)
{
    install();
    svc::registry_key key;
    ASSERT_FALSE(svc::reg_open_key("SYSTEM\\CurrentControlSet\\Services\\kvn_httpd", key));
    char buffer[4096] = {};
    std::size_t size = sizeof buffer - 1;
    svc::value_type type{};
    ASSERT_FALSE(svc::reg_query_value(key, "ImagePath", type, buffer, size));
    EXPECT_EQ(std::string(buffer), "\"" + std::filesystem::canonical(KVN_HTTP_SERVICE_PATH).string() + "\"");
    size = sizeof buffer - 1;
    ASSERT_FALSE(svc::reg_query_value(key, "DisplayName", type, buffer, size));
    EXPECT_EQ(std::string(buffer, size), "kelvarin web bridge");
    // The install does not write the configuration path.
    size = sizeof buffer;
    EXPECT_EQ(svc::reg_query_value(key, "ConfigFile", type, buffer, size), boost::system::errc::no_such_file_or_directory);
}

std::string lower(std::string text)
{
    for (char & c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A loopback port held bound without listening (by a socket the service's processes do not
// inherit): the bridge cannot listen on it. One held `for_a_listener` sets SO_REUSEADDR, so that the
// bridge, whose listener sets it too, can bind and listen there beside it; the system picks the port
// for no other socket while it is held, so no listener of another test can answer there after the
// bridge has stopped.
class held_port
{
public:
    explicit held_port(bool for_a_listener = false) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        const int reuse = for_a_listener ? 1 : 0;
        if (_fd < 0 || ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            throw std::runtime_error("bind");
        _port = ntohs(a.sin_port);
    }
    ~held_port() { ::close(_fd); }
    held_port(const held_port &) = delete;
    held_port & operator=(const held_port &) = delete;
    int port() const noexcept { return _port; }

    // Once the listener is there: drops SO_REUSEADDR, so that a socket that asks for this very port
    // with that option cannot bind beside the hold either.
    void keep_others_off()
    {
        const int off = 0;
        if (::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) throw std::runtime_error("SO_REUSEADDR");
    }

private:
    int _fd;
    int _port{0};
};

void service_program::start_on_a_held_port(std::optional<held_port> & held, const std::string & settings,
                                           const std::function<void()> & in_child)
{
    for (int attempt = 0; attempt < 5 && !held; ++attempt)
    {
        held.emplace(true);
        const auto config = write_config(settings, held->port());
        ASSERT_EQ(exit_code(run_svcctl({"set-value", service_name, "ConfigFile", config.string()})), 0);
        const auto r = run_svcctl({"start", service_name}, false, in_child);
        if (exit_code(r) != 0)
        {
            ASSERT_NE(r.out.find("already in use"), std::string::npos) << r.out << what_the_service_said();
            held.reset();
        }
    }
    ASSERT_TRUE(held) << "no start found its port free";
    held->keep_others_off();
}

// A start that fails ends the control tool with a failure that says why and where that is written;
// the event log says why, and the service reads as stopped with a failure's exit code.
TEST_F(service_program, a_start_that_fails_says_why)
{
    const held_port taken;
    const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port());
    struct start_failure
    {
        const char * name;
        std::optional<std::string> config; // the configuration file's content; none: no registry value
        std::vector<std::string> reason;   // parts of the event's text, in any case
        bool logged;                       // the logger had started: its file says why too
        // 1024 workers in an address space where their stacks do not fit, instead of `config`.
        bool workers_without_room = false;
    };
    std::vector<start_failure> cases{
        {"no configuration value", std::nullopt,
         {"Service failed to start: could not find configuration file path in registry"}, false},
        {"a configuration file that is no JSON", "{\"threads\": ", {"Service failed to start: ", "configuration file"},
         false},
        {"a bad setting", "{\"threads\": 0}", {"Service failed to start: ", "threads"}, false},
        {"the port taken", "", {"Service failed to start: ", taken_address, "already in use"}, true},
    };
#if !defined(KVN_TEST_ADDRESS_SANITIZER) && !defined(KVN_TEST_THREAD_SANITIZER)
    // (A sanitizer's own reservations do not fit in that address space.)
    cases.push_back({"workers the system will not start", std::nullopt,
                     {"Service failed to start: cannot start 1024 worker threads (started ",
                      "): resource temporarily unavailable"},
                     true, true});
#endif
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        forget_everything();
        std::filesystem::path config;
        if (c.config) config = c.config->empty() ? write_config("", taken.port()) : write("bad.json", *c.config);
        if (c.workers_without_room) config = write_config("", 0, 1024);
        ASSERT_NO_FATAL_FAILURE(install_with(config));

        const auto r = run_svcctl({"start", service_name}, false,
                                  c.workers_without_room ? kvn::test::cut_address_space : nullptr);
        EXPECT_EQ(exit_code(r), 1) << r.out;
        EXPECT_EQ(r.out.rfind("kvn_svcctl: kvn_httpd did not start: Service failed to start: ", 0), 0u) << r.out;
        for (const auto & part : c.reason) EXPECT_NE(lower(r.out).find(lower(part)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(svc::event_log_file().string()), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

        std::vector<svc::event_record> records;
        svc::read_event_log(records);
        ASSERT_EQ(records.size(), 2u) << what_the_service_said();
        EXPECT_EQ(records[0].strings.at(1), "kelvarin web bridge is starting");
        EXPECT_EQ(records[1].type, svc::event_error);
        EXPECT_EQ(records[1].strings.at(0), "kvn_httpd");
        for (const auto & part : c.reason)
            EXPECT_NE(lower(records[1].strings.at(1)).find(lower(part)), std::string::npos) << records[1].strings[1];

        const auto q = run_svcctl({"query", service_name});
        EXPECT_NE(q.out.find("STATE: 1 STOPPED"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find("WIN32_EXIT_CODE: 1066 (the service failed: why is in the event log"), std::string::npos)
            << q.out;

        // Written before the service reported stopped: there when the control tool has returned.
        const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
        EXPECT_EQ(log.find(records[1].strings.at(1)) != std::string::npos, c.logged) << log;
    }
}

// A configuration file the service cannot use: the one line that says why is in the event log,
// in the control tool's line, and in the service's own output after its usage text.
TEST_F(service_program, a_refused_configuration_file_is_told_in_the_services_output)
{
    const std::string usage = "kelvarin web bridge service\n\n -install  to install the service.\n"
                              " -remove   to remove the service.\n";
    const std::string blocker = write("plain", "x").string();
    const std::string none = (dir() / "none").string();
    const std::filesystem::path folder = dir() / "folder";
    std::filesystem::create_directories(folder);
    const std::filesystem::path pipe = dir() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    const std::filesystem::path asock = dir() / "asock";
    kvn::testing::make_socket_file(asock);
    const struct
    {
        const char * name;
        std::optional<std::string> content; // none: the path below
        std::string why;
        std::filesystem::path path = {};    // empty: no file at all
    } cases[] = {
        {"no file", std::nullopt, "No such file or directory"},
        // Refused at once: the start does not wait in open() for a writer to the pipe.
        {"a directory", std::nullopt, "is a directory", folder},
        {"a named pipe", std::nullopt, "not a regular file", pipe},
        {"a UNIX socket", std::nullopt, "not a regular file", asock},
        {"no JSON", "{\"threads\": ", "line 1, column 13: Invalid value."},
        {"no threads", "{\"threads\": 0}", "\"threads\" must be a number from 1 to 1024, not 0"},
        {"no flush period", "{\"logger\": {\"flush_interval\": 0}}",
         "\"logger\".\"flush_interval\" must be a number of seconds from 1 to 86400, not 0"},
        {"a log directory under a file", "{\"logger\": {\"log_directory\": \"" + blocker + "/logs\"}}",
         "Invalid log file path " + blocker + "/logs: not a directory"},
        {"no document root", "{\"doc_root\": \"" + none + "\"}",
         "cannot serve the document root " + none + ": no such file or directory"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        forget_everything();
        std::filesystem::remove(svc::service_output_file(service_name));
        const std::filesystem::path config =
            c.content ? write("bad.json", *c.content) : c.path.empty() ? dir() / "missing.json" : c.path;
        ASSERT_NO_FATAL_FAILURE(install_with(config));
        const std::string line = "Invalid configuration file " + config.string() + ": " + c.why;

        const auto r = run_svcctl({"start", service_name});
        EXPECT_EQ(exit_code(r), 1) << r.out;
        EXPECT_EQ(r.out, "kvn_svcctl: kvn_httpd did not start: Service failed to start: " + line + " (event log "
                             + svc::event_log_file().string() + ", the service's output "
                             + svc::service_output_file(service_name).string() + ")\n");
        EXPECT_EQ(read_whole_file(svc::service_output_file(service_name)), usage + line + "\n");
    }
}

// The set-up that docs/architecture.md gives, command by command (the bridge on a port of the
// system's choice): the service it makes keeps a log.
TEST_F(service_program, the_documented_set_up_keeps_a_log)
{
    const std::string doc = read_whole_file(std::filesystem::path(KVN_SOURCE_DIR) / "docs" / "architecture.md");
    const auto section = doc.find("**service/**");
    ASSERT_NE(section, std::string::npos);
    std::vector<std::string> commands;
    std::istringstream lines(doc.substr(section, doc.find("**simcluster/**") - section));
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("    build/", 0) != 0) continue;
        line = line.substr(0, line.find('#'));
        const auto replace = [&](const std::string & from, const std::string & to) {
            for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
                line.replace(at, from.size(), to);
        };
        replace("    build/", std::string(KVN_BUILD_DIR) + "/");
        replace("/path/to/", (dir() / "set-up").string() + "/");
        if (line.find("--gen-config") != std::string::npos) line += " --address 127.0.0.1:0";
        commands.push_back(line);
    }
    ASSERT_EQ(commands.size(), 5u) << doc.substr(section, 1000);
    std::filesystem::create_directories(dir() / "set-up");

    for (const auto & command : commands)
    {
        const auto r = run_program("/bin/sh", {"-c", command});
        ASSERT_EQ(exit_code(r), 0) << command << "\n" << r.out << what_the_service_said();
    }
    // The removal stopped the service, whose logger wrote its last lines as it stopped.
    std::vector<std::filesystem::path> logs;
    for (const auto & entry : std::filesystem::recursive_directory_iterator(dir() / "set-up"))
        if (entry.path().filename() == "kvn_httpd.log") logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u) << "the service kept no log";
    const std::string log = read_whole_file(logs.front());
    EXPECT_NE(log.find("running kelvarin http bridge version"), std::string::npos) << log;
    EXPECT_NE(log.find("kvn httpd bridge shutting down"), std::string::npos) << log;
}

// The threads of a process, in the order they were made.
std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> threads;
    std::error_code ec;
    for (const auto & task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    std::sort(threads.begin(), threads.end());
    return threads;
}

// A thread of the process that waits in accept: one that serves requests, past the crash handling
// it sets up as it starts (a fault on a thread before that is not the bridge's to report). Where
// the system does not show what a thread waits in, the thread made last once five are there.
std::optional<pid_t> accepting_thread_of(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> threads;
    while (std::chrono::steady_clock::now() < deadline)
    {
        threads = threads_of(pid);
        bool shown = false;
        for (const pid_t tid : threads)
        {
            std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
            long number = -1;
            if (!(in >> number)) continue;
            shown = true;
            if (number == SYS_accept4) return tid;
        }
        if (!shown && threads.size() >= 5) return threads.back();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The process's threads with their names, once its log writer has named itself: ordered by name,
// then by id, so that an index means the same kind of thread at every start (the log writer, whose
// name sorts first, is always index 0; the threads that bear the program's name are alike), whatever
// order the system gave their ids in under load.
std::vector<std::pair<std::string, pid_t>> named_threads_of(pid_t pid)
{
    std::vector<std::pair<std::string, pid_t>> named;
    (void)eventually([&] {
        named.clear();
        for (const pid_t tid : threads_of(pid))
        {
            std::string name =
                read_whole_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            if (!name.empty()) named.emplace_back(std::move(name), tid);
        }
        std::sort(named.begin(), named.end());
        return !named.empty() && named.front().first == "asynchronous lo";
    });
    return named;
}

// For faults on purpose: no core files from the processes started meanwhile.
class no_core_files
{
public:
    no_core_files()
    {
        ::getrlimit(RLIMIT_CORE, &_saved);
        rlimit none = _saved;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
    ~no_core_files() { ::setrlimit(RLIMIT_CORE, &_saved); }
    no_core_files(const no_core_files &) = delete;
    no_core_files & operator=(const no_core_files &) = delete;

private:
    rlimit _saved{};
};

// A service whose process ends without a stop, by a fault or killed, reads as ended abnormally;
// a fault signal sent to the process writes the crash dump as a fault inside it does.
TEST_F(service_program, a_crash_reads_as_a_crash_and_leaves_its_dump)
{
    const no_core_files faults_on_purpose;

    struct crash_case
    {
        const char * name;
        int signal;
        bool to_a_worker; // a fault on a thread that serves requests, else a signal to the process
        bool dump;
    };
    const crash_case cases[] = {
        {"a fault on a worker", SIGSEGV, true, true},
        {"a fault signal sent to the process", SIGSEGV, false, true},
        {"killed", SIGKILL, false, false},
    };
    for (const crash_case & c : cases)
    {
        SCOPED_TRACE(c.name);
        forget_everything();
        // Two workers.
        ASSERT_NO_FATAL_FAILURE(install_and_start(write_config()));
        const pid_t pid = service_pid();
        ASSERT_GT(pid, 0);
        if (c.to_a_worker)
        {
            const std::optional<pid_t> worker = accepting_thread_of(pid);
            ASSERT_TRUE(worker) << "no thread of the service waits in accept";
            ASSERT_EQ(::syscall(SYS_tgkill, pid, *worker, c.signal), 0);
        }
        else
        {
            ASSERT_EQ(::kill(pid, c.signal), 0);
        }
        ASSERT_TRUE(wait_for_state(svc::service_stopped));

        const auto q = run_svcctl({"query", service_name});
        EXPECT_NE(q.out.find("STATE: 1 STOPPED"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find("WIN32_EXIT_CODE: 1067 (the process ended without reporting a stop: it crashed or was "
                             "killed)"),
                  std::string::npos)
            << q.out;

        // The dump is complete before the process ends, which is when the manager reads it stopped.
        const auto dump = dir() / "logs" / "kvn_http_service_crash_dump.log";
        EXPECT_EQ(std::filesystem::exists(dump), c.dump);
        if (c.dump)
        {
            const std::string text = read_whole_file(dump);
            EXPECT_NE(text.find("-- BEGIN KELVARIN ERROR DUMP --"), std::string::npos) << text;
            EXPECT_NE(text.find("-- END KELVARIN ERROR DUMP --"), std::string::npos) << text;
        }

        const auto r = run_svcctl({"stop", service_name});
        EXPECT_EQ(exit_code(r), 1);
        EXPECT_EQ(r.out, "kvn_svcctl: cannot stop kvn_httpd: it is not running\n");
    }
}

// Each thread of a running service in turn, one start each: SIGSEGV sent to that very thread
// (tgkill) leaves one whole dump before the process ends, among them the threads that hold no guard
// of their own (the logger's writer, the manager's dispatcher).
TEST_F(service_program, a_crash_on_any_thread_leaves_a_whole_dump)
{
    const no_core_files faults_on_purpose;
    const auto dump = dir() / "logs" / "kvn_http_service_crash_dump.log";
    std::vector<std::string> faulted;
    for (std::size_t index = 0;; ++index)
    {
        forget_everything();
        ASSERT_NO_FATAL_FAILURE(install_and_start(write_config()));
        const pid_t pid = service_pid();
        ASSERT_GT(pid, 0);
        // Past the start: the workers wait for connections.
        ASSERT_TRUE(accepting_thread_of(pid)) << "no thread of the service waits in accept";
        const auto threads = named_threads_of(pid);
        if (index >= threads.size())
        {
            ASSERT_NO_FATAL_FAILURE(stop_and_wait());
            break;
        }
        const auto & [name, tid] = threads[index];
        SCOPED_TRACE("thread " + std::to_string(index) + ": " + name);
        if (::syscall(SYS_tgkill, pid, tid, SIGSEGV) != 0)
        {
            // A thread that ended meanwhile is passed over.
            ASSERT_NO_FATAL_FAILURE(stop_and_wait());
            continue;
        }
        faulted.push_back(name);
        ASSERT_TRUE(wait_for_state(svc::service_stopped));

        const std::string text = read_whole_file(dump);
        const std::string begin = "\n-- BEGIN KELVARIN ERROR DUMP --\n";
        const std::string end = "\n-- END KELVARIN ERROR DUMP --\n";
        EXPECT_EQ(text.rfind(begin, 0), 0u) << text;
        EXPECT_EQ(text.find(begin, 1), std::string::npos) << text;
        EXPECT_NE(text.find("\nError context:\nSEH UNKNOWN EXCEPTION.\n\nBacktrace:\n"), std::string::npos) << text;
        EXPECT_TRUE(text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) << text;
    }
    std::string all;
    for (const auto & n : faulted) all += n + "\n";
    EXPECT_GE(faulted.size(), 5u) << all;
    EXPECT_NE(all.find("asynchronous lo"), std::string::npos) << all;
}

TEST_F(service_program, runs_stops_and_starts_again)
{
    ASSERT_NO_FATAL_FAILURE(install_and_start(write_config()));

    auto r = run_svcctl({"start", service_name});
    EXPECT_EQ(exit_code(r), 1) << r.out;
    EXPECT_EQ(r.out, "kvn_svcctl: cannot start kvn_httpd: it is not stopped (it is RUNNING)\n");

    r = run_svcctl({"query", service_name});
    EXPECT_NE(r.out.find("STATE: 4 RUNNING"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CONTROLS_ACCEPTED: 5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WIN32_EXIT_CODE: 0\n"), std::string::npos) << r.out;

    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
    // Stopping a stopped service is refused.
    r = run_svcctl({"stop", service_name});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, "kvn_svcctl: cannot stop kvn_httpd: it is not running\n");

    r = run_svcctl({"start", service_name});
    ASSERT_EQ(exit_code(r), 0) << r.out;
    EXPECT_NE(r.out.find("STATE: 4 RUNNING"), std::string::npos) << r.out;
    ASSERT_NO_FATAL_FAILURE(stop_and_wait());

    const std::vector<std::string> cycle{"kelvarin web bridge is starting", "kelvarin web bridge started",
                                         "kelvarin web bridge is stopping", "kelvarin web bridge stopped"};
    std::vector<std::string> expected = cycle;
    expected.insert(expected.end(), cycle.begin(), cycle.end());
    // The stopped entry is written before the stopped report: both cycles are complete here.
    EXPECT_EQ(event_messages(), expected);

    const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
    EXPECT_NE(log.find("running kelvarin http bridge version"), std::string::npos);
    EXPECT_NE(log.find("kvn httpd bridge shutting down"), std::string::npos);
}

// Ways to end a running service other than a stop: each runs the stop steps (the bridge's last log
// line is written, the stopped entry is the last one).
TEST_F(service_program, shutdown_and_remove_run_the_stop_steps)
{
    struct ending
    {
        const char * name;
        std::function<run_result()> run;
        std::vector<std::string> output; // parts of what the command prints
        bool removed;
    };
    const std::vector<ending> cases{
        // The control tool waits for the stop it asked for.
        {"system shutdown", [] { return run_svcctl({"shutdown", service_name}); }, {"STATE: 1 STOPPED\n"}, false},
        {"remove while running", [] { return run_service({"-remove"}); },
         {"removing kelvarin web bridge\nStopping kvn_httpd.", "\nkvn_httpd is stopped.\nkvn_httpd is removed.\n"}, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        forget_everything();
        ASSERT_NO_FATAL_FAILURE(install_and_start(write_config()));
        const auto r = c.run();
        ASSERT_EQ(exit_code(r), 0) << r.out;
        for (const auto & text : c.output) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        if (c.removed)
        {
            EXPECT_TRUE(svc::open_service(service_name));
        }
        else
        {
            svc::service_status s;
            ASSERT_FALSE(svc::query_service_status(service_name, s));
            EXPECT_EQ(s.current_state, svc::service_stopped);
        }
        const auto messages = event_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "kelvarin web bridge stopped");
        // The logger was stopped, so its last line reached the file.
        const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
        EXPECT_NE(log.find("kvn httpd bridge shutting down"), std::string::npos);
    }
}

// A process of the service that takes no stop (one that has not connected to the manager, or one
// still in its start) keeps the service from being removed, and the removal says why; once the
// process has gone, the removal goes ahead.
TEST_F(service_program, removal_is_refused_while_a_process_of_the_service_runs)
{
    ASSERT_NO_FATAL_FAILURE(install());
    svc::registry_key key;
    ASSERT_FALSE(svc::reg_open_key(svc::service_key_path(service_name), key));
    const auto pid_file = dir() / "pid";
    ASSERT_FALSE(svc::reg_set_value(key, "ImagePath", svc::value_type::string, program_that_never_connects(pid_file)));
    std::future<run_result> start = std::async(std::launch::async, [] { return run_svcctl({"start", service_name}); });
    const pid_t program = started_program(pid_file);
    ASSERT_GT(program, 0) << "the program did not start";

    auto r = run_service({"-remove"});
    EXPECT_EQ(exit_code(r), 1) << r.out;
    EXPECT_EQ(r.out, "removing kelvarin web bridge\ncannot remove kvn_httpd: its process " + std::to_string(program) +
                         " still runs and has not connected to the service manager (DeleteService failed w/err "
                         "0x00000010)\n");
    EXPECT_FALSE(svc::open_service(service_name));

    ASSERT_EQ(::kill(program, SIGKILL), 0);
    EXPECT_EQ(exit_code(start.get()), 1);
    r = run_service({"-remove"});
    EXPECT_EQ(exit_code(r), 0) << r.out;
    EXPECT_EQ(r.out, "removing kelvarin web bridge\nkvn_httpd is removed.\n");
}

TEST_F(service_program, control_tool_errors)
{
    const std::string usage =
        "usage: kvn_svcctl start NAME | stop NAME | shutdown NAME | query NAME | set-value NAME KEY VALUE\n"
        "start, stop and shutdown wait up to 30 s for the service to report that it runs or has stopped.\n";
    // Help that was asked for is output and a success; a command line it cannot take is an error.
    const struct
    {
        std::vector<std::string> arguments;
        int exit_code;
        bool usage_is_output;
    } usages[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{}, 2, false},
        {{"--help", service_name}, 2, false},
        {{"frobnicate", service_name}, 2, false},
        {{"set-value", service_name, "ConfigFile"}, 2, false},
    };
    for (const auto & c : usages)
    {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.front());
        const auto r = run_svcctl(c.arguments, true);
        EXPECT_EQ(exit_code(r), c.exit_code);
        EXPECT_EQ(r.out, c.usage_is_output ? usage : "");
        EXPECT_EQ(r.err, c.usage_is_output ? "" : usage);
    }
    // Nothing installed: said in words, not as a system error number.
    for (const std::string command : {"start", "stop", "shutdown", "query"})
    {
        const auto r = run_svcctl({command, service_name});
        EXPECT_EQ(exit_code(r), 1) << command;
        EXPECT_EQ(r.out, "kvn_svcctl: cannot " + command + " kvn_httpd: it is not installed\n");
    }
    auto r = run_svcctl({"set-value", service_name, "ConfigFile", "/x"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, "kvn_svcctl: cannot set a value of kvn_httpd: it is not installed\n");
    r = run_svcctl({"set-value", "../escape", "ConfigFile", "/x"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, "kvn_svcctl: cannot set a value of ../escape: \"../escape\" is not a service name\n");
    install();
    r = run_svcctl({"set-value", service_name, "a/b", "/x"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, "kvn_svcctl: cannot set a value of kvn_httpd: \"a/b\" is not a value name\n");
}

// The usage asked for is all the command does: standard output that cannot take it whole (a file at
// the process's file-size limit, the program started as a shell starts it with SIGXFSZ at its
// default action; a full disk) makes the command fail and say why.
TEST_F(service_program, usage_that_cannot_be_written_is_a_failure)
{
    const std::string file = (dir() / "out.txt").string();
    // Less than the usage, room for the line that says why: standard error goes to a file too.
    for (const auto & o : kvn::test::unwritable_outputs(file, 64))
    {
        SCOPED_TRACE(o.path);
        const auto r = run_program(KVN_HTTP_SERVICE_PATH, {"-help"}, true,
                                   [&o] { kvn::test::output_under_limit(o.path.c_str(), o.limit); });
        EXPECT_EQ(exit_code(r), 1) << "status " << r.status;
        EXPECT_EQ(r.err, "cannot write the standard output: " + o.why + "\n");
        if (o.path == file) { EXPECT_EQ(std::filesystem::file_size(file), o.limit); }
    }
}

// A program path with blanks is registered quoted: the manager starts this program, not the one a
// path cut at the first blank would name.
TEST_F(service_program, program_path_with_blanks)
{
    const auto folder = dir() / "with blanks";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "kvn_http_service";
    std::filesystem::copy_file(KVN_HTTP_SERVICE_PATH, copy);
    // What an unquoted path would run instead.
    const auto decoy = dir() / "with";
    write("with", "#!/bin/sh\necho decoy > \"$0.ran\"\n");
    std::filesystem::permissions(decoy, std::filesystem::perms::owner_all);

    auto r = run_program(copy.string(), {"-install"});
    ASSERT_EQ(exit_code(r), 0) << r.out;
    ASSERT_EQ(exit_code(run_svcctl({"set-value", service_name, "ConfigFile", write_config().string()})), 0);
    r = run_svcctl({"start", service_name});
    ASSERT_EQ(exit_code(r), 0) << r.out << what_the_service_said();
    EXPECT_FALSE(std::filesystem::exists(dir() / "with.ran"));
    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
}

// One HTTP/1.0 exchange on loopback, every wait bounded; the whole reply as the server closed it.
std::string http_get(int port, const std::string & target)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
    {
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        {
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

TEST_F(service_program, running_service_serves_a_static_file)
{
    const auto www = dir() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "hello.txt") << "served by the service";
    ASSERT_NO_FATAL_FAILURE(install());
    // The port must be known before the start.
    std::optional<held_port> held;
    ASSERT_NO_FATAL_FAILURE(start_on_a_held_port(held, "\"doc_root\": \"" + www.string() + "\","));
    const int port = held->port();

    const std::string reply = http_get(port, "/view/hello.txt");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nserved by the service"), std::string::npos) << reply;

    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
    EXPECT_EQ(http_get(port, "/view/hello.txt"), "");
}

// The service started under a file-size limit (as a unit's LimitFSIZE= starts it, SIGXFSZ at its
// default action) with its log file already at the limit: every write there fails as on a full
// disk, which its output says once; the service runs, serves and stops as asked, and once the file
// takes lines again (moved away), its first line counts the lines missing.
TEST_F(service_program, a_log_at_the_file_size_limit_fails_its_writes_and_the_service_goes_on)
{
    constexpr std::size_t limit = 4096;
    const auto www = dir() / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "hello.txt") << "served by the service";
    const auto log_file = dir() / "logs" / "kvn_httpd.log";
    std::filesystem::create_directories(log_file.parent_path());
    kvn::test::fill_to_the_limit(log_file, limit);
    ASSERT_NO_FATAL_FAILURE(install());
    std::optional<held_port> held;
    ASSERT_NO_FATAL_FAILURE(start_on_a_held_port(held, "\"doc_root\": \"" + www.string() + "\",",
                                                 [] { kvn::test::limit_file_size(limit); }));
    const int port = held->port();
    const std::string usage =
        "kelvarin web bridge service\n\n -install  to install the service.\n -remove   to remove the service.\n";
    const std::string said = "cannot write the log file " + log_file.string() +
                             ": File too large; its lines are lost until it can be written again\n";
    // Said once the write that met the limit has failed: the service's first flush makes it.
    EXPECT_TRUE(eventually([&] { return read_whole_file(svc::service_output_file(service_name)) == usage + said; }));
    ASSERT_EQ(read_whole_file(svc::service_output_file(service_name)), usage + said);

    const std::string reply = http_get(port, "/view/hello.txt");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(read_whole_file(log_file).size(), limit);

    std::filesystem::rename(log_file, log_file.string() + ".1");
    EXPECT_EQ(http_get(port, "/view/after-the-move.html").rfind("HTTP/1.0 404 ", 0), 0u);
    std::string log;
    EXPECT_TRUE(eventually([&] {
        log = read_whole_file(log_file);
        return log.find("after-the-move.html") != std::string::npos;
    }));
    // Among the lines missing, the start's five: the logger's, the file's, the node's, the version's
    // and the port's.
    static const std::regex missing(R"(^[^\n]*\t +warning +\t(\d+) log lines are missing here: the log file could )"
                                    R"(not be written \(File too large\)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, missing)) << log;
    EXPECT_GE(std::stoi(m[1]), 5) << log;

    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
    EXPECT_EQ(read_whole_file(svc::service_output_file(service_name)), usage + said);
}

} // namespace
