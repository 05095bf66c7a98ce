// The service core's state transitions and event-log entries, driven directly (no dispatcher).

#include "kvn/service/service_base.hpp"

#include "service_support.hpp"

#include <stdexcept>

namespace {

using namespace kvn::test::service;

enum class failure
{
    none,
    value,
    standard,
    other,
};

class scripted_service : public CServiceBase
{
public:
    explicit scripted_service(bool can_pause = false) : CServiceBase("kvn_httpd", true, true, can_pause) {}

    failure on_start_failure{failure::none};
    failure on_stop_failure{failure::none};
    failure on_pause_failure{failure::none};
    failure on_continue_failure{failure::none};
    failure on_shutdown_failure{failure::none};
    std::uint32_t value{5};
    // What the service's own thread reports while an operation is still running (0: nothing).
    std::uint32_t reported_meanwhile{0};

    using CServiceBase::write_error_log_entry;

private:
    void fail(failure f)
    {
        switch (f)
        {
        case failure::none: return;
        case failure::value: throw value;
        case failure::standard: throw std::runtime_error("disk on fire");
        case failure::other: throw 42;
        }
    }
    void report_meanwhile()
    {
        if (reported_meanwhile != 0) set_service_status(reported_meanwhile, 4);
    }
    void on_start(const std::vector<std::string> &) override
    {
        report_meanwhile();
        fail(on_start_failure);
    }
    void on_stop() override
    {
        report_meanwhile();
        fail(on_stop_failure);
    }
    void on_pause() override { fail(on_pause_failure); }
    void on_continue() override { fail(on_continue_failure); }
    void on_shutdown() override { fail(on_shutdown_failure); }
};

class service_base : public state_dir_fixture
{
};

TEST_F(service_base, construction)
{
    scripted_service s;
    EXPECT_EQ(s.status().controls_accepted, 5u);
    EXPECT_EQ(s.status().current_state, svc::service_start_pending);
    EXPECT_EQ(s.status().service_type, 16u);
    scripted_service p(true);
    EXPECT_EQ(p.status().controls_accepted, 7u);
}

enum class operation
{
    start,
    stop,
    pause,
    resume,
    shutdown,
};

// Every transition with every kind of failure of its operation: the state and exit code reported
// last, and the event-log entries written.
TEST_F(service_base, transition_outcomes)
{
    struct transition_case
    {
        operation op;
        failure f;
        std::uint32_t state;
        std::uint32_t exit_code;
        std::vector<std::string> events;
    };
    const std::uint32_t running = svc::service_running;
    const std::uint32_t stopped = svc::service_stopped;
    const std::uint32_t paused = svc::service_paused;
    const std::vector<transition_case> cases{
        {operation::start, failure::none, running, 0, {}},
        {operation::start, failure::value, stopped, 5, {"Service Start failed w/err 0x00000005"}},
        // A start that failed is no clean stop: its exit code says to look in the event log.
        {operation::start, failure::standard, stopped, svc::exit_service_specific_error,
         {"Service failed to start: disk on fire"}},
        {operation::start, failure::other, stopped, svc::exit_service_specific_error, {"Service failed to start."}},
        // Back to the state it had (running), except after a std::exception.
        {operation::stop, failure::none, stopped, 0, {}},
        {operation::stop, failure::value, running, 0, {"Service Stop failed w/err 0x00000005"}},
        {operation::stop, failure::standard, stopped, 0, {"Service failed to stop."}},
        {operation::stop, failure::other, running, 0, {"Service failed to stop."}},
        // Pause, continue and shutdown have no clause of their own for a std::exception.
        {operation::pause, failure::none, paused, 0, {}},
        {operation::pause, failure::value, running, 0, {"Service Pause failed w/err 0x00000005"}},
        {operation::pause, failure::standard, running, 0, {"Service failed to pause."}},
        {operation::pause, failure::other, running, 0, {"Service failed to pause."}},
        {operation::resume, failure::none, running, 0, {}},
        {operation::resume, failure::value, paused, 0, {"Service Continue failed w/err 0x00000005"}},
        {operation::resume, failure::standard, paused, 0, {"Service failed to resume."}},
        {operation::resume, failure::other, paused, 0, {"Service failed to resume."}},
        // A failed shutdown reports nothing: the service still reads as running.
        {operation::shutdown, failure::none, stopped, 0, {}},
        {operation::shutdown, failure::value, running, 0, {"Service Shutdown failed w/err 0x00000005"}},
        {operation::shutdown, failure::standard, running, 0, {"Service failed to shut down."}},
        {operation::shutdown, failure::other, running, 0, {"Service failed to shut down."}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(c.op) << ", failure " << static_cast<int>(c.f));
        std::filesystem::remove_all(dir() / "eventlog");
        scripted_service s(true);
        switch (c.op)
        {
        case operation::start:
            s.on_start_failure = c.f;
            s.start({});
            break;
        case operation::stop:
            s.start({});
            s.on_stop_failure = c.f;
            s.stop();
            break;
        case operation::pause:
            s.start({});
            s.on_pause_failure = c.f;
            s.pause();
            break;
        case operation::resume:
            s.start({});
            s.pause();
            s.on_continue_failure = c.f;
            s.resume();
            break;
        case operation::shutdown:
            s.start({});
            s.on_shutdown_failure = c.f;
            s.shutdown();
            break;
        }
        EXPECT_EQ(s.status().current_state, c.state);
        EXPECT_EQ(s.status().win32_exit_code, c.exit_code);
        // Running and stopped reports carry no check point.
        if (c.state != paused)
        {
            EXPECT_EQ(s.status().check_point, 0u);
        }
        EXPECT_EQ(event_messages(), c.events);
    }
}

// A bridge that fails as soon as it starts reports stopped from its own thread, possibly before
// the start has reported running: that report stands.
TEST_F(service_base, a_report_made_during_the_operation_is_not_overwritten)
{
    scripted_service starting;
    starting.reported_meanwhile = svc::service_stopped;
    starting.start({});
    EXPECT_EQ(starting.status().current_state, svc::service_stopped);
    EXPECT_EQ(starting.status().win32_exit_code, 4u);

    scripted_service stopping;
    stopping.start({});
    stopping.reported_meanwhile = svc::service_stopped;
    stopping.stop();
    EXPECT_EQ(stopping.status().current_state, svc::service_stopped);
    EXPECT_EQ(stopping.status().win32_exit_code, 4u);
}

TEST_F(service_base, pending_reports_take_growing_check_points)
{
    scripted_service s;
    s.start({});
    s.stop();
    s.start({});
    // Each start pending and stop pending took the next number; running and stopped carry 0.
    EXPECT_EQ(s.status().check_point, 0u);
    s.pause(); // pause pending, then paused: two numbers drawn
    const std::uint32_t paused_point = s.status().check_point;
    s.resume();
    s.pause();
    EXPECT_EQ(s.status().check_point, paused_point + 3);
}

TEST_F(service_base, messages_are_cut_at_the_entry_capacity)
{
    scripted_service s;
    s.write_error_log_entry(std::string(400, 'x'), 0xDEADBEEF);
    const auto messages = event_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string(259, 'x'));

    scripted_service t;
    t.write_error_log_entry("Service Start", 0xDEADBEEF);
    EXPECT_EQ(event_messages().back(), "Service Start failed w/err 0xdeadbeef");
}

} // namespace
