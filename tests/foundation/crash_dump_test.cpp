// Faults end the process, so every fault here happens in a forked child; the parent checks how
// the child died and what the crash-dump file holds.

#include "kvn/sys/crash.hpp"
#include "kvn/time/clock.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"
#include "../shared/refused_system_call.hpp"
#include "../shared/sanitizers.hpp"
#include "../shared/stalled_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/version.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Outside any unnamed namespace, so that the back-trace can name them.
namespace kvn_crash_test {

volatile int zero = 0;
int * volatile null_pointer = nullptr;
volatile int recursion_limit = INT_MAX;
volatile int sink = 0;

// Results go to a volatile sink: an unused quotient could otherwise be dropped with its fault.
__attribute__((noinline, no_sanitize("undefined"))) void divide_by(int divisor)
{
    sink = 100 / divisor;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void read_at(int * p)
{
    sink = *static_cast<volatile int *>(p);
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void write_at(int * p)
{
    *static_cast<volatile int *>(p) = 1;
}

__attribute__((noinline, no_sanitize("address"))) int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < recursion_limit) frame[1] = static_cast<char>(recurse(depth + 1));
    return frame[0] + frame[1];
}

// A fault under `depth` frames of its own: a back-trace of all the frames it may hold.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_at_depth(int depth)
{
    if (depth > 0)
    {
        write_at_depth(depth - 1);
        sink = depth; // keeps the call from becoming a jump
        return;
    }
    write_at(null_pointer);
}

// Frees a block of the C library's allocator whose neighbour's header, which the allocator reads
// once it has locked the block's arena, lies on a page without access.
__attribute__((noinline, no_sanitize("address", "undefined"))) void free_beside_a_page_without_access()
{
    // Past the sizes the allocator keeps in per-thread caches, which it frees without a lock, and
    // below those it maps apart: a block of its arena, whose header is pages before its neighbour's.
    constexpr std::size_t size = 3 * 4096;
    char * const block = static_cast<char *>(std::malloc(size));
    void * const neighbour = std::malloc(size);
    // The usable bytes of a block end where the header of the block after it (its size) begins.
    const auto neighbour_size_field = reinterpret_cast<std::uintptr_t>(block) + ::malloc_usable_size(block);
    const std::uintptr_t page = neighbour_size_field & ~std::uintptr_t{4095};
    if (::mprotect(reinterpret_cast<void *>(page), 4096, PROT_NONE) != 0) _exit(4);
    std::free(block);
    sink = neighbour != nullptr;
}

using function = void (*)();
function volatile target = nullptr;

// A call through a corrupted function pointer: the call leaves its return address at the top of the
// stack and the processor faults fetching the first instruction.
__attribute__((noinline, no_sanitize("address", "undefined"))) void call_through_target()
{
    target();
    asm volatile("" ::: "memory"); // keeps the call from becoming a jump
}

int data_word = 1;

[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined"))) void write_and_never_return(int * p)
{
    *static_cast<volatile int *>(p) = 1;
    __builtin_trap();
}

// Its call is its last instruction: the return address the call leaves is past its end.
__attribute__((noinline, no_sanitize("address", "undefined"))) void ends_in_a_call_that_never_returns()
{
    write_and_never_return(null_pointer);
}

} // namespace kvn_crash_test

namespace {

namespace stdfs = std::filesystem;
using kvn::sys::seh_translator_guard;

constexpr const char integer_division_sentence[] =
    "The thread tried to divide an integer value by an integer divisor of zero.";
constexpr const char stack_overflow_sentence[] = "The thread used up its stack.";

class crash_dump : public ::testing::Test
{
protected:
    // Runs body in a child process and returns its wait status.
    template <typename Body>
    static int run_in_child(Body body, bool quiet = false)
    {
        return kvn::test::run_in_child(std::move(body), quiet);
    }

