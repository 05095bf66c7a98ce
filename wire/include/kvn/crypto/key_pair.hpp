#pragma once

#include "kvn/crypto/guarded_buffer.hpp"

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kvn::crypto {

// Curve25519 keys are 32 bytes, public and secret alike.
inline constexpr std::size_t key_size = 32;

// A public key and its secret key, each in guarded memory.
//
// Key texts: 'P' (public) or 'S' (secret) followed by the 32 key bytes in standard, padded Base64.
// Line breaks, tabs and blanks inside the Base64 part are skipped, so a text read from a file
// may keep its trailing newline or be wrapped.
struct key_pair
{
    guarded_buffer public_key;
    guarded_buffer secret_key;

    // Gives both buffers a writable 32-byte zero block. Generic 12 without guarded memory.
    error_code allocate() noexcept;

    // Decodes a 'P' text into the public key. Crypto 1 for anything but a valid text of 32 bytes.
    error_code from_public_key_text(std::string_view text) noexcept;

    // Decodes an 'S' text into the secret key and derives the public key from it. Crypto 1 for
    // anything but a valid text of 32 bytes.
    error_code from_secret_key_text(std::string_view text) noexcept;

    // Draws a fresh key-exchange pair (the client's per-handle session keys).
    error_code generate_session_keys() noexcept;
};

// What a client proves itself with: the user's name and key pair, and the handle's key-exchange
// pair from which the session keys of every secure channel are derived.
//
// `keys_mutex` guards these keys and the cluster key paired with them while other threads may read
// them: a session takes it shared while it reads keys for the handshake, the owner takes it
// exclusive while it replaces any of them, so no reader sees a block being swapped or freed.
struct credentials
{
    std::string user_name;
    key_pair user_keys;
    key_pair session_keys;
    mutable std::shared_mutex keys_mutex;
};

} // namespace kvn::crypto
