// The report of a fault allocates nothing: the thread that faulted may hold the allocator's lock, and
// an allocation would then wait for it for ever. This program replaces the C library's allocation
// functions with ones that end the process with a status of their own once a fault is under way, and
// that find no memory on a thread that asks them to. (The sanitizers' builds leave it out: their
// allocators replace these functions themselves.)

#include "kvn/sys/crash.hpp"

#include "../foundation/child_process.hpp"
#include "../foundation/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

extern "C" {
void * __libc_malloc(std::size_t size);
void * __libc_calloc(std::size_t count, std::size_t size);
void * __libc_realloc(void * p, std::size_t size);
void __libc_free(void * p);
void * __libc_memalign(std::size_t alignment, std::size_t size);
void * __libc_valloc(std::size_t size);
void * __libc_pvalloc(std::size_t size);
}

namespace {

// Set just before a fault on purpose; the child that sets it does nothing else afterwards.
std::atomic<bool> faulting{false};
constexpr int allocated_while_faulting = 99;

void check() noexcept
{
    if (!faulting.load(std::memory_order_relaxed)) return;
    static const char text[] = "an allocation while a fault is reported\n";
    [[maybe_unused]] const ssize_t n = ::write(2, text, sizeof(text) - 1);
    ::_exit(allocated_while_faulting);
}

// Set on a thread that is to find no memory, as once the address space has run out.
thread_local bool out_of_memory = false;

bool refused() noexcept
{
    if (!out_of_memory) return false;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {

void * malloc(std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_malloc(size);
}

void * calloc(std::size_t count, std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_calloc(count, size);
}

void * realloc(void * p, std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_realloc(p, size);
}

void free(void * p)
{
    check();
    __libc_free(p);
}

void * memalign(std::size_t alignment, std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_memalign(alignment, size);
}

void * aligned_alloc(std::size_t alignment, std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void ** out, std::size_t alignment, std::size_t size)
{
    check();
    void * p = refused() ? nullptr : __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void * valloc(std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_valloc(size);
}

void * pvalloc(std::size_t size)
{
    check();
    return refused() ? nullptr : __libc_pvalloc(size);
}

} // extern "C"

// Outside any unnamed namespace, so that the back-trace names them (and demangles their names).
namespace kvn_fault_alloc_test {

int * volatile null_pointer = nullptr;

__attribute__((noinline)) void write_at(int * p)
{
    faulting.store(true);
    *static_cast<volatile int *>(p) = 1;
}

__attribute__((noinline)) void send_to_the_process(int signal_number)
{
    faulting.store(true);
    ::kill(::getpid(), signal_number);
}

} // namespace kvn_fault_alloc_test

namespace {

struct fault_case
{
    const char * name;
    void (*body)();
    const char * faulting_function;
};

const fault_case cases[] = {
    {"a fault on a guarded thread",
     [] {
         kvn::sys::seh_translator_guard guard;
         kvn_fault_alloc_test::write_at(kvn_fault_alloc_test::null_pointer);
     },
     "kvn_fault_alloc_test::write_at(int*)"},
    {"a fault on a thread without a guard",
     [] { std::thread([] { kvn_fault_alloc_test::write_at(kvn_fault_alloc_test::null_pointer); }).join(); },
     "kvn_fault_alloc_test::write_at(int*)"},
    {"a fault signal sent to the process",
     [] { kvn_fault_alloc_test::send_to_the_process(SIGSEGV); },
     "kvn_fault_alloc_test::send_to_the_process(int)"},
};

TEST(fault_report, allocates_nothing)
{
    for (const fault_case & c : cases)
    {
        SCOPED_TRACE(c.name);
        kvn::test::temp_dir dir;
        const auto dump = dir.path() / "dump.log";
        const int status = kvn::test::run_in_child(
            [&] {
                if (kvn::sys::init_error_handling(dump)) ::_exit(2);
                c.body();
                ::_exit(3);
            },
            /*quiet=*/false);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        std::ifstream in(dump.string());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find(std::string(" - ") + c.faulting_function + "\n"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find("-- END KELVARIN ERROR DUMP --"), std::string::npos) << text.str();
    }
}

// A thread whose first guard finds no memory left goes on without a report of its faults: what the
// guard keeps for the thread asks the C library for nothing that it would end the process over.
TEST(guard, first_taken_without_memory_does_nothing)
{
    const int status = kvn::test::run_in_child(
        [] {
            if (kvn::sys::init_error_handling("")) ::_exit(2);
            std::thread([] {
                stack_t before{};
                stack_t during{};
                ::sigaltstack(nullptr, &before);
                out_of_memory = true;
                {
                    const kvn::sys::seh_translator_guard guard;
                    ::sigaltstack(nullptr, &during);
                }
                out_of_memory = false;
                if (during.ss_flags != before.ss_flags || during.ss_sp != before.ss_sp) ::_exit(3);
            }).join();
        },
        /*quiet=*/false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
