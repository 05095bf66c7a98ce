// kvn_httpd's log under what clients can make it say, from outside against a simulated ring: a
// flood of bad requests keeps the first lines of each kind and says how many it left out, so does
// a flood of requests while a node does not answer, and a log file that cannot be written is said
// once on standard error. Beside them, what the handles kept for nodes that do not answer cost once
// no request asks for those nodes any more: their threads go.

#include "../http_test_client.hpp"
#include "httpd_process.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"
#include "../../shared/file_size_limit.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/www/routes/client_pool.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::test::http_connection;
using kvn::test::lines_of;
using kvn::test::httpd::exited_with;
using kvn::test::httpd::httpd_process;
using kvn::test::httpd::read_whole_file;
using kvn::test::httpd::scratch_dir;
using namespace std::chrono_literals;

// The status of one request to the bridge on 127.0.0.1:port.
int status_from_bridge(std::uint16_t port, const std::string & target)
{
    http_connection c(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    return kvn::test::parse_http_reply(c.exchange_raw(kvn::test::get_request(target))).status;
}

// One kind of bad request, and the log line each of them makes.
struct bad_request
{
    std::string target;
    int status;
    std::string line_start; // how each of its log lines begins
    std::string format;     // its call site's format, which names the kind in a report
};

// 1,000 requests of each of three kinds, each logging a warning or an error that holds what the
// client sent: the log keeps each kind's first ten lines and one a second after them, and says
// how many it left out, even when no further line of the kind comes to carry it.
TEST(HttpdLog, AFloodOfBadRequestsKeepsTheFirstLinesAndSaysHowManyWereLeftOut)
{
    ASSERT_GE(sodium_init(), 0);
    scratch_dir dir;
    kvn::simcluster::cluster ring(3);
    ASSERT_FALSE(ring.start());
    const std::string node = kvn::network::endpoint_to_string(ring.at(0).listening_endpoint());

    const std::filesystem::path log_file = dir.path() / "logs" / "kvn_httpd.log";
    httpd_process p({"-a", "127.0.0.1:0", "--node", node, "-l", (dir.path() / "logs").string(), "--log-flush-interval",
                     "1"});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(kvn::test::eventually(
        [&] { return read_whole_file(log_file).find("kvn http bridge listening on") != std::string::npos; }, 60s));
    const std::uintmax_t size_before = std::filesystem::file_size(log_file);

    const std::vector<bad_request> kinds = {
        {"/cluster_status?daemon=127.0.0.2:22&callback=cb", 403,
         "a request names node 127.0.0.2:22, which is neither a node of the configured cluster nor one of allowed_nodes",
         "a request names node {}, which is neither a node of the configured cluster nor one of allowed_nodes: "
         "answered 403"},
        {"/query_find?query=find(tag=)", 400, "an error (context: query find, code 0xc2000018): The argument is invalid.",
         "an error (context: {}, code {:#x}): {}"},
        {"/history?daemon=" + node + "&start=yesterday&end=201701020000&callback=cb", 400,
         "parse error, expecting: <time point> at: \"yesterday&end=", "parse error, expecting: {} at: \"{}\""},
    };
    constexpr int each = 1000;
    const auto began = std::chrono::steady_clock::now();
    for (const bad_request & kind : kinds)
    {
        for (int i = 0; i < each; ++i)
        {
            ASSERT_EQ(status_from_bridge(port, kind.target), kind.status) << kind.target << " #" << i;
            // The console gets every line too: its pipe is kept from filling up.
            if (i % 50 == 0) p.read_available();
        }
    }

    // The writer's own flushes report what was left out: every request is accounted for.
    std::vector<kvn::test::kind_lines> counts(kinds.size());
    const bool accounted = kvn::test::eventually(
        [&] {
            p.read_available();
            const auto lines = kvn::test::read_log(boost::filesystem::path(log_file.string()));
            bool all = true;
            for (std::size_t k = 0; k < kinds.size(); ++k)
            {
                counts[k] = kvn::test::count_kind(lines, kinds[k].line_start, kinds[k].format);
                all = all && counts[k].written + counts[k].left_out == each;
            }
            return all;
        },
        60s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
    for (std::size_t k = 0; k < kinds.size(); ++k)
    {
        const kvn::test::kind_lines & c = counts[k];
        EXPECT_TRUE(accounted) << kinds[k].target << ": " << c.written << " written, " << c.left_out << " left out";
        EXPECT_GE(c.written, 10) << kinds[k].target;
        EXPECT_LE(c.written, 10 + seconds) << kinds[k].target;
        EXPECT_GE(c.reports, 1) << kinds[k].target;
        EXPECT_LE(c.reports, seconds + 1) << kinds[k].target;
    }

    // Whatever the machine's speed, the log grows by those lines and a few of the bridge's own:
    // a file line is at most 317 bytes (a 61-byte head, 255 of text, the line end).
    const std::uintmax_t growth = std::filesystem::file_size(log_file) - size_before;
    const std::uintmax_t lines_at_most = kinds.size() * static_cast<std::uintmax_t>(10 + seconds + seconds + 1) + 20;
    EXPECT_LE(growth, lines_at_most * 317) << seconds << " s";

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "");
}

// The log file on a full disk (/dev/full fails every write with ENOSPC): said once on standard
// error, with the file and the reason, however many flushes fail; the console still gets every line.
TEST(HttpdLog, ALogFileThatCannotBeWrittenIsSaidOnceOnStandardError)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    scratch_dir dir;
    const std::filesystem::path logs = dir.path() / "logs";
    std::filesystem::create_directories(logs);
    std::filesystem::create_symlink("/dev/full", logs / "kvn_httpd.log");

    httpd_process p({"-a", "127.0.0.1:0", "-l", logs.string(), "--log-flush-interval", "1"});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    // Each missing page is an error line, written by a flush of its own.
    for (int i = 0; i < 3; ++i)
    {
        const std::string page = "missing" + std::to_string(i) + ".html";
        EXPECT_EQ(status_from_bridge(port, "/view/" + page), 404);
        ASSERT_TRUE(p.wait_for_output(page)) << page;
    }

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, "cannot write the log file " + (logs / "kvn_httpd.log").string() +
                         ": No space left on device; its lines are lost until it can be written again\n");
    EXPECT_NE(r.out.find("shutting down kvn_httpd"), std::string::npos) << r.out;
}

