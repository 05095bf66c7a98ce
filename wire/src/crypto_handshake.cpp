/*
 * Runs a handshake in which each side proves it holds a known key, and which ends with both sides
 * holding matching AES-GCM session keys. The client's request seals its user name anonymously to
 * the cluster key and boxes its session public key from the user's secret key.
 * answer_handshake_request opens the name, looks up the user's public key, verifies that box,
 * makes a fresh exchange pair, derives server session keys and replies with the service name
 * sealed to the user and its exchange key boxed from the cluster secret. check_handshake_reply
 * does the mirror steps on the client side. Both sides install keys only after every check has
 * passed.
 */
#include "kvn/crypto/handshake.hpp"

#include "crypto_errors.hpp"
#include "crypto_wipe.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kvn::crypto {

namespace {

using detail::wipe_on_exit;

static_assert(crypto_box_SEALBYTES + identity_block_size == 176);
static_assert(crypto_box_NONCEBYTES == 24);
static_assert(crypto_box_MACBYTES + crypto_kx_PUBLICKEYBYTES == 48);
static_assert(crypto_box_PUBLICKEYBYTES == key_size && crypto_box_SECRETKEYBYTES == key_size);
static_assert(crypto_kx_SESSIONKEYBYTES == crypto_aead_aes256gcm_KEYBYTES);
static_assert(crypto_aead_aes256gcm_NPUBBYTES == nonce_size && crypto_aead_aes256gcm_ABYTES == tag_size);

constexpr std::size_t sealed_identity_size = crypto_box_SEALBYTES + identity_block_size;
constexpr std::size_t box_nonce_offset = sealed_identity_size;
constexpr std::size_t boxed_key_offset = box_nonce_offset + crypto_box_NONCEBYTES;
constexpr std::size_t boxed_key_size = crypto_box_MACBYTES + crypto_kx_PUBLICKEYBYTES;
// The message layout that follows is the sealed identity at bytes 0 to 176, the box nonce at 176
// to 200 and the boxed exchange key at 200 to 248.
static_assert(boxed_key_offset + boxed_key_size == handshake_message_size);

constexpr std::size_t name_length_offset = 7;
constexpr std::size_t name_offset = 8;
static_assert(name_offset + max_peer_name_size == identity_block_size);

using identity_block = std::array<std::uint8_t, identity_block_size>;
using kx_key = std::array<std::uint8_t, crypto_kx_PUBLICKEYBYTES>;
using session_key = std::array<std::uint8_t, crypto_kx_SESSIONKEYBYTES>;

using detail::authentication_failed;
using detail::invalid_key;
error_code not_supported() noexcept { return make_generic_error(ENOSYS); }

// Only the key's length is checked, not its content.
bool holds_key(const guarded_buffer & key) noexcept { return key.size() == key_size; }
bool holds_pair(const key_pair & keys) noexcept { return holds_key(keys.public_key) && holds_key(keys.secret_key); }

// The key that verifies a peer other than the cluster's own service. Nothing fills it, so such a
// peer is refused; it is freed with the process.
const guarded_buffer & peer_key_slot() noexcept
{
    static guarded_buffer slot;
    return slot;
}

// Writes one 248-byte handshake message: `name` in an identity block sealed to `recipient`, then a
// fresh nonce and `exchange_key` boxed from `sender_secret` to `recipient`.
error_code write_handshake_message(std::span<std::uint8_t, handshake_message_size> out, std::string_view name,
                                   const std::uint8_t * exchange_key, const std::uint8_t * recipient,
                                   const std::uint8_t * sender_secret) noexcept
{
    identity_block identity;
    wipe_on_exit wipe(identity);
    // The whole block is randomised first, so the bytes before the length and after the name carry
    // no fixed content.
    randombytes_buf(identity.data(), identity.size());
    // One length byte holds at most 255, and both public callers limit the name to
    // max_peer_name_size before calling.
    identity[name_length_offset] = static_cast<std::uint8_t>(name.size());
    std::memcpy(identity.data() + name_offset, name.data(), name.size());

    // Anonymous sealing means only the holder of the secret key for `recipient` can open the
    // identity, and nothing in it shows who sent it.
    if (crypto_box_seal(out.data(), identity.data(), identity.size(), recipient) != 0)
        return make_generic_error(ENOMEM);
    // Each message gets a fresh random nonce, stored in the clear for the reader.
    randombytes_buf(out.data() + box_nonce_offset, crypto_box_NONCEBYTES);
    // Opening an authenticated box needs the sender's public key, and that is what ties the
    // exchange key to the sender.
    if (crypto_box_easy(out.data() + boxed_key_offset, exchange_key, crypto_kx_PUBLICKEYBYTES,
                        out.data() + box_nonce_offset, recipient, sender_secret)
        != 0)
        return make_generic_error(ENOMEM);
    return {};
}

// Reads the name of an opened identity block. Crypto 2 for a length above 120.
error_code read_identity_name(const identity_block & identity, std::string & name)
{
    const std::size_t length = identity[name_length_offset];
    if (length > max_peer_name_size) return authentication_failed();
    // Any bytes after the announced length are ignored.
    name.assign(reinterpret_cast<const char *>(identity.data() + name_offset), length);
    return {};
}

// Opens the key-exchange key boxed in a handshake message.
bool open_exchange_key(kx_key & key, std::span<const std::uint8_t> message, const std::uint8_t * sender,
                       const std::uint8_t * recipient_secret) noexcept
{
    // Fails when the box was not made with the secret key that matches `sender`, or when the
    // message was altered.
    return crypto_box_open_easy(key.data(), message.data() + boxed_key_offset, boxed_key_size,
                                message.data() + box_nonce_offset, sender, recipient_secret)
        == 0;
}

// Puts freshly derived session keys into a state and enables it.
void install_session_keys(channel_state & state, const session_key & rx, const session_key & tx) noexcept
{
    std::copy(rx.begin(), rx.end(), state.receive_key.begin());
    std::copy(tx.begin(), tx.end(), state.send_key.begin());
    // Precomputes each direction's AES-GCM state from its key, which the afternm calls in
    // seal_into and open_into rely on.
    crypto_aead_aes256gcm_beforenm(&state.receive_state, state.receive_key.data());
    crypto_aead_aes256gcm_beforenm(&state.send_state, state.send_key.data());
    // Sets a random starting send nonce, which seal_into increments before each body.
    randombytes_buf(state.send_nonce.data(), state.send_nonce.size());
    state.enabled = true;
}

} // namespace

