#include "kvn/platform/backtrace.hpp"
#include "kvn/platform/stack_walk.hpp"

#include "../shared/refused_system_call.hpp"
#include "../shared/sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)

// Outside any unnamed namespace: programs export their symbols, so these have names.
namespace kvn_stack_walk_test {

// Written after a call, so that the call is not made a jump; by several threads at once.
std::atomic<int> sink{0};

// The C library's back-trace and a walk from a context, taken in the same frame while it lives.
struct both_traces
{
    ucontext_t context;
    std::size_t expected_count;
    void * expected[64];
    std::size_t count;
    void * frames[64];
    bool interrupted[64];
};

__attribute__((noinline)) void capture_both(both_traces & out)
{
    getcontext(&out.context);
    const int n = ::backtrace(out.expected, 64);
    out.expected_count = n > 0 ? static_cast<std::size_t>(n) : 0;
    out.count = kvn::platform::walk_stack(kvn::platform::registers_of_context(&out.context), out.frames, 64,
                                          out.interrupted);
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
}

both_traces * in_handler = nullptr;

void capture_in_handler(int)
{
    capture_both(*in_handler);
}

// Captures under `depth` frames of its own, or in the handler of a signal raised there.
__attribute__((noinline)) void nested(int depth, both_traces & out, bool through_a_signal)
{
    if (depth == 0)
    {
        if (!through_a_signal) return capture_both(out);
        in_handler = &out;
        struct sigaction action{};
        action.sa_handler = &capture_in_handler;
        sigaction(SIGUSR1, &action, nullptr);
        raise(SIGUSR1);
        signal(SIGUSR1, SIG_DFL);
        return;
    }
    nested(depth - 1, out, through_a_signal);
    sink = depth; // keeps the call from becoming a jump
}

__attribute__((noinline)) int leaf(int x)
{
    asm volatile("");
    return x + 1;
}

int data_word[4] = {1, 2, 3, 4};

// What the handler of the child's fault found, for the parent to look at.
struct walk_result
{
    std::size_t expected_count;
    void * expected[64];
    std::size_t count;
    void * frames[64];
    bool interrupted[64];
};
walk_result * shared_result = nullptr;

using function = void (*)();
function volatile target = nullptr;

// A call through a bad pointer, as a corrupted one makes it: the call leaves its return address at
// the top of the stack and the processor faults fetching the first instruction. (The undefined-
// behaviour sanitizer would read the bytes before the target first, and fault there.)
__attribute__((noinline, no_sanitize("address", "undefined"))) void call_through()
{
    const int n = ::backtrace(shared_result->expected, 64);
    shared_result->expected_count = n > 0 ? static_cast<std::size_t>(n) : 0;
    target();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void outer_caller()
{
    call_through();
    sink = 1;
}

} // namespace kvn_stack_walk_test

namespace {

using kvn::platform::frame_registers;
using kvn::platform::walk_stack;
namespace t = kvn_stack_walk_test;

std::string name_of(void * address)
{
    return kvn::platform::symbol_name(address);
}

// The index of the first frame in `function`, or count.
std::size_t index_of(void * const * frames, std::size_t count, const std::string & function)
{
    std::size_t i = 0;
    while (i < count && name_of(frames[i]) != function) ++i;
    return i;
}

// The walk reads memory through process_vm_readv, which a sandbox's filter may refuse: each walk
// that reads the stack runs once as the kernel copies and once under such a filter.
constexpr int kernel_copies = 0;
const int readers[] = {kernel_copies, EPERM};

const char * reader_name(int refusal)
{
    return refusal == kernel_copies ? "the kernel copies memory" : "a filter refuses the kernel's copy";
}

// Runs body in a child process whose calls of process_vm_readv fail with `refusal` (none when
// kernel_copies); returns its wait status, which is 0 when body returned.
template <typename Body>
int run_in_child(int refusal, Body body)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0)
    {
        prctl(PR_SET_DUMPABLE, 0); // no core files from the faults on purpose
        if (refusal != kernel_copies && !kvn::test::refuse_system_call(SYS_process_vm_readv, refusal)) _exit(4);
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// Memory a child writes and its parent reads, of plain records.
template <typename T>
struct shared_with_child
{
    explicit shared_with_child(std::size_t count) : count(count)
    {
        void * p = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) items = static_cast<T *>(p); // zeroed
    }
    ~shared_with_child()
    {
        if (items != nullptr) munmap(items, count * sizeof(T));
    }
    shared_with_child(const shared_with_child &) = delete;
    shared_with_child & operator=(const shared_with_child &) = delete;

    std::size_t count;
    T * items{nullptr};
};

const std::string capture_both_name = "kvn_stack_walk_test::capture_both(kvn_stack_walk_test::both_traces&)";
const std::string nested_name = "kvn_stack_walk_test::nested(int, kvn_stack_walk_test::both_traces&, bool)";

// Over an ordinary stack the walk finds what the C library's back-trace finds, frame for frame,
// down to the program's entry; through the frame of a signal's handler as well, which the unwind
// tables describe with expressions. The context's pc and the one the signal interrupted are the
// instructions stopped at; every other is a return address.
TEST(walk_stack, finds_the_frames_the_c_librarys_back_trace_finds)
{
    for (const bool through_a_signal : {false, true})
    {
        SCOPED_TRACE(through_a_signal ? "in a signal's handler" : "an ordinary stack");
        t::both_traces r{};
        t::nested(5, r, through_a_signal);

        // The C library's starts in its own caller (after a sanitizer's interceptor, if any), the
        // walk at the context's pc: both in the same frame.
        const std::size_t first = index_of(r.expected, r.expected_count, capture_both_name);
        ASSERT_LT(first, r.expected_count);
        ASSERT_GE(r.count, 1u);
        EXPECT_EQ(r.frames[0], reinterpret_cast<void *>(r.context.uc_mcontext.gregs[REG_RIP]));
        EXPECT_EQ(name_of(r.frames[0]), capture_both_name);
        ASSERT_EQ(r.count, r.expected_count - first);
        for (std::size_t i = 1; i < r.count; ++i)
        {
            EXPECT_EQ(r.frames[i], r.expected[first + i]) << "frame " << i << ": " << name_of(r.frames[i]);
        }
        EXPECT_EQ(std::count_if(r.frames, r.frames + r.count, [](void * f) { return name_of(f) == nested_name; }), 6);
        EXPECT_NE(index_of(r.frames, r.count, "main"), r.count);
        if (through_a_signal)
        {
            EXPECT_EQ(name_of(r.frames[1]), "kvn_stack_walk_test::capture_in_handler(int)");
        }
        EXPECT_TRUE(r.interrupted[0]);
        // The handler, then the signal's return path, then what the signal stopped.
        const auto stopped = std::count(r.interrupted + 1, r.interrupted + r.count, true);
        EXPECT_EQ(stopped, through_a_signal ? 1 : 0);
        if (through_a_signal)
        {
            EXPECT_GE(std::find(r.interrupted + 1, r.interrupted + r.count, true) - r.interrupted, 3);
        }
    }
}

// Threads that walk their stacks at the same time each find their own frames, as the C library's
// back-trace does, whichever reader serves: a reader shared between walks would hand one walk the
// bytes another asked for.
TEST(walk_stack, walks_on_several_threads_at_once_find_each_its_own_frames)
{
    constexpr int threads = 4;
    constexpr int walks = 200;
    for (const int refusal : readers)
    {
        SCOPED_TRACE(reader_name(refusal));
        // Per thread, the walks whose frames were not the C library's.
        const shared_with_child<int> wrong(threads);
        ASSERT_NE(wrong.items, nullptr);
        const int status = run_in_child(refusal, [&] {
            std::vector<std::thread> running;
            for (int k = 0; k < threads; ++k)
            {
                running.emplace_back([k, &wrong] {
                    for (int i = 0; i < walks; ++i)
                    {
                        t::both_traces r{};
                        t::nested(k + 1, r, false);
                        const std::size_t first = index_of(r.expected, r.expected_count, capture_both_name);
                        const bool same = first < r.expected_count && r.count == r.expected_count - first &&
                                          std::equal(r.frames + 1, r.frames + r.count, r.expected + first + 1);
                        if (!same) ++wrong.items[k];
                    }
                });
            }
            for (std::thread & thread : running) thread.join();
        });
        EXPECT_EQ(status, 0);
        for (int k = 0; k < threads; ++k) EXPECT_EQ(wrong.items[k], 0) << "thread " << k;
    }
}

TEST(walk_stack, fills_at_most_the_capacity)
{
    ucontext_t context{};
    getcontext(&context);
    const frame_registers start = kvn::platform::registers_of_context(&context);
    // The context's own frame still lives: the walk reads only what is above it.
    void * two[2] = {};
    EXPECT_EQ(walk_stack(start, two, 2), 2u);
    EXPECT_EQ(two[0], reinterpret_cast<void *>(context.uc_mcontext.gregs[REG_RIP]));
    EXPECT_EQ(walk_stack(start, two, 1), 1u);
    EXPECT_EQ(walk_stack(start, nullptr, 4), 0u);
    EXPECT_EQ(walk_stack(start, two, 0), 0u);
}

int lowest_free_descriptor()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}

