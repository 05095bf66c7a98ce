// kvn_httpd crashing, from outside: a fault on any of its threads ends the process by the fault's
// signal after a whole crash dump, a call through a bad pointer among them, and a dump file that
// cannot be written (a named pipe in its place) does not keep the process, and its port, from
// ending.

#include "../http_test_client.hpp"
#include "httpd_process.hpp"

#include "../../shared/file_size_limit.hpp"
#include "../../shared/stalled_pipe.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::test::http_connection;
using kvn::test::httpd::httpd_process;
using kvn::test::httpd::httpd_start;
using kvn::test::httpd::read_whole_file;
using kvn::test::httpd::scratch_dir;

const std::string dump_begin = "\n-- BEGIN KELVARIN ERROR DUMP --\n";
const std::string dump_end = "\n-- END KELVARIN ERROR DUMP --\n";

std::size_t occurrences(const std::string & text, const std::string & what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The faults are on purpose: no core files.
const httpd_start without_core{"", "", [] {
                                   const rlimit none{0, 0};
                                   ::setrlimit(RLIMIT_CORE, &none);
                               },
                               "",
                               {}};

// The system call a thread of the process waits in, as /proc tells it ("running" when none).
std::string system_call_of(pid_t pid, pid_t tid)
{
    std::string call;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall") >> call;
    return call;
}

// A bridge in front of a simulated ring that has served a status route and a static file, so that
// the threads those make run too.
class crash_dump_of_httpd : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    void SetUp() override { ASSERT_FALSE(ring.start()); }

    std::unique_ptr<httpd_process> start_bridge(const scratch_dir & dir, const httpd_start & start = without_core)
    {
        dir.write("page.html", "<p>a page</p>");
        auto p = std::make_unique<httpd_process>(
            std::vector<std::string>{"-a", "127.0.0.1:0", "--node",
                                     kvn::network::endpoint_to_string(ring.at(0).listening_endpoint()), "-r",
                                     dir.path().string(), "-l", (dir.path() / "logs").string(), "--log-flush-interval", "1",
                                     "--threads", "2"},
            start);
        const std::uint16_t port = p->listening_port();
        if (port == 0) return nullptr;
        const auto server = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        for (const char * target : {"/global_status", "/view/page.html"})
        {
            http_connection c(server);
            EXPECT_EQ(kvn::test::parse_http_reply(c.exchange_raw(kvn::test::get_request(target))).status, 200) << target;
        }
        return p;
    }

    static std::filesystem::path dump_file(const scratch_dir & dir, pid_t pid)
    {
        return dir.path() / "logs" / ("kvn_httpd_" + std::to_string(pid) + "_crash_dump.log");
    }

    static std::vector<pid_t> threads_of(pid_t pid)
    {
        std::vector<pid_t> tids;
        for (const auto & entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        {
            tids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
        std::sort(tids.begin(), tids.end());
        return tids;
    }

    // The thread's name and the system call it waits in (rt_sigtimedwait is 128).
    static std::string describe(pid_t pid, pid_t tid)
    {
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        std::string name = read_whole_file(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name + " (system call " + system_call_of(pid, tid) + ")";
    }

    // Waits for the faulted bridge to end, by SIGSEGV, and returns its dump file's text, which must
    // be one whole dump.
    static std::string one_whole_dump_after_sigsegv(httpd_process & p, const scratch_dir & dir)
    {
        const pid_t pid = p.pid();
        const auto r = p.finish();
        EXPECT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
        if (WIFSIGNALED(r.status))
        {
            EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        }
        const std::string text = read_whole_file(dump_file(dir, pid));
        EXPECT_EQ(text.rfind(dump_begin, 0), 0u) << text;
        EXPECT_EQ(occurrences(text, dump_begin), 1u) << text;
        EXPECT_TRUE(text.size() >= dump_end.size() &&
                    text.compare(text.size() - dump_end.size(), dump_end.size(), dump_end) == 0)
            << text;
        return text;
    }

    kvn::simcluster::cluster ring{3};
};

// Each thread in turn, one process each: SIGSEGV sent to that very thread (tgkill) leaves one whole
// dump and ends the process by the signal. Among them the logger's writer and the thread that waits
// for console signals, which hold no guard of their own.
TEST_F(crash_dump_of_httpd, a_fault_on_any_thread_leaves_a_whole_dump)
{
    std::vector<std::string> faulted;
    for (std::size_t index = 0;; ++index)
    {
        scratch_dir dir;
        const auto p = start_bridge(dir);
        ASSERT_TRUE(p) << "the bridge did not start";
        const pid_t pid = p->pid();
        const std::vector<pid_t> tids = threads_of(pid);
        if (index >= tids.size())
        {
            p->signal(SIGTERM);
            p->finish();
            break;
        }
        const pid_t tid = tids[index];
        const std::string thread = describe(pid, tid);
        SCOPED_TRACE("thread " + std::to_string(index) + ": " + thread);
        // A thread that ended meanwhile (one a request made, say) is passed over.
        if (::syscall(SYS_tgkill, pid, tid, SIGSEGV) != 0) continue;
        faulted.push_back(thread);

        const std::string text = one_whole_dump_after_sigsegv(*p, dir);
        EXPECT_NE(text.find("\nError context:\nSEH UNKNOWN EXCEPTION.\n\nBacktrace:\n + from address - 0x"),
                  std::string::npos)
            << text;
    }
    std::string all;
    for (const auto & t : faulted) all += "  " + t + "\n";
    EXPECT_GE(faulted.size(), 8u) << all;
    EXPECT_TRUE(std::any_of(faulted.begin(), faulted.end(),
                            [](const std::string & t) { return t.rfind("asynchronous lo", 0) == 0; }))
        << all;
    EXPECT_TRUE(std::any_of(faulted.begin(), faulted.end(),
                            [](const std::string & t) { return t.find("(system call 128)") != std::string::npos; }))
        << all;
}

// Makes the main thread of `pid` call `target` as a corrupted function pointer does: a tracer stops
// it in the system call it waits in, keeps that call from being restarted, pushes the pc as the
// call's return address and sets the pc to target, then lets it go. The thread faults at once.
// Empty, or what failed.
std::string call_from_outside(pid_t pid, std::uint64_t target)
{
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return std::string("seize: ") + std::strerror(errno);
    const auto fail = [pid](const char * what) {
        const std::string text = std::string(what) + ": " + std::strerror(errno);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return text;
    };
    if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return fail("interrupt");
    int status = 0;
    if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return "the thread did not stop";
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return fail("get registers");
    regs.orig_rax = ~0ull;
    regs.rsp -= 8;
    if (::ptrace(PTRACE_POKEDATA, pid, reinterpret_cast<void *>(regs.rsp), reinterpret_cast<void *>(regs.rip)) != 0)
        return fail("push the return address");
    regs.rip = target;
    if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) return fail("set registers");
    if (::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0) return std::string("detach: ") + std::strerror(errno);
    return {};
}

// The main thread, waiting for the server's threads to end, calls through a null, an unmapped and a
// kernel address. Its dump is whole, starts at the address called and goes on from the return address
// the call left, through the frames of the wait, up to main.
TEST_F(crash_dump_of_httpd, a_call_through_a_bad_pointer_leaves_a_whole_dump_that_leads_to_main)
{
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{0x414141414140}, std::uint64_t{0xffffffff81000000}})
    {
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(target));
        SCOPED_TRACE(std::string("a call to 0x") + hex);
        scratch_dir dir;
        const auto p = start_bridge(dir);
        ASSERT_TRUE(p) << "the bridge did not start";
        const pid_t pid = p->pid();
        // Until the main thread waits for the others (a futex): before that it may be making one,
        // with every signal kept off, and a fault then ends the process before any handler runs.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (system_call_of(pid, pid) != "202" && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(system_call_of(pid, pid), "202");

        const std::string failed = call_from_outside(pid, target);
        if (failed == std::string("seize: ") + std::strerror(EPERM))
        {
            p->signal(SIGTERM);
            p->finish();
            GTEST_SKIP() << "tracing is not permitted here: " << failed;
        }
        ASSERT_EQ(failed, "");
        const std::string text = one_whole_dump_after_sigsegv(*p, dir);
        EXPECT_NE(text.find(std::string("\nBacktrace:\n + from address - 0x") + hex + " - (symbol missing)\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" - kvn::www::run_bridge("), std::string::npos) << text;
        EXPECT_NE(text.find(" - main\n"), std::string::npos) << text;
    }
}

// A named pipe where the dump file goes: one without a reader would hold the open of the dump for
// ever, one whose reader reads nothing its writes. The process ends by the fault's signal all the
// same (with a reader, within the report's bound of 5 s), and the reader has what was written.
TEST_F(crash_dump_of_httpd, a_named_pipe_for_dump_file_does_not_hold_the_process)
{
    for (const bool reader_waits : {false, true})
    {
        SCOPED_TRACE(reader_waits ? "a reader that reads nothing" : "no reader");
        scratch_dir dir;
        const auto p = start_bridge(dir);
        ASSERT_TRUE(p) << "the bridge did not start";
        const auto dump = dump_file(dir, p->pid());
        ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);
        int reader = -1;
        if (reader_waits)
        {
            // Room for the dump's head (some 700 bytes up to its error context), not for the main
            // thread's back-trace after it.
            reader = kvn::test::open_stalled_reader(dump.c_str(), 1024);
            ASSERT_GE(reader, 0);
        }
        // Sent to the process, as a user sends it; with a reader, to the main thread itself, whose
        // back-trace is known to be the longer part of its dump.
        if (reader_waits)
        {
            ASSERT_EQ(::syscall(SYS_tgkill, p->pid(), p->pid(), SIGSEGV), 0);
        }
        else
        {
            p->signal(SIGSEGV);
        }
        const auto r = p->finish();
        ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
        if (reader >= 0)
        {
            const std::string head = kvn::test::written_to_stalled_pipe(reader);
            EXPECT_EQ(head.rfind(dump_begin, 0), 0u) << head;
            EXPECT_NE(head.find("\nError context:\nSEH UNKNOWN EXCEPTION.\n"), std::string::npos) << head;
            EXPECT_EQ(head.find(dump_end), std::string::npos) << head;
        }
    }
}

// The dump file meets the process's file-size limit, the bridge started as `prlimit --fsize` starts
// it (SIGXFSZ at its default action): the dump is cut there, and the process ends by the fault's
// signal all the same.
TEST_F(crash_dump_of_httpd, a_dump_at_the_file_size_limit_is_cut_there)
{
    // Room for the dump's head, not for the main thread's back-trace after it.
    constexpr std::size_t limit = 1024;
    scratch_dir dir;
    const auto p = start_bridge(dir, {"", "", [] {
                                          without_core.in_child();
                                          kvn::test::limit_file_size(limit);
                                      },
                                      "", {}});
    ASSERT_TRUE(p) << "the bridge did not start";
    ASSERT_EQ(::syscall(SYS_tgkill, p->pid(), p->pid(), SIGSEGV), 0);
    const auto r = p->finish();
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    const std::string text = read_whole_file(dump_file(dir, p->pid()));
    EXPECT_EQ(text.size(), limit);
    EXPECT_EQ(text.rfind(dump_begin, 0), 0u) << text;
    EXPECT_NE(text.find("\nError context:\nSEH UNKNOWN EXCEPTION.\n"), std::string::npos) << text;
}

} // namespace
