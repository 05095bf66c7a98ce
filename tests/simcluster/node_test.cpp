#include "raw_client.hpp"

#include "kvn/id_text.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include "../foundation/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using kvn::simcluster::cluster;
using kvn::simcluster::fault;
using kvn::test::bytes;
using kvn::test::from_hex;
using kvn::test::hex;
using kvn::test::raw_client;

// Literal pieces of the wire form, written out by hand.

// The id of a node of a ring of four: w0 = 1, w1 = w2 = 0, w3 = top << 56.
std::string id_of_four(unsigned top)
{
    char last[3];
    std::snprintf(last, sizeof last, "%02X", top);
    return "01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 "
           + std::string(last) + " ";
}

// 127.0.0.1 and a port: kind 80, the address as a little-endian number, the port little-endian.
std::string loopback(std::uint16_t port)
{
    char text[40];
    std::snprintf(text, sizeof text, "80 01 00 00 7F %02X %02X ", port & 0xFF, port >> 8);
    return text;
}

const std::string zero_id = "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 ";
const std::string zero_stamp = "00 00 " + zero_id + "00 ";
const std::string unset_endpoint = "80 00 00 00 00 00 00 ";

kvn::simcluster::cluster_options settings(std::size_t nodes, std::uint16_t base_port = 0, bool consecutive = false)
{
    kvn::simcluster::cluster_options options;
    options.nodes = nodes;
    options.base_port = base_port;
    options.consecutive_ports = consecutive;
    return options;
}

class four_nodes : public kvn::test::logged_test
{
protected:
    void SetUp() override { ASSERT_FALSE(ring.start()); }
    void TearDown() override
    {
        ring.stop();
        logged_test::TearDown();
    }

    std::uint16_t port(std::size_t i) const { return ring.at(i).listening_endpoint().port(); }
    std::string node(std::size_t i) const { return id_of_four(static_cast<unsigned>(0x40 * i)) + loopback(port(i)); }
    // The arc reply (index 0D) naming nodes p, c, s; its frame length is 1 + 3 * 39 = 118 (76).
    std::string arc_frame(std::size_t p, std::size_t c, std::size_t s) const
    {
        return "14 00 76 0D " + node(p) + node(c) + node(s);
    }
    // A replication-factor request (index 08) for node i with request id r: zero target, the node's id
    // as key, zero stamp, flags 0, mode 1, payload kind 2, payload 17 00 02. 116 bytes (74).
    std::string replication_request(std::size_t i, unsigned r) const
    {
        char id[4];
        std::snprintf(id, sizeof id, "%02X ", r);
        return "08 " + zero_id + unset_endpoint + id_of_four(static_cast<unsigned>(0x40 * i)) + id + zero_stamp
               + "00 00 01 02 03 17 00 02 ";
    }
    // A carrier reply (index 0A) from node i to request id r: target the node, zero stamp echoed, then
    // the result: error (value and category id), content (length and bytes), value (raw u64), stamp.
    std::string carrier_reply(std::size_t i, unsigned r, const std::string & error, const std::string & content,
                              const std::string & value) const
    {
        char id[4];
        std::snprintf(id, sizeof id, "%02X ", r);
        return "0A " + node(i) + zero_stamp + id + error + content + value + zero_stamp;
    }
    std::string replication_reply(std::size_t i, unsigned r, const std::string & value) const
    {
        return carrier_reply(i, r, "00 00 ", "00 ", value);
    }

    cluster ring{4};
};

TEST(ring_layout, positional_ids_arcs_and_owners)
{
    cluster ring(3);
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto a = ring.arc_of(i);
        EXPECT_EQ(a.center.id, kvn::positional_id(i + 1, 3));
        EXPECT_EQ(a.predecessor.id, ring.at((i + 2) % 3).id());
        EXPECT_EQ(a.successor.id, ring.at((i + 1) % 3).id());
    }
    const kvn::id first = ring.at(0).id();
    const kvn::id second = ring.at(1).id();
    const kvn::id last = ring.at(2).id();
    kvn::id above_last = last;
    above_last += kvn::id{1, 0, 0, 0};
    kvn::id above_first = first;
    above_first += kvn::id{1, 0, 0, 0};
    const struct
    {
        kvn::id key;
        std::size_t owner;
    } cases[] = {
        {kvn::id{}, 0},       // below the first id: the first node (its arc wraps round zero)
        {first, 0},           // a node owns its own id
        {above_first, 1},     // just above: the next node
        {second, 1},
        {above_last, 0},      // above every id: round to the first node
        {kvn::id{~0ull, ~0ull, ~0ull, ~0ull}, 0},
    };
    for (const auto & c : cases) EXPECT_EQ(ring.owner_of(c.key), c.owner) << kvn::id_to_string(c.key);

    cluster single(1);
    const auto a = single.arc_of(0);
    EXPECT_EQ(a.predecessor.id, a.center.id);
    EXPECT_EQ(a.successor.id, a.center.id);
}

