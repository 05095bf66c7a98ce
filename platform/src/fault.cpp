#include "kvn/platform/fault.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace kvn::platform {

namespace {

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t fault_signal_count = sizeof(fault_signals) / sizeof(fault_signals[0]);

// Written only by install and remove (never concurrently with each other, see the callers);
// read by the handler.
std::atomic<fault_reporter> current_reporter{nullptr};
struct sigaction previous_actions[fault_signal_count];
std::atomic<bool> handlers_installed{false};

constexpr std::uint64_t stack_overflow_window = 64 * 1024;

int signal_slot(int signal_number) noexcept
{
    for (std::size_t i = 0; i < fault_signal_count; ++i)
    {
        if (fault_signals[i] == signal_number) return static_cast<int>(i);
    }
    return -1;
}

std::uint32_t fpe_code(int signal_code) noexcept
{
    switch (signal_code)
    {
    case FPE_INTDIV: return exception_code::integer_divide_by_zero;
    case FPE_INTOVF: return exception_code::integer_overflow;
    case FPE_FLTDIV: return exception_code::float_divide_by_zero;
    case FPE_FLTOVF: return exception_code::float_overflow;
    case FPE_FLTUND: return exception_code::float_underflow;
    case FPE_FLTRES: return exception_code::float_inexact_result;
    case FPE_FLTSUB: return exception_code::array_bounds_exceeded;
    default: return exception_code::float_invalid_operation;
    }
}

std::uint32_t ill_code(int signal_code) noexcept
{
    switch (signal_code)
    {
    case ILL_PRVOPC:
    case ILL_PRVREG: return exception_code::privileged_instruction;
    default: return exception_code::illegal_instruction;
    }
}

std::uint32_t bus_code(int signal_code) noexcept
{
    return signal_code == BUS_ADRALN ? exception_code::datatype_misalignment : exception_code::in_page_error;
}

// x86 page-fault error code bits.
constexpr std::uint64_t page_fault_trap = 14;
constexpr std::uint64_t pf_write = 1u << 1;
constexpr std::uint64_t pf_instruction = 1u << 4;

// The signal of the watchdog's timer. Its action is set only once the process crashes: until then
// the process's own use of it, if any, stays as it was.
constexpr int watchdog_signal = SIGALRM;
// The signal of the first watchdog armed, for one that fires without naming its signal.
std::atomic<int> first_reported_signal{0};

[[noreturn]] void end_by_default_action(int signal_number) noexcept
{
    struct sigaction deflt{};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(signal_number, &deflt, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Delivered as the call returns, and its default action ends the process.
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal_number);
    ::_exit(128 + signal_number);
}

void on_watchdog(int, siginfo_t * info, void *)
{
    int signal_number = 0;
    if (info != nullptr && info->si_code == SI_TIMER) signal_number = info->si_value.sival_int;
    if (signal_number == 0) signal_number = first_reported_signal.load(std::memory_order_relaxed);
    if (signal_number != 0) end_by_default_action(signal_number);
}

void on_fault_signal(int signal_number, siginfo_t * info, void * ucontext)
{
    const int saved_errno = errno;
    const int slot = signal_slot(signal_number);

    const fault_reporter reporter = current_reporter.load(std::memory_order_acquire);
    if (reporter && reporter(make_fault_record(signal_number, info, ucontext)))
    {
        // Nothing can be resumed after a fault on this platform: end with the signal's default
        // action, so that the exit status shows it. The signal is blocked while this handler
        // runs; it is delivered as soon as the handler returns.
        struct sigaction deflt{};
        deflt.sa_handler = SIG_DFL;
        sigemptyset(&deflt.sa_mask);
        ::sigaction(signal_number, &deflt, nullptr);
        ::raise(signal_number);
        errno = saved_errno;
        return;
    }

    // Not reported: hand the signal to whoever had it before us.
    if (slot >= 0)
    {
        const struct sigaction & previous = previous_actions[slot];
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        {
            if (previous.sa_flags & SA_SIGINFO)
            {
                previous.sa_sigaction(signal_number, info, ucontext);
            }
            else
            {
                previous.sa_handler(signal_number);
            }
            errno = saved_errno;
            return;
        }
    }
    // The default course. A hardware fault recurs when the handler returns and then meets the
    // default action; a signal sent by a process must be sent again.
    struct sigaction deflt{};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(signal_number, &deflt, nullptr);
    if (info == nullptr || info->si_code <= 0)
    {
        ::raise(signal_number);
    }
    errno = saved_errno;
}

} // namespace