    std::string dump_text() const
    {
        std::ifstream in(dump_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::size_t occurrences(const std::string & text, const std::string & what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

    // The text between each BEGIN line and its END line; fails when they do not pair up.
    static std::vector<std::string> dumps_in(const std::string & text)
    {
        static const std::string begin = "\n-- BEGIN KELVARIN ERROR DUMP --\n";
        static const std::string end = "\n-- END KELVARIN ERROR DUMP --\n";
        std::vector<std::string> dumps;
        std::size_t at = 0;
        while (at < text.size())
        {
            const auto b = text.find(begin, at);
            if (b != at)
            {
                ADD_FAILURE() << "text outside a dump at " << at;
                break;
            }
            const auto e = text.find(end, b + begin.size());
            if (e == std::string::npos)
            {
                ADD_FAILURE() << "dump without its END line";
                break;
            }
            if (text.find(begin, b + begin.size()) < e) ADD_FAILURE() << "BEGIN inside a dump";
            dumps.push_back(text.substr(b + begin.size(), e - b - begin.size()));
            at = e + end.size();
        }
        return dumps;
    }

    // Under AddressSanitizer its own handler comes before the default action and exits instead.
    static void expect_default_course(int status, int signal_number)
    {
#if defined(KVN_TEST_ADDRESS_SANITIZER)
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
        if (WIFSIGNALED(status))
        {
            EXPECT_EQ(WTERMSIG(status), signal_number);
        }
#else
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
#endif
    }

    static void expect_killed_by(int status, int signal_number)
    {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
    }

    void init() const
    {
        if (kvn::sys::init_error_handling(dump_path.string())) _exit(2);
    }

    // The file holds one dump, whole, whose back-trace names `function`.
    void expect_one_whole_dump_naming(const std::string & function) const
    {
        const std::string text = dump_text();
        const auto dumps = dumps_in(text);
        ASSERT_EQ(dumps.size(), 1u) << text;
        EXPECT_NE(dumps[0].find("\nBacktrace:\n"), std::string::npos) << dumps[0];
        EXPECT_NE(dumps[0].find(" - " + function + "\n"), std::string::npos) << dumps[0];
    }

    kvn::test::temp_dir temp;
    const stdfs::path directory{temp.path().string()};
    stdfs::path dump_path{directory / "kvn_httpd_1_crash_dump.log"};
};

// One dump of each kind of fault, each in its own child.
struct fault_case
{
    const char * name;
    void (*trigger)();
    int signal_number;
    const char * context_pattern; // the error context, as a regular expression
    const char * first_frame;     // the back-trace's first line after its address, as a regular expression
    const char * faulting_function;
    bool on_the_main_thread;      // the back-trace goes on to main
};

const char hex16[] = "[0-9a-f]{16}";
const std::string register_line = "\nrax = 0x[0-9a-f]{14,16} \\| rbx = 0x[0-9a-f]{14,16} \\| rcx = 0x[0-9a-f]{14,16} \\| "
                                  "rdx = 0x[0-9a-f]{14,16} \\| rsi = 0x[0-9a-f]{14,16} \\| rdi = 0x[0-9a-f]{14,16} \\| "
                                  "rsp = 0x[0-9a-f]{14,16} \\| rbp = 0x[0-9a-f]{14,16}";
const std::string null_read_pattern =
    std::string("Read access violation at address 0x0000000000000000 \\(rip = 0x") + hex16 + "\\)" + register_line;
const std::string null_write_pattern =
    std::string("Write access violation at address 0x0000000000000000 \\(rip = 0x") + hex16 + "\\)" + register_line;

void overflow_the_stack_on_a_small_thread()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    pthread_create(
        &thread, &attributes,
        [](void *) -> void * {
            seh_translator_guard guard;
            kvn_crash_test::recurse(0);
            return nullptr;
        },
        nullptr);
    pthread_join(thread, nullptr);
}

// The error context of an instruction fetch at `pc`, which the faulting address and rip both are.
std::string jump_pattern(const std::string & pc)
{
    return "Dep access violation at address 0x" + pc + " \\(rip = 0x" + pc + "\\)" + register_line;
}
const std::string null_jump_pattern = jump_pattern("0000000000000000");
const std::string unmapped_jump_pattern = jump_pattern("0000414141414140");
const std::string kernel_jump_pattern = jump_pattern("ffffffff81000000");
const std::string data_jump_pattern = jump_pattern(hex16);

template <std::uint64_t pc>
void call_through()
{
    kvn_crash_test::target = reinterpret_cast<kvn_crash_test::function>(pc);
    kvn_crash_test::call_through_target();
}

void call_into_data()
{
    kvn_crash_test::target = reinterpret_cast<kvn_crash_test::function>(&kvn_crash_test::data_word);
    kvn_crash_test::call_through_target();
}

const char missing_symbol[] = " - \\(symbol missing\\)";
const std::string unmapped_first_frame = std::string("0000414141414140") + missing_symbol;
const std::string null_first_frame = std::string("0000000000000000") + missing_symbol;
const std::string kernel_first_frame = std::string("ffffffff81000000") + missing_symbol;
const std::string data_first_frame = std::string(hex16) + " - kvn_crash_test::data_word";

const fault_case fault_cases[] = {
    {"integer division by zero", [] { kvn_crash_test::divide_by(kvn_crash_test::zero); }, SIGFPE,
     integer_division_sentence, "[0-9a-f]{16} - kvn_crash_test::divide_by\\(int\\)", "kvn_crash_test::divide_by(int)",
     true},
    {"null read", [] { kvn_crash_test::read_at(kvn_crash_test::null_pointer); }, SIGSEGV, null_read_pattern.c_str(),
     "[0-9a-f]{16} - kvn_crash_test::read_at\\(int\\*\\)", "kvn_crash_test::read_at(int*)", true},
    {"null write", [] { kvn_crash_test::write_at(kvn_crash_test::null_pointer); }, SIGSEGV,
     null_write_pattern.c_str(), "[0-9a-f]{16} - kvn_crash_test::write_at\\(int\\*\\)",
     "kvn_crash_test::write_at(int*)", true},
    // The caller's frame is named after the return address's byte before, which is still the caller's.
    {"null write in a function that never returns, called last", &kvn_crash_test::ends_in_a_call_that_never_returns,
     SIGSEGV, null_write_pattern.c_str(), "[0-9a-f]{16} - kvn_crash_test::write_and_never_return\\(int\\*\\)",
     "kvn_crash_test::ends_in_a_call_that_never_returns()", true},
    {"stack overflow", &overflow_the_stack_on_a_small_thread, SIGSEGV, stack_overflow_sentence,
     "[0-9a-f]{16} - kvn_crash_test::recurse\\(int\\)", "kvn_crash_test::recurse(int)", false},
    // A call through a bad pointer faults at a pc that no code is at: the back-trace goes on from the
    // return address the call left, in the caller.
    {"call through a null pointer", &call_through<0>, SIGSEGV, null_jump_pattern.c_str(), null_first_frame.c_str(),
     "kvn_crash_test::call_through_target()", true},
    {"call through an unmapped pointer", &call_through<0x414141414140>, SIGSEGV, unmapped_jump_pattern.c_str(),
     unmapped_first_frame.c_str(), "kvn_crash_test::call_through_target()", true},
    {"call through a kernel address", &call_through<0xffffffff81000000>, SIGSEGV, kernel_jump_pattern.c_str(),
     kernel_first_frame.c_str(), "kvn_crash_test::call_through_target()", true},
    {"call into data", &call_into_data, SIGSEGV, data_jump_pattern.c_str(), data_first_frame.c_str(),
     "kvn_crash_test::call_through_target()", true},
};

TEST_F(crash_dump, guarded_fault_writes_one_complete_dump_and_ends_by_its_signal)
{
    for (const auto & c : fault_cases)
    {
        SCOPED_TRACE(c.name);
        stdfs::remove(dump_path);
        const int status = run_in_child([&] {
            init();
            seh_translator_guard guard;
            c.trigger();
            _exit(3);
        });
        expect_killed_by(status, c.signal_number);

        const std::string text = dump_text();
        const auto dumps = dumps_in(text);
        ASSERT_EQ(dumps.size(), 1u) << text;
        const std::string & dump = dumps[0];

        // Header lines, in order.
        const std::regex header(
            "^The error occurred on \\d{4}\\.\\d{2}\\.\\d{2}-\\d{2}\\.\\d{2}\\.\\d{2}\\.\\d{9} in the process id \\d+\n"
            "kelvarin version 2\\.6\\.0 build [^\n]+\n"
            "Boost libraries version \\d+\\.\\d+\\.\\d+\n"
            "Intel tbb \\d+\\.\\d+ - interface \\d+\\.\\d+ - \\d+\\.0 compatible - runtime interface \\d+\\.\\d+\n"
            "Virtual memory: \\d+/\\d+\n"
            "Physical memory: \\d+/\\d+\n"
            "Operating system: Linux [^\n]+\n"
            "\nError context:\n");
        EXPECT_TRUE(std::regex_search(dump, header)) << dump;
        const std::string boost_line = "Boost libraries version " + std::to_string(BOOST_VERSION / 100000) + "." +
                                       std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                                       std::to_string(BOOST_VERSION % 100) + "\n";
        EXPECT_NE(dump.find(boost_line), std::string::npos) << dump;

        const std::regex context(std::string("\nError context:\n") + c.context_pattern + "\n\nBacktrace:\n");
        EXPECT_TRUE(std::regex_search(dump, context)) << dump;

        // Every back-trace line has the address and a name or the missing mark; the faulting
        // function is named.
        const auto backtrace = dump.substr(dump.find("\nBacktrace:\n") + 12);
        const std::regex frame_line("^ \\+ from address - 0x[0-9a-f]{16} - [^\n]+$");
        std::istringstream lines(backtrace);
        std::size_t frames = 0;
        for (std::string line; std::getline(lines, line);)
        {
            EXPECT_TRUE(std::regex_match(line, frame_line)) << line;
            ++frames;
        }
        EXPECT_GE(frames, 2u);
        EXPECT_LE(frames, 63u);
        // The faulting frame first, then its callers.
        EXPECT_TRUE(std::regex_search(backtrace, std::regex(std::string("^ \\+ from address - 0x") + c.first_frame + "\n")))
            << backtrace;
        EXPECT_NE(backtrace.find(std::string(" - ") + c.faulting_function + "\n"), std::string::npos) << backtrace;
        if (c.on_the_main_thread)
        {
            EXPECT_NE(backtrace.find(" - main\n"), std::string::npos) << backtrace;
        }
    }
}

// A sandbox's filter may refuse the system call through which the stack walk reads memory
// (process_vm_readv), with EPERM, or with ENOSYS as a kernel without it does; the filter may come
// before error handling starts or after. A filter that ends the process on that call, as a service
// manager's does by default, is in force from the process's start. The back-trace is whole all the same, from the faulting
// frame through each of its callers to main.
TEST_F(crash_dump, a_filter_that_refuses_the_kernels_copy_of_memory_leaves_a_whole_back_trace)
{
    struct refusal_case
    {
        const char * name;
        int error; // 0: the filter ends the process on the call instead
        bool filter_first;
        void (*trigger)();
        const char * caller; // named this many times in the back-trace
        std::size_t caller_frames;
    };
    const refusal_case cases[] = {
        {"EPERM from the start, a call through a null pointer", EPERM, true, &call_through<0>,
         "kvn_crash_test::call_through_target()", 1},
        {"ENOSYS once error handling runs, a call through a null pointer", ENOSYS, false, &call_through<0>,
         "kvn_crash_test::call_through_target()", 1},
        {"EPERM once error handling runs, a null write 8 calls deep", EPERM, false, [] { kvn_crash_test::write_at_depth(8); },
         "kvn_crash_test::write_at_depth(int)", 9},
        {"ENOSYS from the start, a null write 8 calls deep", ENOSYS, true, [] { kvn_crash_test::write_at_depth(8); },
         "kvn_crash_test::write_at_depth(int)", 9},
        {"ending the process from the start, a call through a null pointer", 0, true, &call_through<0>,
         "kvn_crash_test::call_through_target()", 1},
        {"ending the process from the start, a null write 8 calls deep", 0, true,
         [] { kvn_crash_test::write_at_depth(8); }, "kvn_crash_test::write_at_depth(int)", 9},
    };
    for (const refusal_case & c : cases)
    {
        SCOPED_TRACE(c.name);
        stdfs::remove(dump_path);
        const auto filter = [&] {
            return c.error == 0 ? kvn::test::kill_on_system_call(SYS_process_vm_readv)
                                : kvn::test::refuse_system_call(SYS_process_vm_readv, c.error);
        };
        const int status = run_in_child([&] {
            if (c.filter_first && !filter()) _exit(4);
            init();
            if (!c.filter_first && !filter()) _exit(4);
            seh_translator_guard guard;
            c.trigger();
            _exit(3);
        });
        expect_killed_by(status, SIGSEGV);
        expect_one_whole_dump_naming(c.caller);
        const std::string text = dump_text();
        EXPECT_EQ(occurrences(text, std::string(" - ") + c.caller + "\n"), c.caller_frames) << text;
        EXPECT_NE(text.find(" - main\n"), std::string::npos) << text;
    }
}

std::string dump_time_text(const kvn::time::calendar & c)
{
    return fmt::format("{:04}.{:02}.{:02}-{:02}.{:02}.{:02}.{:09}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.nanoseconds);
}

std::string now_as_dump_time()
{
    ::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return dump_time_text(kvn::timespec_to_calendar(kvn::timespec{now.tv_sec, now.tv_nsec}));
}

TEST_F(crash_dump, the_dump_names_the_faulting_process_and_the_time_of_the_fault)
{
    const std::string before = now_as_dump_time();
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_DUMPABLE, 0);
        init();
        seh_translator_guard guard;
        kvn_crash_test::divide_by(kvn_crash_test::zero);
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string after = now_as_dump_time();
    expect_killed_by(status, SIGFPE);

    const std::string text = dump_text();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("The error occurred on ([0-9.-]{29}) in the process id (\\d+)\n")))
        << text;
    // Fixed-width fields: the texts order as the times do.
    EXPECT_LE(before, match[1].str());
    EXPECT_GE(after, match[1].str());
    EXPECT_EQ(match[2].str(), std::to_string(pid));
}

TEST_F(crash_dump, two_faults_append_two_dumps_to_the_same_file)
{
    expect_killed_by(run_in_child([&] {
                         init();
                         seh_translator_guard guard;
                         kvn_crash_test::divide_by(kvn_crash_test::zero);
                     }),
                     SIGFPE);
    expect_killed_by(run_in_child([&] {
                         init();
                         seh_translator_guard guard;
                         kvn_crash_test::read_at(kvn_crash_test::null_pointer);
                     }),
                     SIGSEGV);

    const auto dumps = dumps_in(dump_text());
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_NE(dumps[0].find(integer_division_sentence), std::string::npos);
    EXPECT_NE(dumps[1].find("Read access violation at address 0x0000000000000000"), std::string::npos);
    for (const auto & d : dumps) EXPECT_NE(d.find("\nBacktrace:\n"), std::string::npos);
}

// A named pipe in the dump file's place: without a reader its open would wait for one, and a reader
// that reads nothing stalls the writes. Either way the process ends by the fault's signal: at once
// without a reader; with one, within the report's bound, the reader keeping what was written. The
// faulting threads keep every other signal off, as the console's signal thread keeps some, and with
// several, the others fault while the first report hangs.
TEST_F(crash_dump, a_named_pipe_for_dump_file_cannot_hold_the_process)
{
    struct pipe_case
    {
        const char * name;
        bool reader;
        int faulting_threads;
    };
    const pipe_case cases[] = {
        {"no reader, one fault", false, 1},
        {"no reader, four faults at once", false, 4},
        {"a reader that reads nothing, one fault", true, 1},
        {"a reader that reads nothing, four faults at once", true, 4},
    };
    for (const pipe_case & c : cases)
    {
        SCOPED_TRACE(c.name);
        stdfs::remove(dump_path);
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            prctl(PR_SET_DUMPABLE, 0);
            init();
            // After the check of the path, which creates and removes a file there.
            if (::mkfifo(dump_path.c_str(), 0600) != 0) _exit(4);
            char byte = 0;
            if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(5);
            sigset_t all_but_faults;
            sigfillset(&all_but_faults);
            for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all_but_faults, s);
            pthread_sigmask(SIG_BLOCK, &all_but_faults, nullptr); // the threads inherit it
            std::atomic<int> started{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < c.faulting_threads; ++i)
            {
                threads.emplace_back([&] {
                    seh_translator_guard guard;
                    started.fetch_add(1);
                    while (started.load() < c.faulting_threads) std::this_thread::yield();
                    kvn_crash_test::write_at_depth(70);
                });
            }
            for (auto & t : threads) t.join();
            _exit(3);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        int reader = -1;
        if (c.reader)
        {
            // Room for the dump's head (some 1 KiB), not its back-trace of 63 frames.
            reader = kvn::test::open_stalled_reader(dump_path.c_str(), 2048);
            ASSERT_GE(reader, 0);
        }
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        const int status = kvn::test::wait_for_child(pid);
        for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        expect_default_course(status, SIGSEGV);
        if (reader >= 0)
        {
            const std::string head = kvn::test::written_to_stalled_pipe(reader);
            EXPECT_EQ(head.rfind("\n-- BEGIN KELVARIN ERROR DUMP --\n", 0), 0u) << head;
            EXPECT_NE(head.find("\nError context:\nWrite access violation at address 0x0000000000000000"),
                      std::string::npos) << head;
            EXPECT_EQ(occurrences(head, "-- BEGIN KELVARIN ERROR DUMP --"), 1u) << head;
            EXPECT_EQ(head.find("-- END KELVARIN ERROR DUMP --"), std::string::npos) << head;
        }
    }
}

// A fault inside the allocator while the thread holds its lock: a block is freed whose neighbour's
// header lies on a page without access, which the allocator reads with the arena locked. A report
// that allocated (the names of its back-trace, say) would wait for that lock for ever; the whole dump
// shows that it takes none. On a thread of its own, which has an arena of its own and makes the
// process one the allocator locks for.
TEST_F(crash_dump, a_fault_while_the_allocators_lock_is_held_leaves_a_whole_dump)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
    const int status = run_in_child([&] {
        init();
        std::thread([] {
            seh_translator_guard guard;
            kvn_crash_test::free_beside_a_page_without_access();
        }).join();
        _exit(3);
    });
    expect_killed_by(status, SIGSEGV);
    expect_one_whole_dump_naming("kvn_crash_test::free_beside_a_page_without_access()");
    // The fault is the allocator's own, under its free function.
    EXPECT_TRUE(std::regex_search(dump_text(), std::regex(" - [_a-z]*free\n"))) << dump_text();
}