// A record as a console line and a file line both show it: its time of day to the nanosecond, and
// its text. A console line is its time ("hh:mm:ss.nnnnnnnnn"), its thread and its level (40
// characters in all), then its text; a file line is its date and time ("yyyy.mm.dd-hh.mm.ss.n..."),
// then its process, thread, level and text, each after a tab.
std::string console_record(const std::string & line)
{
    return line.size() < 40 ? std::string() : line.substr(0, 18) + ' ' + line.substr(40);
}

std::string file_record(const std::string & line)
{
    std::size_t text = 0;
    for (int tab = 0; tab < 4; ++tab)
    {
        text = line.find('\t', text);
        if (text == std::string::npos) return {};
        ++text;
    }
    if (text < 30) return {};
    std::string time = line.substr(11, 18);
    time[2] = time[5] = ':';
    return time + ' ' + line.substr(text);
}

const std::string missing_lines_notice =
    R"(^[^\n]*\t +warning +\t(\d+) log lines are missing here: the log file could not be written \(File too large\)$)";

// Requests drive the log file to the process's file-size limit, the bridge started as `prlimit
// --fsize` starts it (SIGXFSZ at its default action): the write that meets the limit fails as on a
// full disk, which standard error says once, and the bridge goes on answering. Once the file takes
// lines again (moved away, a new one made), its first line counts the lines missing: every record
// the console has between the last line the full file holds whole and the first one after the count.
TEST(HttpdLog, ALogFileAtTheFileSizeLimitFailsItsWritesAndTheBridgeGoesOn)
{
    constexpr std::size_t limit = 4096;
    scratch_dir dir;
    dir.write("page.html", "<p>a page</p>");
    const std::filesystem::path logs = dir.path() / "logs";
    const std::filesystem::path log_file = logs / "kvn_httpd.log";
    httpd_process p({"-a", "127.0.0.1:0", "-r", dir.path().string(), "-l", logs.string(), "--log-flush-interval", "1"},
                    {"", "", [] { kvn::test::limit_file_size(limit); }, "", {}});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);

    const std::string said = "cannot write the log file " + log_file.string() +
                             ": File too large; its lines are lost until it can be written again\n";
    // Each request logs a line of its own, cut at 255 characters: a dozen fill the file.
    int sent = 0;
    ASSERT_TRUE(kvn::test::eventually([&] {
        EXPECT_EQ(status_from_bridge(port, "/" + std::to_string(sent++) + std::string(700, 'x')), 400);
        p.read_available();
        return p.errors_so_far() == said;
    })) << p.errors_so_far();
    // A flush after the one that met the limit meets it again, before the console has its lines.
    EXPECT_EQ(status_from_bridge(port, "/view/after-the-limit.html"), 404);
    ASSERT_TRUE(p.wait_for_output("after-the-limit.html"));
    EXPECT_EQ(status_from_bridge(port, "/view/page.html"), 200);
    const std::string full = read_whole_file(log_file);
    EXPECT_EQ(full.size(), limit);

    std::filesystem::rename(log_file, logs / "kvn_httpd.log.1");
    EXPECT_EQ(status_from_bridge(port, "/view/after-the-move.html"), 404);
    ASSERT_TRUE(p.wait_for_output("after-the-move.html"));
    std::string taken_text;
    ASSERT_TRUE(kvn::test::eventually([&] {
        taken_text = read_whole_file(log_file);
        return taken_text.find("after-the-move.html") != std::string::npos;
    }));
    const std::vector<std::string> taken = lines_of(taken_text);
    ASSERT_GE(taken.size(), 2u);
    std::smatch notice;
    ASSERT_TRUE(std::regex_match(taken.front(), notice, std::regex(missing_lines_notice))) << taken.front();

    std::vector<std::string> console;
    for (const std::string & line : lines_of(p.output_so_far())) console.push_back(console_record(line));
    const auto at = [&](const std::string & file_line) {
        return std::find(console.begin(), console.end(), file_record(file_line)) - console.begin();
    };
    const std::vector<std::string> kept = lines_of(full);
    auto last_whole = kept.rbegin();
    while (last_whole != kept.rend() && at(*last_whole) == static_cast<std::ptrdiff_t>(console.size())) ++last_whole;
    ASSERT_NE(last_whole, kept.rend()) << full;
    const std::ptrdiff_t first_after = at(taken[1]);
    ASSERT_LT(first_after, static_cast<std::ptrdiff_t>(console.size())) << taken[1];
    EXPECT_EQ(std::stoll(notice[1]), first_after - at(*last_whole) - 1) << full << "\n" << p.output_so_far();

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.err, said);
}

