#pragma once

// Test support for the bridge: a temporary directory, and runs of the kvn_httpd program (or another
// one) with its standard output and error captured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvn::test::httpd {

// A fresh directory under the system's temporary directory, removed with everything in it.
class scratch_dir
{
public:
    scratch_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvn-bridge-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        _path = pattern;
    }
    ~scratch_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir & operator=(const scratch_dir &) = delete;

    const std::filesystem::path & path() const noexcept { return _path; }

    // Writes a file in the directory and returns its path.
    std::filesystem::path write(const std::string & name, const std::string & content) const
    {
        const auto p = _path / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path _path;
};

// The configuration file that the defaults make, as gen-config writes it (without its line end),
// with the given document root.
inline std::string default_config_text(const std::string & doc_root)
{
    return "{\n"
           "    \"doc_root\": \"" + doc_root + "\",\n"
           "    \"daemonize\": false,\n"
           "    \"listen_on\": \"127.0.0.1:8080\",\n"
           "    \"threads\": 1,\n"
           "    \"remote_node\": \"127.0.0.1:2836\",\n"
           "    \"user\": \"\",\n"
           "    \"password\": \"\",\n"
           "    \"logger\": {\n"
           "        \"log_level\": 2,\n"
           "        \"flush_interval\": 3,\n"
           "        \"log_directory\": \"\",\n"
           "        \"log_to_console\": false,\n"
           "        \"log_to_syslog\": false\n"
           "    },\n"
           "    \"cluster_public_key_file\": \"\",\n"
           "    \"user_credentials_file\": \"\",\n"
           "    \"allowed_nodes\": [],\n"
           "    \"query_memory_mib\": 256,\n"
           "    \"total_memory_mib\": 1024\n"
           "}";
}

inline std::string read_whole_file(const std::filesystem::path & p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct httpd_result
{
    std::string out;
    std::string err;
    int status{-1}; // the wait status
};

// How a run of kvn_httpd starts, beside its arguments.
struct httpd_start
{
    // The program to run; empty: the kvn_httpd of this build.
    std::string program;
    // The program's working directory; empty: the test's own.
    std::string directory;
    // Runs in the child just before the program replaces it (async-signal-safe calls only).
    std::function<void()> in_child;
    // The name the program is given as argv[0], as a shell gives a program found through the search
    // path; empty: the path it is run by.
    std::string name;
    // Variables ("NAME=value") the program's environment holds beside the test's own.
    std::vector<std::string> environment;
};

// One run of kvn_httpd. Output is gathered as it comes; the run is bounded, and a program still
// running when the bound passes is killed (the test then fails on its status).
class httpd_process
{
public:
    explicit httpd_process(const std::vector<std::string> & arguments, const httpd_start & start = {})
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string path = start.program.empty() ? std::string(KVN_HTTPD_PATH) : start.program;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(start.name.empty() ? path.c_str() : start.name.c_str()));
        for (const auto & a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const auto & v : start.environment) envp.push_back(const_cast<char *>(v.c_str()));
        for (char ** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0)
        {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The test's own descriptors are not the program's: a simulated ring's listener that it
            // kept would go on taking connections for a node the test has stopped.
            ::close_range(3, ~0u, 0);
            if (!start.directory.empty() && ::chdir(start.directory.c_str()) != 0) ::_exit(126);
            if (start.in_child) start.in_child();
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        _out = out[0];
        _err = err[0];
    }

    ~httpd_process()
    {
        if (_pid > 0 && !_reaped)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) ::close(_out);
        if (_err >= 0) ::close(_err);
    }

    httpd_process(const httpd_process &) = delete;
    httpd_process & operator=(const httpd_process &) = delete;

    // Reads until the standard output holds `text`; false when the output ends or time runs out.
    bool wait_for_output(const std::string & text)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (_result.out.find(text) == std::string::npos)
        {
            if (!pump(deadline)) return false;
        }
        return true;
    }

    // What the program has written so far, as far as wait_for_output and read_available read it.
    const std::string & output_so_far() const noexcept { return _result.out; }
    const std::string & errors_so_far() const noexcept { return _result.err; }

    void signal(int s) { ::kill(_pid, s); }
    pid_t pid() const noexcept { return _pid; }

    // Reads whatever the program has written so far, without waiting: a test that makes it write
    // much keeps the pipes from filling up, which would stall the program's writes.
    void read_available()
    {
        for (;;)
        {
            pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
            if (::poll(fds, 2, 0) <= 0) return;
            drain(fds[0], _out, _result.out);
            drain(fds[1], _err, _result.err);
        }
    }

    // The port of "kvn http bridge listening on 127.0.0.1:<port> started with": 0 when the program
    // does not say it in time.
    std::uint16_t listening_port()
    {
        const std::string said = "kvn http bridge listening on 127.0.0.1:";
        if (!wait_for_output(" started with ")) return 0;
        const auto at = _result.out.find(said);
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(_result.out.c_str() + at + said.size()));
    }

    // Stops reading the standard output, as `| head -1` does once it has its line: the program's
    // next write there meets a pipe without a reader.
    void close_output()
    {
        if (_out >= 0) ::close(_out);
        _out = -1;
    }

    // Reads both streams to their end, then reaps the program.
    httpd_result finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (_out >= 0 || _err >= 0)
        {
            if (!pump(deadline)) break;
        }
        if (_out >= 0 || _err >= 0) ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &_result.status, 0);
        _reaped = true;
        return _result;
    }

private:
    static constexpr std::chrono::seconds patience{60};

    // One poll round; false when both streams have ended or the deadline has passed.
    bool pump(std::chrono::steady_clock::time_point deadline)
    {
        pollfd fds[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (_out < 0 && _err < 0)) return false;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) return true;
        drain(fds[0], _out, _result.out);
        drain(fds[1], _err, _result.err);
        return true;
    }

    static void drain(const pollfd & p, int & fd, std::string & into)
    {
        if (fd < 0 || p.revents == 0) return;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
        {
            into.append(chunk, static_cast<std::size_t>(n));
            return;
        }
        ::close(fd);
        fd = -1;
    }

    pid_t _pid{-1};
    int _out{-1};
    int _err{-1};
    bool _reaped{false};
    httpd_result _result;
};

inline httpd_result run_httpd(const std::vector<std::string> & arguments)
{
    httpd_process p(arguments);
    return p.finish();
}

inline bool exited_with(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

} // namespace kvn::test::httpd
