/*
 * Tests the wire framing. Every frame starts with version 20 as a little-endian 16-bit value (14
 * 00), followed by a varint frame length. A plain frame's payload follows directly. A secure frame
 * holds a varint body length and a sealed body of nonce, ciphertext and tag. Readers are checked
 * against malformed heads and lengths, and writers against exact head bytes, zero-copy references
 * into the message and a 16-piece gather limit. The secure path runs end to end over a pair of
 * channel states keyed as a handshake would leave them.
 */
#include "kvn/protocol/frame.hpp"

#include "kvn/crypto/channel.hpp"

#include "../shared/error_codes.hpp"
#include "bytes.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

using kvn::testing::authentication_failed;
using kvn::test::bytes;
using kvn::test::cat;
using kvn::chord::chord_message;
using kvn::network::client::send_buffers;
using kvn::serialization::const_range;
using kvn::serialization::gather_buffers;
using kvn::serialization::input_range;

// Compared by value with what the readers return.
const kvn::error_code short_input(2, serialization_category());
const kvn::error_code too_large(5, serialization_category());
const kvn::error_code bad_version(1, protocol_category());

bytes collect(const gather_buffers & g)
{
    bytes out;
    // Joins the gather pieces in order, giving the bytes that would go on the wire.
    for (const const_range & piece : g) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

bytes text_bytes(const std::string & s) { return bytes(s.begin(), s.end()); }

chord_message node_stop(std::size_t reason_length)
{
    // A node-stop payload is the index byte 06, the reason's varint length and the reason, so n
    // reason bytes give 1 + varint + n.
    return chord_message(kvn::chord::chord_request_node_stop{std::string(reason_length, 'r')});
}

// Both ends of an established channel, with fixed session keys.
struct channel_pair
{
    kvn::crypto::channel_state client;
    kvn::crypto::channel_state node;

    channel_pair()
    {
        client.send_key.fill(0x11);
        client.receive_key.fill(0x22);
        node.send_key.fill(0x22);
        node.receive_key.fill(0x11);
        // Client send mirrors node receive and the reverse. The nonces are random, so tests read
        // them back instead of assuming a value.
        for (auto * s : {&client, &node})
        {
            crypto_aead_aes256gcm_beforenm(&s->send_state, s->send_key.data());
            crypto_aead_aes256gcm_beforenm(&s->receive_state, s->receive_key.data());
            randombytes_buf(s->send_nonce.data(), s->send_nonce.size());
            s->enabled = true;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Reading

TEST(frame_reading, plain_frame_gives_the_payload_after_the_length)
{
    // 14 00 is the version and 03 the length, then three payload bytes. The payload is a view into
    // frame, not a copy.
    const bytes frame = {0x14, 0x00, 0x03, 0x00, 0xAA, 0xBB};
    input_range in(frame);
    const_range payload;
    ASSERT_FALSE(kvn::protocol::read_plain_frame(in, payload));
    EXPECT_EQ(bytes(payload.begin(), payload.end()), (bytes{0x00, 0xAA, 0xBB}));
    EXPECT_EQ(payload.data(), frame.data() + 3) << "the payload is read in place";
    EXPECT_TRUE(in.empty());
}

TEST(frame_reading, malformed_heads_are_refused_by_both_readers)
{
    struct refusal
    {
        const char * what;
        bytes frame;
        kvn::error_code expected;
    };
    // Ten FF bytes never end a varint and count as short input. 81 80 80 80 04 is 1 + 4·2^28 =
    // 2^30 + 1, which is refused as too large.
    const bytes ten_ff(10, 0xFF);
    const std::vector<refusal> cases = {
        {"empty", {}, short_input},
        {"one byte", {0x14}, short_input},
        {"version 21", {0x15, 0x00, 0x03, 0x00, 0xAA, 0xBB}, bad_version},
        {"version 20 big-endian", {0x00, 0x14, 0x03, 0x00, 0xAA, 0xBB}, bad_version},
        {"length of ten continuation bytes", cat({{0x14, 0x00}, ten_ff}), short_input},
        {"length cut short", {0x14, 0x00, 0x80}, short_input},
        {"length beyond the bytes present", {0x14, 0x00, 0x05, 0x00, 0xAA}, short_input},
        {"length of 2^64 - 1", cat({{0x14, 0x00}, bytes(9, 0xFF), {0x01}}), too_large},
        {"length of 1 GiB + 1", {0x14, 0x00, 0x81, 0x80, 0x80, 0x80, 0x04}, too_large},
    };
    // Both readers must refuse each head with the same error code.
    for (const auto & c : cases)
    {
        input_range plain_in(c.frame);
        const_range payload;
        EXPECT_EQ(kvn::protocol::read_plain_frame(plain_in, payload), c.expected) << c.what;
        input_range secure_in(c.frame);
        const_range body;
        EXPECT_EQ(kvn::protocol::check_frame(secure_in, body), c.expected) << c.what;
    }
}

TEST(frame_reading, secure_frame_body_length_must_fit_the_frame)
{
    struct refusal
    {
        const char * what;
        bytes frame;
    };
    // The frame length covers the body length and the body. In 02 02 AA BB the frame leaves one
    // byte after the body length, so a 2-byte body is short input even though more bytes follow.
    const std::vector<refusal> cases = {
        {"body longer than the bytes left", {0x14, 0x00, 0x03, 0x05, 0xAA, 0xBB}},
        {"body longer than the frame, extra bytes after it", {0x14, 0x00, 0x02, 0x02, 0xAA, 0xBB}},
        {"body length of 2^64 - 1", cat({{0x14, 0x00, 0x0B}, bytes(9, 0xFF), {0x01, 0xAA}})},
        {"body length unterminated inside the frame", {0x14, 0x00, 0x01, 0x80, 0x01}},
        {"no body length", {0x14, 0x00, 0x00}},
    };
    for (const auto & c : cases)
    {
        input_range in(c.frame);
        const_range body;
        EXPECT_EQ(kvn::protocol::check_frame(in, body), short_input) << c.what;
    }

    // Frame length 3 covers 02 AA BB; EE FF belong to whatever comes next and stay in the input.
    const bytes with_extra = {0x14, 0x00, 0x03, 0x02, 0xAA, 0xBB, 0xEE, 0xFF};
    input_range in(with_extra);
    const_range body;
    ASSERT_FALSE(kvn::protocol::check_frame(in, body));
    EXPECT_EQ(bytes(body.begin(), body.end()), (bytes{0xAA, 0xBB}));
    EXPECT_EQ(bytes(in.data, in.data + in.left), (bytes{0xEE, 0xFF})) << "bytes after the body are left";
}

// ---------------------------------------------------------------------------------------------
// Plain writers

TEST(plain_frames, chord_messages_get_version_length_and_index)
{
    struct example
    {
        const char * what;
        chord_message message;
        bytes head; // version, length, index byte and the reason's length
    };
    // A 127-byte payload is 06, 7D and 125 bytes, so its length fits in 7F; 128 needs 80 01; 16384
    // needs 80 80 01, with the reason length 16381 written FD 7F.
    const std::vector<example> cases = {
        {"ping", chord_message(kvn::chord::chord_request_ping{}), {0x14, 0x00, 0x01, 0x00}},
        {"127-byte payload", node_stop(125), {0x14, 0x00, 0x7F, 0x06, 0x7D}},
        {"128-byte payload", node_stop(126), {0x14, 0x00, 0x80, 0x01, 0x06, 0x7E}},
        {"16384-byte payload", node_stop(16381), {0x14, 0x00, 0x80, 0x80, 0x01, 0x06, 0xFD, 0x7F}},
    };
    send_buffers buffers;
    for (const auto & c : cases)
    {
        gather_buffers g;
        ASSERT_FALSE(kvn::network::client::encode_message(buffers, g, c.message)) << c.what;
        const bytes frame = collect(g);
        ASSERT_GE(frame.size(), c.head.size());
        EXPECT_EQ(bytes(frame.begin(), frame.begin() + c.head.size()), c.head) << c.what;

        input_range in(frame);
        const_range payload;
        ASSERT_FALSE(kvn::protocol::read_plain_frame(in, payload)) << c.what;
        input_range message_in(payload);
        chord_message decoded;
        ASSERT_FALSE(kvn::chord::read_message(message_in, decoded)) << c.what;
        EXPECT_TRUE(message_in.empty()) << c.what << ": the length counts the message exactly";
        EXPECT_EQ(decoded.index(), c.message.index());
    }
}

TEST(plain_frames, bulk_bytes_are_referenced_not_copied_up_to_16_pieces)
{
    const std::string reason(300, 'x');
    const chord_message message(kvn::chord::chord_request_node_stop{reason});
    send_buffers buffers;
    gather_buffers g;
    ASSERT_FALSE(kvn::network::client::encode_message(buffers, g, message));
    // The 300-byte reason is referenced rather than copied: the third piece points into the
    // message's own string, which must outlive the send.
    ASSERT_EQ(g.size(), 3u) << "version; length, index and reason length; reason";
    const auto & held = std::get<kvn::chord::chord_request_node_stop>(message).reason;
    EXPECT_EQ(g[2].data(), reinterpret_cast<const std::uint8_t *>(held.data()));
    // The payload is 06, AC 02 (300) and 300 bytes, 303 in all, written AF 02.
    EXPECT_EQ(collect(g), cat({{0x14, 0x00, 0xAF, 0x02, 0x06, 0xAC, 0x02}, text_bytes(reason)}));
}

// A vector of carrier requests alternates scratch fields and payload views, so each request adds
// two pieces that cannot merge.
chord_message carrier_batch(const std::vector<bytes> & payloads)
{
    // Request ids count from 0; each payload is a view into the caller's vector, which must stay
    // alive while the message is in use.
    kvn::chord::carrier_requests requests(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
    {
        requests[i].request_id = i;
        requests[i].payload = const_range(payloads[i]);
    }
    return chord_message(std::move(requests));
}

bytes expected_plain_frame(const chord_message & message)
{
    // A reference encoding built independently: scratch sized from size_hint plus one, the message
    // written, then the version and a varint length of at most ten bytes put in front.
    std::vector<std::uint8_t> area(kvn::chord::size_hint(message).scratch_bytes + 1);
    kvn::serialization::scratch s(area);
    gather_buffers g;
    kvn::chord::write_message(g, s, message);
    const bytes body = collect(g);
    bytes head = {0x14, 0x00};
    std::uint8_t length[10];
    head.insert(head.end(), length, length + kvn::serialization::format_varint(length, body.size()));
    return cat({head, body});
}

TEST(plain_frames, more_than_16_pieces_are_flattened_into_one)
{
    std::vector<bytes> payloads(8, bytes{0x15, 0x00});
    send_buffers buffers;

    // Eight requests: the version, then two pieces a request = 17.
    const chord_message seventeen = carrier_batch(payloads);
    gather_buffers g;
    ASSERT_FALSE(kvn::network::client::encode_message(buffers, g, seventeen));
    // Past 16 pieces the encoder copies everything into buffers.flat and hands back one piece.
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].data(), buffers.flat.data());
    EXPECT_EQ(collect(g), expected_plain_frame(seventeen));

    // The last payload empty: 16 pieces, sent as they are.
    payloads.back().clear();
    const chord_message sixteen = carrier_batch(payloads);
    ASSERT_FALSE(kvn::network::client::encode_message(buffers, g, sixteen));
    // With 16 pieces the limit is not exceeded and the pieces are sent as references.
    EXPECT_EQ(g.size(), 16u);
    EXPECT_EQ(collect(g), expected_plain_frame(sixteen));
}

TEST(plain_frames, raw_frame_holds_the_length_and_the_bytes)
{
    const bytes raw = {0xAA, 0xBB};
    send_buffers buffers;
    gather_buffers g;
    ASSERT_FALSE(kvn::network::client::encode_raw_frame(buffers, g, raw));
    // A raw frame's payload is the bytes with their own varint length: frame length 3 over 02 AA
    // BB. The second piece references raw itself.
    EXPECT_EQ(collect(g), (bytes{0x14, 0x00, 0x03, 0x02, 0xAA, 0xBB}));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].data(), raw.data());

    bytes handshake(248, 0x5A);
    ASSERT_FALSE(kvn::network::client::encode_raw_frame(buffers, g, handshake));
    // 248 bytes take body length F8 01 and a frame length of 250, written FA 01.
    EXPECT_EQ(collect(g), cat({{0x14, 0x00, 0xFA, 0x01, 0xF8, 0x01}, handshake}));

    // The reader side of a raw reply: the frame's payload is the byte string.
    const bytes frame = collect(g);
    input_range in(frame);
    const_range payload;
    ASSERT_FALSE(kvn::protocol::read_plain_frame(in, payload));
    input_range payload_in(payload);
    const_range reply;
    ASSERT_FALSE(kvn::serialization::read_bytes(payload_in, reply));
    EXPECT_EQ(bytes(reply.begin(), reply.end()), handshake);
}

// ---------------------------------------------------------------------------------------------
// Secure writers and the frame check

class secure_frames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!crypto_aead_aes256gcm_is_available()) GTEST_SKIP() << "no AES-256-GCM on this processor";
    }
};