// Standard output and standard error sent to a file already at the process's file-size limit (`>
// out 2>&1` under `prlimit --fsize`, SIGXFSZ at its default action): every console write fails as
// on a full disk, and the bridge goes on logging to its file and answering.
TEST(HttpdLog, AConsoleFileAtTheFileSizeLimitFailsItsWritesAndTheBridgeGoesOn)
{
    constexpr std::size_t limit = 4096;
    scratch_dir dir;
    dir.write("page.html", "<p>a page</p>");
    const std::string console = (dir.path() / "console.txt").string();
    kvn::test::fill_to_the_limit(console, limit);
    const std::filesystem::path log_file = dir.path() / "logs" / "kvn_httpd.log";
    httpd_process p({"-a", "127.0.0.1:0", "-r", dir.path().string(), "-l", log_file.parent_path().string(),
                     "--log-flush-interval", "1"},
                    {"", "",
                     [&console] {
                         const int fd = ::open(console.c_str(), O_WRONLY | O_APPEND);
                         if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
                         ::close(fd);
                         kvn::test::limit_file_size(limit);
                     },
                     "", {}});
    const std::string listening = "kvn http bridge listening on 127.0.0.1:";
    std::string log;
    ASSERT_TRUE(kvn::test::eventually([&] {
        log = read_whole_file(log_file);
        return log.find(listening) != std::string::npos;
    }));
    const int port = std::atoi(log.c_str() + log.find(listening) + listening.size());
    ASSERT_GT(port, 0) << log;

    // The flush that wrote the line above met the limit on the console: this one comes after it.
    EXPECT_EQ(status_from_bridge(static_cast<std::uint16_t>(port), "/view/after-the-start.html"), 404);
    ASSERT_TRUE(kvn::test::eventually(
        [&] { return read_whole_file(log_file).find("after-the-start.html") != std::string::npos; }));
    EXPECT_EQ(status_from_bridge(static_cast<std::uint16_t>(port), "/view/page.html"), 200);

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status;
    EXPECT_EQ(std::filesystem::file_size(console), limit);
    EXPECT_NE(read_whole_file(log_file).find("shutting down kvn_httpd"), std::string::npos);
}

