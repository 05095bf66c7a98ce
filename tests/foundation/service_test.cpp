/*
 * Tests the service template, the periodic on_schedule task and the multiplexer through the log
 * lines they write, captured by logged_test. probe_service gives the template the start_step and
 * stop_step it calls. It counts those calls and runs hooks the test can replace, so a start can
 * fail or a stop can throw. Many checks compare lines_about output with exact sequences, so the
 * wording and levels of the service log lines are part of what is tested. Periodic tests share a
 * tick_state, guarded by its mutex, between the task thread and the test. Multiplexer tests post
 * handlers and learn through promises where they ran.
 */
#include "kvn/sys/service.hpp"

#include "log_capture.hpp"

#include "kvn/sys/process.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using boost::system::errc::errc_t;
using kvn::error_code;
using kvn::test::logged_test;
using lines_t = std::vector<std::string>;

// The buffer starts zeroed, so a failed call gives an empty name. Linux holds at most 15
// characters of a thread name.
std::string current_thread_name()
{
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// A service whose steps the test scripts.
struct probe_service : kvn::sys::service<probe_service>
{
    probe_service() : service("probe") {}
    // The destructor stops the service, which runs stop_step if it is still running. That happens
    // after the tests have read their lines.
    ~probe_service() { stop(); }

    error_code start_step()
    {
        ++starts;
        return on_start();
    }
    void stop_step()
    {
        ++stops;
        on_stop();
    }

    // By default both steps succeed; tests swap in failing or throwing ones.
    std::function<error_code()> on_start = [] { return error_code{}; };
    std::function<void()> on_stop = [] {};
    int starts{0};
    int stops{0};
};

using service_test = logged_test;

TEST_F(service_test, start_and_stop_follow_the_template)
{
    start();
    probe_service s;
    EXPECT_FALSE(s.start());
    EXPECT_TRUE(s.running());
    // A start while running returns operation_in_progress without calling start_step, which is why
    // starts ends at 2.
    EXPECT_EQ(s.start(), errc_t::operation_in_progress);
    s.stop();
    EXPECT_FALSE(s.running());
    // A second stop only logs "already stopped" and leaves stops at 1.
    s.stop();
    EXPECT_FALSE(s.start()); // a stopped service starts again
    EXPECT_EQ(s.starts, 2);
    EXPECT_EQ(s.stops, 1);

    EXPECT_EQ(lines_about("probe"), (lines_t{
                                        "detailed|requested probe service run",
                                        "debug|starting up probe service",
                                        "info|probe service started",
                                        "detailed|requested probe service run",
                                        "detailed|requested probe service stop",
                                        "debug|stopping probe service",
                                        "info|probe service stopped",
                                        "detailed|requested probe service stop",
                                        "detailed|probe service already stopped",
                                        "detailed|requested probe service run",
                                        "debug|starting up probe service",
                                        "info|probe service started",
                                    }));
}

TEST_F(service_test, failed_starts_leave_the_service_stopped)
{
    struct case_t
    {
        const char * name;
        std::function<error_code()> step;
        errc_t expected;
        std::string message;
        int stops;
    };
    const std::string io_text = kvn::make_generic_error(EIO).message();
    // A step's error code is returned as it is, and stop_step runs once to undo the start. With an
    // exception, stop_step does not run: bad_alloc gives not_enough_memory, and anything else
    // gives interrupted.
    const case_t cases[] = {
        {"step error", [] { return kvn::make_generic_error(EIO); }, errc_t::io_error,
         "panic|could not start probe service: " + io_text, 1},
        {"out of memory", []() -> error_code { throw std::bad_alloc(); }, errc_t::not_enough_memory,
         "panic|cannot start probe service: not enough memory", 0},
        {"exception", []() -> error_code { throw std::runtime_error("boom"); }, errc_t::interrupted,
         "panic|cannot start probe service, caught exception: boom", 0},
    };
    start();
    for (const auto & c : cases)
    {
        probe_service s;
        s.on_start = c.step;
        EXPECT_EQ(s.start(), c.expected) << c.name;
        EXPECT_FALSE(s.running()) << c.name;
        EXPECT_EQ(s.stops, c.stops) << c.name;
        const auto got = lines_about("probe");
        EXPECT_EQ(std::count(got.begin(), got.end(), c.message), 1) << c.name;
        EXPECT_EQ(std::count(got.begin(), got.end(), "info|probe service started"), 0) << c.name;
    }
}

TEST_F(service_test, an_exception_in_the_stop_step_is_logged)
{
    start();
    probe_service s;
    ASSERT_FALSE(s.start());
    // A throwing stop step is logged and leaves the service marked running.
    s.on_stop = [] { throw std::runtime_error("jam"); };
    s.stop();
    EXPECT_TRUE(s.running());
    const auto got = lines_about("probe");
    EXPECT_EQ(got.back(), "error|cannot properly stop probe service, caught exception: jam");
    // The harmless hook is put back so that the destructor's stop succeeds.
    s.on_stop = [] {};
}

// Counts its runs; scripted to throw on chosen runs.
struct tick_state
{
    std::mutex mutex;
    int runs{0};
    std::string thread_name;
    std::vector<std::function<void()>> script;
};

struct tick_task
{
    std::shared_ptr<tick_state> state;
    void operator()()
    {
        std::function<void()> step;
        {
            std::lock_guard lock(state->mutex);
            // The run index is taken before the increment, so script[0] belongs to the first run.
            // Runs past the script do nothing.
            const int run = state->runs++;
            state->thread_name = current_thread_name();
            if (run < static_cast<int>(state->script.size())) step = state->script[run];
        }
        // The step runs after the lock is released, so runs() on the test thread is not held up
        // while it runs.
        if (step) step();
    }
};

int runs(const std::shared_ptr<tick_state> & s)
{
    std::lock_guard lock(s->mutex);
    return s->runs;
}

using periodic = kvn::sys::on_schedule<tick_task>;

TEST_F(service_test, a_periodic_task_runs_every_period_on_its_named_thread)
{
    start();
    auto state = std::make_shared<tick_state>();
    // The first run throws a standard exception and the second throws an int. Reaching three runs
    // shows the task goes on after both.
    state->script = {[] { throw std::runtime_error("tick failed"); }, [] { throw 42; }};
    periodic task("probe", std::chrono::seconds(1), tick_task{state});
    // " task" is appended to the given name. "probe task" is 10 characters, so the thread name
    // keeps it whole.
    EXPECT_EQ(task.name(), "probe task");
    ASSERT_FALSE(task.start());
    ASSERT_TRUE(kvn::test::eventually([&] { return runs(state) >= 3; }));
    task.stop();
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->thread_name, "probe task");
    }
    const auto got = lines_about("probe task");
    EXPECT_EQ(std::count(got.begin(), got.end(), "error|exception caught in probe task: tick failed"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "error|unknown exception caught in probe task"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "debug|exiting probe task thread"), 1);
}

