#pragma once

// Admission to a reader-writer lock that its holders may keep across network round trips.
//
// Threads are let in in the order they arrive: a writer alone, readers that arrive one after
// another together. A thread that is not let in at once sleeps on a condition variable of its own
// until the holders before it have left, so a wait costs no processor time however long the
// holder's exchange takes, and each leave wakes only the threads it admits.
//
//     admission.enter(true);    // sleeps while anyone is inside or queued before
//     ...                       // alone inside
//     admission.leave(true);
//
// Put in front of a spinning lock, it leaves that lock nobody to spin on: whoever takes the inner
// lock was admitted, and the holders before it have released it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kvn::sys {

class fair_rw_admission
{
public:
    fair_rw_admission() = default;
    fair_rw_admission(const fair_rw_admission &) = delete;
    fair_rw_admission & operator=(const fair_rw_admission &) = delete;

    // Returns once the caller is inside: exclusive alone, shared beside other readers.
    void enter(bool exclusive);
    // The caller leaves, in the mode it entered with; whoever is next in line goes in.
    void leave(bool exclusive) noexcept;

    // Threads waiting to go in right now.
    std::size_t waiting() const;

private:
    // Lives on the waiting thread's stack while it waits.
    struct waiter
    {
        bool exclusive{false};
        bool admitted{false};
        waiter * next{nullptr};
        std::condition_variable wake;
    };

    bool fits(bool exclusive) const noexcept { return exclusive ? !_writer && _readers == 0 : !_writer; }
    // Under _mutex: lets in the waiters at the head of the line that fit.
    void admit_waiting() noexcept;

    mutable std::mutex _mutex;
    std::size_t _waiting{0};
    waiter * _head{nullptr};
    waiter * _tail{nullptr};
    std::size_t _readers{0};
    bool _writer{false};
};

} // namespace kvn::sys
