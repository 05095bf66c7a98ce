#include "kvn/platform/stack_walk.hpp"

#include "kvn/platform/system_info.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

// A walk of the call frame information the compilers leave in .eh_frame, as an unwinder does, but
// with each read of memory made through the kernel (process_vm_readv on the process itself, or a
// pipe where that is refused), which answers an address without access with an error. The C
// library's backtrace() cannot be used in a fault handler: its unwinder reads the instruction bytes
// at a pc it has no unwind information for, and a call through a bad pointer leaves exactly such a
// pc, so the report would fault in turn.

namespace kvn::platform {

namespace {

constexpr int register_count = frame_registers::count;
constexpr int sp_register = frame_registers::sp;
constexpr int pc_register = frame_registers::pc;

// ---- memory ------------------------------------------------------------------------------------

// Set once the kernel has refused to copy the process's memory to itself: a sandbox's filter may
// refuse process_vm_readv, and a kernel built without it does. Every walk from then on reads through
// a pipe. The filter is inherited by forked children, and so is this. Set from the start where a
// system-call filter is in force (choose_memory_reader): a filter may end the process on the copy
// (a service manager's filter does so unless told to answer with an error), not only refuse it.
std::atomic<bool> copy_refused{false};

} // namespace

void choose_memory_reader() noexcept
{
    // A filter in force is said in the process's status as "Seccomp:\t2". It is inherited from
    // whoever started the process (a service manager, a container), so it is there from the start.
    char text[8192];
    if (read_small_file("/proc/self/status", text, sizeof(text)) != 0) return;
    constexpr char filtered[] = "\nSeccomp:\t2\n";
    if (std::strstr(text, filtered) != nullptr) copy_refused.store(true, std::memory_order_relaxed);
}

namespace {

// Memory of the process read through the kernel, a window of at most 256 bytes at a time that never
// crosses a 4 KiB boundary, so that each read gets all its bytes or none. The kernel copies the
// memory (process_vm_readv) or, where it refuses that, takes it as the data of a write into a pipe
// and gives it back to a read: either answers an address without access with EFAULT, never with a
// fault. The pipe is the walk's own, made on its first need and closed when the walk ends, so that
// walks on several threads at once, or in a forked child, never read each other's bytes. Keeps errno
// as it found it, whatever the calls it makes leave there: the fault handler that walks returns to
// code that may be reading it.
class memory_reader
{
public:
    memory_reader() noexcept : _pid(static_cast<pid_t>(::getpid())) {}
    ~memory_reader()
    {
        const int saved_errno = errno;
        close_pipe();
        errno = saved_errno;
    }
    memory_reader(const memory_reader &) = delete;
    memory_reader & operator=(const memory_reader &) = delete;

    bool read(std::uint64_t address, void * out, std::size_t size) noexcept
    {
        auto * to = static_cast<unsigned char *>(out);
        while (size > 0)
        {
            if (address < _start || address >= _start + _length)
            {
                if (!fill(address)) return false;
            }
            const std::size_t offset = static_cast<std::size_t>(address - _start);
            const std::size_t k = size < _length - offset ? size : _length - offset;
            std::memcpy(to, _window + offset, k);
            to += k;
            address += k;
            size -= k;
        }
        return true;
    }

    template <typename T>
    bool read(std::uint64_t address, T & out) noexcept
    {
        return read(address, &out, sizeof(out));
    }

private:
    bool fill(std::uint64_t address) noexcept
    {
        _length = 0;
        constexpr std::uint64_t page = 4096;
        const std::uint64_t to_boundary = page - (address & (page - 1));
        const std::size_t length = static_cast<std::size_t>(to_boundary < sizeof(_window) ? to_boundary : sizeof(_window));
        const int saved_errno = errno;
        const bool filled = transfer(address, length);
        errno = saved_errno;
        if (!filled) return false;
        _start = address;
        _length = length;
        return true;
    }

