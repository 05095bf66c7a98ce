/*
 * These tests pin down the chord message codec: each alternative's exact wire bytes, round trips
 * that give the same bytes again, and size hints that bound what the writers take. They also check
 * that payloads and contents are views into the input, and the error that each malformed or
 * cut-short input gives. The write helper follows the frame writer: size_hint sizes a scratch area
 * and a gather list, write_message fills them, and the pieces are joined into one byte string.
 * read_message parses an input_range into a held message, replacing what it held. A second group
 * checks the client request builders' payload bytes, payload kinds and buffer ownership.
 */
#include "kvn/chord/messages.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/serialization/node_errors.hpp"

#include "../shared/error_codes.hpp"
#include "bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ser = kvn::serialization;
namespace chord = kvn::chord;
using kvn::test::bytes;
using kvn::testing::end_of_input;
using kvn::test::hex;
using kvn::test::operator+;

// Runs of zero bytes, as all-zero ids and stamps appear on the wire.
bytes zeros(std::size_t n) { return bytes(n, 0); }

struct written_message
{
    bytes wire;
    // Gather-list entries after writing, checked against the hint's piece count.
    std::size_t pieces = 0;
    // Scratch bytes consumed, found as the area size minus what the scratch reports left.
    std::size_t scratch_used = 0;
};

// Writes a message with a scratch and a gather list sized from its hint (plus the index byte),
// as the frame writer does.
written_message write(const chord::chord_message & m)
{
    // The +1 on both sizes leaves room for the message's leading index byte, which the hint does
    // not count. An undersized scratch makes write_message throw, which the hint test relies on.
    const auto hint = chord::size_hint(m);
    std::vector<std::uint8_t> area(hint.scratch_bytes + 1);
    ser::scratch s(area);
    ser::gather_buffers g;
    g.reserve(hint.pieces + 1);
    chord::write_message(g, s, m);
    written_message out;
    // Pieces may point into the scratch area or into the message's own ranges, so they are copied
    // out before area goes out of scope.
    for (const auto & p : g) out.wire.insert(out.wire.end(), p.begin(), p.end());
    out.pieces = g.size();
    out.scratch_used = area.size() - s.left;
    return out;
}

bytes wire_of(const chord::chord_message & m) { return write(m).wire; }

kvn::error_code read(const bytes & wire, chord::chord_message & m)
{
    // The range is consumed as read_message advances; tests that must see what is left over build
    // their own range instead.
    ser::input_range in(wire);
    return chord::read_message(in, m);
}

bool same_bytes(ser::const_range a, ser::const_range b)
{
    // Payloads and contents are views, so they are compared byte by byte and not by pointer.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_request(const chord::chord_carrier_request & a, const chord::chord_carrier_request & b)
{
    return a.target == b.target && a.key == b.key && a.request_id == b.request_id && a.stamp == b.stamp &&
           a.flags == b.flags && a.mode == b.mode && a.payload_kind == b.payload_kind && same_bytes(a.payload, b.payload);
}

// Content compared as the one byte string it is on the wire.
bytes content_of(const kvn::protocol::result & r)
{
    // A result holds its content either as one range or as a list of pieces, and both write the
    // same byte string. Joining the pieces lets either form be compared with the other.
    if (r.content_pieces.empty()) return bytes(r.content.begin(), r.content.end());
    bytes out;
    for (const auto & p : r.content_pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool same_result(const kvn::protocol::result & a, const kvn::protocol::result & b)
{
    return a.error == b.error && content_of(a) == content_of(b) && a.value == b.value && a.stamp == b.stamp;
}

bool same_reply(const chord::chord_carrier_reply & a, const chord::chord_carrier_reply & b)
{
    return a.target == b.target && a.stamp == b.stamp && a.request_id == b.request_id && same_result(a.result, b.result);
}

bool same_message(const chord::chord_message & a, const chord::chord_message & b)
{
    // Equal indexes mean both hold the same type T, so the std::get on b below cannot throw.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto & x) {
            using T = std::decay_t<decltype(x)>;
            const T & y = std::get<T>(b.as_variant());
            if constexpr (std::is_same_v<T, chord::chord_carrier_request>) return same_request(x, y);
            else if constexpr (std::is_same_v<T, chord::chord_carrier_reply>) return same_reply(x, y);
            else if constexpr (std::is_same_v<T, kvn::protocol::result>) return same_result(x, y);
            else if constexpr (std::is_same_v<T, chord::carrier_requests>)
                return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_request);
            else if constexpr (std::is_same_v<T, chord::carrier_replies>)
                return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_reply);
            else return x == y;
        },
        a.as_variant());
}

