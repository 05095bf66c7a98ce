#pragma once

// Turns at the processors, for the heavy steps of work that may wait for them.
//
// A server whose requests run on threads of their own runs as many of them at once as come, and
// the processors share themselves out among every thread that can run: a short request, such as
// a status read, then gets a slice of a processor as thin as the number of heavy requests makes
// it. A heavy step -- decoding a million-row reply, building a grid or a document -- takes a turn
// first, and at most as many turns are out as the process has processors: the heavy requests go
// on at the same pace all told, while a request that takes no turn still finds a processor's
// share free for it.
//
// A request that has had little of the processors so far goes before the others: a request of a
// few short steps -- a find, a small select -- would otherwise wait, for each of them, behind one
// long step of every large request running. The large ones keep the order they asked in among
// themselves, so that the one furthest on is done first and lets its memory go.
//
//     const kvn::sys::compute_turns_scope turns(true);   // this thread's request waits its turns
//     ...
//     const kvn::sys::turn t = kvn::sys::take_compute_turn();
//     if (!t) return timeout;                           // the request's deadline passed first

#include "kvn/sys/request_deadline.hpp"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace kvn::sys {

class turn_gate;
class turn;
turn take_compute_turn();

// What one request has had of the processors in the turns it took (see turn_gate::take).
class turn_account
{
    friend class turn_gate;
    // The processor time of the threads that held its turns, while they held them.
    std::chrono::nanoseconds _used{};
};

// A turn taken at a gate, given back when it goes. An empty turn (false) was not given: the wait
// ended at its deadline, or the gate closed. A free pass reads as a turn and holds none.
class turn
{
public:
    turn() noexcept = default;
    turn(turn && other) noexcept;
    turn & operator=(turn && other) noexcept;
    turn(const turn &) = delete;
    turn & operator=(const turn &) = delete;
    ~turn();

    static turn free_pass() noexcept;
    explicit operator bool() const noexcept { return _gate != nullptr || _free; }

private:
    friend class turn_gate;
    explicit turn(turn_gate * gate) noexcept : _gate(gate) {}
    void give_back() noexcept;

    turn_gate * _gate = nullptr;
    // The request the turn is counted to, where it has an account that may still be short; the
    // clock of the processor time of the thread that took it, and where that clock stood then.
    std::shared_ptr<turn_account> _account;
    clockid_t _thread_clock{};
    std::chrono::nanoseconds _taken_at{};
    bool _free = false;
    // A compute turn, counted among those its thread holds (see take_compute_turn).
    bool _compute = false;
    friend turn take_compute_turn();
};

// At most `count` turns out at once; the others wait. A turn given back goes to the first to ask
// of the short requests waiting -- those whose turns so far took less than `short_request` of
// processor time -- and when none waits, to the first to ask of the others. A taker without an
// account is one of the others. A request goes first for that much processor time at most, so a
// long step waits behind short ones only as long as their few short steps take, and behind
// `shorts_before_a_long` of them at most: past that a long request's turn comes, however many short
// ones wait, so that a flood of short requests slows the long ones down but never stops them.
class turn_gate
{
public:
    // Well above all the steps of a find or a small select (a fraction of a millisecond together),
    // and under the first step of a large select (a few milliseconds to decode a node's reply of a
    // third of a million rows; its grid and its document take far more): a large request goes
    // first for one step at most, and then keeps its place among the others. Given more, the
    // large ones would pass each other by their first steps, each started select would hold its
    // memory longer, and more of them would be refused by the memory of all queries.
    static constexpr std::chrono::milliseconds short_request{2};
    // Turns given in a row to short requests while a long one waits, before the first long one gets
    // the next: long requests keep a ninth of the turns at least, and a short request waits behind
    // one long step per eight short ones at most.
    static constexpr std::size_t shorts_before_a_long = 8;

    explicit turn_gate(std::size_t count);
    turn_gate(const turn_gate &) = delete;
    turn_gate & operator=(const turn_gate &) = delete;

    // A turn once one is free and no one waiting goes before the taker; an empty one if the
    // deadline passes first or the gate is closed. The processor time the calling thread takes
    // while it holds the turn is counted to `account`, as long as it has had under short_request.
    turn take(deadline_clock::time_point deadline, std::shared_ptr<turn_account> account = {});
    // Ends every wait, now and later, without a turn; the turns out stay valid.
    void close() noexcept;

    std::size_t count() const noexcept { return _count; }
    // The takers waiting for a turn now.
    std::size_t waiting() const;

private:
    friend class turn;
    void give_back(turn & t) noexcept;
    turn given(std::shared_ptr<turn_account> account);

    struct waiter
    {
        bool long_request;
        std::uint64_t arrival;
        bool given = false;
    };
    struct first_to_go
    {
        bool operator()(const waiter * a, const waiter * b) const noexcept
        {
            return a->long_request != b->long_request ? b->long_request : a->arrival < b->arrival;
        }
    };

    const std::size_t _count;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _free;
    std::set<waiter *, first_to_go> _waiting;
    std::uint64_t _arrivals = 0;
    // Turns given in a row to short requests while a long one waited.
    std::size_t _shorts_in_a_row = 0;
    bool _closed = false;
};

// The processors the process may run on (its affinity), at least 1.
std::size_t usable_processors() noexcept;

// While it lives, the heavy steps of the calling thread's request take their turns at the
// process's processors (`take_compute_turn`), counted to the request; outside every such scope they
// take none. Scopes nest; the innermost holds, and each is a request of its own.
class compute_turns_scope
{
public:
    explicit compute_turns_scope(bool take_turns) noexcept;
    ~compute_turns_scope();
    compute_turns_scope(const compute_turns_scope &) = delete;
    compute_turns_scope & operator=(const compute_turns_scope &) = delete;

private:
    bool _previous;
    std::shared_ptr<turn_account> _previous_account;
};

// A turn at the process's processors, as many as `usable_processors()` at start, waited for
// within the calling thread's request deadline: a free pass where the thread takes no turns (no
// scope asks it, or it holds a turn already), an empty turn when the deadline passed first.
turn take_compute_turn();

// The heavy steps waiting for a compute turn now.
std::size_t compute_turns_waiting();

} // namespace kvn::sys
