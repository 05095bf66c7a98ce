#pragma once

#include <cstddef>
#include <string>

namespace kvn::platform {

// The first capture loads the unwinder, which allocates; doing it once ahead keeps later
// captures (from a fault handler) free of allocation.
void preload_backtrace() noexcept;

// Return addresses of the calling thread's stack, innermost first, at most capacity.
std::size_t capture_backtrace(void ** addresses, std::size_t capacity) noexcept;

// The stack a signal interrupted (the context an SA_SIGINFO handler receives): the interrupted
// instruction's address, then the return addresses of its callers (see walk_stack). Never faults,
// whatever the stack or the pc hold: a fault handler may call it. (Elsewhere than on x86-64, and
// without a context: the calling thread's stack, as above.) `interrupted`, when given, tells which
// addresses are not return addresses (see walk_stack).
std::size_t capture_backtrace(const void * signal_context, void ** addresses, std::size_t capacity,
                              bool * interrupted = nullptr) noexcept;

// Demangled name of the function that holds address, cut to max_symbol_name characters;
// empty when the address is in no known symbol. Only symbols of the dynamic symbol table are
// found: executables export theirs by linking with -rdynamic.
inline constexpr std::size_t max_symbol_name = 2000;
// The demangler keeps its work on the stack, some 150 bytes for each character of the mangled
// name at worst: longer names are written as the symbol table has them, so that a fault handler
// on its alternate stack (alternate_stack::size) cannot run out of it.
inline constexpr std::size_t max_demangled_symbol = 2000;
std::string symbol_name(const void * address);
// The same name written into out (cut to capacity - 1 characters, and to max_symbol_name, then a
// NUL); returns its length. Allocates nothing and takes no lock but the loader's (dladdr), which is
// recursive: a fault handler may call it.
std::size_t symbol_name(const void * address, char * out, std::size_t capacity) noexcept;

} // namespace kvn::platform