TEST_F(four_nodes, ping_is_answered_with_the_node_arc)
{
    for (std::size_t i = 0; i < 4; ++i)
    {
        raw_client c(ring.at(i).listening_endpoint());
        c.send_hex("14 00 01 00");
        EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame((i + 3) % 4, i, (i + 1) % 4)))) << "node " << i;
    }
}

TEST_F(four_nodes, any_node_answers_successor_queries_with_the_owner_arc)
{
    // Keys by their first word (w0) and last byte (top of w3).
    auto key = [](unsigned w0, unsigned top) {
        char a[3], b[3];
        std::snprintf(a, sizeof a, "%02X", w0);
        std::snprintf(b, sizeof b, "%02X", top);
        return std::string(a) + " 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 "
               + b + " ";
    };
    const struct
    {
        std::string key;
        std::size_t owner;
    } keys[] = {
        {key(0x01, 0x00), 0}, // exactly the first node's id
        {key(0x00, 0x00), 0}, // zero: owned by the first node, whose arc wraps
        {key(0x02, 0x00), 1}, // just above the first node
        {key(0x00, 0x50), 2},
        {key(0x01, 0x80), 2},
        {key(0x02, 0xC0), 0}, // above the last node: round the ring
    };
    raw_client c(ring.at(3).listening_endpoint());
    for (const auto & k : keys)
    {
        c.send_hex("14 00 21 04 " + k.key);
        const std::size_t o = k.owner;
        EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame((o + 3) % 4, o, (o + 1) % 4)))) << k.key;
    }
}

TEST_F(four_nodes, replication_factor_is_a_carrier_reply_with_the_value)
{
    raw_client c(ring.at(1).listening_endpoint());
    c.send_hex("14 00 74 " + replication_request(1, 0));
    // Target: the node itself; stamp and request id echoed; result: success (00 00), no content (00),
    // value 1 as a raw little-endian u64, zero stamp. 1 + 39 + 35 + 1 + 46 = 122 (7A).
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex("14 00 7A " + replication_reply(1, 0, "01 00 00 00 00 00 00 00 "))));

    ring.set_replication_factor(5);
    c.send_hex("14 00 74 " + replication_request(1, 7));
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex("14 00 7A " + replication_reply(1, 7, "05 00 00 00 00 00 00 00 "))));
}

TEST_F(four_nodes, a_vector_of_carrier_requests_gets_a_vector_of_replies)
{
    raw_client c(ring.at(2).listening_endpoint());
    // 09, count 2, then two requests without their index byte: 1 + 1 + 2 * 115 = 232 (E8 01).
    c.send_hex("14 00 E8 01 09 02 " + replication_request(2, 3).substr(3) + replication_request(2, 4).substr(3));
    // 0B, count 2, two replies without their index byte: 1 + 1 + 2 * 121 = 244 (F4 01).
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex("14 00 F4 01 0B 02 " + replication_reply(2, 3, "01 00 00 00 00 00 00 00 ").substr(3)
                                                + replication_reply(2, 4, "01 00 00 00 00 00 00 00 ").substr(3))));
}

TEST_F(four_nodes, timestamps_name_the_node_and_count_up)
{
    raw_client c(ring.at(2).listening_endpoint());
    std::uint64_t previous = 0;
    for (int round = 0; round < 2; ++round)
    {
        c.send_hex("14 00 01 01");
        const bytes frame = c.read_frame();
        ASSERT_GE(frame.size(), 4u);
        ASSERT_EQ(hex(bytes(frame.begin(), frame.begin() + 2)), "14 00");
        // Index 0C, then value_a and value_b (varints), the node's id, value_c (00).
        std::size_t p = 2;
        while (frame[p] >= 0x80) ++p;
        ++p;
        ASSERT_EQ(frame[p++], 0x0C);
        std::uint64_t value_a = 0;
        for (unsigned shift = 0;; shift += 7)
        {
            value_a |= static_cast<std::uint64_t>(frame[p] & 0x7F) << shift;
            if (frame[p++] < 0x80) break;
        }
        EXPECT_GT(value_a, previous);
        previous = value_a;
        ASSERT_NE(frame[p], 0x00) << "value_b (the time) is not zero";
        while (frame[p] >= 0x80) ++p;
        ++p;
        ASSERT_EQ(frame.size(), p + 33);
        EXPECT_EQ(hex(bytes(frame.begin() + static_cast<std::ptrdiff_t>(p), frame.end())), hex(from_hex(id_of_four(0x80) + "00")));
    }
}

