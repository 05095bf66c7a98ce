#include "kvn/sys/turn_gate.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace kvn::sys {

namespace {

thread_local bool t_takes_turns = false;
// Compute turns the thread holds: a heavy step inside another takes none, so that it never waits
// for a turn its own thread keeps.
thread_local std::size_t t_compute_turns_held = 0;
// The account of the thread's request, made at its first turn.
thread_local std::shared_ptr<turn_account> t_account;

} // namespace

turn::turn(turn && other) noexcept
    : _gate(std::exchange(other._gate, nullptr))
    , _account(std::move(other._account))
    , _thread_clock(other._thread_clock)
    , _taken_at(other._taken_at)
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
        _account = std::move(other._account);
        _thread_clock = other._thread_clock;
        _taken_at = other._taken_at;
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
    if (_gate != nullptr) _gate->give_back(*this);
    _gate = nullptr;
    _account.reset();
}

turn_gate::turn_gate(std::size_t count) : _count(std::max<std::size_t>(count, 1)), _free(_count) {}

namespace {

// Where a processor-time clock stands; none where it cannot be read (its thread is gone).
std::optional<std::chrono::nanoseconds> clock_reading(clockid_t clock) noexcept
{
    ::timespec now{};
    if (::clock_gettime(clock, &now) != 0) return std::nullopt;
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

turn turn_gate::given(std::shared_ptr<turn_account> account)
{
    turn t(this);
    if (account && ::pthread_getcpuclockid(::pthread_self(), &t._thread_clock) == 0)
    {
        if (const auto now = clock_reading(t._thread_clock))
        {
            t._taken_at = *now;
            t._account = std::move(account);
        }
    }
    return t;
}

turn turn_gate::take(deadline_clock::time_point deadline, std::shared_ptr<turn_account> account)
{
    std::unique_lock lock(_mutex);
    if (_closed) return {};
    const bool long_request = !account || account->_used >= short_request;
    // A request that has had short_request is long for good: its turns are no longer counted, for
    // the clock, a system call at each end of a turn, would decide nothing more for it.
    if (long_request) account.reset();
    if (_free > 0 && _waiting.empty())
    {
        --_free;
        lock.unlock();
        return given(std::move(account));
    }
    waiter me{long_request, _arrivals++};
    const auto place = _waiting.insert(&me).first;
    (void)wait_until_deadline(_changed, lock, deadline, [&] { return me.given || _closed; });
    // A turn handed over as the wait ended is this waiter's, and out of the line already.
    if (me.given)
    {
        lock.unlock();
        return given(std::move(account));
    }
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

void turn_gate::give_back(turn & t) noexcept
{
    // Processor time, not the time the turn was out: a step that lost its processor to another
    // thread meanwhile took no more of it.
    std::chrono::nanoseconds used{};
    if (t._account)
    {
        if (const auto now = clock_reading(t._thread_clock)) used = *now - t._taken_at;
    }
    {
        const std::lock_guard lock(_mutex);
        if (t._account) t._account->_used += used;
        if (_waiting.empty())
        {
            ++_free;
            return;
        }
        // Handed to the first waiter, out of the line: no later comer can take it meanwhile.
        auto next = _waiting.begin();
        waiter first_long{true, 0};
        const auto long_one = _waiting.lower_bound(&first_long);
        if ((*next)->long_request || long_one == _waiting.end())
            _shorts_in_a_row = 0;
        else if (_shorts_in_a_row >= shorts_before_a_long)
        {
            next = long_one;
            _shorts_in_a_row = 0;
        }
        else
            ++_shorts_in_a_row;
        (*next)->given = true;
        _waiting.erase(next);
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

compute_turns_scope::compute_turns_scope(bool take_turns) noexcept
    : _previous(std::exchange(t_takes_turns, take_turns)), _previous_account(std::move(t_account))
{
    t_account.reset();
}

compute_turns_scope::~compute_turns_scope()
{
    t_takes_turns = _previous;
    t_account = std::move(_previous_account);
}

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
    if (!t_account) t_account = std::make_shared<turn_account>();
    turn t = compute_gate().take(request_deadline(), t_account);
    if (t)
    {
        t._compute = true;
        ++t_compute_turns_held;
    }
    return t;
}

} // namespace kvn::sys
