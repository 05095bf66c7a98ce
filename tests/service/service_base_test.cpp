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
    failure on_shutdown_failure{failure::none};
    std::uint32_t value{5};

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
    void on_start(const std::vector<std::string> &) override { fail(on_start_failure); }
    void on_stop() override { fail(on_stop_failure); }
    void on_pause() override { fail(on_pause_failure); }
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

TEST_F(service_base, start_outcomes)
{
    struct start_case
    {
        failure f;
        std::uint32_t state;
        std::uint32_t exit_code;
        std::vector<std::string> events;
    };
    const std::vector<start_case> cases{
        {failure::none, svc::service_running, 0, {}},
        {failure::value, svc::service_stopped, 5, {"Service Start failed w/err 0x00000005"}},
        {failure::standard, svc::service_stopped, 0, {"Service failed to start: disk on fire"}},
        {failure::other, svc::service_stopped, 0, {"Service failed to start."}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.f));
        std::filesystem::remove_all(dir() / "eventlog");
        scripted_service s;
        s.on_start_failure = c.f;
        s.start({});
        EXPECT_EQ(s.status().current_state, c.state);
        EXPECT_EQ(s.status().win32_exit_code, c.exit_code);
        EXPECT_EQ(s.status().check_point, 0u);
        EXPECT_EQ(event_messages(), c.events);
    }
}

TEST_F(service_base, stop_outcomes)
{
    struct stop_case
    {
        failure f;
        std::uint32_t state;
        std::vector<std::string> events;
    };
    const std::vector<stop_case> cases{
        {failure::none, svc::service_stopped, {}},
        {failure::value, svc::service_running, {"Service Stop failed w/err 0x00000005"}},
        {failure::standard, svc::service_stopped, {"Service failed to stop."}},
        {failure::other, svc::service_running, {"Service failed to stop."}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.f));
        std::filesystem::remove_all(dir() / "eventlog");
        scripted_service s;
        s.start({});
        s.on_stop_failure = c.f;
        s.stop();
        EXPECT_EQ(s.status().current_state, c.state);
        EXPECT_EQ(event_messages(), c.events);
    }
}

TEST_F(service_base, pause_and_shutdown_failures)
{
    scripted_service s(true);
    s.start({});
    s.on_pause_failure = failure::standard; // no clause of its own: counts as anything else
    s.pause();
    EXPECT_EQ(s.status().current_state, svc::service_running);
    s.on_pause_failure = failure::none;
    s.pause();
    EXPECT_EQ(s.status().current_state, svc::service_paused);
    s.resume();
    EXPECT_EQ(s.status().current_state, svc::service_running);

    s.on_shutdown_failure = failure::value;
    s.shutdown();
    EXPECT_EQ(s.status().current_state, svc::service_running); // no report
    s.on_shutdown_failure = failure::none;
    s.shutdown();
    EXPECT_EQ(s.status().current_state, svc::service_stopped);
    EXPECT_EQ(event_messages(), (std::vector<std::string>{"Service failed to pause.", "Service Shutdown failed w/err 0x00000005"}));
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
