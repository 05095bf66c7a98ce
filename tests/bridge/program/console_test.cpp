#include "kvn/www/program/console.hpp"

#include "../http_test_client.hpp"
#include "httpd_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::test::httpd::exited_with;
using kvn::test::httpd::scratch_dir;
namespace www = kvn::www;

// Leaves the process-wide stop callable empty for the next test whatever happens.
class Console : public ::testing::Test
{
protected:
    ~Console() override { www::stop_handler.clear(); }
};

TEST_F(Console, ControlEventsStopOrPassOn)
{
    std::atomic<int> stops{0};
    www::stop_handler.bind([&] { ++stops; });

    const struct
    {
        std::uint32_t event;
        bool handled;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {6, true}, {7, false}};
    int expected = 0;
    for (const auto & c : cases)
    {
        EXPECT_EQ(www::console_ctrl_handler(c.event), c.handled) << c.event;
        expected += c.handled ? 1 : 0;
        EXPECT_EQ(stops.load(), expected) << c.event;
    }

    EXPECT_EQ(www::console_event_of_signal(SIGINT), 0);
    EXPECT_EQ(www::console_event_of_signal(SIGQUIT), 1);
    EXPECT_EQ(www::console_event_of_signal(SIGHUP), 2);
    EXPECT_EQ(www::console_event_of_signal(SIGTERM), 6);
    EXPECT_EQ(www::console_event_of_signal(SIGUSR1), -1);
}

TEST_F(Console, EmptyStopCallableDoesNothing)
{
    EXPECT_FALSE(www::stop_handler());
    EXPECT_TRUE(www::console_ctrl_handler(www::ctrl_c_event)); // handled, reaching nothing
    int calls = 0;
    www::stop_handler.bind([&] { ++calls; });
    www::stop_handler.bind([&] { calls += 10; }); // the earlier target is gone
    EXPECT_TRUE(www::stop_handler());
    www::stop_handler.clear();
    EXPECT_FALSE(www::stop_handler());
    EXPECT_EQ(calls, 10);
}

// Once clear() has returned, the target has finished and is never entered again: the server it
// refers to may then be destroyed.
TEST_F(Console, ClearWaitsForAStopInProgress)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    www::stop_handler.bind([&] {
        entered.set_value();
        released.wait();
        finished = true;
    });

    std::thread stopper([] { www::stop_handler(); });
    entered.get_future().wait();
    std::atomic<bool> seen_finished{false};
    std::thread clearer([&] {
        www::stop_handler.clear();
        seen_finished = finished.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // lets clear() reach the lock, usually
    release.set_value();
    clearer.join();
    stopper.join();
    EXPECT_TRUE(seen_finished.load());
    EXPECT_FALSE(www::stop_handler());
}

// A server that runs until stopped and reports what happened to it.
struct server_log
{
    std::mutex mutex;
    std::condition_variable changed;
    bool running{false};
    int stops{0};
    bool destroyed{false};
};

class fake_server : public www::bridge_server
{
public:
    fake_server(server_log & log, bool throw_in_run) : _log(log), _throw(throw_in_run) {}
    ~fake_server() override
    {
        std::lock_guard lock(_log.mutex);
        _log.destroyed = true;
    }
    void run() override
    {
        std::unique_lock lock(_log.mutex);
        _log.running = true;
        _log.changed.notify_all();
        if (_throw) throw std::runtime_error("run failed");
        _log.changed.wait(lock, [this] { return _log.stops > 0; });
    }
    void stop() override
    {
        std::lock_guard lock(_log.mutex);
        ++_log.stops;
        _log.changed.notify_all();
    }

private:
    server_log & _log;
    bool _throw;
};

TEST_F(Console, RunBridgeRunsUntilAControlEventThenReleasesTheServer)
{
    server_log log;
    std::thread console([&] {
        {
            std::unique_lock lock(log.mutex);
            log.changed.wait(lock, [&] { return log.running; });
        }
        EXPECT_FALSE(www::console_ctrl_handler(www::ctrl_logoff_event)); // log-off does not stop
        EXPECT_TRUE(www::console_ctrl_handler(www::ctrl_c_event));
        EXPECT_TRUE(www::console_ctrl_handler(www::ctrl_c_event)); // a second Ctrl-C changes nothing more
    });
    const int result = www::run_bridge(www::bridge_config{}, [&](const www::bridge_config &) {
        return std::make_unique<fake_server>(log, false);
    });
    console.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.destroyed);
    EXPECT_GE(log.stops, 1);
    const int stops = log.stops;
    EXPECT_FALSE(www::stop_handler()); // no way back to the destroyed server
    EXPECT_EQ(log.stops, stops);
}

TEST_F(Console, FailuresPassThroughAndLeaveNothingBound)
{
    server_log log;
    EXPECT_THROW(www::run_bridge(www::bridge_config{},
                                 [&](const www::bridge_config &) { return std::make_unique<fake_server>(log, true); }),
                 std::runtime_error);
    EXPECT_TRUE(log.destroyed);
    EXPECT_FALSE(www::stop_handler());

    EXPECT_THROW(www::run_bridge(www::bridge_config{},
                                 [](const www::bridge_config &) -> std::unique_ptr<www::bridge_server> {
                                     throw boost::system::error_code(98, boost::system::system_category());
                                 }),
                 boost::system::error_code);
    EXPECT_FALSE(www::stop_handler());
}

