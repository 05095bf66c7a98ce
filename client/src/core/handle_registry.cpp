#include "handle_registry.hpp"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

namespace kvn::client {

namespace {

struct registry
{
    std::shared_mutex mutex;
    std::unordered_set<const handle *> live;
};

// Never destroyed: a handle may still be destroyed, or checked, during static destruction.
registry & handles() noexcept
{
    alignas(registry) static unsigned char storage[sizeof(registry)];
    static registry * const r = ::new (storage) registry();
    return *r;
}

} // namespace

namespace detail {

void register_handle(const handle * h)
{
    registry & r = handles();
    std::unique_lock lock(r.mutex);
    r.live.insert(h);
}

void unregister_handle(const handle * h) noexcept
{
    registry & r = handles();
    std::unique_lock lock(r.mutex);
    r.live.erase(h);
}

} // namespace detail

// Only the address is looked at. Once a handle is destroyed its pointer is invalid, whatever the
// memory now holds; if a new handle has since been built at the same address, the old pointer
// names that handle and is valid again, which no check of a bare pointer can tell apart.
bool is_valid_handle(const handle * h) noexcept
{
    if (h == nullptr) return false;
    registry & r = handles();
    std::shared_lock lock(r.mutex);
    return r.live.find(h) != r.live.end();
}

} // namespace kvn::client
