// End to end: the synchronous request path and the ring client against a simulated cluster.

#include "kvn/client/core/api_translate.hpp"
#include "../ring_support.hpp"
#include "../../shared/endpoints.hpp"
#include "kvn/client/core/broker.hpp"
#include "kvn/client/core/ring_client.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/security.hpp"

#include "../../foundation/log_capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using kvn::test::api;
using kvn::test::repeat;

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;

// A broker and a ring client in front of a running ring of three nodes.
class cluster_exchange : public kvn::test::logged_test
{
protected:
    // libsodium must be initialised before any key generation or crypto call. It returns 0, or 1
    // when already initialised, and both are accepted; only -1 fails.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    void start_cluster(sim::cluster_options options = {})
    {
        // Each call replaces any previous ring; the options decide the security keys and the
        // replication factor.
        ring = std::make_unique<sim::cluster>(std::move(options));
        ASSERT_FALSE(ring->start());
    }

    void start_client(std::uint64_t timeout = 30)
    {
        // Each call replaces the previous broker, so it brings fresh, empty pools and the given
        // time-out in seconds. The ring client is built on this broker and refers to it.
        broker = std::make_unique<kvn::network::client::broker>(timeout, &creds, &security);
        ASSERT_FALSE(broker->start());
        ring_client = std::make_unique<chord::ring_client>(*broker);
    }

    void TearDown() override
    {
        // Order matters: the ring client refers to the broker, so it goes first, then the broker
        // with its pools, and only then the nodes they talk to.
        ring_client.reset();
        broker.reset();
        if (ring) ring->stop();
        logged_test::TearDown();
    }

    kvn::crypto::credentials creds;
    kvn::network::client::security_options security;
    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::network::client::broker> broker;
    std::unique_ptr<chord::ring_client> ring_client;
};

TEST_F(cluster_exchange, ping_and_replication_factor_reuse_one_pooled_session_per_node)
{
    sim::cluster_options options;
    options.replication_factor = 3;
    start_cluster(options);
    start_client();

    // Each node is pinged three times. The reply must match that node's arc, and the repeats check
    // that later pings reuse the pooled session.
    for (std::size_t i = 0; i < ring->size(); ++i)
    {
        for (int round = 0; round < 3; ++round)
        {
            chord::arc a;
            ASSERT_FALSE(ring_client->ping(ring->at(i).listening_endpoint(), a));
            EXPECT_EQ(a, ring->arc_of(i));
        }
    }
    std::uint32_t factor = 0;
    ASSERT_FALSE(ring_client->get_replication_factor(ring->at(0).info(), factor));
    EXPECT_EQ(factor, 3u);

    // One accepted connection per node, despite several requests, shows that the synchronous pool
    // hands the same session back. Node 0 saw three pings plus the replication factor request,
    // hence four frames.
    for (std::size_t i = 0; i < ring->size(); ++i) EXPECT_EQ(ring->at(i).accepted_connections(), 1u);
    const auto frames = ring->at(0).received_frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], "14 00 01 00");
    // Node 0 has the id whose w0 is 1.
    EXPECT_EQ(frames[3], "14 00 74 08" + repeat("00", 32) + " 80 00 00 00 00 00 00 01" + repeat("00", 31) + " 00"
                             + repeat("00", 35) + " 00 00 01 02 03 17 00 02");
    // The ring client's local endpoint is on loopback, like the nodes it reached.
    EXPECT_EQ(ring_client->local_endpoint().address(), boost::asio::ip::address_v4::loopback());
}

TEST_F(cluster_exchange, a_replication_factor_out_of_range_is_taken_as_one)
{
    start();
    start_cluster();
    start_client();
    // Both a zero factor and the out-of-range 5 are replaced by 1. Each logs one warning, hence
    // the count of two below.
    for (const std::uint64_t value : {0ull, 5ull})
    {
        ring->set_replication_factor(value);
        std::uint32_t factor = 0;
        ASSERT_FALSE(ring_client->get_replication_factor(ring->at(1).info(), factor));
        EXPECT_EQ(factor, 1u);
    }
    EXPECT_EQ(lines_about("invalid replication factor received").size(), 2u);
}

TEST_F(cluster_exchange, a_node_that_closes_idle_pooled_connections_gets_the_request_again)
{
    start_cluster();
    start_client();
    const auto node = ring->at(2).listening_endpoint();
    chord::arc a;
    ASSERT_FALSE(ring_client->ping(node, a));
    // From here on, the node closes each idle pooled connection, so every later ping finds its
    // pooled session dead.
    ring->at(2).set_fault(sim::fault::close_idle);

    // The stale session fails with a retryable error, the request is sent again on a new
    // connection, and the caller sees success, giving two accepted connections. The next ping
    // repeats this, making three.
    ASSERT_FALSE(ring_client->ping(node, a));
    EXPECT_EQ(a, ring->arc_of(2));
    EXPECT_EQ(ring->at(2).accepted_connections(), 2u);
    ASSERT_FALSE(ring_client->ping(node, a));
    EXPECT_EQ(ring->at(2).accepted_connections(), 3u);
}