// Memory: a readable page and, after it, a page without access.
struct guarded_page
{
    guarded_page()
    {
        void * p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<unsigned char *>(p);
        mprotect(base + page, page, PROT_NONE);
    }
    ~guarded_page()
    {
        if (base != nullptr) munmap(base, 2 * page);
    }
    std::uint64_t readable_end() const { return reinterpret_cast<std::uint64_t>(base + page); }
    std::uint64_t no_access() const { return reinterpret_cast<std::uint64_t>(base + page); }
    void put(std::uint64_t at, std::uint64_t value) const { std::memcpy(reinterpret_cast<void *>(at), &value, 8); }

    static constexpr std::size_t page = 4096;
    unsigned char * base{nullptr};
};

// Registers that lead nowhere good: the walk ends where they stop making sense, without a fault
// (which would end the child that walks), leaving errno as it was and no descriptor open, whichever
// reader serves.
TEST(walk_stack, ends_without_a_fault_where_the_registers_or_the_stack_lead_nowhere)
{
    t::both_traces ordinary{};
    t::nested(2, ordinary, false);
    const frame_registers real = kvn::platform::registers_of_context(&ordinary.context);
    const guarded_page memory;
    ASSERT_NE(memory.base, nullptr);
    // A return address into nested(), whose frame goes past the top of a stack in `memory`.
    const std::size_t in_nested = index_of(ordinary.expected, ordinary.expected_count, nested_name);
    ASSERT_LT(in_nested, ordinary.expected_count);
    const auto return_into_nested = reinterpret_cast<std::uint64_t>(ordinary.expected[in_nested]);
    const auto leaf_entry = reinterpret_cast<std::uint64_t>(&t::leaf);
    constexpr std::uint64_t unmapped = 0x414141414140;

    struct registers_case
    {
        const char * name;
        std::uint64_t pc;
        std::uint64_t sp;
        std::uint64_t top_of_stack; // put at sp when sp is in `memory`
        std::vector<std::uint64_t> frames;
    };
    const std::uint64_t last_word = memory.readable_end() - 8;
    const registers_case cases[] = {
        {"a pc in no code, the stack pointer null", unmapped, 0, 0, {unmapped}},
        {"a pc in no code, the stack pointer on a page without access", unmapped, memory.no_access(), 0, {unmapped}},
        {"a pc in no code, a return address in no code", unmapped, last_word, unmapped, {unmapped}},
        {"a pc in no code, a null return address", unmapped, last_word, 0, {unmapped}},
        {"a pc in code, the stack pointer on a page without access", real.value[frame_registers::pc],
         memory.no_access(), 0, {real.value[frame_registers::pc]}},
        {"a pc in code, the stack pointer in the kernel's half", real.value[frame_registers::pc],
         0xffff800000000000, 0, {real.value[frame_registers::pc]}},
        {"a return address in no code", leaf_entry, last_word, unmapped, {leaf_entry, unmapped}},
        {"a caller's frame past the stack's last readable word", leaf_entry, last_word, return_into_nested,
         {leaf_entry, return_into_nested}},
        {"a call through a bad pointer whose caller's frame goes past the readable stack", unmapped, last_word,
         return_into_nested, {unmapped, return_into_nested}},
    };
    constexpr std::size_t case_count = sizeof(cases) / sizeof(cases[0]);
    // errno as the walk found it: a fault handler that calls it must leave errno as it was.
    constexpr int errno_before = EDOM;
    struct walk_found
    {
        std::size_t count;
        void * frames[64];
        int errno_after;
    };
    for (const int refusal : readers)
    {
        SCOPED_TRACE(reader_name(refusal));
        const shared_with_child<walk_found> found(case_count);
        // The first descriptor free before the walks and after them.
        const shared_with_child<int> free_descriptor(2);
        ASSERT_NE(found.items, nullptr);
        ASSERT_NE(free_descriptor.items, nullptr);
        const int status = run_in_child(refusal, [&] {
            free_descriptor.items[0] = lowest_free_descriptor();
            for (std::size_t i = 0; i < case_count; ++i)
            {
                const registers_case & c = cases[i];
                frame_registers start = real;
                start.value[frame_registers::pc] = c.pc;
                start.value[frame_registers::sp] = c.sp;
                start.value[6] = c.sp; // rbp, should a frame's address be counted from it
                if (c.sp == last_word) memory.put(c.sp, c.top_of_stack);
                walk_found & f = found.items[i];
                errno = errno_before;
                f.count = walk_stack(start, f.frames, 64);
                f.errno_after = errno;
            }
            free_descriptor.items[1] = lowest_free_descriptor();
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(free_descriptor.items[1], free_descriptor.items[0]) << "a descriptor left open";
        for (std::size_t i = 0; i < case_count; ++i)
        {
            const registers_case & c = cases[i];
            SCOPED_TRACE(c.name);
            const walk_found & f = found.items[i];
            std::vector<std::uint64_t> frames;
            for (std::size_t k = 0; k < f.count && k < 64; ++k) frames.push_back(reinterpret_cast<std::uint64_t>(f.frames[k]));
            EXPECT_EQ(frames, c.frames);
            EXPECT_EQ(f.errno_after, errno_before);
        }
    }
}

// A call through a bad pointer, in a child whose fault handler walks the faulting context: the walk
// starts at the bad pc, goes on from the return address the call left, in the caller, and from
// there finds the frames the C library's back-trace found in the caller just before the call,
// whichever reader serves.
TEST(walk_stack, goes_on_from_the_return_address_of_a_call_through_a_bad_pointer)
{
    struct target_case
    {
        const char * name;
        std::uint64_t pc;
    };
    const target_case cases[] = {
        {"null", 0},
        {"unmapped", 0x414141414140},
        {"the kernel's", 0xffffffff81000000},
        {"data", reinterpret_cast<std::uint64_t>(&t::data_word[0])},
    };
    for (const int refusal : readers)
    {
        for (const target_case & c : cases)
        {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(reader_name(refusal));
            const shared_with_child<t::walk_result> shared(1);
            ASSERT_NE(shared.items, nullptr);
            t::shared_result = shared.items;
            const int status = run_in_child(refusal, [&] {
                struct sigaction action{};
                action.sa_flags = SA_SIGINFO;
                action.sa_sigaction = [](int, siginfo_t *, void * context) {
                    t::shared_result->count = kvn::platform::capture_backtrace(context, t::shared_result->frames, 64,
                                                                               t::shared_result->interrupted);
                    _exit(0);
                };
                sigaction(SIGSEGV, &action, nullptr);
                t::target = reinterpret_cast<t::function>(c.pc);
                t::outer_caller();
                _exit(3);
            });
            EXPECT_EQ(status, 0);

            const t::walk_result & r = *t::shared_result;
            const std::size_t first = index_of(r.expected, r.expected_count, "kvn_stack_walk_test::call_through()");
            ASSERT_LT(first, r.expected_count);
            ASSERT_EQ(r.count, r.expected_count - first + 1);
            EXPECT_EQ(reinterpret_cast<std::uint64_t>(r.frames[0]), c.pc);
            EXPECT_EQ(name_of(r.frames[1]), "kvn_stack_walk_test::call_through()");
            for (std::size_t i = 2; i < r.count; ++i)
            {
                EXPECT_EQ(r.frames[i], r.expected[first + i - 1]) << "frame " << i << ": " << name_of(r.frames[i]);
            }
            EXPECT_EQ(name_of(r.frames[2]), "kvn_stack_walk_test::outer_caller()");
            EXPECT_NE(index_of(r.frames, r.count, "main"), r.count);
            EXPECT_TRUE(r.interrupted[0]);
            EXPECT_EQ(std::count(r.interrupted + 1, r.interrupted + r.count, true), 0);
        }
    }
}

} // namespace

#endif
