// The file-backed service manager, registry and event log.

#include "service_support.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <future>

namespace {

using namespace kvn::test::service;
namespace errc = boost::system::errc;

class service_manager : public state_dir_fixture
{
protected:
    // Records the service svc_test running the program, and opens the manager.
    static void create_test_service(const std::string & program)
    {
        svc::service_config config;
        config.name = "svc_test";
        config.binary_path = program;
        ASSERT_FALSE(svc::create_service(config));
        ASSERT_FALSE(svc::open_manager());
    }
};

TEST_F(service_manager, registry_values)
{
    svc::registry_key key;
    EXPECT_EQ(svc::reg_open_key("SOFTWARE\\kvn", key), errc::no_such_file_or_directory);
    ASSERT_FALSE(svc::reg_create_key("SOFTWARE\\kvn", key));
    ASSERT_FALSE(svc::reg_open_key("SOFTWARE\\kvn", key));

    ASSERT_FALSE(svc::reg_set_value(key, "Name", svc::value_type::string, "value\nwith\tcontrols"));
    char buffer[32] = {};
    std::size_t size = sizeof buffer;
    svc::value_type type{};
    ASSERT_FALSE(svc::reg_query_value(key, "Name", type, buffer, size));
    EXPECT_EQ(type, svc::value_type::string);
    EXPECT_EQ(std::string(buffer, size), "value\nwith\tcontrols");

    // Too long for the buffer: nothing copied, the length reported.
    ASSERT_FALSE(svc::reg_set_value(key, "Long", svc::value_type::string, std::string(40, 'z')));
    std::memset(buffer, 0, sizeof buffer);
    size = sizeof buffer;
    EXPECT_EQ(svc::reg_query_value(key, "Long", type, buffer, size), errc::value_too_large);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(buffer[0], '\0');

    size = sizeof buffer;
    EXPECT_EQ(svc::reg_query_value(key, "Missing", type, buffer, size), errc::no_such_file_or_directory);

    ASSERT_FALSE(svc::reg_delete_tree("SOFTWARE"));
    EXPECT_EQ(svc::reg_open_key("SOFTWARE\\kvn", key), errc::no_such_file_or_directory);
    EXPECT_EQ(svc::reg_delete_tree("SOFTWARE"), errc::no_such_file_or_directory);
}

TEST_F(service_manager, names_that_would_leave_the_state_directory_are_refused)
{
    svc::registry_key key;
    for (const char * path : {"", "..", "a\\..\\b", "a\\\\b", "a/b", "\\a", "a\\"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(svc::reg_create_key(path, key), errc::invalid_argument);
    }
    ASSERT_FALSE(svc::reg_create_key("a", key));
    for (const char * name : {"", "..", "x/y"})
        EXPECT_EQ(svc::reg_set_value(key, name, svc::value_type::string, "v"), errc::invalid_argument);

    svc::service_config config;
    config.name = "../x";
    config.binary_path = "/bin/true";
    EXPECT_EQ(svc::create_service(config), errc::invalid_argument);
    EXPECT_EQ(svc::open_service("a/b"), errc::invalid_argument);
}

TEST_F(service_manager, event_log_keeps_entries_whole)
{
    svc::event_source source;
    EXPECT_EQ(svc::register_event_source("", source), errc::invalid_argument);
    ASSERT_FALSE(svc::register_event_source("kvn_httpd", source));
    ASSERT_FALSE(svc::report_event(source, svc::event_error, 0, 0, {"kvn_httpd", "line one\nline\ttwo \\ end"}));
    ASSERT_FALSE(svc::report_event(source, svc::event_information, 2, 7, {"kvn_httpd", ""}));
    std::vector<svc::event_record> records;
    ASSERT_FALSE(svc::read_event_log(records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, svc::event_error);
    EXPECT_EQ(records[0].source, "kvn_httpd");
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"kvn_httpd", "line one\nline\ttwo \\ end"}));
    EXPECT_EQ(records[1].category, 2);
    EXPECT_EQ(records[1].event_id, 7u);
    EXPECT_EQ(records[1].strings, (std::vector<std::string>{"kvn_httpd", ""}));
}