error_code write_handshake_request(std::span<std::uint8_t, handshake_message_size> out, const credentials & creds,
                                   std::span<const std::uint8_t> cluster_public_key) noexcept
{
    if (!aes256gcm_available()) return not_supported();
    // The name length travels in one byte and the name must fit the identity block.
    if (creds.user_name.empty() || creds.user_name.size() > max_peer_name_size) return make_generic_error(EINVAL);
    if (!holds_key(creds.user_keys.secret_key) || !holds_key(creds.session_keys.public_key)
        || cluster_public_key.size() != key_size)
        return make_generic_error(EINVAL);
    return write_handshake_message(out, creds.user_name, creds.session_keys.public_key.data(),
                                   cluster_public_key.data(), creds.user_keys.secret_key.data());
}

handshake_request make_handshake_request(const credentials & creds, std::span<const std::uint8_t> cluster_public_key)
{
    handshake_request result;
    kvn::writable_shared_buffer buffer = kvn::make_result_buffer(handshake_message_size);
    // Returns ENOMEM when the buffer is missing or short, and the result carries a buffer only
    // when writing succeeded.
    if (!buffer || buffer->size() != handshake_message_size)
    {
        result.error = make_generic_error(ENOMEM);
        return result;
    }
    result.error = write_handshake_request(std::span<std::uint8_t, handshake_message_size>(buffer->data(), handshake_message_size),
                                           creds, cluster_public_key);
    if (!result.error) result.buffer = std::move(buffer);
    return result;
}

peer_identity open_peer_identity(std::span<const std::uint8_t> reply, const key_pair & user_keys)
{
    peer_identity result;
    // Opening a sealed box needs both halves of the recipient's pair, so an incomplete pair fails
    // here as an authentication error.
    if (reply.size() < sealed_identity_size || !holds_pair(user_keys))
    {
        result.error = authentication_failed();
        return result;
    }
    identity_block identity;
    wipe_on_exit wipe(identity);
    // Only the first 176 bytes are the sealed identity, and the rest of the message is left to the
    // caller.
    if (crypto_box_seal_open(identity.data(), reply.data(), sealed_identity_size, user_keys.public_key.data(),
                             user_keys.secret_key.data())
        != 0)
    {
        result.error = authentication_failed();
        return result;
    }
    result.error = read_identity_name(identity, result.peer_name);
    // A failed result carries no name.
    if (result.error) result.peer_name.clear();
    return result;
}