// ---------------------------------------------------------------------------------------------
// Samples

const bytes payload_bytes = hex("15 00");
const bytes content_a = hex("68 69");
const bytes content_b = hex("21 21 21");

chord::node_info node(std::uint64_t w0, const char * address, std::uint16_t port)
{
    // The last id word is w0 shifted up by 32 bits, so the id has set bits beyond its first word
    // too.
    return {kvn::id{w0, 0, 0, w0 << 32}, ser::endpoint(boost::asio::ip::make_address(address), port)};
}

kvn::uuid stamp(std::uint64_t seed)
{
    // Every field derives from seed, so distinct seeds give distinct stamps.
    return {seed, seed * 1000, kvn::id{seed, seed, seed, seed}, static_cast<std::uint32_t>(seed * 7)};
}

chord::chord_carrier_request sample_request(std::uint64_t seed)
{
    chord::chord_carrier_request r;
    // Several fields take all-ones values and the largest port; the exact size-hint values checked
    // below are computed on this request.
    r.target = node(seed, "ffff:ffff::ffff:ffff", 65535);
    r.key = kvn::id{~seed, 2, 3, 4};
    r.request_id = ~std::uint64_t{0} - seed;
    r.stamp = {~std::uint64_t{0}, ~std::uint64_t{0}, kvn::id{1, 1, 1, 1}, 0xFFFFFFFFu};
    r.flags = 6;
    r.mode = 1;
    r.payload_kind = ~std::uint64_t{0};
    r.payload = payload_bytes;
    return r;
}

chord::chord_carrier_reply sample_reply(std::uint64_t seed, bool pieces)
{
    chord::chord_carrier_reply r;
    r.target = node(seed, "::ffff:1.2.3.4", 1);
    r.stamp = stamp(seed);
    r.request_id = 7;
    r.result.error = kvn::error_code(-5, chord_category());
    // pieces picks which content form the reply uses; either must read back as the same bytes.
    if (pieces)
    {
        r.result.content_pieces = {content_a, content_b};
    }
    else
    {
        r.result.content = content_a;
    }
    r.result.value = 0x1122334455667788ull;
    r.result.stamp = stamp(seed + 1);
    return r;
}

// Holds one sample per alternative, in index order. Entry i must therefore hold index i and write
// a leading byte of i, and the count is checked against alternative_count.
std::vector<chord::chord_message> every_alternative()
{
    std::vector<chord::chord_message> all;
    all.emplace_back(chord::chord_request_ping{});
    all.emplace_back(chord::chord_request_timestamp{});
    all.emplace_back(chord::chord_request_config{});
    all.emplace_back(chord::chord_request_predecessor_changed{node(5, "2001:db8::1", 2836)});
    all.emplace_back(chord::chord_request_get_successor_of{kvn::id{1, 2, 3, 4}});
    all.emplace_back(chord::chord_request_new_range{
        chord::arc{node(1, "ffff::1", 1), node(2, "ffff::2", 2), node(3, "ffff::3", 3)}, stamp(~std::uint64_t{0} >> 3)});
    // The explicit length 14 keeps the embedded NUL, so the reason must travel with its length and
    // not as a terminated string.
    all.emplace_back(chord::chord_request_node_stop{std::string("going down\0now", 14)});
    all.emplace_back(chord::chord_request_closest_preceding_finger{kvn::id{9, 8, 7, 6}});
    all.emplace_back(sample_request(1));
    all.emplace_back(chord::carrier_requests{sample_request(1), sample_request(2), sample_request(3)});
    all.emplace_back(sample_reply(1, true));
    all.emplace_back(chord::carrier_replies{sample_reply(1, true), sample_reply(2, false), sample_reply(3, true)});
    all.emplace_back(stamp(~std::uint64_t{0}));
    chord::chord_message arc;
    // The arc's three nodes mix IPv4 and IPv6 endpoints.
    arc.emplace_arc(node(1, "10.0.0.1", 1), node(2, "fe80::2", 2), node(3, "10.0.0.3", 3));
    all.push_back(arc);
    all.emplace_back(node(4, "127.0.0.1", 2836));
    all.emplace_back(chord::config_directory_placeholder{});
    kvn::protocol::result result;
    result.error = kvn::error_code(3, serialization_category());
    result.content_pieces = {content_b, content_a, content_b};
    result.value = 23;
    result.stamp = stamp(4);
    all.emplace_back(result);
    return all;
}