    // Any error of the copy but EFAULT, which an address without access gets, is a refusal.
    bool transfer(std::uint64_t address, std::size_t length) noexcept
    {
        if (!copy_refused.load(std::memory_order_relaxed))
        {
            iovec local{_window, length};
            iovec remote{reinterpret_cast<void *>(address), length};
            const long n = ::syscall(SYS_process_vm_readv, _pid, &local, 1ul, &remote, 1ul, 0ul);
            if (n >= 0 || errno == EFAULT) return n == static_cast<long>(length);
            copy_refused.store(true, std::memory_order_relaxed);
        }
        return pass_through_pipe(address, length);
    }

    // The bytes written from the address into the walk's pipe and read back. Plain system calls:
    // the sanitizers' wrappers of write() would check the bytes it is given, which here may be
    // anything (a spoilt stack, a sanitizer's poisoned red zone).
    bool pass_through_pipe(std::uint64_t address, std::size_t length) noexcept
    {
        if (!_pipe_tried) open_pipe();
        if (_pipe[0] < 0) return false;
        long written = 0;
        do written = ::syscall(SYS_write, _pipe[1], reinterpret_cast<const void *>(address), length);
        while (written < 0 && errno == EINTR);
        // A write of less than a pipe's atomic size goes in whole or not at all; whatever it left
        // otherwise is taken out, so that the next read starts on its own bytes.
        const std::size_t expected = written > 0 ? static_cast<std::size_t>(written) : 0;
        std::size_t got = 0;
        while (got < expected)
        {
            const long n = ::syscall(SYS_read, _pipe[0], _window + got, expected - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != expected || (written < 0 && !drain_pipe()))
        {
            close_pipe(); // its contents are not known: the rest of the walk goes without
            return false;
        }
        return expected == length;
    }

    // Empties the pipe, which nothing should be left in: true when it is empty.
    bool drain_pipe() noexcept
    {
        for (;;)
        {
            const long n = ::syscall(SYS_read, _pipe[0], _window, sizeof(_window));
            if (n > 0) continue;
            return n < 0 && errno == EAGAIN;
        }
    }

    // Both ends close on exec, and neither blocks, so a pipe in a state not foreseen fails a read
    // instead of holding the fault's report. Neither end is a standard descriptor, which another
    // thread may write to or read from while the walk goes on even after the program closed it.
    void open_pipe() noexcept
    {
        _pipe_tried = true;
        int ends[2];
        if (::syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        for (int & end : ends)
        {
            if (end > STDERR_FILENO) continue;
            const long moved = ::syscall(SYS_fcntl, end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::syscall(SYS_close, end);
            end = static_cast<int>(moved);
        }
        if (ends[0] < 0 || ends[1] < 0)
        {
            for (const int end : ends)
                if (end >= 0) ::syscall(SYS_close, end);
            return;
        }
        _pipe[0] = ends[0];
        _pipe[1] = ends[1];
    }

    void close_pipe() noexcept
    {
        for (int & end : _pipe)
        {
            if (end >= 0) ::syscall(SYS_close, end);
            end = -1;
        }
    }

    pid_t _pid;
    std::uint64_t _start{0};
    std::size_t _length{0};
    int _pipe[2]{-1, -1};
    bool _pipe_tried{false};
    unsigned char _window[256];
};

// Reads the encoded values of the unwind tables from memory_reader, up to an end; any failure (a read
// refused, a value past the end, an encoding not known) sticks, and the values read then are 0.
class cursor
{
public:
    cursor(memory_reader & memory, std::uint64_t at, std::uint64_t end) noexcept : _memory(memory), _at(at), _end(end) {}

    bool ok() const noexcept { return _ok; }
    std::uint64_t at() const noexcept { return _at; }
    std::uint64_t end() const noexcept { return _end; }
    bool more() const noexcept { return _ok && _at < _end; }
    void skip_to(std::uint64_t at) noexcept
    {
        if (at < _at || at > _end) _ok = false;
        else _at = at;
    }

    template <typename T>
    T fixed() noexcept
    {
        T value{};
        if (!_ok || _end - _at < sizeof(T) || _at > _end || !_memory.read(_at, value))
        {
            _ok = false;
            return T{};
        }
        _at += sizeof(T);
        return value;
    }

    std::uint64_t uleb() noexcept
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7)
        {
            const std::uint8_t byte = fixed<std::uint8_t>();
            if (!_ok || shift >= 64) return fail_with_zero();
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80u) == 0) return value;
        }
    }