// The line of a request whose node did not answer, and its kind, whichever node it names.
constexpr const char * failure_start = "an error (context: ";
constexpr const char * failure_format = "an error (context: {}, code {:#x}) with node {}: {}";

// The node a failure line names; empty for another line.
std::string node_named(const std::string & text)
{
    static const std::regex named(R"(^an error \(context: [^,]+, code 0x[0-9a-f]+\) with node (\S+): )");
    std::smatch m;
    return std::regex_search(text, m, named) ? m[1].str() : std::string();
}

// Asks for a page that does not exist, named by `mark`, and waits for its line: every line logged
// before the request is in the file then. Gives the offset just past that line.
std::size_t mark_log(httpd_process & p, std::uint16_t port, const std::filesystem::path & log_file,
                     const std::string & mark)
{
    EXPECT_EQ(status_from_bridge(port, "/view/" + mark + ".html"), 404);
    std::size_t offset = 0;
    EXPECT_TRUE(kvn::test::eventually([&] {
        p.read_available();
        const std::string text = read_whole_file(log_file);
        const auto at = text.find(mark);
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        offset = text.find('\n', at) + 1;
        return true;
    })) << mark;
    return offset;
}

// The lines of the log file from an offset on.
std::vector<kvn::test::file_line> log_from(const std::filesystem::path & log_file, std::size_t offset)
{
    const std::string text = read_whole_file(log_file);
    return kvn::test::parse_log(offset < text.size() ? text.substr(offset) : std::string());
}

// The ring's nodes as "address:port", in the ring's order.
std::vector<std::string> node_texts(const kvn::simcluster::cluster & ring)
{
    std::vector<std::string> nodes;
    for (std::size_t i = 0; i < ring.size(); ++i)
        nodes.push_back(kvn::network::endpoint_to_string(ring.at(i).listening_endpoint()));
    return nodes;
}

bool service_line(const std::string & text)
{
    return text.ends_with(" service started") || text.ends_with(" service stopped");
}