TEST_F(service_test, stopping_a_periodic_task_ends_its_wait_at_once)
{
    start();
    auto state = std::make_shared<tick_state>();
    {
        // With a day-long period the destructor must cut the wait short. runs stays 0, so no run
        // happened before the stop.
        periodic task("probe", std::chrono::hours(24), tick_task{state});
        ASSERT_FALSE(task.start());
        // Destroying a running task stops it; a day-long wait must not hold the stop.
    }
    EXPECT_EQ(runs(state), 0);
    EXPECT_EQ(lines_about("probe task"), (lines_t{
                                             "detailed|requested probe task service run",
                                             "debug|starting up probe task service",
                                             "info|probe task service started",
                                             "detailed|requested probe task service stop",
                                             "debug|stopping probe task service",
                                             "debug|exiting probe task thread",
                                             "info|probe task service stopped",
                                         }));
}

TEST_F(service_test, destroying_a_stopped_periodic_task_only_logs)
{
    start();
    {
        // The task was never started, so its destruction only writes the two "stop" lines.
        periodic task("probe", std::chrono::seconds(5), tick_task{std::make_shared<tick_state>()});
    }
    EXPECT_EQ(lines_about("probe task"), (lines_t{
                                             "detailed|requested probe task service stop",
                                             "detailed|probe task service already stopped",
                                         }));
}

