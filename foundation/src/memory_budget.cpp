/*
 * Counts bytes against a chain of budgets, each with a limit, a peak and a parent that is charged
 * for the same bytes. A charge is taken here first, then up the chain, and undone here if a level
 * above refuses. memory_charge holds bytes against one budget and gives them back on resize or
 * reset. memory_budget_scope sets the thread's current budget and restores the previous one.
 */
#include "kvn/sys/memory_budget.hpp"

#include "kvn/sys/memory_rest.hpp"

namespace kvn::sys {

namespace {

// The thread's current budget, not owned: memory_budget_scope sets it and puts back the one
// before.
thread_local memory_budget * t_memory_budget = nullptr;

} // namespace

memory_budget::memory_budget(std::size_t limit, std::shared_ptr<memory_budget> parent, kind k) noexcept
    : _limit(limit), _parent(std::move(parent)), _kind(k)
{
}

memory_budget::~memory_budget()
{
    // Bytes still held here were charged to the parent as well, so they go back to it.
    if (_parent)
        if (const std::size_t left = held()) _parent->release(left);
}

bool memory_budget::take_own(std::size_t bytes) noexcept
{
    std::size_t held = _held.load(std::memory_order_relaxed);
    do
    {
        // Written as a subtraction so the sum cannot wrap: with limit 100, held 60 and bytes 50,
        // 60 > 50 refuses.
        if (bytes > _limit || held > _limit - bytes) return false;
    } while (!_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    const std::size_t now = held + bytes;
    std::size_t peak = _peak.load(std::memory_order_relaxed);
    while (peak < now && !_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    {
    }
    return true;
}

void memory_budget::refuse(memory_refusal why) noexcept
{
    // A shared budget keeps no refusal, so one failed charge does not fail every later one;
    // otherwise the first reason wins.
    if (_kind == shared) return;
    memory_refusal none = memory_refusal::none;
    _refusal.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

bool memory_budget::charge(std::size_t bytes) noexcept
{
    if (refusal() != memory_refusal::none) return false;
    if (!take_own(bytes))
    {
        refuse(memory_refusal::own);
        return false;
    }
    if (_parent && !_parent->charge(bytes))
    {
        // Own bytes are taken back, so a refusal higher up leaves this count as it was.
        _held.fetch_sub(bytes, std::memory_order_relaxed);
        refuse(memory_refusal::parent);
        return false;
    }
    return true;
}

void memory_budget::force_charge(std::size_t bytes) noexcept
{
    // Takes no notice of the limit or of a refusal, so held may pass the limit.
    const std::size_t now = _held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = _peak.load(std::memory_order_relaxed);
    while (peak < now && !_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
    {
    }
    if (_parent) _parent->force_charge(bytes);
}

void memory_budget::release(std::size_t bytes) noexcept
{
    _held.fetch_sub(bytes, std::memory_order_relaxed);
    if (_parent) _parent->release(bytes);
}

void memory_budget::release_to_parent(std::size_t bytes) noexcept
{
    _held.fetch_sub(bytes, std::memory_order_relaxed);
}

memory_charge::memory_charge(std::shared_ptr<memory_budget> budget, std::size_t bytes) : _budget(std::move(budget))
{
    if (_budget && !_budget->charge(bytes))
    {
        _budget.reset();
        throw memory_budget_exceeded();
    }
    _bytes = bytes;
}

memory_charge memory_charge::forced(std::shared_ptr<memory_budget> budget, std::size_t bytes) noexcept
{
    memory_charge c;
    if (budget) budget->force_charge(bytes);
    c._budget = std::move(budget);
    c._bytes = bytes;
    return c;
}

void memory_charge::resize(std::size_t bytes)
{
    if (_budget)
    {
        // Only the difference is charged or released: 100 to 160 charges 60, and 160 to 40
        // releases 120. A refused growth throws with the size unchanged.
        if (bytes > _bytes && !_budget->charge(bytes - _bytes)) throw memory_budget_exceeded();
        if (bytes < _bytes)
        {
            _budget->release(_bytes - bytes);
            memory_rest::instance().released(_bytes - bytes);
        }
    }
    _bytes = bytes;
}

memory_charge memory_charge::to_parent() && noexcept
{
    if (!_budget || !_budget->parent()) return std::move(*this);
    memory_charge moved;
    // The parent keeps its count for these bytes, and this charge is left empty, so its own reset
    // gives back nothing.
    _budget->release_to_parent(_bytes);
    moved._budget = _budget->parent();
    moved._bytes = std::exchange(_bytes, 0);
    _budget.reset();
    return moved;
}

void memory_charge::reset() noexcept
{
    if (_budget && _bytes != 0)
    {
        _budget->release(_bytes);
        memory_rest::instance().released(_bytes);
    }
    _budget.reset();
    _bytes = 0;
}

memory_budget * current_memory_budget() noexcept
{
    return t_memory_budget;
}

std::shared_ptr<memory_budget> current_memory_budget_shared() noexcept
{
    return t_memory_budget == nullptr ? nullptr : t_memory_budget->weak_from_this().lock();
}

memory_charge charge_current_budget(std::size_t bytes)
{
    if (t_memory_budget == nullptr) return {};
    return memory_charge(t_memory_budget->shared_from_this(), bytes);
}

memory_budget_scope::memory_budget_scope(memory_budget * budget) noexcept : _previous(t_memory_budget)
{
    t_memory_budget = budget;
}

memory_budget_scope::~memory_budget_scope()
{
    t_memory_budget = _previous;
}

} // namespace kvn::sys
