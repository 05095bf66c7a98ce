#pragma once

// Test support for the service host: a private state directory for the service manager, runs of
// the service program and the control tool, and waits on a service's state.

#include "../shared/eventually.hpp"
#include "kvn/platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test::service {

namespace svc = kvn::platform::svc;

inline std::string read_whole_file(const std::filesystem::path & p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh state directory, made the manager's for the test's life; removed with everything in it.
class state_dir_fixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvn-service-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        _dir = pattern;
        ::setenv(svc::state_dir_variable, _dir.c_str(), 1);
    }

    void TearDown() override
    {
        // A service a failed test left running must not outlive it.
        svc::service_status s;
        if (!svc::query_service_status(service_name, s) && s.current_state != svc::service_stopped)
        {
            svc::control_service(service_name, svc::control_stop, s);
            wait_for_state(svc::service_stopped);
        }
        ::unsetenv(svc::state_dir_variable);
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    const std::filesystem::path & dir() const noexcept { return _dir; }

    std::filesystem::path write(const std::string & name, const std::string & content) const
    {
        const auto p = _dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // A configuration file whose logs go to the state directory; the server listens on a free
    // loopback port (or `port`) with `threads` workers.
    std::filesystem::path write_config(const std::string & extra = "", int port = 0, int threads = 2) const
    {
        std::filesystem::create_directories(_dir / "logs");
        // Port 0 unless a test must know it: a port picked free beforehand can be taken by a test
        // running beside this one before the service binds it.
        const std::string listen = "\"listen_on\": \"127.0.0.1:" + std::to_string(port) + "\",";
        return write("bridge.json", "{\"threads\": " + std::to_string(threads) + "," + listen + extra +
                                        " \"logger\": {\"log_directory\": \"" +
                                        (_dir / "logs").string() + "\"}}");
    }

    // Polls the manager until the service is in `state`; false when it is not within a minute.
    static bool wait_for_state(std::uint32_t state, const std::string & name = service_name)
    {
        return wait_for_states({state}, name).has_value();
    }

    // Polls the manager until the service is in one of `states`, and says which; nothing when it
    // is in none of them within a minute.
    static std::optional<std::uint32_t> wait_for_states(std::initializer_list<std::uint32_t> states,
                                                        const std::string & name = service_name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
            svc::service_status s;
            if (!svc::query_service_status(name, s) && std::find(states.begin(), states.end(), s.current_state) != states.end())
                return s.current_state;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    static std::vector<std::string> event_messages()
    {
        std::vector<svc::event_record> records;
        svc::read_event_log(records);
        std::vector<std::string> messages;
        for (const auto & r : records) messages.push_back(r.strings.size() > 1 ? r.strings[1] : std::string());
        return messages;
    }

    static constexpr const char * service_name = "kvn_httpd";

private:
    std::filesystem::path _dir;
};

// A command line for the manager to start: a program that writes its process id to `pid_file` and
// then waits, never connecting to the manager.
inline std::string program_that_never_connects(const std::filesystem::path & pid_file)
{
    const std::string file = "'" + pid_file.string() + "'";
    return "/bin/sh -c \"echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file + " && exec sleep 120\"";
}

// The process id that such a program wrote; 0 when it wrote none within a minute.
inline pid_t started_program(const std::filesystem::path & pid_file)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(pid_file))
    {
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<pid_t>(std::stol(read_whole_file(pid_file)));
}

struct run_result
{
    std::string out;
    std::string err; // standard error, when it was captured apart
    int status{-1};
};

// Runs a program to its end with its standard output and error captured in a file, or in two
// files when `errors_apart`. `in_child` runs in the child just before the program replaces it
// (async-signal-safe calls only).
inline run_result run_program(const std::string & path, const std::vector<std::string> & arguments,
                              bool errors_apart = false, const std::function<void()> & in_child = {})
{
    char out_name[] = "/tmp/kvn-service-out-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    if (out_fd < 0) throw std::runtime_error("mkstemp");
    char err_name[] = "/tmp/kvn-service-err-XXXXXX";
    const int err_fd = errors_apart ? ::mkstemp(err_name) : out_fd;
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto & w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (in_child) in_child();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_fd);
    run_result r;
    ::waitpid(pid, &r.status, 0);
    r.out = read_whole_file(out_name);
    ::unlink(out_name);
    if (errors_apart)
    {
        ::close(err_fd);
        r.err = read_whole_file(err_name);
        ::unlink(err_name);
    }
    return r;
}

inline int exit_code(const run_result & r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

inline run_result run_service(const std::vector<std::string> & arguments)
{
    return run_program(KVN_HTTP_SERVICE_PATH, arguments);
}

inline run_result run_svcctl(const std::vector<std::string> & arguments, bool errors_apart = false,
                             const std::function<void()> & in_child = {})
{
    return run_program(KVN_SVCCTL_PATH, arguments, errors_apart, in_child);
}

} // namespace kvn::test::service