fault_record make_fault_record(int signal_number, const siginfo_t * info, const void * ucontext) noexcept
{
    fault_record record{};
    record.signal_number = signal_number;
    record.signal_code = info ? info->si_code : 0;
    record.address = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    record.context = ucontext;

    [[maybe_unused]] std::uint64_t trap = 0;
    [[maybe_unused]] std::uint64_t error = 0;
#if defined(__x86_64__)
    if (ucontext)
    {
        const auto & gregs = static_cast<const ucontext_t *>(ucontext)->uc_mcontext.gregs;
        record.has_registers = true;
        record.registers.rip = static_cast<std::uint64_t>(gregs[REG_RIP]);
        record.registers.rax = static_cast<std::uint64_t>(gregs[REG_RAX]);
        record.registers.rbx = static_cast<std::uint64_t>(gregs[REG_RBX]);
        record.registers.rcx = static_cast<std::uint64_t>(gregs[REG_RCX]);
        record.registers.rdx = static_cast<std::uint64_t>(gregs[REG_RDX]);
        record.registers.rsi = static_cast<std::uint64_t>(gregs[REG_RSI]);
        record.registers.rdi = static_cast<std::uint64_t>(gregs[REG_RDI]);
        record.registers.rsp = static_cast<std::uint64_t>(gregs[REG_RSP]);
        record.registers.rbp = static_cast<std::uint64_t>(gregs[REG_RBP]);
        trap = static_cast<std::uint64_t>(gregs[REG_TRAPNO]);
        error = static_cast<std::uint64_t>(gregs[REG_ERR]);
    }
#endif

    if (info == nullptr || record.signal_code <= 0)
    {
        // Sent by a process (kill, raise, sigqueue): no hardware fault to describe.
        record.code = exception_code::unknown;
        return record;
    }

    switch (signal_number)
    {
    case SIGFPE: record.code = fpe_code(record.signal_code); break;
    case SIGILL: record.code = ill_code(record.signal_code); break;
    case SIGBUS: record.code = bus_code(record.signal_code); break;
    case SIGSEGV:
    {
        std::uint64_t kind = access_kind::unknown;
        if (record.has_registers && trap == page_fault_trap)
        {
            kind = (error & pf_instruction) ? access_kind::execute
                   : (error & pf_write)     ? access_kind::write
                                            : access_kind::read;
        }
        record.parameters[0] = kind;
        record.parameters[1] = record.address;

        // Best effort: the access that overflows a stack touches memory just around the stack
        // pointer, while other faults rarely come anywhere near it.
        const std::uint64_t sp = record.registers.rsp;
        const bool near_stack_pointer = record.has_registers && sp != 0 && record.address != 0 &&
                                        record.address + stack_overflow_window >= sp &&
                                        record.address <= sp + stack_overflow_window;
        record.code = near_stack_pointer ? exception_code::stack_overflow : exception_code::access_violation;
        break;
    }
    default: record.code = exception_code::unknown; break;
    }
    return record;
}

void arm_crash_watchdog(int signal_number, unsigned seconds) noexcept
{
    int none = 0;
    first_reported_signal.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);

    struct sigaction action{};
    action.sa_sigaction = &on_watchdog;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    ::sigaction(watchdog_signal, &action, nullptr);

    // A timer of this thread's own, made with the system call itself: the C library's wrapper is
    // not among the functions a signal handler may call.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = watchdog_signal;
    event.sigev_value.sival_int = signal_number;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    int timer = 0;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    const bool timed = ::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == 0 &&
                       ::syscall(SYS_timer_settime, timer, 0, &when, nullptr) == 0;
    // Without a timer (the process has made as many as it may), the process's alarm: whichever
    // thread takes it ends the process the same way.
    if (!timed) ::alarm(seconds);

    // This thread may keep the signal off (the handler's own mask holds only the fault signals).
    sigset_t watchdog;
    sigemptyset(&watchdog);
    sigaddset(&watchdog, watchdog_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &watchdog, nullptr);
}

int install_fault_reporter(fault_reporter reporter) noexcept
{
    current_reporter.store(reporter, std::memory_order_release);
    if (handlers_installed.load(std::memory_order_acquire)) return 0;

    struct sigaction action{};
    action.sa_sigaction = &on_fault_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while a fault is reported ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int s : fault_signals) sigaddset(&action.sa_mask, s);

    for (std::size_t i = 0; i < fault_signal_count; ++i)
    {
        if (::sigaction(fault_signals[i], &action, &previous_actions[i]) != 0)
        {
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j) ::sigaction(fault_signals[j], &previous_actions[j], nullptr);
            current_reporter.store(nullptr, std::memory_order_release);
            return error;
        }
    }
    handlers_installed.store(true, std::memory_order_release);
    return 0;
}

void remove_fault_reporter() noexcept
{
    if (handlers_installed.load(std::memory_order_acquire))
    {
        for (std::size_t i = 0; i < fault_signal_count; ++i) ::sigaction(fault_signals[i], &previous_actions[i], nullptr);
        handlers_installed.store(false, std::memory_order_release);
    }
    current_reporter.store(nullptr, std::memory_order_release);
}

alternate_stack::~alternate_stack()
{
    remove();
}

bool alternate_stack::install() noexcept
{
    if (_active) return true;
    void * memory = _memory;
    if (memory == nullptr)
    {
        memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED) return false;
    }

    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, &_previous) != 0)
    {
        if (memory != _memory) ::munmap(memory, size);
        return false;
    }
    _memory = memory;
    _active = true;
    return true;
}

void alternate_stack::detach() noexcept
{
    if (!_active) return;
    stack_t previous = _previous;
    if (previous.ss_flags & SS_DISABLE)
    {
        previous.ss_sp = nullptr;
        previous.ss_size = 0;
        previous.ss_flags = SS_DISABLE;
    }
    else
    {
        previous.ss_flags = 0;
    }
    ::sigaltstack(&previous, nullptr);
    _active = false;
}

void alternate_stack::remove() noexcept
{
    detach();
    if (!_memory) return;
    ::munmap(_memory, size);
    _memory = nullptr;
}

} // namespace kvn::platform
