#pragma once

// Budgets of memory: how much one request may hold at once, and how much all requests together may.
//
// A budget counts bytes as they are taken and given back. A budget may have a parent, to which
// every byte charged to it is charged as well: the bridge's one budget for all its queries and
// replies is the parent of each query's own. A charge that would pass a limit is refused. A
// request's budget remembers which limit refused it first (for the error its request ends with),
// and refuses every later charge too: a request past its budget ends, it does not go on in smaller
// steps. A shared budget serves the next charge that fits, whatever it refused before.
//
//     auto all = std::make_shared<kvn::sys::memory_budget>(std::size_t{1} << 30, nullptr,
//                                                          kvn::sys::memory_budget::shared);
//     auto one = std::make_shared<kvn::sys::memory_budget>(std::size_t{256} << 20, all);
//     const kvn::sys::memory_budget_scope scope(one.get());
//     std::vector<row, kvn::sys::budget_allocator<row>> rows;   // counted against `one` (and `all`)
//     rows.reserve(n);                                          // memory_budget_exceeded when refused
//
// Containers whose allocator is budget_allocator count what they hold against the budget in scope
// on the thread that made them; without a scope they count nothing. Such a container must not
// outlive its budget. Every operation is safe from any thread.

#include "kvn/sys/memory.hpp"

#include <tbb/scalable_allocator.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kvn::sys {

// Which limit refused a charge.
enum class memory_refusal : std::uint8_t
{
    none,
    own,    // the budget's own limit
    parent, // its parent's (shared with other requests)
};

// What a refused allocation throws: to code that guards against a failed allocation, a budget that
// says no is the same as memory that ran out.
class memory_budget_exceeded : public std::bad_alloc
{
public:
    const char * what() const noexcept override { return "memory budget exceeded"; }
};

// Made with std::make_shared: a charge holds its budget alive.
class memory_budget : public std::enable_shared_from_this<memory_budget>
{
public:
    enum kind : std::uint8_t
    {
        // One request's: refused once, refused for good.
        request,
        // Many requests': each charge is judged alone.
        shared,
    };

    // `limit` bytes of its own, and its parent's, if any, which must have room as well.
    explicit memory_budget(std::size_t limit, std::shared_ptr<memory_budget> parent = {},
                           kind k = request) noexcept;
    // Gives its parent back what it still holds.
    ~memory_budget();

    memory_budget(const memory_budget &) = delete;
    memory_budget & operator=(const memory_budget &) = delete;

    // Takes `bytes` more; false, and nothing taken, when this budget or its parent has no room (or
    // this request's budget refused a charge before).
    bool charge(std::size_t bytes) noexcept;
    // Takes `bytes` whatever the limits say: memory already in use that must be counted, not
    // refused.
    void force_charge(std::size_t bytes) noexcept;
    // Gives back bytes charged before (here and to the parent).
    void release(std::size_t bytes) noexcept;
    // Gives back `bytes` here only: its parent goes on holding them, for a charge on the parent that
    // takes them over.
    void release_to_parent(std::size_t bytes) noexcept;

    std::size_t held() const noexcept { return _held.load(std::memory_order_relaxed); }
    // The most it held at once.
    std::size_t peak() const noexcept { return _peak.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return _limit; }
    // A request's budget: its first refusal, none while every charge was taken. Always none for a
    // shared budget.
    memory_refusal refusal() const noexcept { return _refusal.load(std::memory_order_acquire); }
    const std::shared_ptr<memory_budget> & parent() const noexcept { return _parent; }

private:
    bool take_own(std::size_t bytes) noexcept;
    void refuse(memory_refusal why) noexcept;

    const std::size_t _limit;
    const std::shared_ptr<memory_budget> _parent;
    const kind _kind;
    std::atomic<std::size_t> _held{0};
    std::atomic<std::size_t> _peak{0};
    std::atomic<memory_refusal> _refusal{memory_refusal::none};
};

