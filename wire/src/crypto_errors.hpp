#pragma once

// The crypto category's codes that the key and handshake code return.

#include "kvn/util/error_category.hpp"

namespace kvn::crypto::detail {

inline error_code invalid_key() noexcept { return error_code(1, crypto_category()); }
inline error_code authentication_failed() noexcept { return error_code(2, crypto_category()); }

} // namespace kvn::crypto::detail
