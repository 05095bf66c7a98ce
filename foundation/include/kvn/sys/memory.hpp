#pragma once

// Memory of large results: how it is mapped while a result is built, and how it goes back to the
// system once the result is gone.

#include <cstddef>

namespace kvn::sys {

// A buffer of this size or more is filled whole soon after it is allocated (a million-row
// result's columns, rows and document).
inline constexpr std::size_t large_buffer_bytes = std::size_t{4} << 20;

// Asks the kernel to map the huge pages (2 MiB) that lie wholly inside a large buffer at once,
// instead of one 4 KiB page per first touch: filling fresh memory then costs a fault per 2 MiB.
// Advice only: smaller buffers, or a kernel without huge pages to give, keep small pages.
void advise_huge_pages(const void * address, std::size_t bytes) noexcept;

// Gives back to the system the free memory that the scalable allocator keeps for later: the
// buffers of every thread and its cache of large blocks. It costs a walk over those caches: called
// after large results, not per request.
void return_scalable_free_memory() noexcept;

// The same, and the free pages of the C library's heaps, which the next requests would otherwise
// reuse: once the process comes to rest.
void return_free_memory() noexcept;

} // namespace kvn::sys
