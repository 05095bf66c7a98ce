/*
 * Checks how the platform layer turns a synchronous fault into a record and hands it to a
 * reporter. Hand-built siginfo and x86-64 contexts go through make_fault_record to check the
 * exception code, the access kind, the faulting address and the copied registers. The
 * alternate_stack tests read the thread's sigaltstack before and after install, detach and remove.
 * The reporter tests fork a child that installs a SIGSEGV handler exiting with 42, then installs
 * the fault reporter and faults. A reporter that returns true ends the child by the signal. A
 * declining reporter, or one that was removed, lets the fault reach the earlier handler.
 */
#include "kvn/platform/fault.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

namespace ec = kvn::platform::exception_code;
namespace ak = kvn::platform::access_kind;

#if defined(__x86_64__)

// One row of the table: the signal and si_code as delivered, the faulting address, the trap
// number, error code and stack pointer placed in the context, and the exception code and access
// kind the record must carry.
struct classification_case
{
    const char * name;
    int signal_number;
    int signal_code;
    std::uint64_t address;
    std::uint64_t trap;
    std::uint64_t error;
    std::uint64_t rsp;
    std::uint32_t code;
    std::uint64_t kind; // checked for access violations and stack overflows only
};

// The stack pointer of every row. In the stack-overflow rows the distance of the faulting address
// below it decides the code: 8 or 0x8000 bytes below gives stack_overflow, while 0x100000 bytes
// below gives access_violation.
constexpr std::uint64_t stack_top = 0x00007ffd00100000ull;

// Rows whose si_code is SI_USER or SI_TKILL describe a signal sent by kill or tgkill, not a fault.
// The record gives them exception_code unknown whatever the signal number.
const classification_case classification_cases[] = {
    {"integer division by zero", SIGFPE, FPE_INTDIV, 0x401000, 0, 0, stack_top, ec::integer_divide_by_zero, 0},
    {"integer overflow", SIGFPE, FPE_INTOVF, 0x401000, 0, 0, stack_top, ec::integer_overflow, 0},
    {"float division by zero", SIGFPE, FPE_FLTDIV, 0x401000, 0, 0, stack_top, ec::float_divide_by_zero, 0},
    {"float overflow", SIGFPE, FPE_FLTOVF, 0x401000, 0, 0, stack_top, ec::float_overflow, 0},
    {"float underflow", SIGFPE, FPE_FLTUND, 0x401000, 0, 0, stack_top, ec::float_underflow, 0},
    {"float inexact", SIGFPE, FPE_FLTRES, 0x401000, 0, 0, stack_top, ec::float_inexact_result, 0},
    {"float invalid", SIGFPE, FPE_FLTINV, 0x401000, 0, 0, stack_top, ec::float_invalid_operation, 0},
    {"subscript out of range", SIGFPE, FPE_FLTSUB, 0x401000, 0, 0, stack_top, ec::array_bounds_exceeded, 0},
    {"illegal opcode", SIGILL, ILL_ILLOPC, 0x401000, 6, 0, stack_top, ec::illegal_instruction, 0},
    {"privileged opcode", SIGILL, ILL_PRVOPC, 0x401000, 13, 0, stack_top, ec::privileged_instruction, 0},
    {"misaligned", SIGBUS, BUS_ADRALN, 0x401001, 17, 0, stack_top, ec::datatype_misalignment, 0},
    {"page past the end of a mapped file", SIGBUS, BUS_ADRERR, 0x7f0000001000, 14, 4, stack_top, ec::in_page_error, 0},
    {"null read", SIGSEGV, SEGV_MAPERR, 0, 14, 4, stack_top, ec::access_violation, ak::read},
    {"write to read-only page", SIGSEGV, SEGV_ACCERR, 0x402000, 14, 7, stack_top, ec::access_violation, ak::write},
    {"execute non-executable page", SIGSEGV, SEGV_ACCERR, 0x7f0000002000, 14, 0x15, stack_top, ec::access_violation,
     ak::execute},
    {"general protection fault", SIGSEGV, SI_KERNEL, 0, 13, 0, stack_top, ec::access_violation, ak::unknown},
    {"push below the stack", SIGSEGV, SEGV_MAPERR, stack_top - 8, 14, 6, stack_top, ec::stack_overflow, ak::write},
    {"large frame below the stack", SIGSEGV, SEGV_MAPERR, stack_top - 0x8000, 14, 6, stack_top, ec::stack_overflow,
     ak::write},
    {"far from the stack pointer", SIGSEGV, SEGV_MAPERR, stack_top - 0x100000, 14, 6, stack_top, ec::access_violation,
     ak::write},
    {"sent by kill", SIGSEGV, SI_USER, 0, 0, 0, stack_top, ec::unknown, 0},
    {"sent by tgkill", SIGFPE, SI_TKILL, 0, 0, 0, stack_top, ec::unknown, 0},
};

