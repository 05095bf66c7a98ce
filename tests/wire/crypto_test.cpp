/*
 * Tests the AES-256-GCM channel and the key handshake built on libsodium. A channel_state holds
 * per-direction keys, precomputed AES states, a 12-byte send nonce and an enabled flag. Sealing
 * increments the nonce, then writes nonce, ciphertext and a 16-byte tag; opening checks and
 * reverses this with the receive state. The handshake tests run a full request, answer and reply
 * check between a client's credentials and a cluster key pair, and then show that each refusal
 * leaves the side's state wiped. A replaceable availability probe lets tests act as if the
 * processor lacked AES-256-GCM.
 */
#include "kvn/crypto/channel.hpp"
#include "kvn/crypto/handshake.hpp"

#include "../shared/error_codes.hpp"
#include "bytes.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace kvn::crypto;
using kvn::testing::authentication_failed;
using kvn::test::bytes;
using kvn::testing::invalid_key;

// Compared by value with library results: EINVAL for bad sizes or arguments, ENOSYS when
// AES-256-GCM is unavailable.
const kvn::error_code invalid_argument = kvn::make_generic_error(EINVAL);
const kvn::error_code not_supported = kvn::make_generic_error(ENOSYS);

bool all_zero(const void * p, std::size_t n)
{
    const auto * b = static_cast<const std::uint8_t *>(p);
    return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

bool is_wiped(const channel_state & s)
{
    // Wiped means disabled with both keys, both AES states and the send nonce all zero, the state
    // every refused operation must leave behind.
    return !s.enabled && all_zero(s.receive_key.data(), 32) && all_zero(&s.receive_state, sizeof s.receive_state)
        && all_zero(s.send_key.data(), 32) && all_zero(&s.send_state, sizeof s.send_state)
        && all_zero(s.send_nonce.data(), 12);
}

void make_box_pair(key_pair & keys)
{
    // allocate() returns an error that is false on success. The keys are generated into the
    // buffers before protect() is called on them.
    ASSERT_FALSE(keys.allocate());
    crypto_box_keypair(keys.public_key.data(), keys.secret_key.data());
    keys.public_key.protect();
    keys.secret_key.protect();
}

// Gives a state fixed session keys, as a handshake would.
void install_keys(channel_state & state, std::uint8_t send_fill, std::uint8_t receive_fill)
{
    state.send_key.fill(send_fill);
    state.receive_key.fill(receive_fill);
    // Expands each key into its precomputed AES state, so keys and states agree as they would
    // after a real handshake.
    crypto_aead_aes256gcm_beforenm(&state.send_state, state.send_key.data());
    crypto_aead_aes256gcm_beforenm(&state.receive_state, state.receive_key.data());
    state.enabled = true;
}

// A probe that counts how often it is asked and answers `answer`.
int probe_calls = 0;
int probe_answer = 1;
// Counts calls so tests can check how often availability is actually asked.
int counting_probe()
{
    ++probe_calls;
    return probe_answer;
}

class probe_override
{
public:
    explicit probe_override(int answer)
    {
        probe_calls = 0;
        probe_answer = answer;
        // Setting a probe returns the one it replaces; the destructor puts that one back so later
        // tests see the real hardware check again.
        _previous = set_aes256gcm_probe(&counting_probe);
    }
    ~probe_override() { set_aes256gcm_probe(_previous); }

private:
    aes256gcm_probe _previous;
};

class aes_gcm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // libsodium offers AES-256-GCM only where the processor supports it; without it these
        // tests skip instead of failing.
        if (!crypto_aead_aes256gcm_is_available()) GTEST_SKIP() << "no AES-256-GCM on this processor";
    }
};

// ---------------------------------------------------------------------------------------------
// Sealing and opening

