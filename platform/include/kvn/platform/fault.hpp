#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace kvn::platform {

// Hardware faults arrive as synchronous signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL). Each is
// described by the structured-exception code the same fault carries on Windows, so that the
// rest of the program reports them in one vocabulary.
namespace exception_code {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t guard_page = 0x80000001;
inline constexpr std::uint32_t datatype_misalignment = 0x80000002;
inline constexpr std::uint32_t breakpoint = 0x80000003;
inline constexpr std::uint32_t single_step = 0x80000004;
inline constexpr std::uint32_t unwind_consolidate = 0x80000029;
inline constexpr std::uint32_t access_violation = 0xC0000005;
inline constexpr std::uint32_t in_page_error = 0xC0000006;
inline constexpr std::uint32_t invalid_handle = 0xC0000008;
inline constexpr std::uint32_t illegal_instruction = 0xC000001D;
inline constexpr std::uint32_t noncontinuable_exception = 0xC0000025;
inline constexpr std::uint32_t invalid_disposition = 0xC0000026;
inline constexpr std::uint32_t array_bounds_exceeded = 0xC000008C;
inline constexpr std::uint32_t float_denormal_operand = 0xC000008D;
inline constexpr std::uint32_t float_divide_by_zero = 0xC000008E;
inline constexpr std::uint32_t float_inexact_result = 0xC000008F;
inline constexpr std::uint32_t float_invalid_operation = 0xC0000090;
inline constexpr std::uint32_t float_overflow = 0xC0000091;
inline constexpr std::uint32_t float_stack_check = 0xC0000092;
inline constexpr std::uint32_t float_underflow = 0xC0000093;
inline constexpr std::uint32_t integer_divide_by_zero = 0xC0000094;
inline constexpr std::uint32_t integer_overflow = 0xC0000095;
inline constexpr std::uint32_t privileged_instruction = 0xC0000096;
inline constexpr std::uint32_t stack_overflow = 0xC00000FD;
} // namespace exception_code

// Kind of access of an access violation (its first parameter).
namespace access_kind {
inline constexpr std::uint64_t read = 0;
inline constexpr std::uint64_t write = 1;
inline constexpr std::uint64_t execute = 8;
inline constexpr std::uint64_t unknown = 0xFFFFFFFFFFFFFFFFull;
} // namespace access_kind

// Registers of the faulting context (x86-64; all 0 elsewhere).
struct fault_registers
{
    std::uint64_t rip;
    std::uint64_t rax;
    std::uint64_t rbx;
    std::uint64_t rcx;
    std::uint64_t rdx;
    std::uint64_t rsi;
    std::uint64_t rdi;
    std::uint64_t rsp;
    std::uint64_t rbp;
};

struct fault_record
{
    int signal_number;
    int signal_code;
    std::uint32_t code;            // exception_code::...
    std::uint64_t parameters[2];   // access violation: access kind, faulting address
    std::uint64_t address;         // the faulting address the signal reports
    bool has_registers;
    fault_registers registers;
    // The interrupted context (a ucontext_t), for a walk of the faulting stack; only while the
    // handler runs.
    const void * context;
};

// Describes a fault from what the signal handler receives. A signal sent by a process (kill,
// raise) is no hardware fault: its code is exception_code::unknown.
// On x86-64 a page fault's kind comes from the error code the context carries (bit 1 write,
// bit 4 instruction fetch); a fault whose address lies within 64 KiB of the stack pointer is
// taken for a stack overflow.
fault_record make_fault_record(int signal_number, const siginfo_t * info, const void * ucontext) noexcept;

// Called on the faulting thread inside the signal handler (on the thread's alternate stack
// when it has one). Returns true when it reported the fault: the process then ends by the same
// signal with its default action. Returns false when the fault is none of its business: the
// signal then takes the course it had before the handler was installed.
using fault_reporter = bool (*)(const fault_record & fault) noexcept;

// A watchdog for the last things a crashing thread does (a fault's report, the terminate handler's
// flush of the log): `seconds` later, unless the process has ended by then, the calling thread is
// interrupted in whatever it waits for and the process ends by `signal_number`'s default action (its
// exit status, a core file where they are enabled), keeping what was written. The timer belongs to
// the calling thread, so what other threads keep off does not matter. Only a wait that no signal but
// SIGKILL ends (a hung network file system, a disk that does not answer) outlasts it. Safe in a
// signal handler.
void arm_crash_watchdog(int signal_number, unsigned seconds) noexcept;

// Installs the process-wide handler of the four fault signals (replacing, and keeping, the
// actions in place, a sanitizer's included). Installing again only replaces the reporter.
// Returns 0 or an errno value.
int install_fault_reporter(fault_reporter reporter) noexcept;

// Puts the actions kept by install_fault_reporter back.
void remove_fault_reporter() noexcept;

// An alternate signal stack for the calling thread, so that a fault caused by a stack overflow
// can still be reported. install keeps the stack that was in place; detach puts it back and keeps
// the memory for the next install, remove puts it back and unmaps the memory. All act on the
// calling thread only.
class alternate_stack
{
public:
    // Room for the demangler of a long symbol name (see max_demangled_symbol) beside the report.
    static constexpr std::size_t size = 512 * 1024;

    alternate_stack() noexcept = default;
    ~alternate_stack();
    alternate_stack(const alternate_stack &) = delete;
    alternate_stack & operator=(const alternate_stack &) = delete;

    bool install() noexcept;
    void detach() noexcept;
    void remove() noexcept;
    bool installed() const noexcept { return _active; }

private:
    void * _memory{nullptr};
    bool _active{false};
    stack_t _previous{};
};

} // namespace kvn::platform