TEST_F(secure_frames, a_100_byte_message_seals_to_a_128_byte_body_in_a_130_byte_frame)
{
    channel_pair channel;
    const chord_message message = node_stop(98); // 06, 62 and 98 bytes: 100 bytes
    send_buffers buffers;
    gather_buffers g;
    ASSERT_FALSE(kvn::network::client::encode_sealed_message(buffers, g, channel.client, message));
    const bytes frame = collect(g);
    // 2 version bytes, frame length 82 01 (130), body length 80 01 (128), then the body: 12 of
    // nonce, 100 of message and 16 of tag.
    ASSERT_EQ(frame.size(), 2u + 2 + 2 + 128);
    EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), (bytes{0x14, 0x00, 0x82, 0x01, 0x80, 0x01}));
    // The nonce is bumped before sealing, so after the call the stored nonce equals the one at the
    // body's start.
    EXPECT_TRUE(std::equal(channel.client.send_nonce.begin(), channel.client.send_nonce.end(), frame.begin() + 6))
        << "the body starts with the nonce just used";

    input_range in(frame);
    kvn::byte_buffer payload;
    // decode_frame checks the frame, opens the body with the node's receive state and yields the
    // plaintext payload.
    ASSERT_FALSE(kvn::protocol::decode_frame(payload, in, channel.node));
    EXPECT_EQ(bytes(payload.begin(), payload.end()), cat({{0x06, 0x62}, bytes(98, 'r')}));
}