// A fault signal sent to the process names no thread, and the system hands it to any thread that
// does not keep it off: one without a guard (here, as the main thread keeps the signal off until
// another thread surely has it) reports it as the main thread would.
TEST_F(crash_dump, a_fault_signal_sent_to_the_process_is_reported_by_the_thread_that_takes_it)
{
    const int status = run_in_child([&] {
        init();
        seh_translator_guard guard;
        // Made before the main thread keeps the signal off, so that it does not inherit that.
        std::atomic<bool> go{false};
        std::thread([&go] {
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::kill(::getpid(), SIGSEGV);
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }).detach();
        sigset_t faults;
        sigemptyset(&faults);
        sigaddset(&faults, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &faults, nullptr);
        go.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(6);
    });
    expect_killed_by(status, SIGSEGV);
    const auto dumps = dumps_in(dump_text());
    ASSERT_EQ(dumps.size(), 1u) << dump_text();
    EXPECT_NE(dumps[0].find("\nError context:\nSEH UNKNOWN EXCEPTION.\n\nBacktrace:\n"), std::string::npos) << dumps[0];
}

TEST_F(crash_dump, empty_path_writes_no_file_and_still_ends_by_the_signal)
{
    expect_killed_by(run_in_child([&] {
                         if (kvn::sys::init_error_handling("")) _exit(2);
                         seh_translator_guard guard;
                         kvn_crash_test::divide_by(kvn_crash_test::zero);
                     }),
                     SIGFPE);
    EXPECT_TRUE(stdfs::is_empty(directory));
}