TEST_F(aes_gcm, sealed_body_is_incremented_nonce_then_ciphertext_and_tag_without_additional_data)
{
    channel_state state;
    install_keys(state, 0x11, 0x22);
    // The counter is little-endian: FF FF 00 .. carries into the third byte.
    state.send_nonce = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const bytes plain = {'h', 'e', 'l', 'l', 'o'};
    // A sealed body is plaintext plus 28 bytes: 12 of nonce and 16 of tag.
    bytes sealed(plain.size() + 28);
    ASSERT_FALSE(seal_into(sealed, state, plain));

    // FF FF 00.. incremented once is 00 00 01..: the nonce is bumped before use, and the stored
    // nonce equals the one written into the body.
    const bytes nonce = {0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(sealed.begin(), sealed.begin() + 12), nonce);
    EXPECT_EQ(bytes(state.send_nonce.begin(), state.send_nonce.end()), nonce);

    // The same body from libsodium's one-shot interface under the same key and nonce.
    bytes expected(plain.size() + 16);
    unsigned long long n = 0;
    // No additional data, and the same key and nonce: the body after the nonce must equal
    // libsodium's one-shot ciphertext and tag byte for byte.
    crypto_aead_aes256gcm_encrypt(expected.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr,
                                  nonce.data(), state.send_key.data());
    EXPECT_EQ(bytes(sealed.begin() + 12, sealed.end()), expected);
}

TEST_F(aes_gcm, one_byte_seals_to_29_bytes_and_successive_nonces_step_by_one)
{
    channel_state state;
    install_keys(state, 0x11, 0x22);
    randombytes_buf(state.send_nonce.data(), 12);
    // Copy of the starting nonce, advanced in step with the two seals to predict each body's first
    // 12 bytes.
    std::array<std::uint8_t, 12> drawn = state.send_nonce;

    const bytes plain = {0x42};
    bytes first(29), second(29);
    ASSERT_FALSE(seal_into(first, state, plain));
    ASSERT_FALSE(seal_into(second, state, plain));
    sodium_increment(drawn.data(), drawn.size());
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), first.begin()));
    sodium_increment(drawn.data(), drawn.size());
    EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), second.begin()));
    // Same plaintext, different nonces, so the two bodies differ entirely.
    EXPECT_NE(first, second);
}

TEST_F(aes_gcm, open_recovers_what_the_peer_sealed_and_refuses_altered_or_short_bodies)
{
    channel_state client;
    channel_state node;
    install_keys(client, 0x11, 0x22);
    // Mirrored keys: the node receives with the client's send key and sends with its receive key.
    install_keys(node, 0x22, 0x11);

    bytes plain(1000);
    randombytes_buf(plain.data(), plain.size());
    bytes sealed(plain.size() + 28);
    ASSERT_FALSE(seal_into(sealed, client, plain));
    bytes opened(plain.size());
    ASSERT_FALSE(open_into(opened, node, sealed));
    EXPECT_EQ(opened, plain);

    // Only the receive key of the other side opens it.
    EXPECT_EQ(open_into(opened, client, sealed), authentication_failed);

    // Offsets 0, 12 and the last byte hit the nonce, the first ciphertext byte and the tag; each
    // flip must break authentication.
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1})
    {
        bytes altered = sealed;
        altered[at] ^= 0x01;
        EXPECT_EQ(open_into(opened, node, altered), authentication_failed) << "byte " << at;
        EXPECT_TRUE(all_zero(opened.data(), opened.size())) << "no unauthenticated plaintext is left";
    }

    bytes none, one(1);
    // A 28-byte body has no plaintext and is refused whatever the output size. For a real body,
    // the output must be exactly the body length minus 28.
    EXPECT_EQ(open_into(none, node, bytes(28)), invalid_argument);
    EXPECT_EQ(open_into(one, node, bytes(28)), invalid_argument);
    EXPECT_EQ(open_into(none, node, bytes()), invalid_argument);
    EXPECT_EQ(open_into(none, node, sealed), invalid_argument) << "output not sized for the body";
}

TEST_F(aes_gcm, buffer_forms_size_their_output_and_refuse_bodies_out_of_bounds)
{
    channel_state state;
    install_keys(state, 0x11, 0x11);
    kvn::byte_buffer sealed, opened;
    // The byte_buffer forms size their output themselves: one byte seals to 29 and opens back to
    // one, but empty plaintext is still refused.
    EXPECT_EQ(seal(sealed, state, bytes()), invalid_argument);
    ASSERT_FALSE(seal(sealed, state, bytes{0x42}));
    EXPECT_EQ(sealed.size(), 29u);
    ASSERT_FALSE(open(opened, state, sealed.view()));
    EXPECT_EQ(bytes(opened.begin(), opened.end()), bytes{0x42});
    EXPECT_EQ(open(opened, state, bytes(28)), invalid_argument);
    bytes altered(sealed.begin(), sealed.end());
    altered.back() ^= 0x01;
    EXPECT_EQ(open(opened, state, altered), authentication_failed);
}

