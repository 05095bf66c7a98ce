#pragma once

#include "kvn/log/level.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kvn::log {

// Which lines the repeat limit counts together. A line's kind is its format string, by address,
// i.e. its call site, never its formatted text, which holds what clients sent. A call may name
// the kind itself where one format serves lines that the operator must tell apart, or mark a
// line as one that is never left out.
struct line_kind
{
    // Null: never left out.
    const void * id;
};

// Lines that are never left out, however often they come.
inline constexpr line_kind every_line{nullptr};

// Whether lines of this level are subject to the repeat limit: warnings and errors, which
// requests make and clients can therefore repeat at will. Panics are never left out; info lines
// tell the process's own story, and debug and detailed lines are what the operator asked for.
constexpr bool repeats_limited(level l) noexcept
{
    return l == level::warning || l == level::error;
}

// Leaves out the lines of one kind that come faster than a steady rate, and counts them, so that
// a flood of bad requests cannot flood the log: each kind writes its first `burst` lines at once,
// then one a `period`. Lock-free, and of a fixed size that no client can grow: kinds past
// `max_kinds` share one place.
class repeat_limit
{
public:
    static constexpr std::uint64_t burst = 10;
    static constexpr std::chrono::nanoseconds period = std::chrono::seconds(1);
    static constexpr std::size_t max_kinds = 256;

    // Whether a line of `kind` (not null), made at `now` on the steady clock, may be written. When
    // not it is counted as left out. The format and level of a kind's first line name the kind.
    bool admit(const void * kind, const char * format, level l, std::chrono::nanoseconds now) noexcept;

    // What was left out of one kind since the last take.
    struct left_out
    {
        const char * format; // null: the kinds that found the table full
        level kind_level;
        std::uint64_t count;
    };

    // Hands `report` the lines left out of each kind since the last take, and starts counting
    // them anew.
    template <typename Report>
    void take_left_out(Report && report)
    {
        for (std::size_t i = 0; i < max_kinds; ++i)
        {
            slot & s = _slots[i];
            // A kind is named just after it is claimed: until then its count waits.
            const char * const format = s.format.load(std::memory_order_acquire);
            if (format == nullptr && i != shared_slot) continue;
            const std::uint64_t count = s.left_out.exchange(0, std::memory_order_relaxed);
            if (count == 0) continue;
            report(left_out{i == shared_slot ? nullptr : format, s.kind_level.load(std::memory_order_relaxed), count});
        }
    }

private:
    static constexpr std::size_t shared_slot = max_kinds - 1;

    struct alignas(64) slot
    {
        std::atomic<const void *> kind{nullptr};
        std::atomic<const char *> format{nullptr};
        std::atomic<level> kind_level{level::warning};
        // When the kind's next line is due if the kind is to keep its steady rate, on the steady
        // clock: the lines already written are paid for up to there.
        std::atomic<std::int64_t> due{0};
        std::atomic<std::uint64_t> left_out{0};
    };

    slot & slot_of(const void * kind, const char * format, level l) noexcept;

    slot _slots[max_kinds];
};

} // namespace kvn::log
