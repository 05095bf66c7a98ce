#pragma once

#include "kvn/util/error_category.hpp"

namespace kvn::crypto {

// Starts the cryptography library for the process: once, whichever thread asks first; every later
// call only reads the outcome. Each of our paths that uses the library (guarded key memory, key
// texts, session keys, the handshake, sealing) asks first, so a program need not start it itself.
// Success, or errc::function_not_supported when the library cannot start (no secure random source);
// nothing of the library may be used then.
error_code start_crypto_library() noexcept;

} // namespace kvn::crypto