TEST_F(aes_gcm, seal_refuses_empty_plaintext_and_a_wrongly_sized_output)
{
    channel_state state;
    install_keys(state, 0x11, 0x22);
    bytes out(28);
    EXPECT_EQ(seal_into(out, state, bytes()), invalid_argument);
    bytes short_out(28);
    EXPECT_EQ(seal_into(short_out, state, bytes{1}), invalid_argument);
    // The nonce was never set and stays zero, so neither invalid call consumed one.
    EXPECT_TRUE(all_zero(state.send_nonce.data(), 12)) << "a refused seal uses no nonce";
}

// Every session may point at the default state without a lock only because nothing can write it.
static_assert(std::is_same_v<decltype(default_channel_state()), const channel_state &>,
              "the process-wide default channel state must be immutable");

TEST(channel_state, reset_wipes_all_five_parts_and_the_default_state_is_disabled)
{
    channel_state state;
    install_keys(state, 0x33, 0x44);
    state.send_nonce.fill(0x55);
    ASSERT_FALSE(is_wiped(state));
    // reset() must clear all five parts and clear enabled.
    state.reset();
    EXPECT_TRUE(is_wiped(state));
    EXPECT_TRUE(is_wiped(default_channel_state()));
    // Each call returns the same object.
    EXPECT_EQ(&default_channel_state(), &default_channel_state());
}

TEST(aes_gcm_availability, is_asked_once_and_its_absence_fails_every_channel_operation_cleanly)
{
    // The probe answers 0. Two checks with one probe call show that the answer is cached after the
    // first ask, and that installing a probe starts the cache afresh.
    probe_override off(0);
    EXPECT_FALSE(aes256gcm_available());
    EXPECT_FALSE(aes256gcm_available());
    EXPECT_EQ(probe_calls, 1);

    channel_state state;
    bytes out(29);
    EXPECT_EQ(seal_into(out, state, bytes{1}), not_supported);
    bytes one(1);
    EXPECT_EQ(open_into(one, state, bytes(29)), not_supported);
    // Refused calls leave an untouched state wiped; the ENOSYS error compares equal to
    // errc::function_not_supported.
    EXPECT_TRUE(is_wiped(state));
    EXPECT_EQ(not_supported, boost::system::errc::function_not_supported);
}

// ---------------------------------------------------------------------------------------------
// Handshake

class handshake : public aes_gcm
{
protected:
    // IsSkipped stops key generation once the base fixture skipped. Alice's public key is
    // registered so the node's lookup finds her.
    void SetUp() override
    {
        aes_gcm::SetUp();
        if (IsSkipped()) return;
        make_box_pair(cluster);
        make_box_pair(other_cluster);
        creds.user_name = "alice";
        make_box_pair(creds.user_keys);
        ASSERT_FALSE(creds.session_keys.generate_session_keys());
        ASSERT_FALSE(cluster_key.assign(cluster.public_key));
        users["alice"] = &creds.user_keys.public_key;
    }

    user_key_lookup lookup()
    {
        // Unknown names give nullptr. The lambda captures this, so it must not outlive the fixture
        // whose map it reads.
        return [this](std::string_view name) -> const guarded_buffer * {
            auto it = users.find(std::string(name));
            return it == users.end() ? nullptr : it->second;
        };
    }

    handshake_message request() const
    {
        handshake_message out{};
        // Seals to the cluster's public key; a failure flags the test but still returns the zeroed
        // message.
        EXPECT_FALSE(write_handshake_request(out, creds, cluster.public_key.bytes()));
        return out;
    }

    // A reply built by hand: an identity block with the given length byte and name, sealed to the
    // user, and `exchange_key` boxed from `signer`'s secret key.
    handshake_message craft_reply(std::uint8_t length_byte, std::string_view name, const bytes & exchange_key,
                                  const key_pair & signer) const
    {
        std::array<std::uint8_t, 128> identity{};
        randombytes_buf(identity.data(), identity.size());
        // Byte 7 holds the name length and the name starts at byte 8, leaving 120 bytes for it.
        // The other identity bytes stay random.
        identity[7] = length_byte;
        std::memcpy(identity.data() + 8, name.data(), std::min<std::size_t>(name.size(), 120));
        handshake_message out{};
        // The 128-byte identity seals into bytes 0 to 175 (48 bytes of seal overhead). Bytes 176
        // to 199 take a box nonce, and 200 to 247 box the 32-byte key with a 16-byte tag.
        EXPECT_EQ(crypto_box_seal(out.data(), identity.data(), identity.size(), creds.user_keys.public_key.data()), 0);
        randombytes_buf(out.data() + 176, 24);
        EXPECT_EQ(crypto_box_easy(out.data() + 200, exchange_key.data(), 32, out.data() + 176,
                                  creds.user_keys.public_key.data(), signer.secret_key.data()),
                  0);
        return out;
    }

