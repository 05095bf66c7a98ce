#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::platform {

// Byte counts. Virtual memory is the process's address space: in use is its mapped size
// (VmSize), the total is the address-space limit (RLIMIT_AS), or the size of the user address
// space when that limit is unlimited. Physical memory is the machine's: the total is MemTotal,
// in use is MemTotal - MemAvailable.
struct memory_figures
{
    std::uint64_t virtual_used;
    std::uint64_t virtual_total;
    std::uint64_t physical_used;
    std::uint64_t physical_total;
};

// Reads a whole small file (of /proc) into buffer, NUL-terminated, cut to capacity - 1 bytes, with
// plain system calls: no allocation, so a fault handler may call it. Returns 0 or an errno value.
int read_small_file(const char * path, char * buffer, std::size_t capacity) noexcept;

// Reads /proc without allocating, so a fault handler may call it. Returns 0, or an errno value
// with every figure 0. When in-use would exceed total, both figures of that kind are 0.
int read_memory_figures(memory_figures & out) noexcept;

// "Linux <release> <version> (<machine>)" from uname, or "Linux unknown version".
// Writes a NUL-terminated text (cut to fit) and returns its length. Safe in a fault handler.
std::size_t os_version_text(char * out, std::size_t capacity) noexcept;

} // namespace kvn::platform
