#pragma once

#include "kvn/buffer.hpp"
#include "kvn/util/error_category.hpp"

#include <sodium/crypto_aead_aes256gcm.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvn::crypto {

// A sealed body is the 12-byte nonce, the ciphertext and the 16-byte tag.
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t seal_overhead = nonce_size + tag_size;
// The largest plaintext to seal and the largest sealed body to open: AES-GCM's limit under one
// nonce, kept for both directions.
inline constexpr std::uint64_t max_body_size = (std::uint64_t{1} << 36) - 48;

// The secure-channel state of one session: the two session keys of the key exchange with their
// precomputed AES-256-GCM schedules, and the counter nonce of the bodies we seal.
// Wiped by reset() and on destruction; never copied.
struct channel_state
{
    std::array<std::uint8_t, 32> receive_key{};
    crypto_aead_aes256gcm_state receive_state{};
    std::array<std::uint8_t, 32> send_key{};
    crypto_aead_aes256gcm_state send_state{};
    std::array<std::uint8_t, nonce_size> send_nonce{};
    bool enabled{false};

    channel_state() noexcept = default;
    ~channel_state() { reset(); }
    channel_state(const channel_state &) = delete;
    channel_state & operator=(const channel_state &) = delete;

    void reset() noexcept;
};

static_assert(sizeof(crypto_aead_aes256gcm_state) == 512);

// The process-wide state of sessions that do not use their own: zero and disabled, and immutable,
// so every session may read it without a lock and none can enable it or advance its nonce.
const channel_state & default_channel_state() noexcept;

// Whether this processor runs libsodium's AES-256-GCM. Asked once; without it every secure-channel
// operation fails with errc::function_not_supported instead of executing instructions the
// processor lacks.
bool aes256gcm_available() noexcept;

// Test hook: replaces the availability probe (nullptr restores libsodium's) and forgets the cached
// answer. Returns the previous probe.
using aes256gcm_probe = int (*)();
aes256gcm_probe set_aes256gcm_probe(aes256gcm_probe probe) noexcept;

// Seals `plaintext` (1 to max_body_size bytes) into `out`, resized to plaintext.size() + 28: the
// send nonce is advanced, then written, then the ciphertext and the tag follow. No additional data
// is authenticated. Generic 22 for an empty or oversized plaintext, generic 12 when `out` cannot be
// sized, errc::function_not_supported without AES-256-GCM.
error_code seal(kvn::byte_buffer & out, channel_state & state, std::span<const std::uint8_t> plaintext) noexcept;

// Opens a sealed body (29 to max_body_size bytes) into `out`, resized to sealed.size() - 28, with
// the state's receive key. The nonce is taken as it comes. Generic 22 for a body out of bounds,
// generic 12 when `out` cannot be sized, crypto 2 when the tag does not verify (nothing of the
// body is then left in `out`), errc::function_not_supported without AES-256-GCM.
error_code open(kvn::byte_buffer & out, const channel_state & state, std::span<const std::uint8_t> sealed) noexcept;

// The same over caller-sized memory.
// Seals `plaintext` (1 to max_body_size bytes) into `out`, which must hold
// plaintext.size() + seal_overhead bytes: advances the send nonce, then writes it, the
// ciphertext and the tag. Generic 22 for an empty or oversized plaintext or a wrongly sized output.
error_code seal_into(std::span<std::uint8_t> out, channel_state & state, std::span<const std::uint8_t> plaintext) noexcept;

// Opens a sealed body into `out`, which must hold sealed.size() - seal_overhead bytes.
// Generic 22 for a body shorter than 29 bytes or oversized, crypto 2 when the tag does not verify.
error_code open_into(std::span<std::uint8_t> out, const channel_state & state, std::span<const std::uint8_t> sealed) noexcept;

} // namespace kvn::crypto