    key_pair cluster;
    key_pair other_cluster;
    credentials creds;
    guarded_buffer cluster_key;
    std::map<std::string, const guarded_buffer *> users;
};

TEST_F(handshake, client_and_node_agree_on_session_keys_and_then_exchange_sealed_bodies)
{
    const handshake_request made = make_handshake_request(creds, cluster.public_key.bytes());
    ASSERT_FALSE(made.error);
    ASSERT_TRUE(made.buffer);
    // 248 bytes: 176 of sealed identity, a 24-byte nonce and a 48-byte boxed key.
    ASSERT_EQ(made.buffer->size(), 248u);
    const bytes req(made.buffer->begin(), made.buffer->end());
    channel_state node_state;
    handshake_message reply{};
    const handshake_answer answer = answer_handshake_request(reply, cluster, lookup(), node_state, req);
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.user_name, "alice");
    EXPECT_TRUE(node_state.enabled);

    channel_state client_state;
    const peer_identity peer = check_handshake_reply(creds, client_state, cluster_key, reply);
    ASSERT_FALSE(peer.error) << peer.error.message();
    EXPECT_EQ(peer.peer_name, cluster_service_name);
    EXPECT_TRUE(client_state.enabled);
    // Directions cross: what the client sends with, the node receives with, and the two directions
    // use different keys.
    EXPECT_EQ(client_state.send_key, node_state.receive_key);
    EXPECT_EQ(client_state.receive_key, node_state.send_key);
    EXPECT_NE(client_state.send_key, client_state.receive_key);
    EXPECT_FALSE(all_zero(&client_state.send_state, sizeof client_state.send_state));
    EXPECT_FALSE(all_zero(&client_state.receive_state, sizeof client_state.receive_state));
    EXPECT_FALSE(all_zero(client_state.send_nonce.data(), 12));

    const bytes message = {1, 2, 3};
    kvn::byte_buffer sealed, opened;
    ASSERT_FALSE(seal(sealed, client_state, message));
    // A 3-byte message seals to 31 bytes and 5000 to 5028, in both directions.
    ASSERT_EQ(sealed.size(), 31u);
    ASSERT_FALSE(open(opened, node_state, sealed.view()));
    EXPECT_EQ(bytes(opened.begin(), opened.end()), message);
    const bytes large(5000, 0x77);
    ASSERT_FALSE(seal(sealed, node_state, large));
    ASSERT_EQ(sealed.size(), 5028u);
    ASSERT_FALSE(open(opened, client_state, sealed.view()));
    EXPECT_EQ(bytes(opened.begin(), opened.end()), large);

    client_state.reset();
    EXPECT_TRUE(is_wiped(client_state));
}

TEST_F(handshake, request_carries_the_user_name_in_its_identity_block)
{
    creds.user_name = std::string(120, 'u');
    const handshake_message req = request();
    std::array<std::uint8_t, 128> identity{};
    // The first 176 bytes open with the cluster's key pair. Byte 7 holds 120 and bytes 8 onward
    // hold the whole name.
    ASSERT_EQ(crypto_box_seal_open(identity.data(), req.data(), 176, cluster.public_key.data(),
                                   cluster.secret_key.data()),
              0);
    EXPECT_EQ(identity[7], 120);
    EXPECT_EQ(std::string(identity.begin() + 8, identity.end()), creds.user_name);

    std::array<std::uint8_t, 32> session_key{};
    // Bytes 176 to 199 are the nonce and 200 to 247 open, from the user to the cluster, into the
    // client's session public key.
    ASSERT_EQ(crypto_box_open_easy(session_key.data(), req.data() + 200, 48, req.data() + 176,
                                   creds.user_keys.public_key.data(), cluster.secret_key.data()),
              0);
    EXPECT_TRUE(std::equal(session_key.begin(), session_key.end(), creds.session_keys.public_key.data()));
}