peer_identity check_handshake_reply(const credentials & creds, channel_state & state,
                                    const guarded_buffer & cluster_public_key, std::span<const std::uint8_t> reply)
{
    peer_identity result;
    if (!aes256gcm_available())
    {
        result.error = not_supported();
        return result;
    }
    if (reply.size() != handshake_message_size)
    {
        result.error = authentication_failed();
        return result;
    }
    result = open_peer_identity(reply, creds.user_keys);
    if (result.error) return result;

    // Only a reply naming cluster_service_name is verified with the cluster key; any other name
    // gets the unfilled slot and is refused just below.
    const guarded_buffer & verifying_key =
        result.peer_name == cluster_service_name ? cluster_public_key : peer_key_slot();
    if (!holds_key(verifying_key))
    {
        result.error = authentication_failed();
        return result;
    }

    kx_key peer_exchange_key;
    wipe_on_exit wipe_peer(peer_exchange_key);
    if (!open_exchange_key(peer_exchange_key, reply, verifying_key.data(), creds.user_keys.secret_key.data()))
    {
        result.error = authentication_failed();
        return result;
    }

    // The session pair is checked only after the peer is authenticated, so a missing pair reports
    // invalid_key rather than an authentication failure.
    if (!holds_pair(creds.session_keys))
    {
        result.error = invalid_key();
        return result;
    }
    session_key rx;
    session_key tx;
    wipe_on_exit wipe_rx(rx);
    wipe_on_exit wipe_tx(tx);
    // In the client-side derivation, this side's rx equals the server's tx and the reverse, and
    // libsodium refuses an unacceptable peer key here.
    if (crypto_kx_client_session_keys(rx.data(), tx.data(), creds.session_keys.public_key.data(),
                                      creds.session_keys.secret_key.data(), peer_exchange_key.data())
        != 0)
    {
        result.error = invalid_key();
        return result;
    }
    // The state is touched only after every check has passed, so any failure above leaves it as it
    // was.
    install_session_keys(state, rx, tx);
    return result;
}

handshake_answer answer_handshake_request(std::span<std::uint8_t, handshake_message_size> reply,
                                          const key_pair & cluster_keys, const user_key_lookup & lookup,
                                          channel_state & state, std::span<const std::uint8_t> request,
                                          std::string_view service_name)
{
    handshake_answer result;
    if (!aes256gcm_available())
    {
        result.error = not_supported();
        return result;
    }
    // This is the same bound as the client's name, because the reply carries the service name in
    // an identity block.
    if (service_name.size() > max_peer_name_size)
    {
        result.error = make_generic_error(EINVAL);
        return result;
    }
    // Both halves are needed, because the pair opens the sealed identity and its secret key boxes
    // the reply.
    if (!holds_pair(cluster_keys))
    {
        result.error = invalid_key();
        return result;
    }
    if (request.size() != handshake_message_size)
    {
        result.error = authentication_failed();
        return result;
    }

    // Who claims to speak, and is that a user of ours?
    peer_identity user = open_peer_identity(request, cluster_keys);
    // An empty name is refused even when the block opened, and the client writer never sends one.
    if (user.error || user.peer_name.empty())
    {
        result.error = authentication_failed();
        return result;
    }
    // An empty lookup function, an unknown user and a wrongly sized key all end as the same
    // authentication error.
    const guarded_buffer * user_key = lookup ? lookup(user.peer_name) : nullptr;
    if (!user_key || !holds_key(*user_key))
    {
        result.error = authentication_failed();
        return result;
    }

    // Only the holder of the user's secret key can have boxed the client's exchange key.
    kx_key client_exchange_key;
    wipe_on_exit wipe_client(client_exchange_key);
    if (!open_exchange_key(client_exchange_key, request, user_key->data(), cluster_keys.secret_key.data()))
    {
        result.error = authentication_failed();
        return result;
    }

    kx_key node_public;
    std::array<std::uint8_t, crypto_kx_SECRETKEYBYTES> node_secret;
    wipe_on_exit wipe_node_public(node_public);
    wipe_on_exit wipe_node_secret(node_secret);
    // A fresh exchange pair is made for each handshake; only its public half leaves this function,
    // and both halves are wiped on return.
    crypto_kx_keypair(node_public.data(), node_secret.data());

    session_key rx;
    session_key tx;
    wipe_on_exit wipe_rx(rx);
    wipe_on_exit wipe_tx(tx);
    // This is the server-side derivation, whose rx and tx pair up with the client's tx and rx.
    if (crypto_kx_server_session_keys(rx.data(), tx.data(), node_public.data(), node_secret.data(),
                                      client_exchange_key.data())
        != 0)
    {
        result.error = invalid_key();
        return result;
    }

    // The reply is sealed to the user's key and boxed from the cluster secret, so the client
    // verifies it with the cluster public key.
    if (auto ec = write_handshake_message(reply, service_name, node_public.data(), user_key->data(),
                                          cluster_keys.secret_key.data()))
    {
        result.error = ec;
        return result;
    }
    // Keys go in only once the reply is written, so a failed write leaves the state untouched.
    install_session_keys(state, rx, tx);
    result.user_name = std::move(user.peer_name);
    return result;
}

} // namespace kvn::crypto