    std::int64_t sleb() noexcept
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7)
        {
            const std::uint8_t byte = fixed<std::uint8_t>();
            if (!_ok || shift >= 64) return static_cast<std::int64_t>(fail_with_zero());
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80u) == 0)
            {
                if (shift + 7 < 64 && (byte & 0x40u) != 0) value |= ~std::uint64_t{0} << (shift + 7);
                return static_cast<std::int64_t>(value);
            }
        }
    }

    // A pointer in one of the encodings of the exception-handling tables (DW_EH_PE_*), as the
    // linkers write them: absolute, or relative to where it is or to `data_base` (0: none known).
    std::uint64_t encoded(std::uint8_t encoding, std::uint64_t data_base = 0) noexcept
    {
        const std::uint64_t position = _at;
        std::uint64_t value = 0;
        switch (encoding & 0x0f)
        {
        case 0x00: value = fixed<std::uint64_t>(); break;                            // absptr
        case 0x01: value = uleb(); break;                                             // uleb128
        case 0x02: value = fixed<std::uint16_t>(); break;                             // udata2
        case 0x03: value = fixed<std::uint32_t>(); break;                             // udata4
        case 0x04: value = fixed<std::uint64_t>(); break;                             // udata8
        case 0x09: value = static_cast<std::uint64_t>(sleb()); break;                 // sleb128
        case 0x0a: value = static_cast<std::uint64_t>(fixed<std::int16_t>()); break;  // sdata2
        case 0x0b: value = static_cast<std::uint64_t>(fixed<std::int32_t>()); break;  // sdata4
        case 0x0c: value = fixed<std::uint64_t>(); break;                             // sdata8
        default: return fail_with_zero();
        }
        switch (encoding & 0xf0)
        {
        case 0x00: break;
        case pc_relative: value += position; break;
        case data_relative:
            if (data_base == 0) return fail_with_zero();
            value += data_base;
            break;
        default: return fail_with_zero(); // omitted, aligned, indirect, text- or function-relative
        }
        return _ok ? value : 0;
    }

    static constexpr std::uint8_t omit = 0xff;
    static constexpr std::uint8_t pc_relative = 0x10;
    static constexpr std::uint8_t data_relative = 0x30;
    static constexpr std::uint8_t indirect = 0x80;

private:
    std::uint64_t fail_with_zero() noexcept
    {
        _ok = false;
        return 0;
    }

    memory_reader & _memory;
    std::uint64_t _at;
    std::uint64_t _end;
    bool _ok{true};
};

// ---- the unwind tables -------------------------------------------------------------------------

struct frame_description
{
    std::uint64_t pc_begin{0};
    std::uint64_t pc_end{0};
    // The common information's instructions, then the description's own.
    std::uint64_t initial_instructions{0};
    std::uint64_t initial_end{0};
    std::uint64_t instructions{0};
    std::uint64_t instructions_end{0};
    std::uint64_t code_alignment{1};
    std::int64_t data_alignment{0};
    std::uint8_t pointer_encoding{0};
    bool augmented{false}; // each description carries the length of its augmentation data
    bool signal_frame{false};
};

// The length of an entry of .eh_frame; 0 for the terminator, and for the 64-bit format, which
// the linkers do not write there.
std::uint64_t entry_length(cursor & in) noexcept
{
    const std::uint32_t length = in.fixed<std::uint32_t>();
    return length == 0xffffffffu ? 0 : length;
}

// An operand times an alignment factor, wrapping as the addresses it is added to do.
std::int64_t scaled(std::uint64_t operand, std::int64_t factor) noexcept
{
    return static_cast<std::int64_t>(operand * static_cast<std::uint64_t>(factor));
}

