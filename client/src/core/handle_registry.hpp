#pragma once

// The handles that are alive. A handle enters when its construction is complete and leaves as its
// destruction begins; is_valid_handle (api_error.hpp) asks here instead of reading through the
// pointer, so a destroyed or made-up pointer is never dereferenced.

#include "kvn/client/core/api_error.hpp"

namespace kvn::client::detail {

// May throw std::bad_alloc; the handle is then not registered.
void register_handle(const handle * h);
void unregister_handle(const handle * h) noexcept;

} // namespace kvn::client::detail