// A period below one second is raised to one; a period past what the steady clock can add to now
// (about 292 years of nanoseconds) waits for the stop alone.
TEST_F(service_test, no_period_makes_a_periodic_task_spin)
{
    using std::chrono::seconds;
    // Periods of zero or less are kept as one second. Large ones are kept as given, up to
    // seconds::max().
    const struct
    {
        seconds period;
        seconds kept;
    } cases[] = {
        {seconds(0), seconds(1)},
        {seconds(-1), seconds(1)},
        {seconds(-100), seconds(1)},
        {seconds(9'223'372'036), seconds(9'223'372'036)},
        {seconds(9'999'999'999), seconds(9'999'999'999)},
        {seconds::max(), seconds::max()},
    };
    for (const auto & c : cases)
    {
        auto state = std::make_shared<tick_state>();
        periodic task("probe", c.period, tick_task{state});
        EXPECT_EQ(task.period(), c.kept);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_FALSE(task.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        task.stop();
        // At most one run per second that really passed, however slow the machine; a spinning
        // task would have run thousands of times.
        const auto passed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        // After a 200 ms sleep, passed is usually 0 s, so a correct task ran at most once.
        EXPECT_LE(runs(state), passed.count() + 1) << c.period.count() << " s";
    }
}

TEST_F(service_test, the_multiplexer_runs_handlers_on_its_thread)
{
    start();
    // The name gets " multiplexer" appended. The 25 characters are cut to the 15 that a thread
    // name holds, "client broker m".
    kvn::sys::multiplexer mux("client broker");
    EXPECT_EQ(mux.name(), "client broker multiplexer");
    ASSERT_FALSE(mux.start());
    EXPECT_EQ(mux.start(), errc_t::operation_in_progress);

    std::promise<std::pair<std::uint32_t, std::string>> where;
    // A throwing handler is logged, and the loop keeps running, since the next handler still
    // answers.
    boost::asio::post(mux.context(), [] { throw std::runtime_error("bad handler"); });
    boost::asio::post(mux.context(), [&] { where.set_value({kvn::sys::current_thread_id(), current_thread_name()}); });
    const auto [tid, name] = where.get_future().get();
    EXPECT_NE(tid, kvn::sys::current_thread_id());
    EXPECT_EQ(name, "client broker m");
    mux.stop();

    // After a stop the event loop runs again on a new start.
    ASSERT_FALSE(mux.start());
    std::promise<void> again;
    boost::asio::post(mux.context(), [&] { again.set_value(); });
    again.get_future().get();
    mux.stop();
    // The second stop logs "already stopped", which is the last line checked.
    mux.stop();

    const auto got = lines_about("multiplexer");
    EXPECT_EQ(std::count(got.begin(), got.end(), "error|caught exception in client broker multiplexer: bad handler"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "info|client broker multiplexer service started"), 2);
    EXPECT_EQ(got.back(), "detailed|client broker multiplexer service already stopped");
    // Nothing was left queued at either stop, so no "remaining handlers" line appears.
    EXPECT_TRUE(lines_about("remaining handlers").empty());
}

TEST_F(service_test, stopping_the_multiplexer_drains_pending_handlers_on_the_stopping_thread)
{
    start();
    kvn::sys::multiplexer mux("probe");
    std::uint32_t ran_on = 0;
    ASSERT_FALSE(mux.start());
    std::promise<void> posted;
    // The first handler queues a second one and stops the loop, so the second is still pending
    // when the service stops.
    boost::asio::post(mux.context(), [&] {
        boost::asio::post(mux.context(), [&] { ran_on = kvn::sys::current_thread_id(); });
        mux.context().stop();
        posted.set_value();
    });
    posted.get_future().get();
    mux.stop();
    EXPECT_EQ(ran_on, kvn::sys::current_thread_id());
    EXPECT_EQ(lines_about("remaining handlers"), (lines_t{"debug|executed 1 remaining handlers"}));
}

TEST_F(service_test, destroying_a_running_multiplexer_stops_it)
{
    start();
    {
        kvn::sys::multiplexer mux("probe");
        // Leaving the scope with the multiplexer running must still end with the "stopped" line.
        ASSERT_FALSE(mux.start());
    }
    const auto got = lines_about("probe multiplexer");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "info|probe multiplexer service stopped");
}

} // namespace