// ---------------------------------------------------------------------------------------------
// Literal encodings

TEST(ChordMessage, LiteralEncodings)
{
    // Each message opens with its index byte. Alternatives without fields are that byte alone, and
    // an empty list is the index followed by a zero count.
    EXPECT_EQ(wire_of(chord::chord_request_ping{}), hex("00"));
    EXPECT_EQ(wire_of(chord::chord_request_timestamp{}), hex("01"));
    EXPECT_EQ(wire_of(chord::chord_request_config{}), hex("02"));
    EXPECT_EQ(wire_of(chord::config_directory_placeholder{}), hex("0F"));
    // An id's first word is written low byte first: w0 = 1 gives 01 and then 31 zero bytes, while
    // a last word of 0x0100000000000000 puts 01 in the final byte.
    EXPECT_EQ(wire_of(chord::chord_request_get_successor_of{kvn::id{1, 0, 0, 0}}), hex("04 01") + zeros(31));
    EXPECT_EQ(wire_of(chord::chord_request_closest_preceding_finger{kvn::id{0, 0, 0, 0x0100000000000000ull}}),
              hex("07") + zeros(31) + hex("01"));
    EXPECT_EQ(wire_of(chord::node_info{}), hex("0E") + zeros(32) + hex("80 00 00 00 00 00 00"));
    // A string is written as a length byte followed by its characters.
    EXPECT_EQ(wire_of(chord::chord_request_node_stop{"bye"}), hex("06 03 62 79 65"));
    EXPECT_EQ(wire_of(kvn::uuid{1, 2, kvn::id{}, 3}), hex("0C 01 02") + zeros(32) + hex("03"));
    EXPECT_EQ(wire_of(chord::carrier_requests{}), hex("09 00"));
    EXPECT_EQ(wire_of(chord::carrier_replies{}), hex("0B 00"));
}

TEST(ChordMessage, CarrierRequestLiteralBytes)
{
    // A node status request for the node with id w0 = 0x0102, as the client builds it.
    chord::chord_carrier_request r;
    r.key = kvn::id{0x0102, 0, 0, 0};
    r.request_id = 7;
    r.mode = 1;
    r.payload_kind = 2;
    r.payload = payload_bytes;

    const bytes expected = hex("08") +                                   // index
                           zeros(32) + hex("80 00 00 00 00 00 00") +     // target: zero id, 0.0.0.0:0
                           hex("02 01") + zeros(30) +                    // key
                           hex("07") +                                   // request_id
                           hex("00 00") + zeros(32) + hex("00") +        // stamp
                           hex("00 00") +                                // flags
                           hex("01") +                                   // mode
                           hex("02") +                                   // payload_kind
                           hex("02 15 00");                              // payload
    const auto out = write(r);
    EXPECT_EQ(out.wire, expected);

    chord::chord_message back;
    // read returns an error code that is false on success.
    ASSERT_FALSE(read(expected, back));
    const auto & got = std::get<chord::chord_carrier_request>(back.as_variant());
    EXPECT_TRUE(same_request(got, r));
}

