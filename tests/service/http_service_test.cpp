// The bridge service in-process: the configuration path from the registry, and the bridge thread's
// life through start, stop, shutdown and a failure of the server.

#include "kvn/service/http_service.hpp"

#include "service_support.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using namespace kvn::test::service;
using kvn::service::config_file_path_from_registry;

class http_service : public state_dir_fixture
{
protected:
    svc::registry_key service_key()
    {
        svc::registry_key key;
        EXPECT_FALSE(svc::reg_create_key(svc::service_key_path(service_name), key));
        return key;
    }
};

// Why a removal is refused names the process that still runs when there is one to name: the
// process that refused it (a start's, just begun) may have ended before it was looked for.
TEST(removal_refusal, names_the_process_only_by_an_id_it_has)
{
    // A process id of 0 stands for no id to name, so the message leaves the number out; the state
    // picks the ending: STOPPED gives "has not connected", and a pending state is named in
    // parentheses.
    const struct
    {
        int process;
        std::uint32_t state;
        const char * why;
    } cases[] = {
        {4242, svc::service_stopped, "its process 4242 still runs and has not connected to the service manager"},
        {4242, svc::service_start_pending, "its process 4242 still runs (it is START_PENDING)"},
        {0, svc::service_stopped, "its process still runs and has not connected to the service manager"},
        {0, svc::service_stop_pending, "its process still runs (it is STOP_PENDING)"},
    };
    // The process id and the state are streamed after a failed comparison so the failing row can
    // be told apart.
    for (const auto & c : cases)
        EXPECT_EQ(kvn::service::process_still_runs(c.process, c.state), c.why) << c.process << " " << c.state;
}

TEST_F(http_service, configuration_path_from_registry)
{
    namespace errc = boost::system::errc;
    // Before the service's key exists the lookup gives no_such_file_or_directory and an empty
    // path.
    auto [missing_key_path, missing_key] = config_file_path_from_registry(service_name);
    EXPECT_EQ(missing_key, errc::no_such_file_or_directory);
    EXPECT_EQ(missing_key_path, "");

    // Once the key exists but holds no ConfigFile value, the lookup still reports
    // no_such_file_or_directory.
    const svc::registry_key key = service_key();
    EXPECT_EQ(config_file_path_from_registry(service_name).second, errc::no_such_file_or_directory);

    struct value_case
    {
        svc::value_type type;
        std::string data;
        bool ok;
        std::string path;
    };
    // Worked sizes: 259 characters plus the terminator is the longest path read back whole, while
    // 260 and 5000 are refused with an empty path. The 12-byte value "/a.json", NUL, "junk" is cut
    // at the NUL, giving the 7 characters "/a.json". A binary value is refused even though its
    // bytes form a valid path.
    const std::vector<value_case> cases{
        {svc::value_type::string, "/etc/kvn/bridge.json", true, "/etc/kvn/bridge.json"},
        {svc::value_type::string, std::string("/a.json\0junk", 12), true, "/a.json"},
        {svc::value_type::string, std::string(259, 'p'), true, std::string(259, 'p')},
        // Filling the whole buffer leaves no room for the terminator: refused, not read beyond.
        {svc::value_type::string, std::string(260, 'p'), false, ""},
        {svc::value_type::string, std::string(5000, 'p'), false, ""},
        {svc::value_type::binary, "/etc/kvn/bridge.json", false, ""},
    };
    for (const auto & c : cases)
    {
        // The trace is the data's size, since a row's data can be up to 5000 characters long.
        SCOPED_TRACE(c.data.size());
        // Every row overwrites the same ConfigFile value, so each lookup sees only the current
        // row.
        ASSERT_FALSE(svc::reg_set_value(key, "ConfigFile", c.type, c.data));
        const auto [path, ec] = config_file_path_from_registry(service_name);
        // A success is an empty error code, so !ec must match the row's ok flag.
        EXPECT_EQ(!ec, c.ok) << ec.message();
        EXPECT_EQ(path, c.path);
    }
}

// A server that serves until stopped, or fails at once.
class fake_server : public kvn::www::bridge_server
{
public:
    // `returned` belongs to the fixture and outlives each server; it counts the runs that returned
    // after a stop.
    explicit fake_server(bool fail, std::atomic<int> & returned) : _fail(fail), _returned(returned) {}
    void run() override
    {
        // The throw comes before the lock is taken, so a failing server never waits for a stop.
        if (_fail) throw std::runtime_error("listener lost");
        std::unique_lock lock(_mutex);
        // The predicate makes a stop that came before run began waiting end the wait at once, and
        // it covers spurious wakeups.
        _cv.wait(lock, [this] { return _stopped; });
        // Only a normal return is counted; a thrown failure leaves the counter unchanged.
        ++_returned;
    }
    void stop() override
    {
        std::lock_guard lock(_mutex);
        // The flag is set under the same mutex the waiter checks it with, so a notify cannot fall
        // between that check and the wait.
        _stopped = true;
        _cv.notify_all();
    }

private:
    bool _fail;
    std::atomic<int> & _returned;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stopped{false};
};

