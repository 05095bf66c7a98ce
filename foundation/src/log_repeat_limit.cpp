#include "kvn/log/repeat_limit.hpp"

#include <algorithm>

namespace kvn::log {

namespace {

constexpr std::int64_t period_ns = repeat_limit::period.count();
// How far ahead of now a kind's due time may run: the lines of a burst less the one that is
// written at once.
constexpr std::int64_t tolerance_ns = static_cast<std::int64_t>(repeat_limit::burst - 1) * period_ns;

std::size_t home_of(const void * kind, std::size_t places) noexcept
{
    // Formats are string literals, a few bytes apart: their addresses are spread over the table
    // by a multiplicative hash.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(kind));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) % places;
}

} // namespace

repeat_limit::slot & repeat_limit::slot_of(const void * kind, const char * format, level l) noexcept
{
    // Open addressing over every place but the shared one; a place, once claimed, keeps its kind.
    constexpr std::size_t places = shared_slot;
    const std::size_t home = home_of(kind, places);
    for (std::size_t step = 0; step < places; ++step)
    {
        slot & s = _slots[(home + step) % places];
        const void * held = s.kind.load(std::memory_order_acquire);
        if (held == nullptr)
        {
            if (s.kind.compare_exchange_strong(held, kind, std::memory_order_acq_rel))
            {
                s.kind_level.store(l, std::memory_order_relaxed);
                s.format.store(format, std::memory_order_release);
                return s;
            }
            // Another thread claimed it meanwhile: `held` is now its kind.
        }
        if (held == kind) return s;
    }
    return _slots[shared_slot];
}

bool repeat_limit::admit(const void * kind, const char * format, level l, std::chrono::nanoseconds now) noexcept
{
    slot & s = slot_of(kind, format, l);
    const std::int64_t at = now.count();
    std::int64_t due = s.due.load(std::memory_order_relaxed);
    for (;;)
    {
        // A kind that has been quiet owes nothing: its credit is a full burst, never more.
        const std::int64_t from = std::max(due, at);
        if (from - at > tolerance_ns)
        {
            s.left_out.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (s.due.compare_exchange_weak(due, from + period_ns, std::memory_order_relaxed)) return true;
    }
}

} // namespace kvn::log