TEST_F(four_nodes, what_the_node_cannot_answer_is_a_protocol_result_with_the_error)
{
    // result (10): error value, category id, empty content, zero value, zero stamp: 1 + 2 + 1 + 8 + 35 = 47 (2F).
    const std::string tail = "00 00 00 00 00 00 00 00 00 " + zero_stamp;
    const struct
    {
        const char * name;
        std::string request;
        std::string reply;
    } cases[] = {
        // No handler for the configuration directory placeholder: protocol (id 9) error 2, "not implemented".
        {"placeholder", "14 00 01 0F", "14 00 2F 10 02 09 " + tail},
        // An index beyond the seventeen alternatives: serialization (id 10) error 3.
        {"index 11", "14 00 01 11", "14 00 2F 10 03 0A " + tail},
        // An empty frame, and a get-successor-of without its id: serialization error 2.
        {"empty", "14 00 00", "14 00 2F 10 02 0A " + tail},
        {"short id", "14 00 03 04 01 02", "14 00 2F 10 02 0A " + tail},
    };
    raw_client c(ring.at(0).listening_endpoint());
    for (const auto & k : cases)
    {
        c.send_hex(k.request);
        EXPECT_EQ(hex(c.read_frame()), hex(from_hex(k.reply))) << k.name;
    }
    // A carrier request with an unknown message id (63 00): a carrier reply whose result says "not implemented".
    std::string request = replication_request(0, 9);
    request.replace(request.find("17 00 02"), 8, "63 00 02");
    c.send_hex("14 00 74 " + request);
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex("14 00 7A " + carrier_reply(0, 9, "02 09 ", "00 ", "00 00 00 00 00 00 00 00 "))));
}

TEST_F(four_nodes, handlers_can_be_added_while_running)
{
    ring.set_request_handler(21, [](kvn::simcluster::request_context & context, const kvn::chord::chord_carrier_request &,
                                    kvn::serialization::input_range &, kvn::protocol::result & result) {
        result.content = context.storage.keep({0xAB, 0xCD});
        result.value = 0x0102;
    });
    ring.set_chord_handler(kvn::chord::message_index::config,
                           [](kvn::simcluster::request_context & context, const kvn::chord::chord_message &) {
                               return kvn::chord::chord_message(context.self.info());
                           });

    raw_client c(ring.at(0).listening_endpoint());
    c.send_hex("14 00 01 02");
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex("14 00 28 0E " + node(0))));

    std::string request = replication_request(0, 1);
    request.replace(request.find("03 17 00 02"), 11, "02 15 00");
    c.send_hex("14 00 73 " + request);
    EXPECT_EQ(hex(c.read_frame()),
              hex(from_hex("14 00 7C " + carrier_reply(0, 1, "00 00 ", "02 AB CD ", "02 01 00 00 00 00 00 00 "))));
}

TEST_F(four_nodes, frames_may_arrive_in_pieces_or_several_at_once)
{
    raw_client c(ring.at(1).listening_endpoint());
    const std::string expected = hex(from_hex(arc_frame(0, 1, 2)));
    c.send_hex("14 00 01 00 14 00 01 00");
    EXPECT_EQ(hex(c.read_frame()), expected);
    EXPECT_EQ(hex(c.read_frame()), expected);
    for (const char * piece : {"14", "00", "01", "00"}) c.send_hex(piece);
    EXPECT_EQ(hex(c.read_frame()), expected);
}

TEST_F(four_nodes, broken_heads_close_the_connection_and_the_node_serves_on)
{
    const struct
    {
        const char * name;
        const char * bytes;
    } cases[] = {
        {"version 21", "15 00 01 00"},
        {"length without an end", "14 00 FF FF FF FF FF FF FF FF FF FF"},
        {"more than 1 GiB", "14 00 81 80 80 80 04"},             // 2^30 + 1, refused before any content comes
        {"length bits beyond 2^35", "14 00 80 80 80 80 80 01"},   // would wrap round if shifted blindly
        {"ten bytes that wrap to zero", "14 00 80 80 80 80 80 80 80 80 80 02"},
    };
    for (const auto & k : cases)
    {
        ring.at(1).clear_received_frames();
        raw_client c(ring.at(1).listening_endpoint());
        c.send_hex(k.bytes);
        EXPECT_TRUE(c.closed_by_peer()) << k.name;
        EXPECT_EQ(ring.at(1).received_frames(), std::vector<std::string>{hex(from_hex(k.bytes))}) << k.name;
    }
    raw_client c(ring.at(1).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(0, 1, 2))));
}

