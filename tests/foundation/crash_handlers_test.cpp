#include "kvn/sys/crash_handlers.hpp"

#include "kvn/log/logger.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"
#include "../shared/stalled_pipe.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Outside any unnamed namespace: the compiler would otherwise know every override and call the
// only one directly, skipping the pure virtual call.
namespace kvn_crash_handlers_test {

struct base
{
    base() { call_do_it(); }
    virtual ~base() = default;
    virtual void do_it() = 0;
    __attribute__((noinline)) void call_do_it() { do_it(); }
};

struct derived : base
{
    void do_it() override {}
};

} // namespace kvn_crash_handlers_test

namespace {

TEST(exit_status, never_turns_a_failure_into_success)
{
    struct
    {
        int value;
        int status;
    } const cases[] = {
        {0, 0},     {1, 1},         {22, 22},   {255, 255}, {256, 1},     {512, 1},
        {257, 1},   {0x10016, 0x16}, {-1, 255},  {-256, 1},  {INT_MIN, 1}, {INT_MAX, 255},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(kvn::sys::exit_status(c.value), c.status);
        EXPECT_GE(kvn::sys::exit_status(c.value), 0);
        EXPECT_LE(kvn::sys::exit_status(c.value), 255);
    }

    // What a parent process really sees.
    for (const int value : {256, 512, 0x20000})
    {
        const pid_t pid = fork();
        if (pid == 0) _exit(kvn::sys::exit_status(value));
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0) << value;
    }
}

TEST(install_crash_handlers, installs_the_terminate_handler)
{
    const std::terminate_handler previous = std::get_terminate();
    kvn::sys::install_crash_handlers();
    EXPECT_EQ(std::get_terminate(), &kvn::sys::terminate_handler);
    std::set_terminate(previous);
}

// Runs body in a child with standard error silenced and returns its wait status.
template <typename Body>
int run_in_child(Body body)
{
    return kvn::test::run_in_child(std::move(body), true);
}

__attribute__((noinline)) void throw_runtime_error()
{
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) void call_throwing_noexcept() noexcept
{
    throw_runtime_error();
}

TEST(terminate_handler, aborts_without_a_logger)
{
    struct
    {
        const char * name;
        void (*body)();
    } const cases[] = {
        {"std::terminate", [] { std::terminate(); }},
        {"exception leaving a noexcept function", [] { call_throwing_noexcept(); }},
        {"pure virtual call", [] { kvn_crash_handlers_test::derived d; }},
        {"the pure-call handler itself", [] { kvn::sys::pure_call_handler(); }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const int status = run_in_child([&] {
            kvn::sys::install_crash_handlers();
            c.body();
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
    }
}

// Runs a child that logs to `log_path` and then calls std::terminate; returns its wait status (77:
// no logger). A log that hangs is a named pipe that is full, whose reader reads nothing.
int terminate_while_logging_to(const std::string & log_path, bool log_hangs)
{
    return run_in_child([&] {
        // A long flush interval: only the handler's own flush can bring the records out in time.
        kvn::log::start_logger(kvn::log::level::info, std::chrono::seconds(3600));
        if (kvn::log::process_logger() == nullptr) _exit(77);
        kvn::log::add_file_output(log_path);
        if (log_hangs)
        {
            std::filesystem::remove(log_path);
            if (::mkfifo(log_path.c_str(), 0600) != 0 || kvn::test::open_stalled_reader(log_path.c_str(), 0) < 0)
                _exit(4);
        }
        kvn::sys::install_crash_handlers();
        kvn::log::write(kvn::log::level::info, "queued before the failure");
        std::terminate();
    });
}

// A flush that cannot finish holds the abort no longer than the bound: the process ends by SIGABRT
// all the same.
TEST(terminate_handler, aborts_when_the_flush_hangs)
{
    const kvn::test::temp_dir directory;
    const int status = terminate_while_logging_to((directory.path() / "kvn_httpd.log").string(), /*log_hangs=*/true);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no logger in this build";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

TEST(terminate_handler, logs_at_panic_level_and_flushes_queued_records_before_aborting)
{
    const kvn::test::temp_dir directory;
    const std::string log_path = (directory.path() / "kvn_httpd.log").string();

    const int status = terminate_while_logging_to(log_path, /*log_hangs=*/false);

    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();

    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no logger in this build";
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const std::string log = text.str();
    const auto queued = log.find("queued before the failure");
    const auto last = log.find("terminate handler called");
    ASSERT_NE(queued, std::string::npos) << log;
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_LT(queued, last);
    const auto line_start = log.rfind('\n', last);
    const std::string last_line = log.substr(line_start == std::string::npos ? 0 : line_start + 1);
    EXPECT_NE(last_line.find("panic"), std::string::npos) << last_line;
}

} // namespace
