// The service program and the control tool, run as processes against a private service manager.

#include "service_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace {

using namespace kvn::test::service;

class service_program : public state_dir_fixture
{
protected:
    void install()
    {
        const auto r = run_service({"-install"});
        ASSERT_EQ(exit_code(r), 0) << r.out;
    }

    // Installs the service with `config` as its configuration file (no value when empty), starts it
    // and waits until it is in `state`.
    void install_and_start(const std::filesystem::path & config, std::uint32_t state = svc::service_running)
    {
        ASSERT_NO_FATAL_FAILURE(install());
        if (!config.empty())
        {
            const auto r = run_svcctl({"set-value", service_name, "ConfigFile", config.string()});
            ASSERT_EQ(exit_code(r), 0) << r.out;
        }
        const auto r = run_svcctl({"start", service_name});
        ASSERT_EQ(exit_code(r), 0) << r.out;
        ASSERT_TRUE(wait_for_state(state)) << what_the_service_said();
    }

    std::string what_the_service_said() const
    {
        std::string said = "events:\n";
        for (const auto & m : event_messages()) said += "  " + m + "\n";
        return said + "log:\n" + read_whole_file(dir() / "logs" / "kvn_httpd.log");
    }

    void stop_and_wait()
    {
        const auto r = run_svcctl({"stop", service_name});
        ASSERT_EQ(exit_code(r), 0) << r.out;
        ASSERT_TRUE(wait_for_state(svc::service_stopped));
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
    std::vector<std::string> output;
    bool installed_after;
};

TEST_F(service_program, command_line_table)
{
    const std::string usage = "kelvarin web bridge service\n\n -install  to install the service.\n"
                              " -remove   to remove the service.\n";
    const std::vector<argument_case> cases{
        {{"-install"}, false, 0, {"installing kelvarin web bridge\n", "kvn_httpd is installed.\n"}, true},
        {{"/INSTALL"}, false, 0, {"installing kelvarin web bridge\n", "kvn_httpd is installed.\n"}, true},
        {{"-InStAlL"}, false, 0, {"kvn_httpd is installed.\n"}, true},
        {{"-install"}, true, 1, {"installing kelvarin web bridge\n", "CreateService failed w/err 0x00000011\n"}, true},
        {{"-remove"}, true, 0, {"removing kelvarin web bridge\n", "kvn_httpd is removed.\n"}, false},
        {{"/remove"}, false, 1, {"removing kelvarin web bridge\n", "OpenService failed w/err 0x00000002\n"}, false},
        {{"-foo"}, true, 0, {}, true},
        {{"-"}, false, 0, {}, false},
        // Without a switch the program is a service, which fails outside the manager.
        {{}, false, 1, {usage, "Service failed to run w/err 0x0000006b\n"}, false},
        {{"install"}, false, 1, {usage, "Service failed to run w/err"}, false},
    };
    for (const auto & c : cases)
    {
        std::string label;
        for (const auto & a : c.arguments) label += a + " ";
        SCOPED_TRACE(label);
        if (c.installed_before) install();
        const auto r = run_service(c.arguments);
        EXPECT_EQ(exit_code(r), c.exit_code) << r.out;
        if (c.output.empty()) { EXPECT_EQ(r.out, ""); }
        for (const auto & text : c.output) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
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

TEST_F(service_program, a_start_that_fails_is_logged_and_stops_the_service)
{
    struct start_failure
    {
        const char * name;
        std::optional<std::string> config; // the configuration file's content; none: no registry value
        std::string event;
    };
    const std::vector<start_failure> cases{
        {"no configuration value", std::nullopt,
         "Service failed to start: could not find configuration file path in registry"},
        {"a bad configuration file", "{\"threads\": 0}", "Service failed to start: invalid threads count"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        forget_everything();
        ASSERT_NO_FATAL_FAILURE(
            install_and_start(c.config ? write("bad.json", *c.config) : std::filesystem::path(), svc::service_stopped));
        // The process reports stopped after writing its entries.
        std::vector<svc::event_record> records;
        svc::read_event_log(records);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].strings.at(1), "kelvarin web bridge is starting");
        EXPECT_EQ(records[1].strings.at(1), c.event);
        EXPECT_EQ(records[1].type, svc::event_error);
        EXPECT_EQ(records[1].strings[0], "kvn_httpd");
    }
}

TEST_F(service_program, runs_stops_and_starts_again)
{
    ASSERT_NO_FATAL_FAILURE(install_and_start(write_config()));

    auto r = run_svcctl({"start", service_name});
    EXPECT_EQ(exit_code(r), 1) << r.out;

    r = run_svcctl({"query", service_name});
    EXPECT_NE(r.out.find("STATE: 4 RUNNING"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CONTROLS_ACCEPTED: 5"), std::string::npos) << r.out;

    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
    // Stopping a stopped service is refused.
    EXPECT_EQ(exit_code(run_svcctl({"stop", service_name})), 1);

    ASSERT_EQ(exit_code(run_svcctl({"start", service_name})), 0);
    ASSERT_TRUE(wait_for_state(svc::service_running));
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
        {"system shutdown", [] { return run_svcctl({"shutdown", service_name}); }, {}, false},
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
            ASSERT_TRUE(wait_for_state(svc::service_stopped));
        }
        const auto messages = event_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "kelvarin web bridge stopped");
        // The logger was stopped, so its last line reached the file.
        const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
        EXPECT_NE(log.find("kvn httpd bridge shutting down"), std::string::npos);
    }
}

TEST_F(service_program, control_tool_errors)
{
    EXPECT_EQ(exit_code(run_svcctl({})), 2);
    EXPECT_EQ(exit_code(run_svcctl({"frobnicate", service_name})), 2);
    EXPECT_EQ(exit_code(run_svcctl({"set-value", service_name, "ConfigFile"})), 2);
    // Nothing installed.
    for (const char * command : {"start", "stop", "shutdown", "query"})
    {
        const auto r = run_svcctl({command, service_name});
        EXPECT_EQ(exit_code(r), 1) << command;
        EXPECT_NE(r.out.find("kvn_svcctl: "), std::string::npos) << r.out;
    }
    EXPECT_EQ(exit_code(run_svcctl({"set-value", service_name, "ConfigFile", "/x"})), 1);
    EXPECT_EQ(exit_code(run_svcctl({"set-value", "../escape", "ConfigFile", "/x"})), 1);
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
    ASSERT_EQ(exit_code(r), 0) << r.out;
    ASSERT_TRUE(wait_for_state(svc::service_running)) << what_the_service_said();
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
    // The port must be known before the start; one taken meanwhile by a test running beside this
    // one makes the start end stopped, and another is picked.
    int port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt)
    {
        const int candidate = free_port();
        const auto config = write_config("\"doc_root\": \"" + www.string() + "\",", candidate);
        ASSERT_EQ(exit_code(run_svcctl({"set-value", service_name, "ConfigFile", config.string()})), 0);
        ASSERT_EQ(exit_code(run_svcctl({"start", service_name})), 0);
        const auto state = wait_for_states({svc::service_running, svc::service_stopped});
        ASSERT_TRUE(state.has_value());
        if (*state == svc::service_running) port = candidate;
    }
    ASSERT_NE(port, 0) << "no start found its port free";

    const std::string reply = http_get(port, "/view/hello.txt");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nserved by the service"), std::string::npos) << reply;

    ASSERT_NO_FATAL_FAILURE(stop_and_wait());
    EXPECT_EQ(http_get(port, "/view/hello.txt"), "");
}

} // namespace
