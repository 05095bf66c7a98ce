#pragma once

// The moment by which the work of the calling thread's current request must end.
//
// A server that answers a request on a thread of its own sets the request's deadline there; every
// wait the request makes on the way ends by that moment at the latest: its network exchanges, its
// wait for a connection attempt another request has under way, and the long computations of a
// query, which look at it between steps. A request thus ends within its own bound, however many
// other requests it queued behind.
//
//     const kvn::sys::deadline_scope scope(kvn::sys::deadline_clock::now() + std::chrono::seconds(60));
//     ...   // kvn::sys::request_deadline(): that moment, or an earlier one already in force
//
// Without a scope there is no deadline (no_deadline): every wait keeps its own bound alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <type_traits>

namespace kvn::sys {

using deadline_clock = std::chrono::steady_clock;
inline constexpr deadline_clock::time_point no_deadline = deadline_clock::time_point::max();

// The calling thread's deadline; no_deadline outside every scope.
deadline_clock::time_point request_deadline() noexcept;

// Whether the calling thread's deadline has passed (never, without one).
bool request_deadline_passed() noexcept;

// The earlier of `bound` and the calling thread's deadline.
deadline_clock::time_point within_request_deadline(deadline_clock::time_point bound) noexcept;

// The moment `seconds` from now; no_deadline for a span the clock cannot count (over a century).
deadline_clock::time_point deadline_after_seconds(std::uint64_t seconds) noexcept;

// `from` moved on by `span`, held at no_deadline (the end of the clock) where the sum would pass
// it; a span of zero or less gives `from`. A deadline made of a duration someone could set is
// made here: an unchecked sum past the clock's end wraps round into the past, and a wait for it
// ends at once, every time.
template <typename Rep, typename Period>
    requires std::is_integral_v<Rep>
constexpr deadline_clock::time_point later_by(deadline_clock::time_point from,
                                              std::chrono::duration<Rep, Period> span) noexcept
{
    static_assert(std::ratio_greater_equal_v<Period, deadline_clock::period>, "a span no finer than the clock's unit");
    if (span <= std::chrono::duration<Rep, Period>::zero()) return from;
    // Compared in the span's own unit, rounded down: converting the span to the clock's finer unit
    // could itself overflow. What fits in whole units of the span fits in the clock's unit too.
    const auto room = std::chrono::floor<std::chrono::duration<std::int64_t, Period>>(no_deadline - from);
    if (span >= room) return no_deadline;
    return from + std::chrono::duration_cast<deadline_clock::duration>(span);
}

// The moment `span` from now, as later_by counts it.
template <typename Rep, typename Period>
    requires std::is_integral_v<Rep>
deadline_clock::time_point deadline_in(std::chrono::duration<Rep, Period> span) noexcept
{
    return later_by(deadline_clock::now(), span);
}

// Sets the calling thread's deadline for its life: the given one, unless an earlier one is already
// in force. The previous deadline comes back at its end. Scopes nest; a scope stays on its thread.
class deadline_scope
{
public:
    explicit deadline_scope(deadline_clock::time_point deadline) noexcept;
    ~deadline_scope();

    deadline_scope(const deadline_scope &) = delete;
    deadline_scope & operator=(const deadline_scope &) = delete;

private:
    deadline_clock::time_point _previous;
};

// Waits on `cv` until `ready` holds (true) or the deadline passes first (false); with no_deadline
// the wait has no bound.
template <typename Ready>
bool wait_until_deadline(std::condition_variable & cv, std::unique_lock<std::mutex> & lock,
                         deadline_clock::time_point deadline, Ready ready)
{
    if (deadline == no_deadline)
    {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

// A mutex whose waits can end at a deadline, for a lock held across network round trips. Built on
// a condition variable rather than the timed locking call of the threading library, whose waits
// the thread sanitizer does not follow.
class deadline_mutex
{
public:
    void lock() { (void)try_lock_until(no_deadline); }
    // False when the deadline passes before the mutex is free.
    bool try_lock_until(deadline_clock::time_point deadline)
    {
        std::unique_lock lock(_mutex);
        if (!wait_until_deadline(_released, lock, deadline, [&] { return !_held; })) return false;
        _held = true;
        return true;
    }
    void unlock()
    {
        {
            const std::lock_guard lock(_mutex);
            _held = false;
        }
        _released.notify_one();
    }

private:
    std::mutex _mutex;
    std::condition_variable _released;
    bool _held{false};
};

// Locks `lock`'s timed mutex unless the deadline passes first (false); with no_deadline the wait
// has no bound.
template <typename TimedMutex>
bool lock_until_deadline(std::unique_lock<TimedMutex> & lock, deadline_clock::time_point deadline)
{
    if (deadline == no_deadline)
    {
        lock.lock();
        return true;
    }
    return lock.try_lock_until(deadline);
}

} // namespace kvn::sys
