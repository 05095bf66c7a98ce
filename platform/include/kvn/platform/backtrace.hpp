#pragma once

#include <cstddef>
#include <string>

namespace kvn::platform {

// The first capture loads the unwinder, which allocates; doing it once ahead keeps later
// captures (from a fault handler) free of allocation.
void preload_backtrace() noexcept;

// Return addresses of the calling thread's stack, innermost first, at most capacity.
std::size_t capture_backtrace(void ** addresses, std::size_t capacity) noexcept;

// Demangled name of the function that holds address, cut to max_symbol_name characters;
// empty when the address is in no known symbol. Only symbols of the dynamic symbol table are
// found: executables export theirs by linking with -rdynamic.
inline constexpr std::size_t max_symbol_name = 2000;
std::string symbol_name(const void * address);

} // namespace kvn::platform
