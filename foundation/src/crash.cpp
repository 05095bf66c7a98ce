#include "kvn/sys/crash.hpp"

#include "kvn/platform/backtrace.hpp"
#include "kvn/platform/fault.hpp"
#include "kvn/platform/stack_walk.hpp"
#include "kvn/platform/system_info.hpp"
#include "kvn/sys/probe.hpp"
#include "kvn/sys/process.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/util/hex.hpp"
#include "kvn/version.hpp"

#include <boost/version.hpp>
#include <oneapi/tbb/version.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace kvn::sys {

namespace {

// Everything a fault handler touches must work inside a signal handler, whatever lock the faulting
// thread holds: no allocation at all (the back-trace's names too), plain system calls for the file,
// texts formatted by hand into fixed buffers.

// ---- crash lock ------------------------------------------------------------------------------

std::atomic<std::uint8_t> crash_lock{0};
// The thread that holds the lock, so that a fault on that very thread does not wait for itself.
std::atomic<std::uint32_t> crash_lock_owner{0};

inline void cpu_pause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool try_take_crash_lock() noexcept
{
    std::uint8_t expected = 0;
    if (!crash_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    crash_lock_owner.store(current_thread_id(), std::memory_order_relaxed);
    return true;
}

void take_crash_lock() noexcept
{
    std::uint32_t pauses = 1;
    for (;;)
    {
        if (try_take_crash_lock()) return;
        if (pauses <= 16)
        {
            for (std::uint32_t i = 0; i < pauses; ++i) cpu_pause();
            pauses *= 2;
        }
        else
        {
            ::sched_yield();
        }
    }
}

std::int64_t monotonic_ns() noexcept
{
    ::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long a second fault waits for the report of the first, which holds the lock until the process
// ends. That report ends the process within fault_report_bound, and so does this fault's own
// watchdog; should neither fire (no timer to be had, a wait no signal interrupts), the fault ends the
// process itself, without a dump, a second later.
constexpr std::int64_t fault_report_wait_ns = (fault_report_bound.count() + 1) * 1'000'000'000;

// The lock as a fault takes it: false when another report holds it past fault_report_wait_ns.
bool take_crash_lock_for_fault() noexcept
{
    const std::int64_t give_up = monotonic_ns() + fault_report_wait_ns;
    while (!try_take_crash_lock())
    {
        if (monotonic_ns() >= give_up) return false;
        ::sched_yield();
    }
    return true;
}

void release_crash_lock() noexcept
{
    crash_lock_owner.store(0, std::memory_order_relaxed);
    crash_lock.store(0, std::memory_order_release);
}

struct crash_lock_holder
{
    crash_lock_holder() noexcept { take_crash_lock(); }
    ~crash_lock_holder() { release_crash_lock(); }
    crash_lock_holder(const crash_lock_holder &) = delete;
    crash_lock_holder & operator=(const crash_lock_holder &) = delete;
};

// ---- process-wide and per-thread state -------------------------------------------------------

// Stands for the thread-local storage slot of the system this was written for: set while error
// handling is initialised. The per-thread value lives in thread_context.
std::atomic<bool> slot_allocated{false};

// Written under the crash lock only; read by the fault handler under the same lock.
boost::filesystem::path crash_dump_path;

struct translator_context
{
    std::uint32_t guard_count{1};
    std::shared_ptr<char[]> description;
    // Our alternate signal stack; it keeps the thread's previous one and puts it back.
    platform::alternate_stack stack;
};

thread_local translator_context * thread_context = nullptr;

// The description of a fault on a thread without a context (one that holds no guard: the logger's
// writer, the thread that waits for console signals, threads of libraries). Written by the holder of
// the crash lock only.
char unguarded_description[description_size];

// A thread keeps its context between guards: a request opens and closes one, and mapping and
// unmapping the alternate stack each time (the unmap stops every core's TLB) showed on every
// request. Once made, the context is the thread's until it ends, when the value of a thread-specific
// key frees it. Not a thread_local object with a destructor: the C library registers such a
// destructor with an allocation when the thread first touches the object, and ends the process when
// that allocation fails, so a thread that took its first guard once memory had run out (a worker
// started just before the address space ran out) would end the process. Setting a key's value
// fails instead, where it fails at all, and the guard then does nothing.
void free_thread_context(void * context) noexcept
{
    delete static_cast<translator_context *>(context);
}

struct context_key
{
    pthread_key_t key{};
    bool made = ::pthread_key_create(&key, free_thread_context) == 0;
};

const context_key & thread_context_key() noexcept
{
    static const context_key made;
    return made;
}

// Whether a look at /proc found the process without a debugger. Reading /proc on every guard
// showed on every request, so once the process was seen without one the guards stop looking; a
// debugger that attaches later is noticed when a fault is reported instead. A forked child looks
// again. An attached debugger is looked at on every guard, so that its leaving is noticed.
std::atomic<bool> seen_without_debugger{false};
// Set once a fork is known to make the child look again; until then every guard looks.
std::atomic<bool> children_look_again{false};

void forget_debugger_look() noexcept
{
    seen_without_debugger.store(false, std::memory_order_relaxed);
}

bool debugger_attached() noexcept
{
    if (seen_without_debugger.load(std::memory_order_relaxed)) return false;
    if (is_debugger_present()) return true;
    if (children_look_again.load(std::memory_order_relaxed)) seen_without_debugger.store(true, std::memory_order_relaxed);
    return false;
}

// ---- text formatting into fixed buffers --------------------------------------------------------

std::size_t format_decimal(char (&out)[24], std::uint64_t value, std::size_t min_digits = 1) noexcept
{
    char reversed[24];
    std::size_t n = 0;
    do
    {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof(reversed));
    while (n < min_digits && n < sizeof(reversed)) reversed[n++] = '0';
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

// Appends to a fixed buffer, cutting what does not fit; the text stays NUL-terminated.
class fixed_text
{
public:
    fixed_text(char * buffer, std::size_t capacity) noexcept : _buffer(buffer), _capacity(capacity)
    {
        if (_capacity) _buffer[0] = '\0';
    }

    fixed_text & text(const char * s) noexcept { return text(s, std::strlen(s)); }
    fixed_text & text(const char * s, std::size_t n) noexcept
    {
        if (_capacity == 0) return *this;
        const std::size_t room = _capacity - 1 - _length;
        const std::size_t k = std::min(n, room);
        std::memcpy(_buffer + _length, s, k);
        _length += k;
        _buffer[_length] = '\0';
        return *this;
    }
    // 16 digits, zero-filled, without prefix (printf's %016llx).
    fixed_text & hex16(std::uint64_t v) noexcept
    {
        char digits[24];
        return text(digits, kvn::util::format_hex(digits, v, 16));
    }
    // fmt's {:#016x}: "0x" and at least 14 digits, zero-filled.
    fixed_text & prefixed_hex(std::uint64_t v) noexcept
    {
        char digits[24];
        text("0x", 2);
        return text(digits, kvn::util::format_hex(digits, v, 14));
    }

    std::size_t length() const noexcept { return _length; }

private:
    char * _buffer;
    std::size_t _capacity;
    std::size_t _length{0};
};

// Writes a dump to a descriptor through one static buffer (only the crash-lock holder uses it).
class dump_writer
{
public:
    explicit dump_writer(int fd) noexcept : _fd(fd) {}
    ~dump_writer() { flush(); }
    dump_writer(const dump_writer &) = delete;
    dump_writer & operator=(const dump_writer &) = delete;

    dump_writer & text(const char * s) noexcept { return text(s, std::strlen(s)); }
    dump_writer & text(const char * s, std::size_t n) noexcept
    {
        while (n > 0)
        {
            if (_length == sizeof(_buffer)) flush();
            const std::size_t k = std::min(n, sizeof(_buffer) - _length);
            std::memcpy(_buffer + _length, s, k);
            _length += k;
            s += k;
            n -= k;
        }
        return *this;
    }
    dump_writer & decimal(std::uint64_t v, std::size_t min_digits = 1) noexcept
    {
        char digits[24];
        return text(digits, format_decimal(digits, v, min_digits));
    }
    dump_writer & hex16(std::uint64_t v) noexcept
    {
        char digits[24];
        return text(digits, kvn::util::format_hex(digits, v, 16));
    }

    void flush() noexcept
    {
        std::size_t done = 0;
        while (done < _length)
        {
            const ssize_t n = ::write(_fd, _buffer + done, _length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // a failed write only shortens the dump
            done += static_cast<std::size_t>(n);
        }
        _length = 0;
    }

private:
    int _fd;
    std::size_t _length{0};
    static char _buffer[8192];
};

char dump_writer::_buffer[8192];

// ---- the dump ----------------------------------------------------------------------------------

constexpr std::uint32_t backtrace_frames = 63;

const char * access_kind_text(std::uint64_t kind) noexcept
{
    switch (kind)
    {
    case platform::access_kind::read: return "Read";
    case platform::access_kind::write: return "Write";
    case platform::access_kind::execute: return "Dep";
    default: return "Unknown type of";
    }
}

// UTC calendar fields by arithmetic alone: the C runtime's conversion takes the time-zone lock,
// which the faulting thread may hold.
time::calendar utc_calendar(std::int64_t seconds, std::int64_t nanoseconds) noexcept
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return time::calendar{static_cast<std::int32_t>(year),        static_cast<std::int32_t>(month),
                          static_cast<std::int32_t>(day),         static_cast<std::int32_t>(rest / 3600),
                          static_cast<std::int32_t>(rest / 60 % 60), static_cast<std::int32_t>(rest % 60),
                          nanoseconds};
}

// "12.80" for 12080: thousands, then the remainder.
void write_interface_version(dump_writer & out, std::uint64_t version) noexcept
{
    out.decimal(version / 1000).text(".").decimal(version % 1000);
}

void write_dump(int fd, const char * description, const void * fault_context) noexcept
{
    dump_writer out(fd);
    out.text("\n-- BEGIN KELVARIN ERROR DUMP --\n");

    // The time in the layout of a log file line's timestamp.
    ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time::calendar c = utc_calendar(now.tv_sec, now.tv_nsec);
    out.text("The error occurred on ")
        .decimal(static_cast<std::uint64_t>(c.year), 4).text(".")
        .decimal(static_cast<std::uint64_t>(c.month), 2).text(".")
        .decimal(static_cast<std::uint64_t>(c.day), 2).text("-")
        .decimal(static_cast<std::uint64_t>(c.hour), 2).text(".")
        .decimal(static_cast<std::uint64_t>(c.minute), 2).text(".")
        .decimal(static_cast<std::uint64_t>(c.second), 2).text(".")
        .decimal(static_cast<std::uint64_t>(c.nanoseconds), 9)
        .text(" in the process id ").decimal(current_process_id()).text("\n");

    out.text("kelvarin version ").text(KVN_PRODUCT_VERSION).text(" build ").text(KVN_BUILD_TEXT).text("\n");
    out.text("Boost libraries version ")
        .decimal(BOOST_VERSION / 100000).text(".")
        .decimal(BOOST_VERSION / 100 % 1000).text(".")
        .decimal(BOOST_VERSION % 100).text("\n");

    // oneTBB dropped the separate "compatible interface" number: an interface is compatible
    // with its own major version, which stands in its place.
    out.text("Intel tbb ").decimal(TBB_VERSION_MAJOR).text(".").decimal(TBB_VERSION_MINOR).text(" - interface ");
    write_interface_version(out, TBB_INTERFACE_VERSION);
    out.text(" - ").decimal(TBB_INTERFACE_VERSION_MAJOR).text(".0 compatible - runtime interface ");
    write_interface_version(out, static_cast<std::uint64_t>(TBB_runtime_interface_version()));
    out.text("\n");

    platform::memory_figures memory{};
    if (platform::read_memory_figures(memory) == 0)
    {
        out.text("Virtual memory: ").decimal(memory.virtual_used).text("/").decimal(memory.virtual_total).text("\n");
        out.text("Physical memory: ").decimal(memory.physical_used).text("/").decimal(memory.physical_total).text("\n");
    }

    char os[512];
    platform::os_version_text(os, sizeof(os));
    out.text("Operating system: ").text(os).text("\n");

    out.text("\nError context:\n").text(description).text("\n");
    // On disk before the back-trace, which walks a stack the fault may have spoilt.
    out.flush();

    // The faulting stack, from the faulting instruction on: the handler's own frames tell nothing.
    void * frames[backtrace_frames];
    bool interrupted[backtrace_frames];
    const auto count = static_cast<std::uint16_t>(
        platform::capture_backtrace(fault_context, frames, backtrace_frames, interrupted));
    if (count == 0)
    {
        out.text("\nNo backtrace available.\n");
    }
    else
    {
        out.text("\nBacktrace:\n");
        char name[platform::max_symbol_name + 1];
        for (std::uint16_t i = 0; i < count; ++i)
        {
            const auto address = reinterpret_cast<std::uint64_t>(frames[i]);
            out.text(" + from address - 0x").hex16(address);
            // A return address may be past its caller's end, after a call that never returns: the
            // caller is the function that holds the byte before it.
            const std::uint64_t in_function = interrupted[i] ? address : address - 1;
            const std::size_t length =
                platform::symbol_name(reinterpret_cast<const void *>(in_function), name, sizeof(name));
            if (length != 0)
            {
                out.text(" - ").text(name, length).text("\n");
            }
            else
            {
                out.text(" - (symbol missing)\n");
            }
        }
    }

    out.text("\n-- END KELVARIN ERROR DUMP --\n");
}

// A named pipe in the file's place would hold the open until a reader comes: the open does not
// wait. A pipe that has a reader gets the dump as a file does; its writes may wait, as those to a
// slow disk may, within the report's bound.
int open_dump_file(const char * path) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Runs inside the signal handler of a fault, on the faulting thread: on any thread, guarded or not,
// and whether the processor raised the fault or a process sent it (kill names no thread, and the
// system hands the signal to any thread that does not keep it off).
bool report_fault(const platform::fault_record & fault) noexcept
{
    if (!slot_allocated.load(std::memory_order_acquire)) return false;
    // A debugger sees the raw fault.
    if (is_debugger_present()) return false;

    // From here on the process ends by the fault's signal within the bound, whatever the report
    // waits for: a pipe, a hung disk, a lock that a faulted thread holds.
    platform::arm_crash_watchdog(fault.signal_number, static_cast<unsigned>(fault_report_bound.count()));

    // A fault on the thread that holds the lock (while it initialises or shuts down) would wait
    // for itself: it ends without a dump.
    if (crash_lock.load(std::memory_order_relaxed) != 0 &&
        crash_lock_owner.load(std::memory_order_relaxed) == current_thread_id())
    {
        return true;
    }

    // Several threads may fault at once: the first writes the dump and keeps the lock until the
    // process ends, which is at once afterwards; the others wait and end with it. Released, the lock
    // would let a second dump begin that the process's end cuts short.
    if (!take_crash_lock_for_fault()) return true;

    translator_context * const context = thread_context;
    char * const buffer = context != nullptr ? context->description.get() : unguarded_description;
    const char * const description = seh_exception_text(fault.code, &fault, buffer, description_size);
    if (!crash_dump_path.empty())
    {
        const int fd = open_dump_file(crash_dump_path.c_str());
        if (fd >= 0)
        {
            write_dump(fd, description, fault.context);
            ::close(fd);
        }
    }
    return true;
}

const char * known_sentence(std::uint32_t code) noexcept
{
    namespace ec = platform::exception_code;
    switch (code)
    {
    case ec::guard_page: return "The thread accessed memory protected by a guard page.";
    case ec::datatype_misalignment:
        return "The thread read or wrote misaligned data on hardware without alignment support.";
    case ec::breakpoint: return "A breakpoint was encountered.";
    case ec::single_step: return "A trace trap signalled that one instruction was executed.";
    case ec::unwind_consolidate: return "A frame consolidation was executed.";
    case ec::access_violation:
        return "The thread tried to read or write a virtual address without the required access.";
    case ec::in_page_error: return "The thread accessed a page that could not be loaded.";
    case ec::invalid_handle: return "The thread used a closed or invalid kernel object handle.";
    case ec::illegal_instruction: return "The thread tried to execute an invalid instruction.";
    case ec::noncontinuable_exception: return "The thread continued execution after a noncontinuable exception.";
    case ec::invalid_disposition: return "An exception handler returned an invalid disposition.";
    case ec::array_bounds_exceeded:
        return "The thread accessed an array element outside the bounds checked by the hardware.";
    case ec::float_denormal_operand: return "An operand of a floating-point operation is denormal.";
    case ec::float_divide_by_zero: return "The thread tried to divide a floating-point value by zero.";
    case ec::float_inexact_result: return "The result of a floating-point operation cannot be represented exactly.";
    case ec::float_invalid_operation: return "A floating-point exception occurred that no other code describes.";
    case ec::float_overflow: return "The exponent of a floating-point result is above the range of its type.";
    case ec::float_stack_check: return "The floating-point stack overflowed or underflowed.";
    case ec::float_underflow: return "The exponent of a floating-point result is below the range of its type.";
    case ec::integer_divide_by_zero: return "The thread tried to divide an integer value by an integer divisor of zero.";
    case ec::integer_overflow: return "The result of an integer operation carried out of its most significant bit.";
    case ec::privileged_instruction:
        return "The thread tried to execute an instruction that is not allowed in the current machine mode.";
    case ec::stack_overflow: return "The thread used up its stack.";
    default: return "SEH UNKNOWN EXCEPTION.";
    }
}

} // namespace

// ---- seh_error ---------------------------------------------------------------------------------

seh_error::seh_error(std::string description, std::shared_ptr<char[]> buffer)
    : _description(std::move(description))
    , _buffer(std::move(buffer))
{
}

const char * seh_error::what() const noexcept
{
    return _description.c_str();
}

// ---- initialisation ----------------------------------------------------------------------------

error_code init_error_handling(const boost::filesystem::path & path)
{
    try
    {
        crash_lock_holder lock;
        if (!slot_allocated.load(std::memory_order_acquire))
        {
            platform::preload_backtrace();
            platform::choose_memory_reader();
            if (const int error = platform::install_fault_reporter(&report_fault); error != 0)
            {
                return make_system_error(error);
            }
            static const bool forgotten_in_children = ::pthread_atfork(nullptr, nullptr, &forget_debugger_look) == 0;
            children_look_again.store(forgotten_in_children, std::memory_order_relaxed);
            slot_allocated.store(true, std::memory_order_release);
            crash_dump_path = path;
            if (!path.empty())
            {
                if (const error_code ec = probe_file(path, 3)) return ec;
            }
        }
        return {};
    }
    catch (...)
    {
        return make_generic_error(EINTR);
    }
}

void shutdown_error_handling() noexcept
{
    try
    {
        crash_lock_holder lock;
        if (slot_allocated.load(std::memory_order_acquire))
        {
            platform::remove_fault_reporter();
            slot_allocated.store(false, std::memory_order_release);
            crash_dump_path.clear();
        }
    }
    catch (...)
    {
    }
}

// ---- guards ------------------------------------------------------------------------------------

seh_translator_guard::seh_translator_guard() noexcept
{
    if (!slot_allocated.load(std::memory_order_acquire) || debugger_attached()) return;

    if (thread_context != nullptr)
    {
        ++thread_context->guard_count;
        _engaged = true;
        return;
    }

    // Failing to set up is not an error: the thread then simply has no report of its faults.
    const context_key & owner = thread_context_key();
    if (!owner.made) return;
    auto * context = static_cast<translator_context *>(::pthread_getspecific(owner.key));
    if (context == nullptr)
    {
        context = new (std::nothrow) translator_context;
        if (context == nullptr) return;
        if (::pthread_setspecific(owner.key, context) != 0)
        {
            delete context;
            return;
        }
    }
    context->guard_count = 1;
    try
    {
        // A fault's description is written into the buffer; one still shared with a thrown
        // error is left to it.
        if (context->description != nullptr && context->description.use_count() == 1)
            std::memset(context->description.get(), 0, description_size);
        else
            context->description = std::make_shared<char[]>(description_size); // zeroed
    }
    catch (...)
    {
        return;
    }
    if (!context->stack.install()) return;
    thread_context = context;
    _engaged = true;
}

seh_translator_guard::~seh_translator_guard()
{
    if (!_engaged) return;
    translator_context * const context = thread_context;
    if (context == nullptr) return;
    if (--context->guard_count == 0)
    {
        thread_context = nullptr;
        context->stack.detach(); // puts the previous alternate stack back; the memory stays the thread's
    }
}

// ---- descriptions ------------------------------------------------------------------------------

const char * seh_exception_text(std::uint32_t code, const platform::fault_record * fault, char * buffer,
                                std::size_t size) noexcept
{
    if (buffer == nullptr || size == 0) return known_sentence(code);
    fixed_text out(buffer, size);

    if (code != platform::exception_code::access_violation || fault == nullptr)
    {
        out.text(known_sentence(code));
        return buffer;
    }

    // Formatted into a 255-byte buffer first, as the register line always was.
    char registers_line[255];
    fixed_text registers(registers_line, sizeof(registers_line));
    const platform::fault_registers & r = fault->registers;
    registers.text("\nrax = ").prefixed_hex(r.rax)
        .text(" | rbx = ").prefixed_hex(r.rbx)
        .text(" | rcx = ").prefixed_hex(r.rcx)
        .text(" | rdx = ").prefixed_hex(r.rdx)
        .text(" | rsi = ").prefixed_hex(r.rsi)
        .text(" | rdi = ").prefixed_hex(r.rdi)
        .text(" | rsp = ").prefixed_hex(r.rsp)
        .text(" | rbp = ").prefixed_hex(r.rbp);

    out.text(access_kind_text(fault->parameters[0]))
        .text(" access violation at address 0x").hex16(fault->parameters[1])
        .text(" (rip = 0x").hex16(r.rip).text(")")
        .text(registers_line, registers.length());
    return buffer;
}

// ---- back-traces and symbols -------------------------------------------------------------------

std::uint16_t capture_backtrace(void ** addresses, std::uint32_t capacity) noexcept
{
    const std::size_t limit = std::min<std::uint32_t>(capacity, 65535);
    return static_cast<std::uint16_t>(platform::capture_backtrace(addresses, limit));
}

error_code symbolize(void * const * addresses, std::size_t count, std::vector<std::string> & names)
{
    if (addresses == nullptr) return make_generic_error(EINVAL);
    names.resize(count);
    for (std::size_t i = 0; i < count; ++i) names[i] = platform::symbol_name(addresses[i]);
    return {};
}

// ---- system information ------------------------------------------------------------------------

error_code memory_status(memory_status_record & out)
{
    platform::memory_figures figures{};
    const int error = platform::read_memory_figures(figures);
    out = memory_status_record{figures.virtual_used, figures.virtual_total, figures.physical_used,
                               figures.physical_total};
    return error == 0 ? error_code{} : make_system_error(error);
}

std::string os_version_string()
{
    char text[512];
    const std::size_t length = platform::os_version_text(text, sizeof(text));
    return std::string(text, length);
}

} // namespace kvn::sys

namespace kvn {

const char * product_version() noexcept
{
    return KVN_PRODUCT_VERSION;
}

const char * build_text() noexcept
{
    return KVN_BUILD_TEXT;
}

void print_version(const char * program_name)
{
    std::cout << (program_name ? program_name : "") << " version " << product_version() << " build " << build_text()
              << std::endl;
}

} // namespace kvn