TEST_F(secure_frames, sealed_raw_frame_opens_to_the_length_and_the_bytes)
{
    channel_pair channel;
    // 99 fits in the one-byte varint 63, so the sealed plaintext is 100 bytes and the head matches
    // the previous test.
    const bytes raw(99, 0x3C); // 63 and 99 bytes: 100 bytes sealed
    send_buffers buffers;
    gather_buffers g;
    ASSERT_FALSE(kvn::network::client::encode_sealed_raw_frame(buffers, g, channel.client, raw));
    bytes frame = collect(g);
    EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), (bytes{0x14, 0x00, 0x82, 0x01, 0x80, 0x01}));

    // Bytes after the frame are left alone.
    frame.push_back(0xEE);
    input_range in(frame);
    kvn::byte_buffer payload;
    ASSERT_FALSE(kvn::protocol::decode_frame(payload, in, channel.node));
    EXPECT_EQ(bytes(payload.begin(), payload.end()), cat({{0x63}, raw}));
    EXPECT_EQ(in.left, 1u);

    // Opened with the sender's own receive key, or altered: not authentic.
    input_range wrong_key(frame);
    EXPECT_EQ(kvn::protocol::decode_frame(payload, wrong_key, channel.client), authentication_failed);
    // The appended EE is last, so size - 2 is the final byte of the tag.
    frame[frame.size() - 2] ^= 0x01;
    input_range altered(frame);
    EXPECT_EQ(kvn::protocol::decode_frame(payload, altered, channel.node), authentication_failed);
}