class bridge_service : public http_service
{
protected:
    void SetUp() override
    {
        http_service::SetUp();
        // The configuration file asks for daemonize false; the tests then expect the service to
        // report true.
        svc::registry_key key = service_key();
        ASSERT_FALSE(svc::reg_set_value(key, "ConfigFile", svc::value_type::string,
                                        write_config("\"daemonize\": false,").string()));
    }

    kvn::www::server_factory factory(bool fail)
    {
        // Each call builds a fresh fake_server sharing the fixture's counter; capturing this
        // requires the fixture to outlive the service.
        return [this, fail](const kvn::www::bridge_config &) {
            return std::make_unique<fake_server>(fail, returned);
        };
    }

    std::atomic<int> returned{0};
};

TEST_F(bridge_service, stop_and_shutdown_join_the_bridge_thread)
{
    for (const bool shutdown : {false, true})
    {
        SCOPED_TRACE(shutdown);
        // The event log is cleared each round so the four messages compared below are this round's
        // alone.
        std::filesystem::remove_all(dir() / "eventlog");
        returned = 0;
        kvn::service::kvn_http_service service(service_name, factory(false));
        service.start({});
        ASSERT_EQ(service.status().current_state, svc::service_running);
        // daemonize reads true and console logging reads off, whatever the file said.
        EXPECT_TRUE(service.configuration().daemonize);
        EXPECT_FALSE(service.configuration().logger.log_to_console);
        if (shutdown)
            service.shutdown();
        else
            service.stop();
        EXPECT_EQ(service.status().current_state, svc::service_stopped);
        EXPECT_EQ(returned.load(), 1);
        // After the stop, the configuration is back to the default bridge_config.
        EXPECT_EQ(service.configuration(), kvn::www::bridge_config{});
        EXPECT_EQ(event_messages(),
                  (std::vector<std::string>{"kelvarin web bridge is starting", "kelvarin web bridge started",
                                            "kelvarin web bridge is stopping", "kelvarin web bridge stopped"}));
    }
}

TEST_F(bridge_service, destroying_a_running_service_stops_the_bridge)
{
    {
        kvn::service::kvn_http_service service(service_name, factory(false));
        service.start({});
        ASSERT_EQ(service.status().current_state, svc::service_running);
    }
    // Leaving the scope destroys the running service; the counter at 1 shows its server's run
    // returned.
    EXPECT_EQ(returned.load(), 1);
}

TEST_F(bridge_service, server_failure_on_the_bridge_thread_is_logged_and_reported)
{
    {
        kvn::service::kvn_http_service service(service_name, factory(true));
        service.start({});
        // The server fails on the bridge thread after start has returned, so the exit code is
        // polled every 10 ms, for up to 60 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (service.status().win32_exit_code == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(service.status().current_state, svc::service_stopped);
        EXPECT_NE(service.status().win32_exit_code, 0u);
    }
    // The log is read only after the service has been destroyed.
    const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
    EXPECT_NE(log.find("exception caught: listener lost"), std::string::npos) << log;
    EXPECT_NE(log.find("panic"), std::string::npos) << log;
}

TEST_F(bridge_service, server_that_cannot_be_built_fails_the_start)
{
    // The factory throws inside start itself, so the stopped state and the event are already there
    // when start returns, with no polling.
    kvn::service::kvn_http_service service(service_name, [](const kvn::www::bridge_config &) -> std::unique_ptr<kvn::www::bridge_server> {
        throw std::runtime_error("cannot read cluster public key file");
    });
    service.start({});
    EXPECT_EQ(service.status().current_state, svc::service_stopped);
    EXPECT_EQ(event_messages().back(), "Service failed to start: cannot read cluster public key file");
    // The logger had started: its file says why as well, and does so before the service reads as
    // stopped, not only once the process ends.
    const std::string log = read_whole_file(dir() / "logs" / "kvn_httpd.log");
    EXPECT_NE(log.find("Service failed to start: cannot read cluster public key file"), std::string::npos) << log;
}

} // namespace
