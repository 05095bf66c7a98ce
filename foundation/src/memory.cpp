#include "kvn/sys/memory.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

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

memory_rest & memory_rest::instance()
{
    static memory_rest * const rest = [] {
        auto * made = new memory_rest;
        // Registered after the allocators' own ends: run before them.
        std::atexit([] { instance().stop(); });
        return made;
    }();
    return *rest;
}

void memory_rest::stop() noexcept
{
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void memory_rest::started() noexcept
{
    const std::lock_guard lock(_mutex);
    ++_running;
    ++_starts;
}

void memory_rest::ended(bool large) noexcept
{
    {
        const std::lock_guard lock(_mutex);
        --_running;
        if (large) _pending.store(true);
        if (!_pending.load() || _running != 0) return;
        wake_locked();
    }
    _wake.notify_all();
}

void memory_rest::released(std::size_t bytes) noexcept
{
    if (bytes < returned_block_bytes) return;
    // Counted before the look at _pending, which the thread clears before it looks at the count:
    // either this block's count is seen there, or the cleared flag here (sequentially consistent).
    _releases.fetch_add(1);
    // Only the first block since the last rest wakes the thread; the others make its rest start
    // over.
    if (_pending.load() || _pending.exchange(true)) return;
    {
        const std::lock_guard lock(_mutex);
        wake_locked();
    }
    _wake.notify_all();
}

void memory_rest::wake_locked() noexcept
{
    if (_thread.joinable() || _stopping) return;
    try
    {
        _thread = std::thread([this] { run(); });
    }
    catch (const std::system_error &)
    {
    }
}

void memory_rest::run()
{
    std::unique_lock lock(_mutex);
    while (!_stopping)
    {
        _wake.wait(lock, [this] { return _stopping || (_pending.load() && _running == 0); });
        if (_stopping) return;
        const std::uint64_t starts = _starts;
        const std::uint64_t releases = _releases.load();
        if (_wake.wait_for(lock, rest, [&] { return _stopping || _starts != starts; })) continue;
        if (_running != 0 || _releases.load() != releases) continue;
        // Cleared before the memory goes, and a block that went back since the count was read
        // calls for another rest: none is left for good.
        _pending.store(false);
        if (_releases.load() != releases) _pending.store(true);
        lock.unlock();
        return_free_memory();
        lock.lock();
    }
}

} // namespace kvn::sys