TEST_F(four_nodes, garbage_never_brings_a_node_down)
{
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(0, 300);
    for (int round = 0; round < 200; ++round)
    {
        bytes junk;
        if (round % 2 == 0)
        {
            // A sound head around random content: the node must answer it.
            const int n = size(random);
            junk = {0x14, 0x00};
            std::uint8_t length[10];
            junk.insert(junk.end(), length, length + kvn::serialization::format_varint(length, static_cast<std::uint64_t>(n)));
            for (int i = 0; i < n; ++i) junk.push_back(static_cast<std::uint8_t>(byte(random)));
        }
        else
        {
            for (int i = size(random); i > 0; --i) junk.push_back(static_cast<std::uint8_t>(byte(random)));
        }
        raw_client c(ring.at(0).listening_endpoint());
        c.send(junk);
        if (round % 2 == 0)
        {
            EXPECT_FALSE(c.read_frame().empty()) << hex(junk);
        }
    }
    raw_client c(ring.at(0).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(3, 0, 1))));
}

TEST_F(four_nodes, every_received_frame_is_logged_in_hex_per_node)
{
    raw_client c(ring.at(2).listening_endpoint());
    c.send_hex("14 00 01 00");
    c.read_frame();
    c.send_hex("14 00 01 01");
    c.read_frame();
    EXPECT_EQ(ring.at(2).received_frames(), (std::vector<std::string>{"14 00 01 00", "14 00 01 01"}));
    EXPECT_TRUE(ring.at(1).received_frames().empty());
    ring.at(2).clear_received_frames();
    EXPECT_TRUE(ring.at(2).received_frames().empty());
}

TEST_F(four_nodes, a_large_frame_is_answered_and_logged_cut_short)
{
    // A ping followed by 199,999 bytes that the node does not look at: L = 200,000 (C0 9A 0C).
    bytes frame = from_hex("14 00 C0 9A 0C 00");
    frame.resize(5 + 200000, 0x33);
    raw_client c(ring.at(0).listening_endpoint());
    c.send(frame);
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(3, 0, 1))));
    const auto log = ring.at(0).received_frames();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].size(), kvn::simcluster::max_logged_frame_bytes * 3 - 1 + 4);
    EXPECT_EQ(log[0].substr(0, 20), "14 00 C0 9A 0C 00 33");
    EXPECT_EQ(log[0].substr(log[0].size() - 6), "33 ...");
}

TEST_F(four_nodes, accepted_connections_are_counted)
{
    EXPECT_EQ(ring.at(3).accepted_connections(), 0u);
    {
        raw_client a(ring.at(3).listening_endpoint());
        raw_client b(ring.at(3).listening_endpoint());
        for (raw_client * c : {&a, &b})
        {
            c->send_hex("14 00 01 00");
            c->read_frame();
        }
    }
    EXPECT_EQ(ring.at(3).accepted_connections(), 2u);
    EXPECT_EQ(ring.at(2).accepted_connections(), 0u);
}

// Faults -----------------------------------------------------------------------------------------

TEST_F(four_nodes, each_fault_changes_what_the_node_does_with_a_request)
{
    const std::string ping_reply = arc_frame(0, 1, 2); // "14 00 76 0D ..."
    const std::string arc_body = ping_reply.substr(12); // after the index byte
    enum class outcome
    {
        reply,  // these bytes come back
        closed, // the connection is closed, unanswered
        quiet,  // nothing comes back and the connection stays open
    };
    const struct
    {
        fault f;
        outcome what;
        std::string reply;
    } cases[] = {
        {fault::wrong_version, outcome::reply, "15 00 76 0D " + arc_body},
        {fault::trailing_bytes, outcome::reply, "14 00 79 0D " + arc_body + "EE EE EE"},
        // A carrier reply with the node as target and everything else at its default: 1 + 39 + 35 + 1 + 46 = 122.
        {fault::wrong_alternative, outcome::reply,
         "14 00 7A 0A " + node(1) + zero_stamp + "00 00 00 00 00 00 00 00 00 00 00 00 " + zero_stamp},
        // The head announces 2^30 + 1 bytes; the real 118 bytes of content follow it.
        {fault::oversized_reply, outcome::reply, "14 00 81 80 80 80 04 0D " + arc_body},
        {fault::close_after_request, outcome::closed, ""},
        {fault::silent, outcome::quiet, ""},
    };
    // Asked after the switch is off: the successor of node 2's id, whose arc reply differs from the
    // ping's, so that a late answer to the ping cannot pass for it.
    const std::string successor_request = "14 00 21 04 " + id_of_four(0x80);
    for (const auto & k : cases)
    {
        SCOPED_TRACE(static_cast<int>(k.f));
        ring.at(1).clear_received_frames();
        ring.at(1).set_fault(k.f);
        raw_client c(ring.at(1).listening_endpoint());
        c.send_hex("14 00 01 00");
        switch (k.what)
        {
        case outcome::reply:
        {
            const bytes expected = from_hex(k.reply);
            EXPECT_EQ(hex(c.read_exactly(expected.size())), hex(expected));
            break;
        }
        case outcome::closed:
            EXPECT_TRUE(c.read_frame().empty());
            EXPECT_TRUE(c.peer_closed());
            break;
        case outcome::quiet:
            EXPECT_TRUE(c.quiet_for(300));
            EXPECT_FALSE(c.peer_closed());
            break;
        }
        EXPECT_EQ(ring.at(1).received_frames(), std::vector<std::string>{"14 00 01 00"});

        ring.at(1).set_fault(k.f, false);
        if (k.what == outcome::closed) continue;
        // The connection serves on once the switch is off.
        c.send_hex(successor_request);
        EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(1, 2, 3))));
    }

    // Where a carrier reply is due, the wrong alternative is an arc.
    ring.at(1).set_fault(fault::wrong_alternative);
    raw_client c(ring.at(1).listening_endpoint());
    c.send_hex("14 00 74 " + replication_request(1, 0));
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(ping_reply)));
}