bool parse_common_information(memory_reader & memory, std::uint64_t address, frame_description & out) noexcept
{
    cursor in(memory, address, ~std::uint64_t{0});
    const std::uint64_t length = entry_length(in);
    if (!in.ok() || length == 0 || length > ~std::uint64_t{0} - in.at()) return false;
    cursor body(memory, in.at(), in.at() + length);
    if (body.fixed<std::uint32_t>() != 0) return false; // a description, not common information
    const std::uint8_t version = body.fixed<std::uint8_t>();
    if (version != 1 && version != 3) return false;

    char augmentation[8];
    std::size_t letters = 0;
    for (;;)
    {
        const char c = static_cast<char>(body.fixed<std::uint8_t>());
        if (!body.ok()) return false;
        if (c == '\0') break;
        if (letters == sizeof(augmentation)) return false;
        augmentation[letters++] = c;
    }
    if (letters > 0 && augmentation[0] != 'z') return false; // no length to skip what is not known

    out.code_alignment = body.uleb();
    out.data_alignment = body.sleb();
    const std::uint64_t return_column = version == 1 ? body.fixed<std::uint8_t>() : body.uleb();
    if (return_column != pc_register) return false;
    out.pointer_encoding = 0;
    out.signal_frame = false;
    out.augmented = letters > 0;
    if (letters > 0)
    {
        const std::uint64_t data_length = body.uleb();
        const std::uint64_t data_end = body.at() + data_length;
        for (std::size_t i = 1; i < letters && body.ok(); ++i)
        {
            switch (augmentation[i])
            {
            case 'R': out.pointer_encoding = body.fixed<std::uint8_t>(); break;
            case 'L': body.fixed<std::uint8_t>(); break;
            case 'P':
            {
                const std::uint8_t encoding = body.fixed<std::uint8_t>();
                // Where the personality routine is does not matter here, only the bytes it takes.
                body.encoded(static_cast<std::uint8_t>(encoding & ~cursor::indirect));
                break;
            }
            case 'S': out.signal_frame = true; break;
            default: i = letters; break; // the rest is skipped by its length
            }
        }
        body.skip_to(data_end);
    }
    out.initial_instructions = body.at();
    out.initial_end = body.end();
    return body.ok();
}

// The description of the code at pc in the unwind tables of the object that holds it.
bool find_frame_description(memory_reader & memory, std::uint64_t pc, frame_description & out) noexcept
{
    dl_find_object object{};
    if (::_dl_find_object(reinterpret_cast<void *>(pc), &object) != 0 || object.dlfo_eh_frame == nullptr)
        return false;

    // .eh_frame_hdr: a version, three encodings, the start of .eh_frame, then a table sorted by
    // address of (start of the code, its description) pairs, both relative to the header.
    const auto header = reinterpret_cast<std::uint64_t>(object.dlfo_eh_frame);
    cursor in(memory, header, ~std::uint64_t{0});
    const std::uint8_t version = in.fixed<std::uint8_t>();
    const std::uint8_t frame_pointer_encoding = in.fixed<std::uint8_t>();
    const std::uint8_t count_encoding = in.fixed<std::uint8_t>();
    const std::uint8_t table_encoding = in.fixed<std::uint8_t>();
    constexpr std::uint8_t table_entry_encoding = cursor::data_relative | 0x0b; // sdata4
    if (!in.ok() || version != 1 || count_encoding == cursor::omit || table_encoding != table_entry_encoding)
        return false;
    in.encoded(frame_pointer_encoding, header);
    const std::uint64_t count = in.encoded(count_encoding, header);
    if (!in.ok() || count == 0) return false;
    const std::uint64_t table = in.at();

    // The last entry that starts at or before pc.
    std::uint64_t low = 0;
    std::uint64_t high = count;
    while (high - low > 1)
    {
        const std::uint64_t middle = low + (high - low) / 2;
        std::int32_t start = 0;
        if (!memory.read(table + middle * 8, start)) return false;
        if (header + static_cast<std::uint64_t>(static_cast<std::int64_t>(start)) <= pc) low = middle;
        else high = middle;
    }
    std::int32_t entry[2];
    if (!memory.read(table + low * 8, entry)) return false;
    const std::uint64_t description = header + static_cast<std::uint64_t>(static_cast<std::int64_t>(entry[1]));

    cursor fde(memory, description, ~std::uint64_t{0});
    const std::uint64_t length = entry_length(fde);
    if (!fde.ok() || length == 0 || length > ~std::uint64_t{0} - fde.at()) return false;
    cursor body(memory, fde.at(), fde.at() + length);
    const std::uint32_t common_offset = body.fixed<std::uint32_t>();
    if (!body.ok() || common_offset == 0) return false;
    if (!parse_common_information(memory, body.at() - 4 - common_offset, out)) return false;

    out.pc_begin = body.encoded(out.pointer_encoding);
    const std::uint64_t range = body.encoded(static_cast<std::uint8_t>(out.pointer_encoding & 0x0f));
    if (out.augmented)
    {
        const std::uint64_t data_length = body.uleb();
        body.skip_to(body.at() + data_length);
    }
    if (!body.ok()) return false;
    out.pc_end = out.pc_begin + range;
    out.instructions = body.at();
    out.instructions_end = body.end();
    return pc >= out.pc_begin && pc < out.pc_end;
}