TEST_F(handshake, request_refuses_names_that_do_not_fit_one_length_byte_and_missing_keys)
{
    handshake_message out{};
    // 121 bytes overflow the identity's 120 name bytes. An empty name, an empty cluster key and
    // credentials whose keys were never allocated are refused the same way.
    creds.user_name = std::string(121, 'u');
    EXPECT_EQ(write_handshake_request(out, creds, cluster.public_key.bytes()), invalid_argument);
    creds.user_name.clear();
    EXPECT_EQ(write_handshake_request(out, creds, cluster.public_key.bytes()), invalid_argument);
    creds.user_name = "alice";
    EXPECT_EQ(write_handshake_request(out, creds, {}), invalid_argument);
    credentials no_keys;
    no_keys.user_name = "alice";
    EXPECT_EQ(write_handshake_request(out, no_keys, cluster.public_key.bytes()), invalid_argument);
}

TEST_F(handshake, node_refuses_requests_it_cannot_authenticate)
{
    // Sealed to another cluster's key.
    handshake_message to_other{};
    ASSERT_FALSE(write_handshake_request(to_other, creds, other_cluster.public_key.bytes()));
    // From a user the node does not know.
    credentials bob;
    bob.user_name = "bob";
    make_box_pair(bob.user_keys);
    ASSERT_FALSE(bob.session_keys.generate_session_keys());
    handshake_message from_bob{};
    ASSERT_FALSE(write_handshake_request(from_bob, bob, cluster.public_key.bytes()));
    // Claiming to be alice, but boxed with bob's secret key.
    credentials impostor;
    impostor.user_name = "alice";
    ASSERT_FALSE(impostor.user_keys.public_key.assign(bob.user_keys.public_key));
    ASSERT_FALSE(impostor.user_keys.secret_key.assign(bob.user_keys.secret_key));
    ASSERT_FALSE(impostor.session_keys.generate_session_keys());
    handshake_message from_impostor{};
    ASSERT_FALSE(write_handshake_request(from_impostor, impostor, cluster.public_key.bytes()));

    handshake_message tampered = request();
    // Flips a bit inside the boxed session key, which spans bytes 200 to 247.
    tampered[230] ^= 0x80;
    const handshake_message good = request();

    struct refusal
    {
        const char * what;
        bytes req;
    };
    const std::vector<refusal> cases = {
        {"sealed to another cluster", bytes(to_other.begin(), to_other.end())},
        {"unknown user", bytes(from_bob.begin(), from_bob.end())},
        {"boxed with another user's key", bytes(from_impostor.begin(), from_impostor.end())},
        {"altered box", bytes(tampered.begin(), tampered.end())},
        {"247 bytes", bytes(good.begin(), good.end() - 1)},
        {"empty", bytes()},
    };
    // Every case, size faults included, reports authentication_failed and leaves a fresh node
    // state wiped.
    for (const auto & c : cases)
    {
        channel_state node_state;
        handshake_message reply{};
        const handshake_answer answer = answer_handshake_request(reply, cluster, lookup(), node_state, c.req);
        EXPECT_EQ(answer.error, authentication_failed) << c.what;
        EXPECT_TRUE(is_wiped(node_state)) << c.what;
    }
}