TEST_F(four_nodes, close_idle_drops_waiting_connections_and_those_that_become_idle)
{
    raw_client waiting(ring.at(3).listening_endpoint());
    waiting.send_hex("14 00 01 00");
    ASSERT_FALSE(waiting.read_frame().empty());
    // The connection waits between requests: setting the switch closes it.
    ring.at(3).set_fault(fault::close_idle);
    EXPECT_TRUE(waiting.closed_by_peer());
    EXPECT_EQ(ring.at(3).open_connections(), 0u);

    // A new connection gets its answer, then is closed.
    raw_client fresh(ring.at(3).listening_endpoint());
    fresh.send_hex("14 00 01 00");
    EXPECT_EQ(hex(fresh.read_frame()), hex(from_hex(arc_frame(2, 3, 0))));
    EXPECT_TRUE(fresh.closed_by_peer());
}

TEST_F(four_nodes, faults_are_per_node)
{
    ring.at(0).set_fault(fault::close_after_request);
    ring.at(0).set_fault(fault::wrong_version);
    EXPECT_TRUE(ring.at(0).has_fault(fault::wrong_version));
    EXPECT_FALSE(ring.at(1).has_fault(fault::wrong_version));
    raw_client other(ring.at(1).listening_endpoint());
    other.send_hex("14 00 01 00");
    EXPECT_EQ(hex(other.read_frame()), hex(from_hex(arc_frame(0, 1, 2))));

    ring.at(0).clear_faults();
    raw_client c(ring.at(0).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(3, 0, 1))));
}

// Each node answers on its own -----------------------------------------------------------------

// Holds node 1's answers to the configuration request (alternative 02) in their handler until
// released, as a node busy building a large reply; the other nodes answer it at once. Every answer
// is the node's info (0E). Released on destruction, so that a failing test can stop the ring; the
// handler keeps what it waits on, as it may still be waking when the test ends.
class held_answers
{
public:
    explicit held_answers(cluster & ring)
    {
        ring.set_chord_handler(kvn::chord::message_index::config,
                               [s = _state](kvn::simcluster::request_context & c, const kvn::chord::chord_message &) {
                                   if (c.self.index() == 1)
                                   {
                                       s->entered.set_value();
                                       s->release.wait();
                                   }
                                   return kvn::chord::chord_message(c.self.info());
                               });
    }
    ~held_answers() { release(); }
    held_answers(const held_answers &) = delete;
    held_answers & operator=(const held_answers &) = delete;

    bool entered()
    {
        return _entered.wait_for(std::chrono::milliseconds(kvn::test::patient_ms)) == std::future_status::ready;
    }
    void release()
    {
        if (!_released) _released_promise.set_value();
        _released = true;
    }

private:
    struct state
    {
        std::promise<void> entered;
        std::shared_future<void> release;
    };
    std::promise<void> _released_promise;
    std::shared_ptr<state> _state =
        std::make_shared<state>(state{std::promise<void>(), _released_promise.get_future().share()});
    std::future<void> _entered = _state->entered.get_future();
    bool _released{false};
};

// While node 1 is still making an answer, every node answers on its other connections, node 1
// included; the held connection's next request waits for its turn behind the held one.
TEST_F(four_nodes, a_node_making_an_answer_holds_up_no_other_connection)
{
    held_answers held(ring);
    raw_client busy(ring.at(1).listening_endpoint());
    busy.send_hex("14 00 01 02  14 00 01 00");
    ASSERT_TRUE(held.entered());

    for (std::size_t i = 0; i < 4; ++i)
    {
        raw_client c(ring.at(i).listening_endpoint());
        c.send_hex("14 00 01 00");
        ASSERT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame((i + 3) % 4, i, (i + 1) % 4)))) << "node " << i;
        if (i == 1) continue;
        c.send_hex("14 00 01 02");
        ASSERT_EQ(hex(c.read_frame()), hex(from_hex("14 00 28 0E " + node(i)))) << "node " << i;
    }

    held.release();
    EXPECT_EQ(hex(busy.read_frame()), hex(from_hex("14 00 28 0E " + node(1))));
    EXPECT_EQ(hex(busy.read_frame()), hex(from_hex(arc_frame(0, 1, 2))));
}

