#pragma once

#include "kvn/buffer.hpp"
#include "kvn/crypto/channel.hpp"
#include "kvn/crypto/key_pair.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kvn::crypto {

// The handshake request and its reply are 248 bytes each:
//   0..175   an identity block of 128 bytes sealed (anonymous box) to the receiver's public key;
//            byte 7 of the block is the sender's name length, bytes 8.. the name, the rest random
//   176..199 a random box nonce
//   200..247 the sender's key-exchange public key, boxed from the sender's key to the receiver's
inline constexpr std::size_t handshake_message_size = 248;
inline constexpr std::size_t identity_block_size = 128;
inline constexpr std::size_t max_peer_name_size = 120;

// The name the cluster's own service gives itself in its handshake reply. Client and node use
// this one constant: a reply under any other name is not verified with the cluster key.
inline constexpr std::string_view cluster_service_name = "kelvarin-svc";
static_assert(cluster_service_name.size() == 12);

using handshake_message = std::array<std::uint8_t, handshake_message_size>;

// Client side.

// Writes the client's request: the identity block naming the user sealed to the cluster key, and
// the handle's session public key boxed from the user's secret key to the cluster key.
// Generic 22 when the user name is not 1 to 120 bytes or a key is missing; generic 12 when a box
// cannot be made; errc::function_not_supported without AES-256-GCM.
error_code write_handshake_request(std::span<std::uint8_t, handshake_message_size> out, const credentials & creds,
                                   std::span<const std::uint8_t> cluster_public_key) noexcept;

struct handshake_request
{
    kvn::shared_buffer buffer; // 248 bytes on success, null on failure
    error_code error;
};

// The same request in a new shared buffer. Generic 12 when no buffer can be had.
handshake_request make_handshake_request(const credentials & creds, std::span<const std::uint8_t> cluster_public_key);

struct peer_identity
{
    std::string peer_name;
    error_code error;
};

// Opens the identity block of a reply with the user's key pair. Crypto 2 when it does not open or
// names a peer longer than 120 bytes.
peer_identity open_peer_identity(std::span<const std::uint8_t> reply, const key_pair & user_keys);

// Checks the node's reply and, on success, fills `state` with the session keys, their AES-256-GCM
// schedules and a random send nonce, and enables it. On failure `state` is left as it was.
// Crypto 2 when the reply is not 248 bytes or not authentic, crypto 1 when its key-exchange key is
// unusable, errc::function_not_supported without AES-256-GCM.
peer_identity check_handshake_reply(const credentials & creds, channel_state & state,
                                    const guarded_buffer & cluster_public_key, std::span<const std::uint8_t> reply);

// Node side.

// The public key of a user the cluster knows, or nullptr for a user it does not.
using user_key_lookup = std::function<const guarded_buffer *(std::string_view user_name)>;

struct handshake_answer
{
    std::string user_name;
    error_code error;
};

// Answers a client's request as a node of the cluster: opens the user's identity with the cluster
// key pair, looks the user's public key up, opens the client's session key with it, draws the
// node's key-exchange pair, derives the node's session keys into `state` (enabled) and writes the
// reply naming `service_name` into `reply`.
// Crypto 2 when the request is not 248 bytes, does not open, names no known user or its box does
// not verify; crypto 1 when the client's key-exchange key is unusable; generic 22 when
// `service_name` is longer than 120 bytes; errc::function_not_supported without AES-256-GCM.
handshake_answer answer_handshake_request(std::span<std::uint8_t, handshake_message_size> reply,
                                          const key_pair & cluster_keys, const user_key_lookup & lookup,
                                          channel_state & state, std::span<const std::uint8_t> request,
                                          std::string_view service_name = cluster_service_name);

} // namespace kvn::crypto
