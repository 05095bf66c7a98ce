#include "raw_client.hpp"

#include "kvn/crypto/handshake.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/security.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

namespace {

using kvn::test::bytes;
using kvn::test::from_hex;
using kvn::test::hex;
using kvn::test::raw_client;

class sodium_environment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};
[[maybe_unused]] ::testing::Environment * const sodium_env = ::testing::AddGlobalTestEnvironment(new sodium_environment);

std::string key_text(char letter, const unsigned char * key)
{
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, key, 32, sodium_base64_VARIANT_ORIGINAL);
    return letter + std::string(b64);
}

// A key pair as the texts of the key files.
struct key_texts
{
    std::string public_text;
    std::string secret_text;

    key_texts()
    {
        unsigned char pk[32], sk[32];
        crypto_box_keypair(pk, sk);
        public_text = key_text('P', pk);
        secret_text = key_text('S', sk);
        sodium_memzero(sk, sizeof sk);
    }
};

// A client of the cluster: its credentials and the cluster's public key.
struct client_keys
{
    kvn::crypto::credentials credentials;
    kvn::crypto::key_pair cluster;

    client_keys(const std::string & user, const key_texts & user_keys, const key_texts & cluster_keys)
    {
        credentials.user_name = user;
        EXPECT_FALSE(credentials.user_keys.from_secret_key_text(user_keys.secret_text));
        EXPECT_FALSE(credentials.session_keys.generate_session_keys());
        EXPECT_FALSE(cluster.from_public_key_text(cluster_keys.public_text));
    }

    // The request in a raw frame: 14 00, L = 250 (FA 01), n = 248 (F8 01), the 248 bytes.
    bytes request_frame() const
    {
        const auto request = kvn::crypto::make_handshake_request(credentials, cluster.public_key.bytes());
        EXPECT_FALSE(request.error);
        bytes frame = from_hex("14 00 FA 01 F8 01");
        frame.insert(frame.end(), request.buffer->begin(), request.buffer->end());
        return frame;
    }
};

class secure_ring : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "no AES-256-GCM on this processor";
        auto keys = std::make_shared<kvn::simcluster::security_keys>();
        ASSERT_FALSE(keys->set_cluster_secret_key_text(cluster_keys.secret_text));
        ASSERT_FALSE(keys->add_user("alice", alice_keys.public_text));
        kvn::simcluster::cluster_options options;
        options.nodes = 2;
        options.security = keys;
        ring = std::make_unique<kvn::simcluster::cluster>(options);
        ASSERT_FALSE(ring->start());
    }

    key_texts cluster_keys;
    key_texts alice_keys;
    std::unique_ptr<kvn::simcluster::cluster> ring;
};

TEST_F(secure_ring, the_handshake_is_answered_and_plain_frames_follow)
{
    client_keys alice("alice", alice_keys, cluster_keys);
    raw_client c(ring->at(1).listening_endpoint());
    c.send(alice.request_frame());

    const bytes reply = c.read_frame();
    ASSERT_EQ(reply.size(), 6u + 248u);
    EXPECT_EQ(hex(bytes(reply.begin(), reply.begin() + 6)), "14 00 FA 01 F8 01");
    kvn::crypto::channel_state state;
    const auto checked = kvn::crypto::check_handshake_reply(alice.credentials, state, alice.cluster.public_key,
                                                            kvn::serialization::const_range(reply).subspan(6));
    ASSERT_FALSE(checked.error) << checked.error.message();
    EXPECT_EQ(checked.peer_name, kvn::crypto::cluster_service_name);
    EXPECT_TRUE(state.enabled);

    c.send_hex("14 00 01 00");
    const bytes arc = c.read_frame();
    ASSERT_GE(arc.size(), 4u);
    EXPECT_EQ(hex(bytes(arc.begin(), arc.begin() + 4)), "14 00 76 0D");

    const auto log = ring->at(1).received_frames();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(0, 17), "14 00 FA 01 F8 01");
    EXPECT_EQ(log[1], "14 00 01 00");
}

TEST_F(secure_ring, anything_but_a_sound_request_from_a_known_user_is_hung_up_on)
{
    key_texts mallory_keys;
    const client_keys mallory("mallory", mallory_keys, cluster_keys);
    // Alice's name with another key: the box does not verify.
    const client_keys impostor("alice", mallory_keys, cluster_keys);
    bytes tampered = client_keys("alice", alice_keys, cluster_keys).request_frame();
    tampered.back() ^= 0x01;
    bytes short_request = from_hex("14 00 F9 01 F7 01");
    short_request.resize(short_request.size() + 247, 0x5A);

    const struct
    {
        const char * name;
        bytes frame;
    } cases[] = {
        {"unknown user", mallory.request_frame()},
        {"wrong key", impostor.request_frame()},
        {"tampered", tampered},
        {"247 bytes", short_request},
        {"a chord message first", from_hex("14 00 01 00")},
    };
    for (const auto & k : cases)
    {
        raw_client c(ring->at(0).listening_endpoint());
        c.send(k.frame);
        EXPECT_TRUE(c.read_frame().empty()) << k.name;
        EXPECT_TRUE(c.peer_closed()) << k.name;
    }
}

TEST_F(secure_ring, faults_apply_to_the_handshake_reply)
{
    client_keys alice("alice", alice_keys, cluster_keys);
    ring->at(0).set_fault(kvn::simcluster::fault::wrong_version);
    raw_client c(ring->at(0).listening_endpoint());
    c.send(alice.request_frame());
    EXPECT_EQ(hex(c.read_exactly(6)), "15 00 FA 01 F8 01");
}

TEST(security_files, users_file_forms)
{
    const key_texts user;
    const std::string key = user.public_text;
    const struct
    {
        const char * name;
        std::string json;
        bool accepted;
    } cases[] = {
        {"two users", R"({"users":[{"username":"alice","public_key":")" + key + R"("},{"username":"bob","public_key":")" + key + "\"}]}", true},
        {"no users", R"({"users":[]})", true},
        {"not JSON", "{users", false},
        {"no array", R"({"users":{}})", false},
        {"key missing", R"({"users":[{"username":"alice"}]})", false},
        {"empty name", R"({"users":[{"username":"","public_key":")" + key + "\"}]}", false},
        {"name twice", R"({"users":[{"username":"a","public_key":")" + key + R"("},{"username":"a","public_key":")" + key + "\"}]}", false},
        {"secret key text", R"({"users":[{"username":"alice","public_key":")" + user.secret_text + "\"}]}", false},
        {"name of 121 bytes", R"({"users":[{"username":")" + std::string(121, 'x') + R"(","public_key":")" + key + "\"}]}", false},
    };
    for (const auto & k : cases)
    {
        kvn::simcluster::security_keys keys;
        std::string message;
        const auto ec = kvn::simcluster::parse_users(k.json, keys, message);
        EXPECT_EQ(!ec, k.accepted) << k.name << ": " << message;
        EXPECT_EQ(message.empty(), k.accepted) << k.name;
        if (k.accepted)
        {
            EXPECT_EQ(keys.user_key("alice") != nullptr, keys.users.size() == 2) << k.name;
        }
    }
}

} // namespace
