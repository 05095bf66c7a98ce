// Thread-sanitizer builds only: the scalable allocator's entry points, and the threading library's
// cache-aligned allocation, served by the C library.
//
// The scalable allocator hands a block freed on one thread to another without anything the
// sanitizer can see (its caches are not instrumented), so every reuse would read as a race between
// the block's old and new owner. Linked into every program of such a build, these definitions take
// the place of the libraries' own, so the sanitizer intercepts each allocation and release.

#include <oneapi/tbb/cache_aligned_allocator.h>
#include <oneapi/tbb/tbb_allocator.h>
#include <tbb/scalable_allocator.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

void * scalable_malloc(size_t size) { return std::malloc(size); }

void scalable_free(void * ptr) { std::free(ptr); }

void * scalable_realloc(void * ptr, size_t size) { return std::realloc(ptr, size); }

void * scalable_calloc(size_t nobj, size_t size) { return std::calloc(nobj, size); }

int scalable_posix_memalign(void ** memptr, size_t alignment, size_t size)
{
    return posix_memalign(memptr, alignment, size);
}

void * scalable_aligned_malloc(size_t size, size_t alignment)
{
    void * ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0)
    {
        errno = ENOMEM;
        return nullptr;
    }
    return ptr;
}

void * scalable_aligned_realloc(void * ptr, size_t size, size_t alignment)
{
    if (ptr == nullptr) return scalable_aligned_malloc(size, alignment);
    if (size == 0)
    {
        std::free(ptr);
        return nullptr;
    }
    void * moved = scalable_aligned_malloc(size, alignment);
    if (moved == nullptr) return nullptr;
    const size_t old_size = malloc_usable_size(ptr);
    std::memcpy(moved, ptr, old_size < size ? old_size : size);
    std::free(ptr);
    return moved;
}

void scalable_aligned_free(void * ptr) { std::free(ptr); }

size_t scalable_msize(void * ptr) { return ptr == nullptr ? 0 : malloc_usable_size(ptr); }

int scalable_allocation_mode(int, intptr_t) { return TBBMALLOC_OK; }

int scalable_allocation_command(int, void *) { return TBBMALLOC_OK; }

} // extern "C"

namespace tbb::detail::r1 {

// The threading library's containers and cache-aligned allocator come here; its own version takes
// its blocks from the scalable allocator's library directly, past the definitions above.
void * cache_aligned_allocate(std::size_t size)
{
    const std::size_t line = d0::max_nfs_size;
    if (size > ~std::size_t(0) - line) throw std::bad_alloc();
    void * ptr = std::aligned_alloc(line, (size + line - 1) / line * line);
    if (ptr == nullptr) throw std::bad_alloc();
    return ptr;
}

void cache_aligned_deallocate(void * p) { std::free(p); }

// What the threading library's general allocator (its hash maps' nodes) comes to.
void * allocate_memory(std::size_t size)
{
    void * ptr = std::malloc(size);
    if (ptr == nullptr) throw std::bad_alloc();
    return ptr;
}

void deallocate_memory(void * p) { std::free(p); }

bool is_tbbmalloc_used() { return false; }

} // namespace tbb::detail::r1
