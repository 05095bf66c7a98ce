#include "kvn/sys/memory.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace kvn::sys {

void advise_huge_pages(const void * address, std::size_t bytes) noexcept
{
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    if (address == nullptr || bytes < large_buffer_bytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last <= first) return;
    // Refused advice (no transparent huge pages in this kernel) leaves the pages as they are.
    (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void release_pages(const void * address, std::size_t bytes) noexcept
{
    constexpr std::uintptr_t page = 4096;
    if (address == nullptr || bytes < large_buffer_bytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

void return_free_memory() noexcept
{
    scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr);
    ::malloc_trim(0);
}

} // namespace kvn::sys