TEST_F(secure_frames, a_body_too_short_to_hold_nonce_and_tag_is_refused)
{
    channel_pair channel;
    // Frame length 1D (29) over body length 1C (28) and 28 zero bytes: room for nonce and tag but
    // no plaintext, refused with EINVAL as an empty seal is.
    const bytes frame = cat({{0x14, 0x00, 0x1D, 0x1C}, bytes(28, 0)});
    input_range in(frame);
    kvn::byte_buffer payload;
    EXPECT_EQ(kvn::protocol::decode_frame(payload, in, channel.node), kvn::make_generic_error(EINVAL));
}

TEST_F(secure_frames, sealing_failures_come_back_from_the_writers)
{
    channel_pair channel;
    send_buffers buffers;
    gather_buffers g;
    // A probe answering 0 makes sealing unavailable. EXPECT failures do not return early, so the
    // previous probe is always put back.
    const auto previous = kvn::crypto::set_aes256gcm_probe([] { return 0; });
    EXPECT_EQ(kvn::network::client::encode_sealed_message(buffers, g, channel.client, node_stop(3)),
              boost::system::errc::function_not_supported);
    EXPECT_EQ(kvn::network::client::encode_sealed_raw_frame(buffers, g, channel.client, bytes{1}),
              boost::system::errc::function_not_supported);
    kvn::crypto::set_aes256gcm_probe(previous);
}

} // namespace
