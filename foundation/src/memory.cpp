#include "kvn/sys/memory.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace kvn::sys {

namespace {

// The pages of `page` bytes that lie wholly inside a large buffer, as [first, last); empty for a
// smaller buffer, which is left to the allocator.
struct page_span
{
    std::uintptr_t first{0};
    std::uintptr_t last{0};
    bool empty() const noexcept { return last <= first; }
};

page_span whole_pages(const void * address, std::size_t bytes, std::uintptr_t page) noexcept
{
    if (address == nullptr || bytes < large_buffer_bytes) return {};
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    return {(begin + page - 1) & ~(page - 1), (begin + bytes) & ~(page - 1)};
}

} // namespace

void advise_huge_pages(const void * address, std::size_t bytes) noexcept
{
    const page_span span = whole_pages(address, bytes, huge_page_bytes);
    if (span.empty()) return;
    // Refused advice (no transparent huge pages in this kernel) leaves the pages as they are.
    (void)::madvise(reinterpret_cast<void *>(span.first), span.last - span.first, MADV_HUGEPAGE);
}

void release_pages(const void * address, std::size_t bytes) noexcept
{
    const page_span span = whole_pages(address, bytes, 4096);
    if (span.empty()) return;
    (void)::madvise(reinterpret_cast<void *>(span.first), span.last - span.first, MADV_DONTNEED);
}

void map_large_blocks() noexcept
{
    // A bound set by hand is never raised again, and the heaps' trim bound keeps its default.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_buffer_bytes));
}

void return_free_memory() noexcept
{
    scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr);
    ::malloc_trim(0);
}

} // namespace kvn::sys