// ---- the rules of a frame ----------------------------------------------------------------------

enum class rule_kind : std::uint8_t
{
    same,           // the caller's value is this frame's (also: no rule given)
    undefined,      // the caller has none (the return address: the outermost frame)
    offset,         // at CFA + offset
    value_offset,   // CFA + offset itself
    other_register, // in another register
    expression,     // at the address a DWARF expression computes, the CFA pushed first
    value_expression,
};

struct rule
{
    rule_kind kind{rule_kind::same};
    std::int64_t offset{0}; // or the other register's number
    std::uint64_t expression{0};
    std::uint64_t expression_end{0};
};

struct frame_rules
{
    rule registers[register_count];
    // The canonical frame address: a register and an offset, or an expression.
    bool cfa_by_expression{false};
    std::uint64_t cfa_register{sp_register};
    std::int64_t cfa_offset{0};
    std::uint64_t cfa_expression{0};
    std::uint64_t cfa_expression_end{0};
};

// Runs a program of call frame instructions, up to the first instruction for code past `pc`
// (all of it for the common information's). `initial` is what DW_CFA_restore goes back to.
bool run_frame_program(memory_reader & memory, const frame_description & d, std::uint64_t from, std::uint64_t to,
                       std::uint64_t pc, const frame_rules & initial, frame_rules & rules) noexcept
{
    // remember_state and restore_state come in pairs around epilogues; compilers nest them little.
    frame_rules remembered[8];
    std::size_t depth = 0;
    std::uint64_t location = d.pc_begin;
    cursor in(memory, from, to);

    const auto set = [&](std::uint64_t reg, rule r) {
        if (reg < register_count) rules.registers[reg] = r; // others (vector registers) do not matter here
    };
    const auto block = [&](rule_kind kind) {
        rule r{kind, 0, 0, 0};
        const std::uint64_t length = in.uleb();
        r.expression = in.at();
        r.expression_end = in.at() + length;
        in.skip_to(r.expression_end);
        return r;
    };

    while (in.more() && location <= pc)
    {
        const std::uint8_t op = in.fixed<std::uint8_t>();
        const std::uint8_t low = op & 0x3f;
        switch (op & 0xc0)
        {
        case 0x40: location += low * d.code_alignment; continue; // advance_loc
        case 0x80:                                                 // offset
            set(low, {rule_kind::offset, scaled(in.uleb(), d.data_alignment)});
            continue;
        case 0xc0: // restore
            set(low, initial.registers[low < register_count ? low : 0]);
            continue;
        default: break;
        }
        switch (op)
        {
        case 0x00: break; // nop
        case 0x01: location = in.encoded(d.pointer_encoding); break;
        case 0x02: location += in.fixed<std::uint8_t>() * d.code_alignment; break;
        case 0x03: location += in.fixed<std::uint16_t>() * d.code_alignment; break;
        case 0x04: location += in.fixed<std::uint32_t>() * d.code_alignment; break;
        case 0x05: // offset_extended
        {
            const std::uint64_t reg = in.uleb();
            set(reg, {rule_kind::offset, scaled(in.uleb(), d.data_alignment)});
            break;
        }
        case 0x06: // restore_extended
        {
            const std::uint64_t reg = in.uleb();
            if (reg < register_count) rules.registers[reg] = initial.registers[reg];
            break;
        }
        case 0x07: set(in.uleb(), {rule_kind::undefined}); break;
        case 0x08: set(in.uleb(), {rule_kind::same}); break;
        case 0x09: // register
        {
            const std::uint64_t reg = in.uleb();
            const std::uint64_t other = in.uleb();
            if (reg < register_count && other >= register_count) return false;
            set(reg, {rule_kind::other_register, static_cast<std::int64_t>(other)});
            break;
        }
        case 0x0a: // remember_state
            if (depth == sizeof(remembered) / sizeof(remembered[0])) return false;
            remembered[depth++] = rules;
            break;
        case 0x0b: // restore_state
            if (depth == 0) return false;
            rules = remembered[--depth];
            break;
        case 0x0c: // def_cfa
            rules.cfa_by_expression = false;
            rules.cfa_register = in.uleb();
            rules.cfa_offset = static_cast<std::int64_t>(in.uleb());
            break;
        case 0x0d: rules.cfa_register = in.uleb(); rules.cfa_by_expression = false; break;
        case 0x0e: rules.cfa_offset = static_cast<std::int64_t>(in.uleb()); break;
        case 0x0f: // def_cfa_expression
        {
            const rule r = block(rule_kind::expression);
            rules.cfa_by_expression = true;
            rules.cfa_expression = r.expression;
            rules.cfa_expression_end = r.expression_end;
            break;
        }
        case 0x10: // expression
        {
            const std::uint64_t reg = in.uleb();
            set(reg, block(rule_kind::expression));
            break;
        }
        case 0x11: // offset_extended_sf
        {
            const std::uint64_t reg = in.uleb();
            set(reg, {rule_kind::offset, scaled(static_cast<std::uint64_t>(in.sleb()), d.data_alignment)});
            break;
        }
        case 0x12: // def_cfa_sf
            rules.cfa_by_expression = false;
            rules.cfa_register = in.uleb();
            rules.cfa_offset = scaled(static_cast<std::uint64_t>(in.sleb()), d.data_alignment);
            break;
        case 0x13: rules.cfa_offset = scaled(static_cast<std::uint64_t>(in.sleb()), d.data_alignment); break; // def_cfa_offset_sf
        case 0x14: // val_offset
        {
            const std::uint64_t reg = in.uleb();
            set(reg, {rule_kind::value_offset, scaled(in.uleb(), d.data_alignment)});
            break;
        }
        case 0x15: // val_offset_sf
        {
            const std::uint64_t reg = in.uleb();
            set(reg, {rule_kind::value_offset, scaled(static_cast<std::uint64_t>(in.sleb()), d.data_alignment)});
            break;
        }
        case 0x16: // val_expression
        {
            const std::uint64_t reg = in.uleb();
            set(reg, block(rule_kind::value_expression));
            break;
        }
        case 0x2e: in.uleb(); break; // GNU_args_size
        case 0x2f:                   // GNU_negative_offset_extended
        {
            const std::uint64_t reg = in.uleb();
            set(reg, {rule_kind::offset, scaled(0 - in.uleb(), d.data_alignment)});
            break;
        }
        default: return false;
        }
    }
    return in.ok();
}