TEST_F(crash_dump, a_second_initialisation_keeps_the_first_path)
{
    const stdfs::path other = directory / "other.log";
    expect_killed_by(run_in_child([&] {
                         init();
                         if (kvn::sys::init_error_handling(other.string())) _exit(2);
                         seh_translator_guard guard;
                         kvn_crash_test::divide_by(kvn_crash_test::zero);
                     }),
                     SIGFPE);
    EXPECT_EQ(dumps_in(dump_text()).size(), 1u);
    EXPECT_FALSE(stdfs::exists(other));
}

TEST_F(crash_dump, inner_guard_ending_keeps_the_outer_one_in_force)
{
    expect_killed_by(run_in_child([&] {
                         init();
                         seh_translator_guard outer;
                         {
                             seh_translator_guard inner;
                         }
                         kvn_crash_test::divide_by(kvn_crash_test::zero);
                     }),
                     SIGFPE);
    EXPECT_EQ(dumps_in(dump_text()).size(), 1u);
}

// While error handling runs, a thread without a guard reports its faults as well: the logger's
// writer, the thread that waits for console signals and the threads of libraries hold none.
struct unguarded_case
{
    const char * name;
    void (*body)(const stdfs::path & path);
};

const unguarded_case unguarded_cases[] = {
    {"on a thread without a guard",
     [](const stdfs::path & path) {
         if (kvn::sys::init_error_handling(path.string())) _exit(2);
         seh_translator_guard guard; // on the main thread only
         std::thread([] { kvn_crash_test::divide_by(kvn_crash_test::zero); }).join();
     }},
    {"after the last guard ended",
     [](const stdfs::path & path) {
         if (kvn::sys::init_error_handling(path.string())) _exit(2);
         {
             seh_translator_guard outer;
             seh_translator_guard inner;
         }
         kvn_crash_test::divide_by(kvn_crash_test::zero);
     }},
    {"with a guard made before initialisation",
     [](const stdfs::path & path) {
         seh_translator_guard early;
         if (kvn::sys::init_error_handling(path.string())) _exit(2);
         kvn_crash_test::divide_by(kvn_crash_test::zero);
     }},
};