TEST_F(service_manager, unusable_state_directory)
{
    const auto file = write("not-a-directory", "x");
    ::setenv(svc::state_dir_variable, file.c_str(), 1);
    svc::event_source source;
    EXPECT_TRUE(svc::register_event_source("kvn_httpd", source));
    EXPECT_TRUE(svc::open_manager());
    svc::registry_key key;
    EXPECT_TRUE(svc::reg_create_key("a", key));
    ::setenv(svc::state_dir_variable, dir().c_str(), 1);
}

TEST_F(service_manager, service_records_and_controls)
{
    svc::service_config config;
    config.name = "svc_test";
    config.display_name = "test";
    config.binary_path = "\"" + (dir() / "missing program").string() + "\"";
    svc::service_status status;

    EXPECT_EQ(svc::start_service("svc_test"), errc::no_such_file_or_directory);
    EXPECT_EQ(svc::control_service("svc_test", svc::control_stop, status), errc::no_such_file_or_directory);
    EXPECT_EQ(svc::query_service_status("svc_test", status), errc::no_such_file_or_directory);
    EXPECT_EQ(svc::delete_service("svc_test"), errc::no_such_file_or_directory);

    ASSERT_FALSE(svc::create_service(config));
    EXPECT_EQ(svc::create_service(config), errc::file_exists);
    ASSERT_FALSE(svc::query_service_status("svc_test", status));
    EXPECT_EQ(status.current_state, svc::service_stopped);
    EXPECT_EQ(svc::control_service("svc_test", svc::control_stop, status), errc::no_such_process);
    EXPECT_EQ(svc::control_service("svc_test", svc::control_pause, status), errc::function_not_supported);
    // The program does not exist.
    EXPECT_EQ(svc::start_service("svc_test"), errc::no_such_file_or_directory);
    ASSERT_FALSE(svc::delete_service("svc_test"));

    // A program that never connects to the manager ends: the start fails.
    config.binary_path = "/bin/true";
    ASSERT_FALSE(svc::create_service(config));
    EXPECT_TRUE(svc::start_service("svc_test"));
    ASSERT_FALSE(svc::delete_service("svc_test"));

    // An unterminated quote is not a command line.
    config.binary_path = "\"/bin/true";
    ASSERT_FALSE(svc::create_service(config));
    EXPECT_EQ(svc::start_service("svc_test"), errc::invalid_argument);
}

TEST_F(service_manager, dispatcher_refuses_a_process_the_manager_did_not_start)
{
    ::unsetenv(svc::service_name_variable);
    bool ran = false;
    EXPECT_EQ(svc::start_service_ctrl_dispatcher("kvn_httpd", [&](const std::vector<std::string> &) { ran = true; }),
              errc::not_connected);
    ::setenv(svc::service_name_variable, "other", 1);
    EXPECT_EQ(svc::start_service_ctrl_dispatcher("kvn_httpd", [&](const std::vector<std::string> &) { ran = true; }),
              errc::not_connected);
    ::unsetenv(svc::service_name_variable);
    EXPECT_FALSE(ran);

    svc::service_status_handle handle = nullptr;
    EXPECT_EQ(svc::register_service_ctrl_handler("kvn_httpd", [](std::uint32_t) {}, handle), errc::not_connected);
    EXPECT_EQ(svc::set_service_status(nullptr, svc::service_status{}), errc::invalid_argument);
}

// Runs the service in the test's own process, as though the manager had started it: its main calls
// `in_its_start` while it is in its start, then registers and reports that it stopped.
template <typename Body>
svc::error_code run_here_and_stop(const char * name, Body in_its_start)
{
    ::setenv(svc::service_name_variable, name, 1);
    const auto ec = svc::start_service_ctrl_dispatcher(name, [&](const std::vector<std::string> &) {
        in_its_start();
        svc::service_status_handle handle = nullptr;
        ASSERT_FALSE(svc::register_service_ctrl_handler(name, [](std::uint32_t) {}, handle));
        svc::service_status stopped;
        stopped.current_state = svc::service_stopped;
        svc::set_service_status(handle, stopped);
    });
    ::unsetenv(svc::service_name_variable);
    return ec;
}

