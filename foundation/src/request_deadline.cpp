/*
 * Keeps one request deadline per thread. A deadline_scope can only make it earlier, never later,
 * and puts the previous one back when it ends.
 */
#include "kvn/sys/request_deadline.hpp"

#include <algorithm>

namespace kvn::sys {

namespace {

thread_local deadline_clock::time_point t_request_deadline = no_deadline;

} // namespace

deadline_clock::time_point request_deadline() noexcept
{
    return t_request_deadline;
}

bool request_deadline_passed() noexcept
{
    const deadline_clock::time_point deadline = t_request_deadline;
    return deadline != no_deadline && deadline_clock::now() >= deadline;
}

deadline_clock::time_point within_request_deadline(deadline_clock::time_point bound) noexcept
{
    return std::min(bound, t_request_deadline);
}

deadline_clock::time_point deadline_after_seconds(std::uint64_t seconds) noexcept
{
    // Beyond about a century (3,162,240,000 seconds) no deadline is set, so a huge count is never
    // added to the clock.
    constexpr std::uint64_t century = 100ull * 366 * 24 * 3600;
    if (seconds > century) return no_deadline;
    return deadline_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

deadline_scope::deadline_scope(deadline_clock::time_point deadline) noexcept : _previous(t_request_deadline)
{
    t_request_deadline = std::min(deadline, _previous);
}

deadline_scope::~deadline_scope()
{
    t_request_deadline = _previous;
}

} // namespace kvn::sys
