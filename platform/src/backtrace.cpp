#include "kvn/platform/backtrace.hpp"

#include "kvn/platform/stack_walk.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <dlfcn.h>
#include <execinfo.h>

// The demangler that writes through a callback: it keeps its work on the stack and never allocates.
// The header declares basename() in a way the C library's own header contradicts.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace kvn::platform {

namespace {

// Appends what the demangler produces, cutting what does not fit.
struct name_buffer
{
    char * out;
    std::size_t capacity; // beside the terminating NUL
    std::size_t length;

    static void append(const char * text, std::size_t n, void * self) noexcept
    {
        auto & b = *static_cast<name_buffer *>(self);
        const std::size_t k = std::min(n, b.capacity - b.length);
        std::memcpy(b.out + b.length, text, k);
        b.length += k;
    }
};

} // namespace

void preload_backtrace() noexcept
{
    void * frame[1];
    ::backtrace(frame, 1);
}

std::size_t capture_backtrace(void ** addresses, std::size_t capacity) noexcept
{
    if (addresses == nullptr || capacity == 0) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    const int count = ::backtrace(addresses, size);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t capture_backtrace(const void * signal_context, void ** addresses, std::size_t capacity,
                              bool * interrupted) noexcept
{
#if defined(__x86_64__)
    if (signal_context != nullptr)
        return walk_stack(registers_of_context(signal_context), addresses, capacity, interrupted);
#endif
    const std::size_t count = capture_backtrace(addresses, capacity);
    if (interrupted != nullptr) std::fill(interrupted, interrupted + count, false);
    return count;
}

std::size_t symbol_name(const void * address, char * out, std::size_t capacity) noexcept
{
    if (out == nullptr || capacity == 0) return 0;
    out[0] = '\0';
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_sname == nullptr) return 0;

    name_buffer name{out, std::min(capacity - 1, max_symbol_name), 0};
    const std::size_t mangled_length = std::strlen(info.dli_sname);
    const bool demangled = mangled_length <= max_demangled_symbol &&
                           ::cplus_demangle_v3_callback(info.dli_sname, DMGL_PARAMS | DMGL_ANSI,
                                                        &name_buffer::append, &name) != 0;
    if (!demangled)
    {
        // Not a C++ name (a C function), or one the demangler refused: the name as the table has it.
        name.length = 0;
        name_buffer::append(info.dli_sname, mangled_length, &name);
    }
    out[name.length] = '\0';
    return name.length;
}

std::string symbol_name(const void * address)
{
    char text[max_symbol_name + 1];
    const std::size_t length = symbol_name(address, text, sizeof(text));
    return std::string(text, length);
}

} // namespace kvn::platform
