#include "kvn/sys/memory_rest.hpp"

#include "kvn/sys/memory.hpp"

#include <cstdlib>

namespace kvn::sys {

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
    // The rest only saves memory: a thread that cannot be started, for whatever reason (no thread
    // left to the process, no memory for its start), costs that and nothing more: the memory waits
    // for the next wake.
    try
    {
        _thread = std::thread([this] { run(); });
    }
    catch (...)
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