// ---- DWARF expressions -------------------------------------------------------------------------

// Evaluates the expression of a rule over the frame's registers, `initial` pushed first when given.
// The operations are those the toolchains and the C library write into unwind tables (the entries
// of the procedure linkage table, the signal trampoline, stacks realigned at run time): constants,
// a register plus an offset, a load, arithmetic and comparisons. Any other ends the walk.
bool evaluate(memory_reader & memory, std::uint64_t from, std::uint64_t to, const std::uint64_t * registers,
              const bool * defined, const std::uint64_t * initial, std::uint64_t & result) noexcept
{
    std::uint64_t stack[16];
    std::size_t size = 0;
    if (initial != nullptr) stack[size++] = *initial;
    cursor in(memory, from, to);
    while (in.more())
    {
        const std::uint8_t op = in.fixed<std::uint8_t>();
        std::uint64_t value = 0;
        if (op >= 0x30 && op <= 0x4f) // lit0..lit31
        {
            value = op - 0x30u;
        }
        else if ((op >= 0x70 && op <= 0x8f) || op == 0x92) // breg0..breg31, bregx
        {
            const std::uint64_t reg = op == 0x92 ? in.uleb() : op - 0x70u;
            const std::int64_t offset = in.sleb();
            if (reg >= register_count || !defined[reg]) return false;
            value = registers[reg] + static_cast<std::uint64_t>(offset);
        }
        else if (op >= 0x08 && op <= 0x11) // const1u .. consts
        {
            switch (op)
            {
            case 0x08: value = in.fixed<std::uint8_t>(); break;
            case 0x09: value = static_cast<std::uint64_t>(in.fixed<std::int8_t>()); break;
            case 0x0a: value = in.fixed<std::uint16_t>(); break;
            case 0x0b: value = static_cast<std::uint64_t>(in.fixed<std::int16_t>()); break;
            case 0x0c: value = in.fixed<std::uint32_t>(); break;
            case 0x0d: value = static_cast<std::uint64_t>(in.fixed<std::int32_t>()); break;
            case 0x0e:
            case 0x0f: value = in.fixed<std::uint64_t>(); break;
            case 0x10: value = in.uleb(); break;
            default: value = static_cast<std::uint64_t>(in.sleb()); break;
            }
        }
        else if (op == 0x06 || op == 0x23) // deref, plus_uconst: on the top of the stack
        {
            if (size == 0) return false;
            std::uint64_t & top = stack[size - 1];
            if (op == 0x23) top += in.uleb();
            else if (!memory.read(top, top)) return false;
            continue;
        }
        else // binary operations
        {
            if (size < 2) return false;
            const std::uint64_t b = stack[--size];
            const std::uint64_t a = stack[size - 1];
            const auto sa = static_cast<std::int64_t>(a);
            const auto sb = static_cast<std::int64_t>(b);
            std::uint64_t & r = stack[size - 1];
            switch (op)
            {
            case 0x1a: r = a & b; break;
            case 0x1c: r = a - b; break;
            case 0x1e: r = a * b; break;
            case 0x21: r = a | b; break;
            case 0x22: r = a + b; break;
            case 0x24: r = b < 64 ? a << b : 0; break;
            case 0x25: r = b < 64 ? a >> b : 0; break;
            case 0x27: r = a ^ b; break;
            case 0x29: r = sa == sb; break;
            case 0x2a: r = sa >= sb; break;
            case 0x2b: r = sa > sb; break;
            case 0x2c: r = sa <= sb; break;
            case 0x2d: r = sa < sb; break;
            case 0x2e: r = sa != sb; break;
            default: return false;
            }
            continue;
        }
        if (size == sizeof(stack) / sizeof(stack[0])) return false;
        stack[size++] = value;
    }
    if (!in.ok() || size == 0) return false;
    result = stack[size - 1];
    return true;
}

