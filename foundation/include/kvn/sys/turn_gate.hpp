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
//     const kvn::sys::compute_turns_scope turns(true);   // this thread's request waits its turns
//     ...
//     const kvn::sys::turn t = kvn::sys::take_compute_turn();
//     if (!t) return timeout;                           // the request's deadline passed first

#include "kvn/sys/request_deadline.hpp"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace kvn::sys {

class turn_gate;
class turn;
turn take_compute_turn();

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
    bool _free = false;
    // A compute turn, counted among those its thread holds (see take_compute_turn).
    bool _compute = false;
    friend turn take_compute_turn();
};

// At most `count` turns out at once; the others wait, and are given turns in the order they came.
class turn_gate
{
public:
    explicit turn_gate(std::size_t count);
    turn_gate(const turn_gate &) = delete;
    turn_gate & operator=(const turn_gate &) = delete;

    // A turn once one is free; an empty one if the deadline passes first or the gate is closed.
    turn take(deadline_clock::time_point deadline);
    // Ends every wait, now and later, without a turn; the turns out stay valid.
    void close() noexcept;

    std::size_t count() const noexcept { return _count; }
    // The takers waiting for a turn now.
    std::size_t waiting() const;

private:
    friend class turn;
    void give_back() noexcept;

    struct waiter
    {
        bool given = false;
    };

    const std::size_t _count;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::size_t _free;
    std::list<waiter *> _waiting; // first come first
    bool _closed = false;
};

// The processors the process may run on (its affinity), at least 1.
std::size_t usable_processors() noexcept;

// While it lives, the heavy steps of the calling thread's request take their turns at the
// process's processors (`take_compute_turn`); outside every such scope they take none. Scopes
// nest; the innermost holds.
class compute_turns_scope
{
public:
    explicit compute_turns_scope(bool take_turns) noexcept;
    ~compute_turns_scope();
    compute_turns_scope(const compute_turns_scope &) = delete;
    compute_turns_scope & operator=(const compute_turns_scope &) = delete;

private:
    bool _previous;
};

// A turn at the process's processors, as many as `usable_processors()` at start, waited for
// within the calling thread's request deadline: a free pass where the thread takes no turns (no
// scope asks it, or it holds a turn already), an empty turn when the deadline passed first.
turn take_compute_turn();

// The heavy steps waiting for a compute turn now.
std::size_t compute_turns_waiting();

} // namespace kvn::sys