TEST_F(handshake, client_refuses_replies_it_cannot_authenticate_and_keeps_its_state)
{
    const handshake_message req = request();
    channel_state node_state;
    handshake_message reply{};
    ASSERT_FALSE(answer_handshake_request(reply, cluster, lookup(), node_state, req).error);

    // The node names itself otherwise: the peer key slot, which is empty, would verify it.
    channel_state other_state;
    handshake_message misnamed{};
    // The trailing argument is the name the node writes into its identity block; the client
    // accepts only the cluster service name.
    ASSERT_FALSE(answer_handshake_request(misnamed, cluster, lookup(), other_state, req, "kelvarin-svd").error);
    // A 13-character name that starts with the service's name.
    handshake_message longer_name{};
    ASSERT_FALSE(answer_handshake_request(longer_name, cluster, lookup(), other_state, req, "kelvarin-svc!").error);
    // Signed by another cluster under the right name.
    handshake_message other_signer{};
    ASSERT_FALSE(answer_handshake_request(other_signer, other_cluster,
                                          lookup(), other_state, [&] {
                                              handshake_message r{};
                                              EXPECT_FALSE(write_handshake_request(r, creds, other_cluster.public_key.bytes()));
                                              return bytes(r.begin(), r.end());
                                          }())
                     .error);
    handshake_message tampered = reply;
    // Flips the last byte of the reply, which is the box's tag.
    tampered[247] ^= 0x01;
    bytes exchange_key(32);
    // Only the public half is kept; the secret half goes to a discarded temporary.
    crypto_kx_keypair(exchange_key.data(), bytes(32).data());

    struct refusal
    {
        const char * what;
        bytes reply;
    };
    const std::vector<refusal> cases = {
        {"247 bytes", bytes(reply.begin(), reply.end() - 1)},
        {"249 bytes", [&] { bytes b(reply.begin(), reply.end()); b.push_back(0); return b; }()},
        {"empty", bytes()},
        {"another service name", bytes(misnamed.begin(), misnamed.end())},
        {"a longer service name", bytes(longer_name.begin(), longer_name.end())},
        {"signed by another cluster", bytes(other_signer.begin(), other_signer.end())},
        {"altered box", bytes(tampered.begin(), tampered.end())},
        {"name length 121", [&] { auto r = craft_reply(121, cluster_service_name, exchange_key, cluster); return bytes(r.begin(), r.end()); }()},
        {"name length 0", [&] { auto r = craft_reply(0, "", exchange_key, cluster); return bytes(r.begin(), r.end()); }()},
        {"identity not sealed to the user", [&] { bytes b(reply.begin(), reply.end()); b[10] ^= 0x01; return b; }()},
    };
    // Each refusal must report authentication_failed and leave a fresh client state wiped.
    for (const auto & c : cases)
    {
        channel_state client_state;
        const peer_identity peer = check_handshake_reply(creds, client_state, cluster_key, c.reply);
        EXPECT_EQ(peer.error, authentication_failed) << c.what;
        EXPECT_TRUE(is_wiped(client_state)) << c.what;
    }

    // A reply that opens but whose key-exchange key is unusable (a low-order point).
    channel_state client_state;
    const handshake_message weak = craft_reply(12, cluster_service_name, bytes(32, 0), cluster);
    // The reply authenticates, so this fault surfaces as invalid_key instead, and the state is
    // still wiped.
    EXPECT_EQ(check_handshake_reply(creds, client_state, cluster_key, weak).error, invalid_key);
    EXPECT_TRUE(is_wiped(client_state));

    // A crafted reply with the right name and signer passes: the refusals above are the faults'.
    const handshake_message crafted = craft_reply(12, cluster_service_name, exchange_key, cluster);
    // With length 12, the service name and the cluster as signer, a crafted reply passes. This
    // shows craft_reply's layout is right, so each refusal above comes from its one fault.
    EXPECT_FALSE(check_handshake_reply(creds, client_state, cluster_key, crafted).error);
}

TEST_F(handshake, peer_identity_names_the_sender)
{
    channel_state node_state;
    handshake_message reply{};
    const handshake_message req = request();
    ASSERT_FALSE(answer_handshake_request(reply, cluster, lookup(), node_state, req, "node-7").error);
    // Opens only the sealed identity; the cluster's key pair cannot open a block sealed to the
    // user.
    const peer_identity peer = open_peer_identity(reply, creds.user_keys);
    ASSERT_FALSE(peer.error);
    EXPECT_EQ(peer.peer_name, "node-7");
    EXPECT_EQ(open_peer_identity(reply, cluster).error, authentication_failed);
}

TEST_F(handshake, without_aes_gcm_neither_side_negotiates_and_nothing_crashes)
{
    const handshake_message req = request();
    channel_state node_state;
    handshake_message reply{};
    // This reply is made while AES-256-GCM is still available, so only the calls after the
    // override see the probe's 0.
    ASSERT_FALSE(answer_handshake_request(reply, cluster, lookup(), node_state, req).error);

    probe_override off(0);
    handshake_message out{};
    EXPECT_EQ(write_handshake_request(out, creds, cluster.public_key.bytes()), not_supported);
    channel_state client_state;
    EXPECT_EQ(check_handshake_reply(creds, client_state, cluster_key, reply).error, not_supported);
    EXPECT_TRUE(is_wiped(client_state));
    channel_state second_node;
    // The node side refuses the same request it answered before, and leaves its state wiped too.
    EXPECT_EQ(answer_handshake_request(reply, cluster, lookup(), second_node, req).error, not_supported);
    EXPECT_TRUE(is_wiped(second_node));
}

} // namespace