// Bytes held on a budget, given back when the charge goes. Move-only. Bytes that a charge gives
// back are memory going back to the allocators: a large block of them is given back to the system
// at the process's next rest (memory_rest).
class memory_charge
{
public:
    memory_charge() noexcept = default;
    // Takes `bytes` on the budget; throws memory_budget_exceeded when refused. A null budget
    // gives an empty charge.
    memory_charge(std::shared_ptr<memory_budget> budget, std::size_t bytes);
    // Takes `bytes` on the budget whatever its limits say.
    static memory_charge forced(std::shared_ptr<memory_budget> budget, std::size_t bytes) noexcept;
    ~memory_charge() { reset(); }

    memory_charge(memory_charge && other) noexcept
        : _budget(std::move(other._budget)), _bytes(std::exchange(other._bytes, 0))
    {
    }
    memory_charge & operator=(memory_charge && other) noexcept
    {
        if (this != &other)
        {
            reset();
            _budget = std::move(other._budget);
            _bytes = std::exchange(other._bytes, 0);
        }
        return *this;
    }
    memory_charge(const memory_charge &) = delete;
    memory_charge & operator=(const memory_charge &) = delete;

    // Holds `bytes` in all from now on; throws memory_budget_exceeded when more is refused (the
    // charge is then left as it was). Without a budget it only notes the size.
    void resize(std::size_t bytes);
    // The same bytes, held from now on by the budget's parent alone: what outlives the request that
    // made it (a reply kept after its query). A budget without a parent keeps them.
    memory_charge to_parent() && noexcept;
    // Gives everything back.
    void reset() noexcept;

    std::size_t bytes() const noexcept { return _bytes; }
    const std::shared_ptr<memory_budget> & budget() const noexcept { return _budget; }

    // Bookkeeping, not content: two charges never make two values differ.
    friend bool operator==(const memory_charge &, const memory_charge &) noexcept { return true; }

private:
    std::shared_ptr<memory_budget> _budget;
    std::size_t _bytes{0};
};

// The budget in force on the calling thread; null outside every scope.
memory_budget * current_memory_budget() noexcept;

// The budget in force on the calling thread, shared, for work that other threads carry on its
// behalf (a reply received on the client's event loop); null without one.
std::shared_ptr<memory_budget> current_memory_budget_shared() noexcept;

// `bytes` charged to the budget in force on the calling thread (an empty charge without one), for
// memory that no budget_allocator counts. Throws memory_budget_exceeded when refused.
memory_charge charge_current_budget(std::size_t bytes);

// Puts a budget in force on the calling thread for its life; the previous one comes back at its
// end. Scopes nest; a scope stays on its thread.
class memory_budget_scope
{
public:
    explicit memory_budget_scope(memory_budget * budget) noexcept;
    ~memory_budget_scope();

    memory_budget_scope(const memory_budget_scope &) = delete;
    memory_budget_scope & operator=(const memory_budget_scope &) = delete;

private:
    memory_budget * _previous;
};

// The scalable allocator, counting what it holds against the budget in force where it was made.
template <typename T>
class budget_allocator
{
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    budget_allocator() noexcept : _budget(current_memory_budget()) {}
    template <typename U>
    budget_allocator(const budget_allocator<U> & other) noexcept : _budget(other.budget())
    {
    }

    T * allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (_budget != nullptr && !_budget->charge(bytes)) throw memory_budget_exceeded();
        void * p = scalable_malloc(bytes);
        if (p == nullptr)
        {
            if (_budget != nullptr) _budget->release(bytes);
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }

    void deallocate(T * p, std::size_t n) noexcept
    {
        // What the budget gives back leaves the process too: a large block the allocator kept for
        // later would still be memory in use to the system while the budget lends it to another.
        release_pages(p, n * sizeof(T));
        scalable_free(p);
        if (_budget != nullptr) _budget->release(n * sizeof(T));
    }

    memory_budget * budget() const noexcept { return _budget; }

    template <typename U>
    friend bool operator==(const budget_allocator & a, const budget_allocator<U> & b) noexcept
    {
        return a.budget() == b.budget();
    }

private:
    memory_budget * _budget;
};

} // namespace kvn::sys