// A node taken down while it makes an answer sends none: its connection is closed when shut_down
// returns, and the answer made afterwards is dropped.
TEST_F(four_nodes, a_node_shut_down_while_making_an_answer_sends_nothing_more)
{
    held_answers held(ring);
    raw_client busy(ring.at(1).listening_endpoint());
    busy.send_hex("14 00 01 02");
    ASSERT_TRUE(held.entered());
    ring.at(1).shut_down();
    EXPECT_EQ(ring.at(1).open_connections(), 0u);
    held.release();
    EXPECT_TRUE(busy.read_frame().empty());
    EXPECT_TRUE(busy.peer_closed());
}

// Handlers that throw ---------------------------------------------------------------------------

TEST_F(four_nodes, a_handler_that_throws_is_logged_and_ends_only_its_connection)
{
    start();
    ring.set_request_handler(21, [](auto &, const auto &, auto &, auto &) {
        throw std::runtime_error("status store unavailable");
    });
    ring.set_chord_handler(kvn::chord::message_index::timestamp,
                           [](auto &, const auto &) -> kvn::chord::chord_message { throw 42; });
    std::string status_request = replication_request(1, 1);
    status_request.replace(status_request.find("03 17 00 02"), 11, "02 15 00");
    const std::string where = "simulated node 1 on " + kvn::network::endpoint_to_string(ring.at(1).listening_endpoint());
    const struct
    {
        const char * name;
        std::string frame;
        std::string logged;
    } cases[] = {
        {"a standard exception", "14 00 73 " + status_request,
         where + ": answering carrier request (message 21) threw: status store unavailable; connection closed"},
        {"anything else", "14 00 01 01", where + ": answering timestamp threw: an exception of unknown type; connection closed"},
        {"in a vector", "14 00 E7 01 09 02 " + replication_request(1, 3).substr(3) + status_request.substr(3),
         where + ": answering carrier requests (messages 23, 21) threw: status store unavailable; connection closed"},
    };
    std::vector<std::string> logged;
    for (const auto & k : cases)
    {
        SCOPED_TRACE(k.name);
        raw_client c(ring.at(1).listening_endpoint());
        c.send_hex(k.frame);
        // No reply is coming: the client learns it at once instead of at its time-out.
        EXPECT_TRUE(c.read_frame().empty());
        EXPECT_TRUE(c.peer_closed());
        // Written before the connection closed.
        logged.push_back("error|" + k.logged);
        EXPECT_EQ(lines_about(where), logged);
    }
    // The node and its other connections serve on.
    raw_client c(ring.at(1).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_EQ(hex(c.read_frame()), hex(from_hex(arc_frame(0, 1, 2))));
    EXPECT_EQ(ring.at(1).open_connections(), 1u);
}

// Life cycle -------------------------------------------------------------------------------------

TEST(cluster_life, consecutive_ports_fixed_bases_and_taken_ports)
{
    auto first = std::make_unique<cluster>(settings(3, 0, true));
    ASSERT_FALSE(first->start());
    const auto base = first->at(0).listening_endpoint().port();
    EXPECT_EQ(first->at(1).listening_endpoint().port(), base + 1);
    EXPECT_EQ(first->at(2).listening_endpoint().port(), base + 2);

    // While those ports are held, a ring asked for them cannot start and leaves nothing listening.
    cluster clash(settings(2, static_cast<std::uint16_t>(base + 1)));
    EXPECT_EQ(clash.start(), boost::asio::error::address_in_use);
    EXPECT_FALSE(clash.running());
    first.reset();

    // Once they are free (a stopped ring keeps them until it is gone), the same range serves again,
    // from a fixed base.
    cluster again(settings(3, base));
    const auto ec = again.start();
    if (ec == boost::asio::error::address_in_use) GTEST_SKIP() << "another process took the ports meanwhile";
    ASSERT_FALSE(ec);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again.at(i).listening_endpoint().port(), base + i);
    raw_client c(again.at(2).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_FALSE(c.read_frame().empty());
}

TEST(cluster_life, refuses_bad_settings)
{
    EXPECT_TRUE(cluster(0).start());
    EXPECT_TRUE(cluster(kvn::simcluster::max_nodes + 1).start());
    auto named = settings(1);
    named.host = "localhost";
    EXPECT_TRUE(cluster(named).start());
    EXPECT_TRUE(cluster(settings(3, 65534)).start());
    cluster ring(1);
    ASSERT_FALSE(ring.start());
    EXPECT_TRUE(ring.start());
}

TEST(cluster_life, stops_with_busy_connections_and_starts_again)
{
    cluster ring(2);
    ASSERT_FALSE(ring.start());
    ring.at(0).set_fault(fault::silent);
    raw_client quiet(ring.at(0).listening_endpoint());
    quiet.send_hex("14 00 01 00");
    raw_client half(ring.at(1).listening_endpoint());
    half.send_hex("14 00 76 0D 00 00"); // a frame that never completes
    EXPECT_TRUE(quiet.quiet_for(100));
    ring.stop();
    EXPECT_FALSE(ring.running());
    EXPECT_TRUE(quiet.closed_by_peer());
    EXPECT_TRUE(half.closed_by_peer());

    ASSERT_FALSE(ring.start());
    ring.at(0).clear_faults();
    raw_client c(ring.at(0).listening_endpoint());
    c.send_hex("14 00 01 00");
    EXPECT_FALSE(c.read_frame().empty());
}

// What a socket of this test meets at a node's endpoint: the error of a connect, or of a bind with
// or without SO_REUSEADDR (0: it went through; the socket is closed at once either way).
int connect_error(const kvn::simcluster::endpoint & where)
{
    const int fd = ::socket(where.protocol().family(), SOCK_STREAM, 0);
    const int error = ::connect(fd, where.data(), static_cast<socklen_t>(where.size())) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int bind_error(const kvn::simcluster::endpoint & where, bool reuse_address)
{
    const int fd = ::socket(where.protocol().family(), SOCK_STREAM, 0);
    const int on = reuse_address ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int error = ::bind(fd, where.data(), static_cast<socklen_t>(where.size())) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The sockets of this process bound to the endpoint's port on its side: listeners and sockets that
// merely hold the port, and with `connected_too` also the node's ends of its connections.
std::size_t sockets_on_port(const kvn::simcluster::endpoint & where, bool connected_too)
{
    std::size_t count = 0;
    for (const auto & entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        const int fd = std::stoi(entry.path().filename().string());
        kvn::simcluster::endpoint local;
        kvn::simcluster::endpoint peer;
        socklen_t length = static_cast<socklen_t>(local.capacity());
        socklen_t peer_length = static_cast<socklen_t>(peer.capacity());
        if (::getsockname(fd, local.data(), &length) != 0 || local.data()->sa_family != where.protocol().family())
            continue;
        local.resize(length);
        if (local.port() == where.port() && (connected_too || ::getpeername(fd, peer.data(), &peer_length) != 0))
            ++count;
    }
    return count;
}

std::size_t sockets_holding(const kvn::simcluster::endpoint & where) { return sockets_on_port(where, false); }

// A node that is down keeps its port bound without listening: connections to it are refused, and no
// other socket can take the port, with SO_REUSEADDR or without, until the node listens there again.
// Under a loaded parallel run another test's listener could otherwise take a port that a test
// expects to refuse. (The node closes connections first here, so the port also has sockets waiting
// in TIME_WAIT; the hold must bind beside them.)
TEST(cluster_life, a_node_that_is_down_keeps_its_port_until_it_listens_there_again)
{
    cluster ring(2);
    ASSERT_FALSE(ring.start());
    const auto where = ring.at(1).listening_endpoint();
    ring.at(1).set_fault(fault::close_after_request);
    {
        raw_client closed(where);
        closed.send_hex("14 00 01 00");
        EXPECT_TRUE(closed.closed_by_peer());
    }
    ring.at(1).clear_faults();

    const auto expect_held = [&](const char * when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(connect_error(where), ECONNREFUSED);
        EXPECT_EQ(bind_error(where, false), EADDRINUSE);
        EXPECT_EQ(bind_error(where, true), EADDRINUSE);
        EXPECT_EQ(sockets_holding(where), 1u);
    };
    const auto expect_answers = [&](const kvn::simcluster::endpoint & at) {
        raw_client c(at);
        c.send_hex("14 00 01 00");
        EXPECT_FALSE(c.read_frame().empty());
    };
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        raw_client open(where);
        ring.at(1).shut_down();
        EXPECT_TRUE(open.closed_by_peer());
        expect_held("down");
        expect_answers(ring.at(0).listening_endpoint());

        // Back on the same port; the hold is given up, the listener is the only socket left there.
        ASSERT_FALSE(ring.at(1).restart());
        EXPECT_EQ(ring.at(1).listening_endpoint(), where);
        EXPECT_EQ(sockets_holding(where), 1u);
        expect_answers(where);
    }

    // Down when the ring stops, and held on: until the cluster starts again or is gone.
    ring.at(1).shut_down();
    ring.stop();
    expect_held("down, then the ring stopped");
}

// When shut_down returns the node answers nothing: every connection it had is closed, those it had
// accepted and not yet taken up included, and none of them is served once the node is back. A
// client connects over and over while the node goes down, so that some connections are accepted
// just as it does.
TEST(cluster_life, a_node_that_is_shut_down_has_closed_every_connection_when_the_call_returns)
{
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE(round);
        cluster ring(2);
        ASSERT_FALSE(ring.start());
        const auto where = ring.at(1).listening_endpoint();
        raw_client pooled(where);
        pooled.send_hex("14 00 01 00");
        ASSERT_FALSE(pooled.read_frame().empty());

        std::vector<std::unique_ptr<raw_client>> racing;
        std::atomic<bool> connected{false};
        std::thread connector([&] {
            for (;;)
            {
                try
                {
                    racing.push_back(std::make_unique<raw_client>(where));
                }
                catch (const std::runtime_error &)
                {
                    return; // refused: the node is down
                }
                connected = true;
            }
        });
        while (!connected) std::this_thread::yield();
        ring.at(1).shut_down();
        const std::size_t node_sockets = sockets_on_port(where, true);
        connector.join();
        EXPECT_EQ(node_sockets, 1u) << "the hold of the port alone";
        EXPECT_EQ(ring.at(1).open_connections(), 0u);

        ASSERT_FALSE(ring.at(1).restart());
        // A request on any of them meets the end of the connection: a failed send, or no reply.
        const auto answers_nothing = [](raw_client & c) {
            try
            {
                c.send_hex("14 00 01 00");
            }
            catch (const std::runtime_error &)
            {
                return true;
            }
            return c.read_frame().empty() && c.peer_closed();
        };
        EXPECT_TRUE(answers_nothing(pooled));
        for (std::size_t i = 0; i < racing.size(); ++i)
            EXPECT_TRUE(answers_nothing(*racing[i])) << "connection " << i << " of " << racing.size();
        raw_client after(where);
        after.send_hex("14 00 01 00");
        EXPECT_FALSE(after.read_frame().empty()) << "a connection made after the restart";
    }
}

// A ring that stops keeps every node's port as a node that is down does; a start binds new ports as
// the first did and gives the old ones up, and so does the end of the cluster.
TEST(cluster_life, a_stopped_ring_keeps_its_ports_until_it_starts_again_or_is_gone)
{
    auto ring = std::make_unique<cluster>(2);
    ASSERT_FALSE(ring->start());
    const auto first = ring->endpoints();
    ring->stop();
    for (const auto & where : first)
    {
        EXPECT_EQ(connect_error(where), ECONNREFUSED);
        EXPECT_EQ(bind_error(where, true), EADDRINUSE);
        EXPECT_EQ(sockets_holding(where), 1u);
    }

    ASSERT_FALSE(ring->start());
    const auto second = ring->endpoints();
    // The system may hand a port out again; only a node listening there keeps a socket on it.
    for (const auto & where : first)
        EXPECT_EQ(sockets_holding(where), static_cast<std::size_t>(std::count(second.begin(), second.end(), where)));
    ring->stop();
    ring.reset();
    for (const auto & where : second) EXPECT_EQ(sockets_holding(where), 0u);
}

// Calls that wait for the I/O thread (close_idle, shut_down, restart) made while another thread
// stops the cluster: each returns, refused when the stop came first, and none is left waiting.
TEST(cluster_life, calls_that_wait_for_the_io_thread_return_while_the_cluster_stops)
{
    for (int round = 0; round < 300; ++round)
    {
        auto ring = std::make_unique<cluster>(2);
        ASSERT_FALSE(ring->start());
        std::atomic<bool> begun{false};
        std::atomic<bool> stopped{false};
        std::atomic<int> odd_results{0};
        std::promise<void> finished;
        auto done = finished.get_future();
        std::thread caller([&, &r = *ring] {
            do
            {
                r.at(0).set_fault(fault::close_idle);
                r.at(1).shut_down();
                const kvn::error_code ec = r.at(1).restart();
                if (ec && ec != boost::system::errc::invalid_argument) ++odd_results;
                begun = true;
            } while (!stopped);
            finished.set_value();
        });
        while (!begun) std::this_thread::yield();
        ring->stop();
        stopped = true;
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        {
            // The caller still uses the cluster: both are left behind so that the test can end.
            caller.detach();
            (void)ring.release();
            FAIL() << "a call still waits for the I/O thread of a stopped cluster (round " << round << ")";
        }
        caller.join();
        EXPECT_EQ(odd_results.load(), 0) << "round " << round;
        EXPECT_EQ(ring->at(1).restart(), boost::system::errc::invalid_argument);
        EXPECT_FALSE(ring->running());
    }
}

} // namespace
