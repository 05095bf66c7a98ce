/*
 * Tests the chord ring client against a loopback peer that answers each frame it receives with a
 * scripted action, through a broker started in the fixture's constructor. ping must fill the
 * caller's arc from an arc reply and record the local endpoint of its connection.
 * get_replication_factor sends one request keyed by the node's id and reads the number from a
 * carrier reply; values outside 1 to 4 become 1 and are logged. Replies of the wrong kind or
 * carrying an error return that error and leave the caller's output as it was.
 */
#include "kvn/client/core/ring_client.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../wire/test_peer.hpp"

#include "kvn/client/core/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace kvn::test;
namespace chord = kvn::chord;
using tcp = boost::asio::ip::tcp;

// The error both ping and get_replication_factor are expected to return when a reply of the wrong
// kind arrives.
const kvn::error_code unexpected_reply(4, chord_category());

class ring_client_test : public logged_test
{
protected:
    // Members start in declaration order, so the broker exists before the ring client that is
    // given it; start returns a false error on success.
    ring_client_test() : b(30, &creds, &security), ring(b) { EXPECT_FALSE(b.start()); }

    // Only the id's first word is set; the replication-factor request test expects that word to be
    // sent as the key.
    chord::node_info node_of(const loopback_peer & peer) const
    {
        chord::node_info n;
        n.id.w0 = 0x0102030405060708ull;
        n.endpoint = peer.address();
        return n;
    }

    kvn::crypto::credentials creds;
    kvn::network::client::security_options security;
    kvn::network::client::broker b;
    chord::ring_client ring;
};

TEST_F(ring_client_test, ping_gives_the_node_arc_and_records_the_local_endpoint)
{
    loopback_peer peer([](const received_frame &) { return action::send(message_frame(chord::chord_message(sample_arc(2836)))); });
    EXPECT_EQ(ring.local_endpoint(), tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    chord::arc a;
    ASSERT_FALSE(ring.ping(peer.address(), a));
    EXPECT_EQ(a, sample_arc(2836));
    // After a ping, the local endpoint is the client side of the loopback connection, with a real
    // port.
    EXPECT_EQ(ring.local_endpoint().address(), boost::asio::ip::address_v4::loopback());
    EXPECT_NE(ring.local_endpoint().port(), 0);
    ASSERT_EQ(peer.frames().size(), 1u);
    EXPECT_EQ(peer.frames()[0].data, (bytes{0x14, 0x00, 0x01, 0x00}));
}

TEST_F(ring_client_test, ping_answered_with_anything_but_an_arc_is_an_unexpected_reply)
{
    loopback_peer peer([](const received_frame &) { return action::send(carrier_reply_frame(1)); });
    chord::arc a = sample_arc(1);
    // A carrier reply to a ping gives unexpected_reply, and the arc passed in keeps its old value.
    EXPECT_EQ(ring.ping(peer.address(), a), unexpected_reply);
    EXPECT_EQ(a, sample_arc(1));
    // The exchange itself went well: the session is kept.
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 1u);
}

TEST_F(ring_client_test, the_replication_factor_request_carries_message_23_to_the_node_id)
{
    loopback_peer peer([](const received_frame &) { return action::send(carrier_reply_frame(3)); });
    std::uint32_t factor = 0;
    // A false error means success; the factor comes from the carrier reply's value of 3.
    ASSERT_FALSE(ring.get_replication_factor(node_of(peer), factor));
    EXPECT_EQ(factor, 3u);

    bytes expected{0x14, 0x00, 0x74, 0x08};
    expected.insert(expected.end(), 32, 0x00);                         // target id
    expected.insert(expected.end(), {0x80, 0, 0, 0, 0, 0, 0});         // target endpoint 0.0.0.0:0
    expected.insert(expected.end(), {8, 7, 6, 5, 4, 3, 2, 1});         // key: the node's id
    expected.insert(expected.end(), 24, 0x00);
    expected.push_back(0x00);                                          // request id
    expected.insert(expected.end(), {0x00, 0x00});                     // stamp
    expected.insert(expected.end(), 32, 0x00);
    expected.push_back(0x00);
    expected.insert(expected.end(), {0x00, 0x00, 0x01, 0x02});         // flags, mode, payload kind
    expected.insert(expected.end(), {0x03, 0x17, 0x00, 0x02});         // message 23, argument 2
    ASSERT_EQ(peer.frames().size(), 1u);
    EXPECT_EQ(peer.frames()[0].data, expected);
}

TEST_F(ring_client_test, a_replication_factor_outside_one_to_four_is_taken_as_one)
{
    start();
    struct answer
    {
        std::uint64_t value;
        std::uint32_t factor;
        bool logged;
    };
    // 0 and 5 fall outside 1 to 4, so they become 1 and are logged, while the bounds 1 and 4 are
    // kept. 0x100000002 gives 2 with no log line, since its low 32 bits are 2.
    const answer answers[] = {{0, 1, true}, {1, 1, false}, {4, 4, false}, {5, 1, true}, {0x100000002ull, 2, false}};
    for (const answer & a : answers)
    {
        loopback_peer peer([&](const received_frame &) { return action::send(carrier_reply_frame(a.value)); });
        // Starting at 99 shows the factor is overwritten on every successful reply, including the
        // ones that are clamped.
        std::uint32_t factor = 99;
        ASSERT_FALSE(ring.get_replication_factor(node_of(peer), factor));
        EXPECT_EQ(factor, a.factor) << a.value;
    }
    // Only the two out-of-range values are logged, in the order they were received.
    EXPECT_EQ(lines_about("invalid replication factor"),
              (std::vector<std::string>{"error|invalid replication factor received 0, setting to 1",
                                        "error|invalid replication factor received 5, setting to 1"}));
}

TEST_F(ring_client_test, the_replication_factor_reply_must_be_a_successful_carrier_reply)
{
    const kvn::error_code remote(8, persistence_category());
    struct answer
    {
        bytes reply;
        kvn::error_code expected;
    };
    // An arc message where a carrier reply is due gives unexpected_reply. A carrier reply carrying
    // a remote error passes that error on even though it also holds the value 3.
    const answer answers[] = {
        {message_frame(chord::chord_message(sample_arc(1))), unexpected_reply},
        {carrier_reply_frame(3, {}, remote), remote},
    };
    for (const answer & a : answers)
    {
        loopback_peer peer([&](const received_frame &) { return action::send(a.reply); });
        std::uint32_t factor = 99;
        EXPECT_EQ(ring.get_replication_factor(node_of(peer), factor), a.expected);
        // On any error the factor keeps the caller's 99.
        EXPECT_EQ(factor, 99u);
    }
}

TEST_F(ring_client_test, a_failed_request_keeps_the_last_local_endpoint)
{
    loopback_peer peer([](const received_frame &) { return action::send(message_frame(chord::chord_message(sample_arc(2)))); });
    chord::arc a;
    ASSERT_FALSE(ring.ping(peer.address(), a));
    const tcp::endpoint before = ring.local_endpoint();
    loopback_peer silent([](const received_frame &) { return action::hang_up(); });
    // Hanging up makes ping return an error, and the failed attempt does not overwrite the local
    // endpoint recorded by the earlier success.
    EXPECT_TRUE(ring.ping(silent.address(), a));
    EXPECT_EQ(ring.local_endpoint(), before);
}

} // namespace