// Builds siginfo and ucontext by hand from each row, so no real fault is raised. REG_RIP holds the
// same value in every row, which checks that the instruction pointer is copied.
TEST(fault_record, maps_signals_to_exception_codes)
{
    for (const auto & c : classification_cases)
    {
        // Names the row in a failure message, since all rows share one set of expectations.
        SCOPED_TRACE(c.name);
        siginfo_t info{};
        info.si_signo = c.signal_number;
        info.si_code = c.signal_code;
        info.si_addr = reinterpret_cast<void *>(c.address);
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_TRAPNO] = static_cast<greg_t>(c.trap);
        context.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.error);
        context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(c.rsp);
        context.uc_mcontext.gregs[REG_RIP] = 0x401234;

        const auto record = kvn::platform::make_fault_record(c.signal_number, &info, &context);
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.signal_number, c.signal_number);
        EXPECT_EQ(record.address, c.address);
        EXPECT_TRUE(record.has_registers);
        EXPECT_EQ(record.registers.rip, 0x401234u);
        // Only these two codes fill the parameters: the first holds the access kind and the second
        // the faulting address.
        if (c.code == ec::access_violation || c.code == ec::stack_overflow)
        {
            EXPECT_EQ(record.parameters[0], c.kind);
            EXPECT_EQ(record.parameters[1], c.address);
        }
    }
}

// Each register gets a distinct value, so swapped fields would show. rbp is all ones, stored as a
// signed greg_t, and must come back as the full unsigned 64-bit value.
TEST(fault_record, copies_the_registers_of_the_context)
{
    siginfo_t info{};
    info.si_code = SEGV_MAPERR;
    ucontext_t context{};
    auto & g = context.uc_mcontext.gregs;
    g[REG_RIP] = 1, g[REG_RAX] = 2, g[REG_RBX] = 3, g[REG_RCX] = 4, g[REG_RDX] = 5;
    g[REG_RSI] = 6, g[REG_RDI] = 7, g[REG_RSP] = 8, g[REG_RBP] = static_cast<greg_t>(0xFFFFFFFFFFFFFFFFull);
    const auto r = kvn::platform::make_fault_record(SIGSEGV, &info, &context).registers;
    EXPECT_EQ(r.rip, 1u);
    EXPECT_EQ(r.rax, 2u);
    EXPECT_EQ(r.rbx, 3u);
    EXPECT_EQ(r.rcx, 4u);
    EXPECT_EQ(r.rdx, 5u);
    EXPECT_EQ(r.rsi, 6u);
    EXPECT_EQ(r.rdi, 7u);
    EXPECT_EQ(r.rsp, 8u);
    EXPECT_EQ(r.rbp, 0xFFFFFFFFFFFFFFFFull);
}

#endif

// This test lies outside the x86-64 block. With a null context the code still comes from the
// signal and si_code, but has_registers is false and the access kind is unknown.
TEST(fault_record, without_context_has_no_registers)
{
    siginfo_t info{};
    info.si_code = SEGV_MAPERR;
    const auto record = kvn::platform::make_fault_record(SIGSEGV, &info, nullptr);
    EXPECT_FALSE(record.has_registers);
    EXPECT_EQ(record.code, ec::access_violation);
    EXPECT_EQ(record.parameters[0], ak::unknown);
}

// ---- alternate stacks ----------------------------------------------------------------------------

stack_t current_alternate_stack()
{
    // A null new stack makes sigaltstack only report the calling thread's current alternate stack,
    // leaving it unchanged.
    stack_t s{};
    sigaltstack(nullptr, &s);
    return s;
}

// The inner scope makes the destructor run before 'after' is read. When the previous stack was
// disabled, only the flag is compared.
TEST(alternate_stack, installs_its_own_and_puts_the_previous_back)
{
    const stack_t before = current_alternate_stack();
    {
        kvn::platform::alternate_stack stack;
        ASSERT_TRUE(stack.install());
        EXPECT_TRUE(stack.installed());
        const stack_t during = current_alternate_stack();
        EXPECT_FALSE(during.ss_flags & SS_DISABLE);
        EXPECT_NE(during.ss_sp, before.ss_sp);
        // The installed stack is exactly alternate_stack::size bytes.
        EXPECT_EQ(during.ss_size, kvn::platform::alternate_stack::size);
        EXPECT_TRUE(stack.install()); // a second install keeps the same stack
        EXPECT_EQ(current_alternate_stack().ss_sp, during.ss_sp);
    }
    const stack_t after = current_alternate_stack();
    EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
    if (!(before.ss_flags & SS_DISABLE))
    {
        EXPECT_EQ(after.ss_sp, before.ss_sp);
        EXPECT_EQ(after.ss_size, before.ss_size);
    }
}

