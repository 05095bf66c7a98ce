#pragma once

// The bridge gives every buffer the client library handed it (a node document's text, a blob's
// content) back through the handle that handed it out, once the reply no longer needs it.

#include "kvn/client/core/api_error.hpp"
#include "kvn/client/core/tracker.hpp"

#include <concepts>

namespace kvn::www {

// Releases `address` in the registry of handle `h`, which `registry_of(*h)` gives. A null or
// destroyed handle is left alone: its registry is not even looked at, since it may be gone.
// An address the registry does not hold is ignored.
template <typename RegistryOf>
    requires std::invocable<RegistryOf &, kvn::client::handle &>
void release_api_buffer(kvn::client::handle * h, const void * address, RegistryOf && registry_of) noexcept
{
    if (!kvn::client::is_valid_handle(h)) return;
    kvn::client::tracker & registry = registry_of(*h);
    kvn::client::release_tracked_buffer(registry, address);
}

} // namespace kvn::www
