#pragma once

// Memory of large results: how it is mapped while a result is built, and how it goes back to the
// system once the result is gone.

#include <cstddef>

namespace kvn::sys {

// A buffer of this size or more is filled whole soon after it is allocated (a million-row
// result's columns, rows and document).
inline constexpr std::size_t large_buffer_bytes = std::size_t{4} << 20;

// The size of the kernel's huge pages on this platform.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the kernel to map the huge pages (2 MiB) that lie wholly inside a large buffer at once,
// instead of one 4 KiB page per first touch: filling fresh memory then costs a fault per 2 MiB.
// Advice only: smaller buffers, or a kernel without huge pages to give, keep small pages.
void advise_huge_pages(const void * address, std::size_t bytes) noexcept;

// Gives the whole pages of a large buffer back to the system at once; to be called right before the
// buffer is freed, whose contents are lost: an allocator that keeps the block for later then keeps
// its addresses, not its memory. Smaller buffers are left to the allocator.
void release_pages(const void * address, std::size_t bytes) noexcept;

// Has the C library map every block of large_buffer_bytes or more on its own, and unmap it when it
// is freed, for the whole process. Left to itself the library raises that bound as it frees mapped
// blocks (up to 32 MiB), after which a large select's compressed reply and decoded ranges are taken
// from the heaps and stay there between selects, on top of the next one's peak. Called once a
// process serves large results; idempotent.
void map_large_blocks() noexcept;

// Gives back to the system the free memory that the allocators keep for later: the buffers of the
// scalable allocator (every thread's, and its cache of large blocks) and the free pages of the C
// library's heaps. It costs a walk over those caches, and the next requests fault in afresh what
// they would have reused: called once the process comes to rest after large results.
void return_free_memory() noexcept;

} // namespace kvn::sys