// detach puts the previous stack back but keeps the memory, so a later install brings back the
// same address. remove then restores the previous stack again.
TEST(alternate_stack, detach_puts_the_previous_back_and_keeps_the_memory)
{
    const stack_t before = current_alternate_stack();
    kvn::platform::alternate_stack stack;
    ASSERT_TRUE(stack.install());
    const stack_t first = current_alternate_stack();
    stack.detach();
    EXPECT_FALSE(stack.installed());
    EXPECT_EQ(current_alternate_stack().ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
    if (!(before.ss_flags & SS_DISABLE))
    {
        EXPECT_EQ(current_alternate_stack().ss_sp, before.ss_sp);
    }

    ASSERT_TRUE(stack.install());
    EXPECT_TRUE(stack.installed());
    EXPECT_EQ(current_alternate_stack().ss_sp, first.ss_sp);
    stack.remove();
    EXPECT_FALSE(stack.installed());
    EXPECT_EQ(current_alternate_stack().ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
}

// ---- the handler, in child processes -------------------------------------------------------------

__attribute__((noinline, no_sanitize("address", "undefined"))) int read_at(const int * p)
{
    // The volatile read keeps the load from being dropped. Without inlining or sanitizer checks, a
    // null pointer reaches the hardware and raises SIGSEGV.
    return *static_cast<const volatile int *>(p);
}

// Volatile, so the compiler cannot see that the pointer is null and fold the read away.
const int * volatile null_pointer = nullptr;

// Forks so that the fault ends only the child, and returns the raw wait status. A body that
// returns makes the child exit with 0.
template <typename Body>
int run_in_child(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_DUMPABLE, 0); // no core files from the faults on purpose
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Returns true, so the reporter treats the fault as reported.
bool reporting_reporter(const kvn::platform::fault_record &) noexcept
{
    return true;
}

// Returns false, which declines the fault.
bool declining_reporter(const kvn::platform::fault_record &) noexcept
{
    return false;
}

// The handler in place before the reporter. Exit status 42 tells the parent the fault reached it.
void exit_42(int, siginfo_t *, void *)
{
    _exit(42);
}

// Installed before the reporter, so the reporter has an earlier SIGSEGV action to pass declined
// faults to.
void install_previous_handler()
{
    struct sigaction action{};
    action.sa_sigaction = &exit_42;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
}

TEST(fault_reporter, reported_fault_ends_the_process_by_its_signal)
{
    // A handler that was there before must not get a reported fault.
    const int status = run_in_child([] {
        install_previous_handler();
        // Exit status 3 marks a failed install and 4 a read that did not fault. Either one ends
        // the child normally, which fails the WIFSIGNALED check.
        if (kvn::platform::install_fault_reporter(&reporting_reporter) != 0) _exit(3);
        read_at(null_pointer);
        _exit(4);
    });
    // Termination by SIGSEGV, rather than exit status 42, shows the earlier handler never ran.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

TEST(fault_reporter, declined_fault_goes_to_the_previous_handler)
{
    const int status = run_in_child([] {
        install_previous_handler();
        if (kvn::platform::install_fault_reporter(&declining_reporter) != 0) _exit(3);
        read_at(null_pointer);
        _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Status 42 is exit_42's, so the declined fault went on to the earlier handler.
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(fault_reporter, removal_puts_the_previous_handler_back)
{
    const int status = run_in_child([] {
        install_previous_handler();
        if (kvn::platform::install_fault_reporter(&reporting_reporter) != 0) _exit(3);
        // After removal, the fault reaches exit_42 even though this reporter would have reported
        // it.
        kvn::platform::remove_fault_reporter();
        read_at(null_pointer);
        _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(fault_reporter, declined_signal_sent_by_a_process_takes_the_default_action)
{
    const int status = run_in_child([] {
        struct sigaction deflt{};
        deflt.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &deflt, nullptr);
        if (kvn::platform::install_fault_reporter(&declining_reporter) != 0) _exit(3);
        // raise sends SIGBUS from the process itself, so si_code is not a fault code. With SIG_DFL
        // as the earlier action and the reporter declining, the default action terminates the
        // child by SIGBUS.
        raise(SIGBUS);
        _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

} // namespace