// ---- one frame ---------------------------------------------------------------------------------

struct frame
{
    std::uint64_t registers[register_count];
    bool defined[register_count];
};

// Steps from `current`, whose code d describes at `pc`, to its caller. False when the rules cannot
// be followed (a read refused, an instruction not known); true with the caller's pc undefined at the
// outermost frame.
bool step(memory_reader & memory, const frame_description & d, std::uint64_t pc, const frame & current,
          frame & caller) noexcept
{
    frame_rules initial{};
    if (!run_frame_program(memory, d, d.initial_instructions, d.initial_end, ~std::uint64_t{0}, initial, initial))
        return false;
    frame_rules rules = initial;
    if (!run_frame_program(memory, d, d.instructions, d.instructions_end, pc, initial, rules)) return false;

    std::uint64_t cfa = 0;
    if (rules.cfa_by_expression)
    {
        if (!evaluate(memory, rules.cfa_expression, rules.cfa_expression_end, current.registers, current.defined,
                      nullptr, cfa))
            return false;
    }
    else
    {
        if (rules.cfa_register >= register_count || !current.defined[rules.cfa_register]) return false;
        cfa = current.registers[rules.cfa_register] + static_cast<std::uint64_t>(rules.cfa_offset);
    }

    caller = current;
    // The caller's stack pointer is the frame address, unless a rule says otherwise.
    caller.registers[sp_register] = cfa;
    caller.defined[sp_register] = true;
    for (int reg = 0; reg < register_count; ++reg)
    {
        const rule & r = rules.registers[reg];
        std::uint64_t value = 0;
        switch (r.kind)
        {
        case rule_kind::same: continue;
        case rule_kind::undefined: caller.defined[reg] = false; continue;
        case rule_kind::offset:
            if (!memory.read(cfa + static_cast<std::uint64_t>(r.offset), value)) return false;
            break;
        case rule_kind::value_offset: value = cfa + static_cast<std::uint64_t>(r.offset); break;
        case rule_kind::other_register:
            if (!current.defined[r.offset]) return false;
            value = current.registers[r.offset];
            break;
        case rule_kind::expression:
        case rule_kind::value_expression:
        {
            std::uint64_t at = 0;
            if (!evaluate(memory, r.expression, r.expression_end, current.registers, current.defined, &cfa, at))
                return false;
            if (r.kind == rule_kind::value_expression) value = at;
            else if (!memory.read(at, value)) return false;
            break;
        }
        }
        caller.registers[reg] = value;
        caller.defined[reg] = true;
    }
    return true;
}

} // namespace

