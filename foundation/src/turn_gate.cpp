#include "kvn/sys/turn_gate.hpp"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace kvn::sys {

namespace {

thread_local bool t_takes_turns = false;
// Compute turns the thread holds: a heavy step inside another takes none, so that it never waits
// for a turn its own thread keeps.
thread_local std::size_t t_compute_turns_held = 0;

} // namespace

turn::turn(turn && other) noexcept
    : _gate(std::exchange(other._gate, nullptr))
    , _free(std::exchange(other._free, false))
    , _compute(std::exchange(other._compute, false))
{
}

turn & turn::operator=(turn && other) noexcept
{
    if (this != &other)
    {
        give_back();
        _gate = std::exchange(other._gate, nullptr);
        _free = std::exchange(other._free, false);
        _compute = std::exchange(other._compute, false);
    }
    return *this;
}

turn::~turn() { give_back(); }

turn turn::free_pass() noexcept
{
    turn t;
    t._free = true;
    return t;
}

void turn::give_back() noexcept
{
    if (_compute && t_compute_turns_held > 0) --t_compute_turns_held;
    _compute = false;
    _free = false;
    if (turn_gate * gate = std::exchange(_gate, nullptr)) gate->give_back();
}

turn_gate::turn_gate(std::size_t count) : _count(std::max<std::size_t>(count, 1)), _free(_count) {}

turn turn_gate::take(deadline_clock::time_point deadline)
{
    std::unique_lock lock(_mutex);
    if (_closed) return {};
    if (_free > 0 && _waiting.empty())
    {
        --_free;
        return turn(this);
    }
    waiter me;
    const auto place = _waiting.insert(_waiting.end(), &me);
    (void)wait_until_deadline(_changed, lock, deadline, [&] { return me.given || _closed; });
    // A turn handed over as the wait ended is this waiter's, and out of the line already.
    if (me.given) return turn(this);
    _waiting.erase(place);
    return {};
}

std::size_t turn_gate::waiting() const
{
    const std::lock_guard lock(_mutex);
    return _waiting.size();
}

void turn_gate::close() noexcept
{
    {
        const std::lock_guard lock(_mutex);
        _closed = true;
    }
    _changed.notify_all();
}

void turn_gate::give_back() noexcept
{
    {
        const std::lock_guard lock(_mutex);
        if (_waiting.empty())
        {
            ++_free;
            return;
        }
        // Handed to the first waiter, out of the line: no later comer can take it meanwhile.
        _waiting.front()->given = true;
        _waiting.pop_front();
    }
    _changed.notify_all();
}

std::size_t usable_processors() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

compute_turns_scope::compute_turns_scope(bool take_turns) noexcept : _previous(std::exchange(t_takes_turns, take_turns))
{
}

compute_turns_scope::~compute_turns_scope() { t_takes_turns = _previous; }

namespace {

turn_gate & compute_gate()
{
    // Sized once, at the first heavy step: the processors the process was given by then.
    // Never destroyed: a thread may still give a turn back as the process ends.
    static turn_gate & gate = *new turn_gate(usable_processors());
    return gate;
}

} // namespace

std::size_t compute_turns_waiting() { return compute_gate().waiting(); }

turn take_compute_turn()
{
    if (!t_takes_turns || t_compute_turns_held > 0) return turn::free_pass();
    turn t = compute_gate().take(request_deadline());
    if (t)
    {
        t._compute = true;
        ++t_compute_turns_held;
    }
    return t;
}

} // namespace kvn::sys