// While the node that requests name does not answer -- the configured node with nothing listening,
// the configured ring stopped after it answered, an allowed node that refuses -- each request fails
// with a line naming a node that does not answer, and the log grows only as the repeat limit lets
// it: no handle, and no broker with its thread and its lines, is made and torn down per request,
// and the reports count every request that the lines written leave out.
TEST(HttpdLog, AnOutageGrowsTheLogOnlyAsTheRepeatLimitLets)
{
    ASSERT_GE(sodium_init(), 0);
    constexpr int requests = 200;
    enum class failing
    {
        configured_node,
        configured_ring,
        allowed_node,
    };
    const struct
    {
        const char * name;
        failing what;
    } cases[] = {
        {"the configured node, with nothing listening", failing::configured_node},
        {"the configured ring, stopped after it answered", failing::configured_ring},
        {"an allowed node that refuses", failing::allowed_node},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const kvn::testing::refusing_port refusing;
        scratch_dir dir;
        kvn::simcluster::cluster ring(3);
        ASSERT_FALSE(ring.start());
        const std::vector<std::string> ring_nodes = node_texts(ring);

        const std::filesystem::path log_file = dir.path() / "logs" / "kvn_httpd.log";
        std::vector<std::string> arguments = {"-a", "127.0.0.1:0", "-l", (dir.path() / "logs").string(),
                                              "--log-flush-interval", "1", "--node",
                                              c.what == failing::configured_node ? refusing.text() : ring_nodes[0]};
        if (c.what == failing::allowed_node) arguments.insert(arguments.end(), {"--allowed-node", refusing.text()});
        httpd_process p(arguments);
        const std::uint16_t port = p.listening_port();
        ASSERT_NE(port, 0);

        std::string target = "/cluster_status";
        std::set<std::string> down = {refusing.text()};
        if (c.what != failing::configured_node)
        {
            ASSERT_EQ(status_from_bridge(port, "/cluster_status"), 200);
        }
        if (c.what == failing::configured_ring)
        {
            ring.stop();
            down = std::set<std::string>(ring_nodes.begin(), ring_nodes.end());
        }
        if (c.what == failing::allowed_node) target = "/cluster_status?daemon=" + refusing.text() + "&callback=cb";

        // The first request for the node makes its handle.
        ASSERT_EQ(status_from_bridge(port, target), 503);
        const std::size_t from = mark_log(p, port, log_file, "before-the-outage");
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < requests; ++i)
        {
            ASSERT_EQ(status_from_bridge(port, target), 503) << "#" << i;
            if (i % 50 == 0) p.read_available();
        }

        std::vector<kvn::test::file_line> lines;
        kvn::test::kind_lines failures;
        const bool accounted = kvn::test::eventually([&] {
            p.read_available();
            lines = log_from(log_file, from);
            failures = kvn::test::count_kind(lines, failure_start, failure_format);
            return failures.written + failures.left_out == requests;
        });
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
        EXPECT_TRUE(accounted) << failures.written << " written, " << failures.left_out << " left out";
        // Of the first ten at once, the request that made the handle had one.
        EXPECT_GE(failures.written, 9);
        EXPECT_LE(failures.written, 10 + seconds);

        int services = 0;
        for (const auto & l : lines)
        {
            if (service_line(l.text)) ++services;
            if (l.text.starts_with(failure_start))
            {
                EXPECT_TRUE(down.contains(node_named(l.text))) << l.text;
            }
        }
        EXPECT_EQ(services, 0);

        // The failures' lines and reports, and a few of other kinds (a session that found its node
        // gone), each kind within its bound: a file line is at most 317 bytes.
        const std::uintmax_t growth = std::filesystem::file_size(log_file) - from;
        EXPECT_LE(growth, 4 * static_cast<std::uintmax_t>(10 + seconds + seconds + 1) * 317) << seconds << " s";

        p.signal(SIGTERM);
        const auto r = p.finish();
        EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
    }
}

