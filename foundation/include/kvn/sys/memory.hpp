#pragma once

// Memory of large results: how it is mapped while a result is built, and how it goes back to the
// system once the result is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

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

// Gives the allocators' free memory back to the system (return_free_memory) once the process comes
// to rest after large work: no large select is being built, and for `rest` no large block has gone
// back to the allocators. A large block freed among smaller ones still in use (a file's reply among
// the connections that come and go beside it, in the heap of each thread that served one) leaves
// its pages with the C library, which gives back only the free end of a heap: after a burst of
// large replies or selects the process would keep its peak for good. At rest, not per block: the
// walk over the heaps holds each heap's lock while it gives pages back, and the requests of a
// burst would fault in afresh what they reuse. Safe from any thread.
class memory_rest
{
public:
    // How long the process does nothing large before it counts as at rest.
    static constexpr std::chrono::milliseconds rest{1000};
    // A block of this size or more that goes back to the allocators calls for a rest: it spans
    // whole pages, which the heap it was in keeps.
    static constexpr std::size_t returned_block_bytes = std::size_t{64} << 10;

    // The process's own, never destroyed: blocks may go back while the process ends. Its thread is
    // started with the first rest it waits for, and ended when the process exits, before the
    // allocators it calls go.
    static memory_rest & instance();

    memory_rest(const memory_rest &) = delete;
    memory_rest & operator=(const memory_rest &) = delete;

    // Large work starts (a select): no memory is given back while it runs, for it would fault in
    // afresh what it frees and builds again.
    void started() noexcept;
    // It ended; `large`: it left large blocks with the allocators.
    void ended(bool large) noexcept;
    // A block of `bytes` went back to the allocators: one of returned_block_bytes or more is given
    // back to the system at the next rest. Two atomic operations, and a wake-up of the thread when
    // nothing waited for a rest.
    void released(std::size_t bytes) noexcept;

private:
    memory_rest() = default;
    // Ends the thread for good.
    void stop() noexcept;
    // Starts the thread when it is not running yet and wakes it; under _mutex. Without a thread the
    // memory waits for the next large end.
    void wake_locked() noexcept;
    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    // Under _mutex.
    std::size_t _running{0};
    std::uint64_t _starts{0};
    bool _stopping{false};
    std::thread _thread;
    // Memory waits to go back at the next rest.
    std::atomic<bool> _pending{false};
    // Large blocks that went back, counted so that a rest that saw one starts over.
    std::atomic<std::uint64_t> _releases{0};
};

} // namespace kvn::sys
