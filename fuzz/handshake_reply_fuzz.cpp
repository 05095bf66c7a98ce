// Handshake replies from a peer, through the session's raw reply decoder and the reply check. Most
// random replies fail to open at once, so the target can also seal what the input gives, to reach
// the later steps with the peer's own bytes:
//   first byte % 3 == 0   the rest is the reply frame as received
//   first byte % 3 == 1   the rest is the 128-byte identity block (sealed here to the user's key),
//                         then the 72 bytes of nonce and boxed key as received
//   first byte % 3 == 2   as 1, but the key-exchange key the rest gives is boxed here from the
//                         cluster's key, so only its value and the identity are the peer's
// A reply that fails leaves the channel disabled; one that passes enables it.

#include "wire_fuzz.hpp"

#include "kvn/crypto/handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

using kvn::crypto::handshake_message_size;
using kvn::crypto::identity_block_size;

struct keys
{
    kvn::crypto::credentials creds;
    kvn::crypto::key_pair cluster;

    keys()
    {
        creds.user_name = "fuzz";
        KVN_FUZZ_CHECK(!creds.user_keys.allocate() && !cluster.allocate());
        KVN_FUZZ_CHECK(crypto_box_keypair(creds.user_keys.public_key.data(), creds.user_keys.secret_key.data()) == 0);
        KVN_FUZZ_CHECK(crypto_box_keypair(cluster.public_key.data(), cluster.secret_key.data()) == 0);
        KVN_FUZZ_CHECK(!creds.session_keys.generate_session_keys());
    }
};

const keys & test_keys()
{
    static const keys k;
    return k;
}

// The bytes from `at` on, cut or filled with zeros to `n`.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::uint8_t * data, std::size_t size, std::size_t at)
{
    std::array<std::uint8_t, N> out{};
    if (at < size) std::memcpy(out.data(), data + at, std::min(N, size - at));
    return out;
}

kvn::crypto::handshake_message built_reply(const std::uint8_t * data, std::size_t size, bool box_here)
{
    const keys & k = test_keys();
    kvn::crypto::handshake_message reply{};
    const auto identity = take<identity_block_size>(data, size, 0);
    KVN_FUZZ_CHECK(crypto_box_seal(reply.data(), identity.data(), identity.size(), k.creds.user_keys.public_key.data()) == 0);
    const std::size_t sealed = crypto_box_SEALBYTES + identity_block_size;
    const auto rest = take<handshake_message_size - crypto_box_SEALBYTES - identity_block_size>(data, size, identity_block_size);
    std::memcpy(reply.data() + sealed, rest.data(), rest.size());
    if (box_here)
    {
        // The nonce as given, then the key the rest gives, boxed from the cluster to the user.
        const std::uint8_t * nonce = reply.data() + sealed;
        const std::uint8_t * exchange_key = rest.data() + crypto_box_NONCEBYTES;
        KVN_FUZZ_CHECK(crypto_box_easy(reply.data() + sealed + crypto_box_NONCEBYTES, exchange_key,
                                       crypto_kx_PUBLICKEYBYTES, nonce, k.creds.user_keys.public_key.data(),
                                       k.cluster.secret_key.data())
                       == 0);
    }
    return reply;
}

void check(std::span<const std::uint8_t> reply)
{
    const keys & k = test_keys();
    kvn::crypto::channel_state state;
    const kvn::crypto::peer_identity peer = kvn::crypto::check_handshake_reply(k.creds, state, k.cluster.public_key, reply);
    KVN_FUZZ_CHECK(state.enabled == !peer.error);
    KVN_FUZZ_CHECK(peer.peer_name.size() <= kvn::crypto::max_peer_name_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    if (size == 0 || !kvn::crypto::aes256gcm_available()) return 0;
    const std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0)
    {
        kvn::serialization::const_range view;
        const kvn::operation_result r = kvn::fuzz::unconnected_session().decode_raw_reply(kvn::fuzz::frame_of(data, size), view);
        if (r.error) return 0;
        check(view);
        return 0;
    }
    const kvn::crypto::handshake_message reply = built_reply(data, size, mode == 2);
    check(reply);
    return 0;
}