// A client that keeps asking for an allowed node that refuses has the log leave out most of the
// lines of its failures; when the configured cluster then stops answering, the lines of its own
// failures are written all the same, each naming its node.
TEST(HttpdLog, AFloodOfFailuresOfAnAllowedNodeDoesNotHideTheConfiguredCluster)
{
    ASSERT_GE(sodium_init(), 0);
    const kvn::testing::refusing_port refusing;
    scratch_dir dir;
    kvn::simcluster::cluster ring(3);
    ASSERT_FALSE(ring.start());
    const std::vector<std::string> nodes = node_texts(ring);
    const std::set<std::string> ring_nodes(nodes.begin(), nodes.end());
    const std::string & node = nodes.front();

    const std::filesystem::path log_file = dir.path() / "logs" / "kvn_httpd.log";
    httpd_process p({"-a", "127.0.0.1:0", "--node", node, "--allowed-node", refusing.text(), "-l",
                     (dir.path() / "logs").string(), "--log-flush-interval", "1"});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(status_from_bridge(port, "/cluster_status"), 200);

    std::atomic<bool> stop{false};
    std::atomic<int> flooded{0};
    std::thread flood([&] {
        const std::string target = "/cluster_status?daemon=" + refusing.text() + "&callback=cb";
        while (!stop.load())
        {
            if (status_from_bridge(port, target) == 503) ++flooded;
        }
    });
    // Well past the first lines the repeat limit writes at once.
    const bool flooding = kvn::test::eventually([&] {
        p.read_available();
        return flooded.load() >= 100;
    });
    EXPECT_TRUE(flooding) << flooded.load();

    ring.stop();
    constexpr int ring_requests = 5;
    for (int i = 0; i < ring_requests; ++i)
    {
        EXPECT_EQ(status_from_bridge(port, "/cluster_status"), 503);
        p.read_available();
    }
    const std::size_t end = mark_log(p, port, log_file, "after-the-ring-stopped");
    stop.store(true);
    flood.join();

    const std::string text = read_whole_file(log_file);
    int of_ring = 0;
    int of_allowed = 0;
    for (const auto & l : kvn::test::parse_log(text.substr(0, end)))
    {
        const std::string named = node_named(l.text);
        if (ring_nodes.contains(named)) ++of_ring;
        if (named == refusing.text()) ++of_allowed;
    }
    EXPECT_EQ(of_ring, ring_requests);
    EXPECT_GE(of_allowed, 10);
    EXPECT_LT(of_allowed, flooded.load());

    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
}

// As many admitted nodes as the pool keeps handles, each refusing and asked once: each request
// leaves a handle that failed, with its broker's thread. Once no request has asked for them during
// the pool's idle time (30 s), they go, threads and all, with no further request to find them:
// the test waits that long, and a little more.
TEST(HttpdPool, FailedHandlesThatNobodyAsksForGoWithTheirThreads)
{
    ASSERT_GE(sodium_init(), 0);
    constexpr std::size_t nodes = kvn::www::client_pool::default_max_handles;
    const kvn::testing::refusing_port configured;
    const kvn::testing::refusing_port refusing[nodes];
    scratch_dir dir;
    std::vector<std::string> arguments = {"-a", "127.0.0.1:0", "-l", (dir.path() / "logs").string(), "--node",
                                          configured.text()};
    for (const auto & r : refusing) arguments.insert(arguments.end(), {"--allowed-node", r.text()});
    httpd_process p(arguments);
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    const std::filesystem::path tasks = "/proc/" + std::to_string(p.pid()) + "/task";
    const auto threads = [&] {
        const auto all = std::filesystem::directory_iterator(tasks);
        return static_cast<std::size_t>(std::distance(begin(all), end(all)));
    };

    const std::size_t before = threads();
    for (const auto & r : refusing)
        EXPECT_EQ(status_from_bridge(port, "/global_status?daemon=" + r.text() + "&callback=cb"), 503) << r.text();
    const std::size_t after = threads();
    EXPECT_GE(after, before + nodes);

    std::size_t now = after;
    const bool back = kvn::test::eventually(
        [&] {
            p.read_available();
            now = threads();
            return now <= before + 10;
        },
        std::chrono::duration_cast<std::chrono::seconds>(kvn::www::client_pool::failed_handle_idle_time) + 30s);
    EXPECT_TRUE(back) << before << " threads before the requests, " << after << " after them, " << now << " now";

    // A node asked for again gets a handle anew.
    EXPECT_EQ(status_from_bridge(port, "/global_status?daemon=" + refusing[0].text() + "&callback=cb"), 503);
    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << "status " << r.status << "\n" << r.err;
}

} // namespace
