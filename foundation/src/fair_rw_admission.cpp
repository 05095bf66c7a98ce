#include "kvn/sys/fair_rw_admission.hpp"

namespace kvn::sys {

void fair_rw_admission::enter(bool exclusive)
{
    std::unique_lock lock(_mutex);
    // Nobody waiting: in at once when the mode fits. Otherwise behind the last in line, even a
    // reader while only readers are inside, so that a waiting writer is not passed over.
    if (_head == nullptr && fits(exclusive))
    {
        if (exclusive)
            _writer = true;
        else
            ++_readers;
        return;
    }

    waiter self;
    self.exclusive = exclusive;
    if (_tail != nullptr)
        _tail->next = &self;
    else
        _head = &self;
    _tail = &self;
    ++_waiting;
    // admit_waiting counted the caller in before it set the flag.
    self.wake.wait(lock, [&] { return self.admitted; });
}

void fair_rw_admission::leave(bool exclusive) noexcept
{
    const std::lock_guard lock(_mutex);
    if (exclusive)
        _writer = false;
    else if (_readers > 0)
        --_readers;
    admit_waiting();
}

std::size_t fair_rw_admission::waiting() const
{
    const std::lock_guard lock(_mutex);
    return _waiting;
}

void fair_rw_admission::admit_waiting() noexcept
{
    while (_head != nullptr && fits(_head->exclusive))
    {
        waiter & next = *_head;
        _head = next.next;
        if (_head == nullptr) _tail = nullptr;
        if (next.exclusive)
            _writer = true;
        else
            ++_readers;
        --_waiting;
        next.admitted = true;
        // Under the lock: the waiter cannot see the flag, return and take its record off the
        // stack before this call is done with it.
        next.wake.notify_one();
        if (next.exclusive) return;
    }
}

} // namespace kvn::sys