TEST(ChordMessage, CarrierReplyLiteralBytes)
{
    chord::chord_carrier_reply r;
    r.target = node(0, "127.0.0.1", 2836);
    // With a zero id, only the endpoint bytes of the target are non-zero.
    r.target.id = kvn::id{};
    r.request_id = 7;
    r.result.error = kvn::error_code(4, chord_category());
    r.result.content = content_a;
    r.result.value = 3;

    const bytes expected = hex("0A") +
                           zeros(32) + hex("80 01 00 00 7F 14 0B") +     // target
                           hex("00 00") + zeros(32) + hex("00") +        // stamp
                           hex("07") +                                   // request_id
                           hex("04 06") +                                // error: chord 4
                           hex("02 68 69") +                             // content
                           hex("03 00 00 00 00 00 00 00") +              // value, raw
                           hex("00 00") + zeros(32) + hex("00");         // result stamp
    EXPECT_EQ(wire_of(r), expected);

    chord::chord_message back;
    ASSERT_FALSE(read(expected, back));
    const auto & got = std::get<chord::chord_carrier_reply>(back.as_variant());
    EXPECT_TRUE(same_reply(got, r));
    EXPECT_TRUE(got.result.content_pieces.empty());
    // The offset 1 + 39 + 35 + 1 + 2 + 1 skips the index, the target (32 id plus 7 endpoint
    // bytes), the stamp (2 + 32 + 1), request_id, the error and the content length byte. It lands
    // on the first content byte inside expected itself.
    EXPECT_EQ(got.result.content.data(), expected.data() + 1 + 39 + 35 + 1 + 2 + 1) << "content is read in place";
}

TEST(ChordMessage, ResultContentPiecesBecomeOneByteString)
{
    kvn::protocol::result r;
    r.error = kvn::error_code(0, boost::system::generic_category());
    r.content_pieces = {content_a, content_b};
    // The two pieces, two and three bytes long, are written under one length of 05 followed by
    // their five bytes.
    EXPECT_EQ(wire_of(r), hex("10 00 00 05 68 69 21 21 21") + zeros(8) + hex("00 00") + zeros(32) + hex("00"));
}

// ---------------------------------------------------------------------------------------------
// Round trips and hints

TEST(ChordMessage, EveryAlternativeReadsBackIdentically)
{
    const auto all = every_alternative();
    // alternative_count must equal the sample count, so no alternative is left untested.
    ASSERT_EQ(all.size(), chord::alternative_count);
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        ASSERT_EQ(all[i].index(), i);
        const auto out = write(all[i]);
        ASSERT_EQ(out.wire.front(), i);
        chord::chord_message back;
        ser::input_range in(out.wire);
        ASSERT_FALSE(chord::read_message(in, back)) << "alternative " << i;
        // An empty range afterwards shows the reader took exactly the bytes written, no more and
        // no fewer.
        EXPECT_TRUE(in.empty()) << "alternative " << i;
        EXPECT_TRUE(same_message(all[i], back)) << "alternative " << i;
        // What was read writes the same bytes again.
        EXPECT_EQ(wire_of(back), out.wire) << "alternative " << i;
    }
}

TEST(ChordMessage, SizeHintsBoundWhatTheWritersTake)
{
    for (const auto & m : every_alternative())
    {
        const auto hint = chord::size_hint(m);
        const auto out = write(m); // throws if the scratch were too small
        // The +1 allows for the index byte that the hint leaves out, as in write.
        EXPECT_LE(out.scratch_used, hint.scratch_bytes + 1) << "alternative " << m.index();
        EXPECT_LE(out.pieces, hint.pieces + 1) << "alternative " << m.index();
    }
    // Exact values for a single request, a list of three default requests, a reply with pieces and
    // an empty arc pin the hint computation, so a change to it shows up here.
    EXPECT_EQ(chord::size_hint(chord::chord_message{sample_request(1)}).scratch_bytes, 173u);
    EXPECT_EQ(chord::size_hint(chord::chord_message{sample_request(1)}).pieces, 25u);
    const chord::chord_message three{chord::carrier_requests(3)};
    EXPECT_EQ(chord::size_hint(three).pieces, 76u);
    EXPECT_EQ(chord::size_hint(three).scratch_bytes, 529u);
    EXPECT_EQ(chord::size_hint(chord::chord_message{sample_reply(1, true)}).pieces, 31u);
    EXPECT_EQ(chord::size_hint(chord::chord_message{sample_reply(1, true)}).scratch_bytes, 209u);
    EXPECT_EQ(chord::size_hint(chord::chord_message{chord::arc{}}).scratch_bytes, 153u);
}