TEST_F(crash_dump, faults_on_threads_without_a_guard_leave_a_whole_dump)
{
    for (const auto & c : unguarded_cases)
    {
        SCOPED_TRACE(c.name);
        stdfs::remove(dump_path);
        const stdfs::path path = dump_path;
        expect_killed_by(run_in_child([&] { c.body(path); }), SIGFPE);
        expect_one_whole_dump_naming("kvn_crash_test::divide_by(int)");
    }
}

// After shutdown, faults are none of error handling's business: they take the default course and
// leave no dump.
TEST_F(crash_dump, faults_after_shutdown_take_the_default_course_without_a_dump)
{
    const stdfs::path path = dump_path;
    const int status = run_in_child(
        [&] {
            if (kvn::sys::init_error_handling(path.string())) _exit(2);
            kvn::sys::shutdown_error_handling();
            seh_translator_guard guard;
            kvn_crash_test::divide_by(kvn_crash_test::zero);
        },
        /*quiet=*/true);
    expect_default_course(status, SIGFPE);
    EXPECT_FALSE(stdfs::exists(dump_path) && stdfs::file_size(dump_path) > 0);
}

// A process once seen without a debugger stops looking for one; its forked child looks again.
TEST_F(crash_dump, guards_do_nothing_under_a_debugger)
{
    for (const bool parent_looked : {false, true})
    {
        SCOPED_TRACE(parent_looked ? "the parent looked before forking" : "nothing looked before");
        if (parent_looked)
        {
            ASSERT_FALSE(kvn::sys::init_error_handling(dump_path.string()));
            { const seh_translator_guard guard; }
            kvn::sys::shutdown_error_handling();
        }
        const pid_t pid = fork();
        if (pid == 0)
        {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
            init();
            stack_t before{};
            sigaltstack(nullptr, &before);
            seh_translator_guard guard;
            stack_t during{};
            sigaltstack(nullptr, &during);
            _exit(during.ss_sp == before.ss_sp && during.ss_flags == before.ss_flags ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "tracing is not permitted here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