TEST_F(cluster_exchange, each_fault_of_a_node_gives_its_error_and_api_code)
{
    start();
    start_cluster();
    struct expectation
    {
        const char * name;
        std::function<void(sim::node &)> misbehave;
        std::uint64_t timeout; // the client's, in seconds: short where the node keeps silent
        kvn::error_code error;
        kvn_error_t code;
        bool pooled; // the session goes back to the pool
    };
    // Turns a fault into a step that switches it on for the given node.
    const auto switched = [](sim::fault f) { return [f](sim::node & n) { n.set_fault(f); }; };
    const expectation expectations[] = {
        {"wrong alternative", switched(sim::fault::wrong_alternative), 30, kvn::error_code(4, chord_category()),
         kvn_e_invalid_reply, true},
        {"trailing bytes", switched(sim::fault::trailing_bytes), 30, kvn::error_code(), kvn_e_ok, true},
        {"oversized reply", switched(sim::fault::oversized_reply), 30,
         kvn::serialization::make_error(kvn::serialization::errc::too_large), kvn_e_invalid_reply, false},
        {"close after request", switched(sim::fault::close_after_request), 30, boost::asio::error::eof,
         kvn_e_internal_local, false},
        {"wrong version", switched(sim::fault::wrong_version), 30, kvn::error_code(1, protocol_category()),
         kvn_e_version_mismatch, false},
        {"silent", switched(sim::fault::silent), 1, make_error_code(boost::system::errc::timed_out), kvn_e_timeout, false},
        // The node closes the connection at once: end of file, long before the time-out. (Last: it
        // replaces the ping handler of every node.)
        {"a ping handler that throws",
         [this](sim::node &) {
             // The node answers the throw by closing the connection, so the client reads end of
             // file and a log line records the exception's message.
             ring->set_chord_handler(chord::message_index::ping,
                                     [](sim::request_context &, const chord::chord_message &) -> chord::chord_message {
                                         throw std::runtime_error("ping failed");
                                     });
         },
         30, boost::asio::error::eof, kvn_e_internal_local, false},
    };
    for (const expectation & e : expectations)
    {
        SCOPED_TRACE(e.name);
        sim::node & node = ring->at(0);
        // Clears the previous entry's switched fault, so only this entry's misbehaviour applies.
        node.clear_faults();
        e.misbehave(node);
        // The ring client goes before the broker it uses. A new broker brings empty pools and this
        // entry's time-out, so the idle count below reflects only this request.
        ring_client.reset();
        broker.reset();
        start_client(e.timeout);
        chord::arc a;
        const kvn::error_code ec = ring_client->ping(node.listening_endpoint(), a);
        // Compared as conditions: the time-out comes in the system's category.
        EXPECT_TRUE(ec == e.error.default_error_condition()) << ec.message() << ", expected " << e.error.message();
        // api maps the error to the public code. Trailing bytes are only logged, so that case
        // succeeds with kvn_e_ok.
        EXPECT_EQ(api(ec), e.code);
        // Only the wrong alternative and trailing bytes entries leave a session in the pool; every
        // other failure leaves zero idle sessions.
        EXPECT_EQ(broker->synchronous_pool().idle_count(node.listening_endpoint()), e.pooled ? 1u : 0u);
    }
    // Only the trailing bytes entry produces this line, and only once.
    EXPECT_EQ(lines_about("spurious data (3 bytes)").size(), 1u);
    EXPECT_EQ(lines_about("answering ping threw: ping failed; connection closed").size(), 1u);

    // The same fault also fails a replication factor request, with the same chord error, on
    // another node.
    ring->at(1).set_fault(sim::fault::wrong_alternative);
    std::uint32_t factor = 0;
    EXPECT_EQ(ring_client->get_replication_factor(ring->at(1).info(), factor), kvn::error_code(4, chord_category()));
}

TEST_F(cluster_exchange, a_node_where_nothing_listens_refuses_the_connection)
{
    start_cluster();
    start_client();
    // Holds a port where nothing listens for as long as it lives, so the connection attempt is
    // refused rather than timing out.
    const kvn::testing::refusing_port refusing;
    const auto node = refusing.endpoint();
    chord::arc a;
    const kvn::error_code ec = ring_client->ping(node, a);
    EXPECT_EQ(api(ec), kvn_e_connection_refused) << ec.message();
}

// With security on.

class secure_cluster_exchange : public cluster_exchange
{
protected:
    void SetUp() override
    {
        cluster_exchange::SetUp();
        // The whole fixture is skipped on processors without AES-256-GCM, before any keys are
        // made.
        if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
        keys = std::make_shared<sim::security_keys>();
        // Three things must agree for the handshake to pass: the cluster key pair, alice
        // registered on the node side by her public key, and the cluster public key given to the
        // client. The refusal test breaks the user or the cluster key.
        make_pair(keys->cluster);
        creds.user_name = "alice";
        make_pair(creds.user_keys);
        ASSERT_FALSE(creds.session_keys.generate_session_keys());
        ASSERT_FALSE(keys->users["alice"].assign(creds.user_keys.public_key));
        ASSERT_FALSE(security.cluster_public_key.assign(keys->cluster.public_key));
        sim::cluster_options options;
        options.security = keys;
        options.replication_factor = 2;
        start_cluster(options);
    }