TEST(ChordMessage, PayloadIsAViewIntoTheInput)
{
    const bytes wire = wire_of(sample_request(1));
    chord::chord_message back;
    ASSERT_FALSE(read(wire, back));
    const auto & r = std::get<chord::chord_carrier_request>(back.as_variant());
    // payload_bytes is two bytes long and the payload is the last field, so its view must start
    // two bytes before the end of the wire.
    EXPECT_EQ(r.payload.data(), wire.data() + wire.size() - 2);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(ChordMessage, ReaderFailures)
{
    struct row
    {
        bytes wire;
        kvn::error_code expected;
    };
    // Indexes 0x11, 0x12 and 0xFF lie past the last alternative, 0x10, and each gives
    // inconsistent_result. The 05 row puts another byte where the endpoint encodings shown here
    // start with 80, and gets unexpected_byte.
    const row rows[] = {
        {{}, end_of_input},
        {hex("11"), ser::make_error(ser::errc::inconsistent_result)},
        {hex("12"), ser::make_error(ser::errc::inconsistent_result)},
        {hex("FF 00"), ser::make_error(ser::errc::inconsistent_result)},
        {hex("10 00 00"), end_of_input}, // error value and category, no content length
        {hex("0E") + zeros(32) + hex("05 00 00 00 00 00 00"), ser::make_error(ser::errc::unexpected_byte)},
        {hex("09 03") + zeros(20), end_of_input}, // three requests cannot fit twenty bytes
        {hex("0A") + zeros(32) + hex("80 00 00 00 00 00 00") + hex("00 00") + zeros(32) + hex("00") + hex("07 00 00 05 61"),
         end_of_input}, // content length beyond the bytes left
    };
    for (const auto & r : rows)
    {
        chord::chord_message m;
        EXPECT_EQ(read(r.wire, m), r.expected) << ::testing::PrintToString(r.wire);
    }
}

// An id that names nothing is the node's generic numbering (the registry's generic slot).
TEST(ChordMessage, UnknownCategoryIdReadsAsTheNodesGeneric)
{
    bytes wire = wire_of(sample_reply(1, false));
    // The category id follows the value varint of the error (-5 takes five bytes).
    const std::size_t at = 1 + 32 + 19 + (wire_of(stamp(1)).size() - 1) + 1 + 5;
    ASSERT_EQ(wire[at], 6); // chord
    // The reader maps the unknown category id 200 to node_generic_category and keeps the value -5.
    wire[at] = 200;
    chord::chord_message m;
    ASSERT_FALSE(read(wire, m));
    const auto & r = std::get<chord::chord_carrier_reply>(m.as_variant());
    EXPECT_EQ(r.result.error, kvn::error_code(-5, kvn::serialization::node_generic_category()));
}

// Every cut short of the whole message fails with end of input.
TEST(ChordMessage, EveryTruncationFails)
{
    for (const auto & m : every_alternative())
    {
        const bytes wire = wire_of(m);
        // Cuts run from 0 to one short of the full length, so every proper prefix, the empty one
        // included, must fail with end_of_input and not with another error or a success.
        for (std::size_t cut = 0; cut < wire.size(); ++cut)
        {
            ser::input_range in(wire.data(), cut);
            chord::chord_message back;
            ASSERT_EQ(chord::read_message(in, back), end_of_input) << "alternative " << m.index() << " cut at " << cut;
        }
    }
}

TEST(ChordMessage, ReadingResetsAHeldAlternativeOfTheSameKind)
{
    chord::chord_message m{chord::carrier_replies{sample_reply(1, true), sample_reply(2, true)}};
    // Reading an empty list into a message that holds two replies must leave none of the old ones.
    ASSERT_FALSE(read(hex("0B 00"), m));
    EXPECT_TRUE(std::get<chord::carrier_replies>(m.as_variant()).empty());

    chord::chord_message stop{chord::chord_request_node_stop{"old reason"}};
    ASSERT_FALSE(read(hex("06 00"), stop));
    EXPECT_TRUE(std::get<chord::chord_request_node_stop>(stop.as_variant()).reason.empty());

    // A different alternative replaces the held one.
    chord::chord_message other{chord::carrier_requests{sample_request(1)}};
    // A node_info read into a message that held carrier_requests replaces it, with port 2836
    // coming through.
    ASSERT_FALSE(read(hex("0E") + zeros(32) + hex("80 01 00 00 7F 14 0B"), other));
    EXPECT_EQ(std::get<chord::node_info>(other.as_variant()).endpoint.port(), 2836);
}

struct throws_on_conversion
{
    // The throw inside emplace leaves the variant valueless, which is how the test below gets an
    // empty message.
    operator chord::chord_request_node_stop() const { throw std::runtime_error("no stop request today"); }
};

TEST(ChordMessage, EmptyMessageCannotBeWritten)
{
    chord::chord_message m;
    EXPECT_THROW(m.emplace<chord::chord_request_node_stop>(throws_on_conversion{}), std::runtime_error);
    ASSERT_TRUE(m.valueless_by_exception());
    std::uint8_t area[8];
    ser::scratch s(area, sizeof(area));
    ser::gather_buffers g;
    // With no alternative to visit, the writer throws bad_variant_access instead of writing
    // anything.
    EXPECT_THROW(chord::write_message(g, s, m), std::bad_variant_access);
    // A copy of an empty message is empty too.
    chord::chord_message copy(m);
    EXPECT_TRUE(copy.valueless_by_exception());
}

TEST(ChordMessage, AssignmentsAndDefaults)
{
    chord::chord_message m;
    // A default message holds index 0, the ping request.
    EXPECT_EQ(m.index(), 0u);
    m = sample_request(1);
    EXPECT_EQ(m.index(), 8u);
    m = sample_request(2);
    EXPECT_EQ(std::get<chord::chord_carrier_request>(m.as_variant()).request_id, ~std::uint64_t{0} - 2);
    m.emplace_arc(node(1, "10.0.0.1", 1), node(2, "10.0.0.2", 2), node(3, "10.0.0.3", 3));
    // emplace_arc makes its second node the center, here the one whose id w0 is 2.
    EXPECT_EQ(std::get<chord::arc>(m.as_variant()).center.id.w0, 2u);

    const chord::chord_carrier_reply reply;
    EXPECT_EQ(reply.target.endpoint, ser::endpoint());
    // The default endpoint is the zero IPv4 one.
    EXPECT_TRUE(reply.target.endpoint.address().is_v4());
    EXPECT_FALSE(reply.result.error);
    EXPECT_EQ(reply.result.value, 0u);
    EXPECT_TRUE(reply.result.content.empty());
}

// ---------------------------------------------------------------------------------------------
// Request messages

bytes payload(const kvn::client::serialized_request & r)
{
    // The request's bytes as a vector, for comparison with hex.
    return bytes(r.view.begin(), r.view.end());
}

TEST(RequestMessages, LiteralBytes)
{
    using namespace kvn::client;
    const bytes alias = hex("61 62 00");
    const bytes content = hex("78 79 7A");
    struct row
    {
        serialized_request request;
        const char * wire;
        std::uint64_t kind;
    };
    // Varints go seven bits at a time, low group first. 300 gives AC (0x2C with the continuation
    // bit) then 02, 500000000 gives 80 CA B5 EE 01, and all-ones takes nine FF bytes and a final
    // 01.
    const row rows[] = {
        {make_node_status_request(), "15 00", 2},
        {build_request_message_2(), "02 00", 2},
        {make_column_list_request(), "75 00", 2},
        {make_replication_factor_request(), "17 00 02", 2},
        {make_transaction_state_request(3), "08 00 03", 5},
        {make_get_request(0, 0, 0), "01 00 00 00 00", 6},
        {make_get_request(300, 1, 1), "01 00 AC 02 01 01", 6},
        {make_operation_request_30(alias, content, 1, 500000000),
         "1E 00 03 61 62 00 03 78 79 7A 01 80 CA B5 EE 01", 5},
        {make_operation_request_31(alias, {}, 0, ~std::uint64_t{0}),
         "1F 00 03 61 62 00 00 00 FF FF FF FF FF FF FF FF FF 01", 5},
        {make_operation_request_32(content, 0, 0, 0), "20 00 03 78 79 7A 00 00 00", 5},
        {make_operation_request_34(content, alias, 2, 0), "22 00 03 78 79 7A 03 61 62 00 02 00", 5},
    };
    for (const auto & r : rows)
    {
        EXPECT_FALSE(r.request.error) << r.wire;
        EXPECT_EQ(payload(r.request), hex(r.wire)) << r.wire;
        EXPECT_EQ(r.request.payload_kind, r.kind) << r.wire;
        ASSERT_NE(r.request.buffer, nullptr);
        // The view covers the whole shared buffer, so holding the buffer keeps the view's bytes
        // alive.
        EXPECT_EQ(r.request.view.data(), r.request.buffer->data()) << "the view spans the shared buffer";
        EXPECT_EQ(r.request.view.size(), r.request.buffer->size());
    }
}

TEST(RequestMessages, CopiesTheCallersBytes)
{
    bytes content(100, 0x55);
    auto r = kvn::client::make_operation_request_32(content, 0, 0, 0);
    std::fill(content.begin(), content.end(), 0);
    // The size is two leading bytes, one length byte (100 fits one varint byte), 100 content bytes
    // and three trailing bytes. view[3] and view[102] are the first and last content bytes, still
    // 0x55 after the caller's vector is zeroed.
    ASSERT_EQ(r.view.size(), 2u + 1 + 100 + 3);
    EXPECT_EQ(r.view[3], 0x55);
    EXPECT_EQ(r.view[102], 0x55);
}

TEST(RequestMessages, ExpiryPair)
{
    using kvn::client::expiry_pair;
    // The argument splits into its quotient by 1000 and the remainder times 1000000, so 1500 gives
    // 1 and 500000000, and 999 gives 0 and 999000000. Negative inputs keep their sign in both
    // parts as unsigned values, except -1, which gives 0 and all-ones.
    EXPECT_EQ(expiry_pair(0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(expiry_pair(-1), (std::pair<std::uint64_t, std::uint64_t>{0, ~std::uint64_t{0}}));
    EXPECT_EQ(expiry_pair(1500), (std::pair<std::uint64_t, std::uint64_t>{1, 500000000}));
    EXPECT_EQ(expiry_pair(999), (std::pair<std::uint64_t, std::uint64_t>{0, 999000000}));
    EXPECT_EQ(expiry_pair(-1500),
              (std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(-1), static_cast<std::uint64_t>(-500000000)}));
}

TEST(RequestMessages, PayloadKinds)
{
    using kvn::client::request_message;
    using kvn::client::request_payload_kind;
    // The prefix operations share kind 6 with the get request, the lookups and lists take kind 2,
    // and the batch operation takes kind 5.
    EXPECT_EQ(request_payload_kind(request_message::prefix_get), 6u);
    EXPECT_EQ(request_payload_kind(request_message::prefix_count), 6u);
    EXPECT_EQ(request_payload_kind(request_message::entry_metadata), 2u);
    EXPECT_EQ(request_payload_kind(request_message::ts_column_lookup), 2u);
    EXPECT_EQ(request_payload_kind(request_message::column_list), 2u);
    EXPECT_EQ(request_payload_kind(request_message::batch_operation_72), 5u);
}

} // namespace
