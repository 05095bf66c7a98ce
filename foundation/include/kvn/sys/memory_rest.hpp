#pragma once

// When the memory that large work left with the allocators goes back to the system.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kvn::sys {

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