    static void make_pair(kvn::crypto::key_pair & k)
    {
        // Storage is allocated before crypto_box_keypair writes into it, and protect is called
        // only once both keys are written.
        ASSERT_FALSE(k.allocate());
        crypto_box_keypair(k.public_key.data(), k.secret_key.data());
        k.public_key.protect();
        k.secret_key.protect();
    }

    std::shared_ptr<sim::security_keys> keys;
};

TEST_F(secure_cluster_exchange, requests_run_through_the_handshake_once_per_connection)
{
    start_client();
    const auto node = ring->at(1).listening_endpoint();
    chord::arc a;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_FALSE(ring_client->ping(node, a));
        EXPECT_EQ(a, ring->arc_of(1));
    }
    std::uint32_t factor = 0;
    ASSERT_FALSE(ring_client->get_replication_factor(ring->at(1).info(), factor));
    EXPECT_EQ(factor, 2u);

    // All pings and the factor request ran on one connection, so the node saw exactly one
    // handshake. The frames are that handshake, then three pings, then the factor request.
    EXPECT_EQ(ring->at(1).accepted_connections(), 1u);
    const auto frames = ring->at(1).received_frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].substr(0, 17), "14 00 FA 01 F8 01");
    // The hex rendering uses three characters per byte, less the final space, so 254 bytes give
    // 761 characters, just as the 4-byte ping frame gives 11.
    EXPECT_EQ(frames[0].size(), 254u * 3 - 1);
    EXPECT_EQ(frames[1], "14 00 01 00");

    // The node drops the pooled connection (the switch closes the idle ones at once; left on, it
    // would also close the next connection right after the handshake reply): the request is sent
    // again after a new handshake.
    ring->at(1).set_fault(sim::fault::close_idle);
    ring->at(1).set_fault(sim::fault::close_idle, false);
    const kvn::error_code ec = ring_client->ping(node, a);
    ASSERT_FALSE(ec) << ec.message();
    // The second connection comes from the retry after the dropped session, and it needed its own
    // handshake.
    EXPECT_EQ(ring->at(1).accepted_connections(), 2u);
}

TEST_F(secure_cluster_exchange, a_handshake_the_node_refuses_fails_the_request)
{
    struct refusal
    {
        const char * name;
        std::string user;
        bool wrong_cluster_key;
    };
    // Each refusal builds a new client with changed credentials. creds and security persist
    // between entries, which is why the second entry sets the user back to alice.
    const refusal refusals[] = {{"unknown user", "mallory", false}, {"wrong cluster key", "alice", true}};
    for (const refusal & r : refusals)
    {
        SCOPED_TRACE(r.name);
        creds.user_name = r.user;
        if (r.wrong_cluster_key)
        {
            kvn::crypto::key_pair other;
            make_pair(other);
            ASSERT_FALSE(security.cluster_public_key.assign(other.public_key));
        }
        start_client();
        chord::arc a;
        const kvn::error_code ec = ring_client->ping(ring->at(0).listening_endpoint(), a);
        // The node ends the connection without a reply.
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        EXPECT_EQ(api(ec), kvn_e_internal_local);
        // The connection the node refused is not pooled.
        EXPECT_EQ(broker->synchronous_pool().idle_count(ring->at(0).listening_endpoint()), 0u);
    }
}

TEST_F(secure_cluster_exchange, sessions_of_old_keys_do_not_return_to_the_pool_after_a_key_change)
{
    start_client();
    const auto node = ring->at(0).listening_endpoint();
    kvn::error_code ec;
    // The session is acquired directly, so it is still out of the pool, and holds the old user's
    // keys, when the keys change.
    auto in_use = broker->synchronous_pool().acquire(node, "client request", ec);
    chord::chord_message reply;
    // This first exchange makes the connection and runs the handshake as alice.
    ASSERT_FALSE(in_use->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply).error);

    // The handle's user changes; setting keys clears the pools.
    kvn::crypto::credentials bob;
    bob.user_name = "bob";
    make_pair(bob.user_keys);
    ASSERT_FALSE(keys->users["bob"].assign(bob.user_keys.public_key));
    // The broker was given creds by address, so these assignments change what its next handshake
    // uses.
    creds.user_name = "bob";
    ASSERT_FALSE(creds.user_keys.public_key.assign(bob.user_keys.public_key));
    ASSERT_FALSE(creds.user_keys.secret_key.assign(bob.user_keys.secret_key));
    broker->asynchronous_pool().clear();
    broker->synchronous_pool().clear();
    // A session acquired before the pools were cleared is refused on release, so it is not counted
    // as idle.
    broker->synchronous_pool().release(std::move(in_use));
    EXPECT_EQ(broker->synchronous_pool().idle_count(node), 0u);

    chord::arc a;
    // The ping needs a new connection using bob's keys, which makes the second accepted connection
    // on node 0.
    ASSERT_FALSE(ring_client->ping(node, a));
    EXPECT_EQ(ring->at(0).accepted_connections(), 2u);
}

} // namespace