// kvn_httpd with the stand-in server: each console signal ends it with status 0 after its log
// lines. Logging goes to a temporary directory too, so the log file is checked as well.
TEST(HttpdSignals, ConsoleSignalsStopTheBridgeCleanly)
{
    const std::vector<std::vector<int>> signal_sets = {{SIGINT}, {SIGTERM}, {SIGQUIT}, {SIGHUP}, {SIGINT, SIGINT}};
    for (const auto & signals : signal_sets)
    {
        scratch_dir dir;
        kvn::test::httpd::httpd_process p({"--log-flush-interval", "1", "-t", "3", "-a", "127.0.0.1:0", "-l",
                                    (dir.path() / "logs").string()});
        ASSERT_TRUE(p.wait_for_output("started with 3 threads")) << signals.front();
        for (const int s : signals) p.signal(s);
        const auto r = p.finish();
        EXPECT_TRUE(exited_with(r.status, 0)) << signals.front() << " status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.err, "");
        // Port 0 is logged as the port the system chose.
        EXPECT_EQ(r.out.find("kvn http bridge listening on 127.0.0.1:0 "), std::string::npos) << r.out;
        for (const char * line : {"running kelvarin http bridge version ", "kvn http bridge listening on 127.0.0.1:",
                                  "kvn httpd bridge shutting down", "shutting down kvn_httpd"})
        {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        const std::string log = kvn::test::httpd::read_whole_file(dir.path() / "logs" / "kvn_httpd.log");
        EXPECT_NE(log.find("shutting down kvn_httpd"), std::string::npos) << log;
    }
}

} // namespace

namespace {

using kvn::test::httpd::httpd_process;
using kvn::test::httpd::httpd_start;
using kvn::test::httpd::read_whole_file;

// The document root that `--gen-config` writes.
std::string generated_doc_root(const httpd_start & start = {})
{
    httpd_process p({"--gen-config"}, start);
    const auto r = p.finish();
    const std::string key = "\"doc_root\": \"";
    const auto at = r.out.find(key);
    if (!exited_with(r.status, 0) || at == std::string::npos) return "(none: " + r.err + ")";
    return r.out.substr(at + key.size(), r.out.find('"', at + key.size()) - at - key.size());
}

// The console page as the running program serves it, without --root; then the program is stopped.
kvn::test::http_reply console_page_served(const httpd_start & start = {})
{
    httpd_process p({"-a", "127.0.0.1:0", "--log-flush-interval", "1"}, start);
    const std::uint16_t port = p.listening_port();
    if (port == 0) return {};
    kvn::test::http_connection c(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const auto reply = kvn::test::parse_http_reply(c.exchange_raw(kvn::test::get_request("/view/")));
    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.finish().status, 0));
    return reply;
}

// The console comes with the program: beside it in the build tree, and under share/kvn/www of an
// install. `--gen-config` writes that folder as the root, so that a file made from it (the
// service's) serves the console too.
TEST(HttpdConsole, ServedWithoutARootInTheBuildTree)
{
    const std::string page = read_whole_file(KVN_CONSOLE_PAGE);
    ASSERT_FALSE(page.empty());
    const auto reply = console_page_served();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, page);
    EXPECT_EQ(read_whole_file(std::filesystem::path(generated_doc_root()) / "index.html"), page);
}

TEST(HttpdConsole, ServedWithoutARootOnceInstalled)
{
    scratch_dir prefix;
    const std::string install = std::string("\"") + KVN_CMAKE_COMMAND + "\" --install \"" + KVN_BUILD_DIR
                                + "\" --component bridge --prefix \"" + prefix.path().string() + "\" > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;

    httpd_start installed;
    installed.program = (prefix.path() / "bin" / "kvn_httpd").string();
    EXPECT_EQ(generated_doc_root(installed), (prefix.path() / "share" / "kvn" / "www").string());
    const auto reply = console_page_served(installed);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, read_whole_file(KVN_CONSOLE_PAGE));
}

// The demo script answers --help with its usage, naming the variables that choose its ports,
// without installing or building anything.
TEST(RunScript, HelpNamesThePortVariablesWithoutBuilding)
{
    httpd_start bash;
    bash.program = "/bin/bash";
    httpd_process p({std::string(KVN_SOURCE_DIR) + "/scripts/run.sh", "--help"}, bash);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("Usage: bash scripts/run.sh [--help]\n", 0), 0u) << r.out;
    for (const char * name : {"KVN_LISTEN", "KVN_NODE_PORT"}) EXPECT_NE(r.out.find(name), std::string::npos) << name;
    EXPECT_EQ(r.err, "");
}

// The test script checks its arguments before it installs or builds anything: help is its own
// usage on standard output, anything else it does not take is its usage on standard error.
TEST(TestScript, ArgumentsAreCheckedBeforeAnythingRuns)
{
    const std::string usage = "usage: bash scripts/test.sh [plain|sanitize|thread] [--no-build]\n";
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"bogus"}, 2, "", usage},
        {{"plain", "--bogus"}, 2, "", usage},
    };
    httpd_start bash;
    bash.program = "/bin/bash";
    for (const auto & c : cases)
    {
        std::vector<std::string> arguments{std::string(KVN_SOURCE_DIR) + "/scripts/test.sh"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        httpd_process p(arguments, bash);
        const auto r = p.finish();
        EXPECT_TRUE(exited_with(r.status, c.status)) << c.arguments.front() << ": " << r.status << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.arguments.front();
        EXPECT_EQ(r.err, c.err) << c.arguments.front();
    }
}

} // namespace