frame_registers registers_of_context(const void * signal_context) noexcept
{
    frame_registers r{};
#if defined(__x86_64__)
    if (signal_context == nullptr) return r;
    const auto & g = static_cast<const ucontext_t *>(signal_context)->uc_mcontext.gregs;
    constexpr int order[frame_registers::count] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                                   REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                   REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < frame_registers::count; ++i) r.value[i] = static_cast<std::uint64_t>(g[order[i]]);
#endif
    return r;
}

std::size_t walk_stack(const frame_registers & start, void ** addresses, std::size_t capacity,
                       bool * interrupted) noexcept
{
    if (addresses == nullptr || capacity == 0) return 0;
    memory_reader memory;
    frame current{};
    for (int i = 0; i < register_count; ++i)
    {
        current.registers[i] = start.value[i];
        current.defined[i] = true;
    }

    std::size_t count = 0;
    const auto add = [&](std::uint64_t pc, bool stopped) {
        if (interrupted != nullptr) interrupted[count] = stopped;
        addresses[count++] = reinterpret_cast<void *>(pc);
    };
    // The first pc is the instruction the frame was stopped at, as is one a signal interrupted; any
    // other is a return address, the instruction after its call, which may be past the function's
    // end: those are looked up one byte back.
    bool exact = true;
    add(current.registers[pc_register], exact);
    while (count < capacity)
    {
        const std::uint64_t pc = current.registers[pc_register];
        const std::uint64_t lookup = exact ? pc : pc - 1;
        frame_description d;
        if (!find_frame_description(memory, lookup, d))
        {
            if (count != 1) break;
            // A call through a bad pointer: the return address is at the top of the stack.
            std::uint64_t return_address = 0;
            const std::uint64_t sp = current.registers[sp_register];
            if (!memory.read(sp, return_address) || !find_frame_description(memory, return_address - 1, d)) break;
            current.registers[pc_register] = return_address;
            current.registers[sp_register] = sp + 8;
            exact = false;
            add(return_address, exact);
            continue;
        }
        frame caller{};
        if (!step(memory, d, lookup, current, caller) || !caller.defined[pc_register]) break;
        const std::uint64_t next_pc = caller.registers[pc_register];
        // Each caller's frame lies above its callee's, but past a signal's frame, which may be on
        // another stack: a walk that does not climb is following garbage.
        if (next_pc == 0 || (!d.signal_frame && caller.registers[sp_register] <= current.registers[sp_register])) break;
        current = caller;
        exact = d.signal_frame;
        add(next_pc, exact);
    }
    return count;
}

} // namespace kvn::platform