// A removal under a process of the service would leave that process beyond every control: it is
// refused while one runs, whether it has connected (here the test's own process, in its start) or
// not yet (a program that never connects), and goes ahead once none runs.
TEST_F(service_manager, a_service_is_not_removed_while_a_process_of_it_runs)
{
    ASSERT_NO_FATAL_FAILURE(create_test_service("/bin/true"));

    ASSERT_FALSE(run_here_and_stop("svc_test", [] {
        EXPECT_EQ(svc::service_process_id("svc_test"), ::getpid());
        EXPECT_EQ(svc::delete_service("svc_test"), errc::device_or_resource_busy);
    }));
    EXPECT_FALSE(svc::open_service("svc_test"));
    EXPECT_EQ(svc::service_process_id("svc_test"), 0);
    ASSERT_FALSE(svc::delete_service("svc_test"));

    // A program that never connects: the start waits for it, and the removal must not pass it by.
    const auto pid_file = dir() / "pid";
    ASSERT_NO_FATAL_FAILURE(create_test_service(program_that_never_connects(pid_file)));
    std::future<svc::error_code> start = std::async(std::launch::async, [] { return svc::start_service("svc_test"); });
    const pid_t program = started_program(pid_file);
    ASSERT_GT(program, 0) << "the program did not start";
    EXPECT_EQ(svc::service_process_id("svc_test"), program);
    EXPECT_EQ(svc::delete_service("svc_test"), errc::device_or_resource_busy);
    EXPECT_FALSE(svc::open_service("svc_test"));
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    EXPECT_EQ(start.get(), errc::no_child_process);
    EXPECT_EQ(svc::service_process_id("svc_test"), 0);
    EXPECT_FALSE(svc::delete_service("svc_test"));
    EXPECT_TRUE(svc::open_service("svc_test"));
}

// Lowers the process's limit of descriptors so that exactly `free` more can be opened; set back
// when it goes.
class descriptor_limit
{
public:
    explicit descriptor_limit(int free)
    {
        if (::getrlimit(RLIMIT_NOFILE, &_saved) != 0) throw std::runtime_error("getrlimit");
        int limit = 0;
        for (int left = free;; ++limit)
            if (::fcntl(limit, F_GETFD) < 0 && errno == EBADF && left-- == 0) break;
        rlimit lowered = _saved;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    }
    ~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }
    descriptor_limit(const descriptor_limit &) = delete;
    descriptor_limit & operator=(const descriptor_limit &) = delete;

private:
    rlimit _saved{};
};

// A start that fails before it makes a process leaves no record of an earlier run's process behind:
// were that process's id taken by another process, the service could never be removed.
TEST_F(service_manager, a_start_that_makes_no_process_leaves_no_earlier_process_behind)
{
    ASSERT_NO_FATAL_FAILURE(create_test_service("/bin/true"));

    // An earlier run that connected and stopped: its status and the manager's record of its start
    // name one process, here the test's own, as alive as a process that took that id later.
    ASSERT_FALSE(run_here_and_stop("svc_test", [] {}));
    write("services/svc_test.started", std::to_string(::getpid()) + "\n");
    ASSERT_EQ(svc::service_process_id("svc_test"), 0);

    {
        // Room for the start's lock and one file at a time, not for the pipe to its process too.
        const descriptor_limit limit(2);
        EXPECT_EQ(svc::start_service("svc_test"), errc::too_many_files_open);
    }
    EXPECT_EQ(svc::service_process_id("svc_test"), 0);
    EXPECT_FALSE(svc::delete_service("svc_test"));
}

// A service main that cannot register its handler ends the dispatcher instead of leaving it waiting.
TEST_F(service_manager, dispatcher_ends_when_main_never_registers)
{
    ASSERT_FALSE(svc::open_manager());
    ::setenv(svc::service_name_variable, "kvn_httpd", 1);
    std::vector<std::string> arguments;
    const auto ec = svc::start_service_ctrl_dispatcher("kvn_httpd", [&](const std::vector<std::string> & a) {
        arguments = a;
        svc::service_status_handle handle = nullptr;
        EXPECT_EQ(svc::register_service_ctrl_handler("other", [](std::uint32_t) {}, handle), errc::invalid_argument);
    });
    ::unsetenv(svc::service_name_variable);
    EXPECT_FALSE(ec);
    EXPECT_EQ(arguments, (std::vector<std::string>{"kvn_httpd"}));
}

} // namespace
