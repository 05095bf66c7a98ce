/*
 * Unit tests for the kvn serialization codec. Writers format fields into a caller-supplied scratch
 * area and append pieces to a gather list, which the tests flatten into one byte vector for
 * comparison. Readers consume from an input_range and return an error code. A failed read
 * generally leaves the range, and often the destination, unchanged. The tests cover varints,
 * fixed-width little-endian fields, length-prefixed strings, ids, endpoints, error codes, vectors,
 * aliases, gather-list growth and the scratch bound. A fixture drives frame_length_probe through
 * successive simulated reads, covering head parsing, size caps and memory-budget charging.
 */
#include "kvn/serialization/codec.hpp"
#include "kvn/serialization/node_errors.hpp"

#include "../shared/error_codes.hpp"
#include "bytes.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace ser = kvn::serialization;
using kvn::test::bytes;
using kvn::testing::end_of_input;
using kvn::test::hex;
using kvn::testing::unexpected_byte;

// Concatenates the pieces in list order, so the result is exactly the byte stream a scatter/gather
// send would emit.
bytes flat(const ser::gather_buffers & g)
{
    bytes out;
    for (const auto & p : g) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs one writer into a generous scratch and returns the bytes it produced.
bytes written(const std::function<void(ser::gather_buffers &, ser::scratch &)> & writer)
{
    // Pieces written through the scratch point into this area, and the next call overwrites it.
    // That is why the bytes are flattened into a copy before returning, never handed back as
    // pieces. 1024 bytes is well above any single writer used here.
    static thread_local std::uint8_t area[1024];
    ser::scratch s(area, sizeof(area));
    ser::gather_buffers g;
    writer(g, s);
    return flat(g);
}

// ---------------------------------------------------------------------------------------------
// Varints

struct varint_case
{
    // Expected encoding as space-separated hex, parsed with hex(); one row serves both the writers
    // and the readers.
    std::uint64_t value;
    const char * wire;
};

// Seven bits per byte, least significant group first, high bit set on every byte except the last.
// For example, 300 = 0b10_0101100 gives 0xAC (0x2C with the continuation bit), then 0x02.
const varint_case varint_cases[] = {
    {0, "00"},
    {127, "7F"},
    {128, "80 01"},
    {300, "AC 02"},
    {0xFFFFFFFFull, "FF FF FF FF 0F"},
    {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
};

TEST(Varint, WritesTheTableForms)
{
    for (const auto & c : varint_cases)
    {
        EXPECT_EQ(written([&](auto & g, auto & s) { ser::write_varint(g, s, c.value); }), hex(c.wire)) << c.value;
        // The 32-bit writer must produce the same bytes as the 64-bit one; it is only exercised
        // for values that fit in 32 bits.
        if (c.value <= 0xFFFFFFFFull)
        {
            EXPECT_EQ(written([&](auto & g, auto & s) { ser::write_varint32(g, s, static_cast<std::uint32_t>(c.value)); }),
                      hex(c.wire));
        }
    }
}

TEST(Varint, ReadsTheTableFormsAndAdvances)
{
    for (const auto & c : varint_cases)
    {
        bytes wire = hex(c.wire);
        wire.push_back(0xEE); // the next field stays unread
        ser::input_range in(wire);
        // Starting at 1 rather than 0 makes the zero row prove that the reader actually stored a
        // value.
        std::uint64_t v = 1;
        ASSERT_FALSE(ser::read_varint(in, v)) << c.wire;
        EXPECT_EQ(v, c.value);
        // Exactly the varint's bytes were consumed: only the appended 0xEE remains, and the range
        // points at it.
        EXPECT_EQ(in.left, 1u);
        EXPECT_EQ(*in.data, 0xEE);
    }
}

TEST(Varint, ReadEdgeCases)
{
    struct row
    {
        const char * wire;
        bool ok;
        std::uint64_t value;
    };
    // A varint may span at most ten bytes. Rows marked not-ok must report end_of_input, whether
    // the input is truncated or the varint is too long.
    const row rows[] = {
        {"80 80 80 80 80 80 80 80 80 80 01", false, 0}, // no terminator among the first ten
        {"80 80 80 80 80 80 80 80 80 01", true, 1ull << 63},
        {"80 80 80 80 80 80 80 80 80 7F", true, 1ull << 63}, // only the tenth byte's lowest bit counts
        {"80 00", true, 0},                                   // over-long forms are accepted
        {"80", false, 0},
        {"", false, 0},
    };
    for (const auto & r : rows)
    {
        const bytes wire = hex(r.wire);
        ser::input_range in(wire);
        std::uint64_t v = 0;
        // On failure the range is not advanced, so a caller can retry once more bytes arrive.
        const auto ec = ser::read_varint(in, v);
        if (r.ok)
        {
            EXPECT_FALSE(ec) << r.wire;
            EXPECT_EQ(v, r.value) << r.wire;
        }
        else
        {
            EXPECT_EQ(ec, end_of_input) << r.wire;
            EXPECT_EQ(in.left, wire.size()) << "a failed varint does not advance";
        }
    }
}

TEST(Varint, ThirtyTwoBitReaderStopsAtFiveBytes)
{
    {
        // Four 0xFF bytes carry 28 one-bits; the fifth byte 0x7F supplies the rest. Bits beyond 32
        // are dropped, giving 0xFFFFFFFF.
        const bytes wire = hex("FF FF FF FF 7F");
        ser::input_range in(wire);
        std::uint32_t v = 0;
        ASSERT_FALSE(ser::read_varint32(in, v));
        EXPECT_EQ(v, 0xFFFFFFFFu);
    }
    {
        // No terminator within five bytes means the 32-bit reader gives up here, even though a
        // 64-bit read of this input would succeed.
        const bytes wire = hex("FF FF FF FF FF 01");
        ser::input_range in(wire);
        std::uint32_t v = 0;
        EXPECT_EQ(ser::read_varint32(in, v), end_of_input);
    }
}

// ---------------------------------------------------------------------------------------------
// Fixed-width fields, strings, ids

TEST(RawFields, LittleEndian)
{
    // Least significant byte first: 0x0102030405060708 becomes 08 07 ... 01.
    EXPECT_EQ(written([](auto & g, auto & s) { ser::write_u64(g, s, std::uint64_t{0x0102030405060708}); }),
              hex("08 07 06 05 04 03 02 01"));
    EXPECT_EQ(written([](auto & g, auto & s) { ser::write_u16(g, s, 2836); }), hex("14 0B"));
    // A double argument is written as its IEEE 754 bit pattern (1.0 is 0x3FF0000000000000), not
    // converted to the integer 1.
    EXPECT_EQ(written([](auto & g, auto & s) { ser::write_u64(g, s, 1.0); }), hex("00 00 00 00 00 00 F0 3F"));

    // The same values back to back, port 2836 (0x0B14) first, then a trailing single byte; each
    // reader advances past exactly its own width.
    const bytes wire = hex("14 0B 08 07 06 05 04 03 02 01 2A");
    ser::input_range in(wire);
    std::uint16_t port = 0;
    std::uint64_t v = 0;
    std::uint8_t b = 0;
    ASSERT_FALSE(ser::read_u16(in, port));
    ASSERT_FALSE(ser::read_u64(in, v));
    ASSERT_FALSE(ser::read_byte(in, b));
    EXPECT_EQ(port, 2836);
    EXPECT_EQ(v, 0x0102030405060708u);
    EXPECT_EQ(b, 0x2A);
    EXPECT_TRUE(in.empty());
}

TEST(EveryReader, FailsOnEmptyInputWithEndOfInput)
{
    // Each entry reads into a local of the right type; only the returned code matters, and every
    // one must be end_of_input on empty input.
    const std::vector<std::pair<const char *, std::function<kvn::error_code(ser::input_range &)>>> readers = {
        {"varint", [](auto & in) { std::uint64_t v; return ser::read_varint(in, v); }},
        {"varint32", [](auto & in) { std::uint32_t v; return ser::read_varint32(in, v); }},
        {"u64", [](auto & in) { std::uint64_t v; return ser::read_u64(in, v); }},
        {"u16", [](auto & in) { std::uint16_t v; return ser::read_u16(in, v); }},
        {"byte", [](auto & in) { std::uint8_t v; return ser::read_byte(in, v); }},
        {"bytes", [](auto & in) { ser::const_range v; return ser::read_bytes(in, v); }},
        {"string", [](auto & in) { std::string v; return ser::read_string(in, v); }},
        {"id", [](auto & in) { kvn::id v; return ser::read_id(in, v); }},
        {"endpoint", [](auto & in) { ser::endpoint v; return ser::read_endpoint(in, v); }},
        {"uuid", [](auto & in) { kvn::uuid v; return ser::read_id_record(in, v); }},
        {"error code", [](auto & in) { kvn::error_code v; return ser::read_error_code(in, v); }},
        {"varint vector", [](auto & in) { std::vector<std::uint64_t> v; return ser::read_varint_vector(in, v); }},
        {"alias", [](auto & in) { kvn::alias v; return ser::read_alias(in, v); }},
        {"alias vector", [](auto & in) { std::vector<kvn::client::typed_alias> v; return ser::read_alias_vector(in, v); }},
    };
    for (const auto & [name, read] : readers)
    {
        // A default-constructed input_range has no bytes at all.
        ser::input_range in;
        EXPECT_EQ(read(in), end_of_input) << name;
    }
}

TEST(ByteString, WriterReferencesTheBytesAndReaderViewsThem)
{
    const std::string text("a\0c", 3);
    std::uint8_t area[16];
    ser::scratch s(area, sizeof(area));
    ser::gather_buffers g;
    ser::write_string(g, s, text);
    // One piece for the length prefix, formatted in the scratch, and one for the string's own
    // bytes. The string must therefore outlive the gather list.
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].data(), reinterpret_cast<const std::uint8_t *>(text.data())); // not copied
    EXPECT_EQ(flat(g), hex("03 61 00 63"));

    const bytes wire = hex("03 61 00 63 FF");
    ser::input_range in(wire);
    ser::const_range view;
    ASSERT_FALSE(ser::read_bytes(in, view));
    // read_bytes yields a view into the input buffer just past the one-byte length prefix; the
    // wire must stay alive while the view is used.
    EXPECT_EQ(view.data(), wire.data() + 1);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(in.left, 1u);

    // A fresh range is needed because the first one was consumed. read_string copies into an
    // owning std::string and keeps the embedded NUL.
    ser::input_range again(wire);
    std::string copy;
    ASSERT_FALSE(ser::read_string(again, copy));
    EXPECT_EQ(copy, text);
}

TEST(ByteString, LengthBeyondTheInputIsRefused)
{
    // A length of 4 with three bytes left, a length of 2^64-1 that must not overflow a bounds
    // check, and a length of 1 with nothing after it.
    for (const char * wire_text : {"04 61 62 63", "FF FF FF FF FF FF FF FF FF 01 00", "01"})
    {
        const bytes wire = hex(wire_text);
        ser::input_range in(wire);
        ser::const_range view;
        EXPECT_EQ(ser::read_bytes(in, view), end_of_input) << wire_text;
        std::string s;
        ser::input_range again(wire);
        EXPECT_EQ(ser::read_string(again, s), end_of_input) << wire_text;
    }
}

TEST(Id, FourLittleEndianWords)
{
    // The top bit of the last word makes sure the high byte lands at the end of the 32-byte form.
    const kvn::id id{1, 2, 3, 0x8000000000000000ull};
    const bytes expected = hex("01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 "
                               "03 00 00 00 00 00 00 00  00 00 00 00 00 00 00 80");
    EXPECT_EQ(written([&](auto & g, auto & s) { ser::write_id(g, s, id); }), expected);

    ser::input_range in(expected);
    kvn::id back;
    ASSERT_FALSE(ser::read_id(in, back));
    EXPECT_EQ(back, id);

    // One byte short of the 32 needed. Both the destination and the range must come back
    // unchanged, so the id is not filled word by word.
    ser::input_range short_in(expected.data(), 31);
    kvn::id untouched{9, 9, 9, 9};
    EXPECT_EQ(ser::read_id(short_in, untouched), end_of_input);
    EXPECT_EQ(untouched, (kvn::id{9, 9, 9, 9}));
    EXPECT_EQ(short_in.left, 31u);
}

// ---------------------------------------------------------------------------------------------
// Endpoints

TEST(Endpoint, WireForms)
{
    using boost::asio::ip::make_address;
    const std::pair<ser::endpoint, const char *> cases[] = {
        {{make_address("127.0.0.1"), 2836}, "80 01 00 00 7F 14 0B"},
        {{make_address("0.0.0.0"), 0}, "80 00 00 00 00 00 00"},
        {{make_address("::1"), 80}, "04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 50 00"},
        {{make_address("fe80::1:2"), 65535}, "04 FE 80 00 00 00 00 00 00 00 00 00 00 00 01 00 02 FF FF"},
    };
    for (const auto & [ep, wire_text] : cases)
    {
        const bytes wire = hex(wire_text);
        // The init-capture is needed because a structured binding cannot be named in a lambda
        // capture before C++20.
        EXPECT_EQ(written([&ep = ep](auto & g, auto & s) { ser::write_endpoint(g, s, ep); }), wire) << wire_text;
        ser::input_range in(wire);
        ser::endpoint back;
        ASSERT_FALSE(ser::read_endpoint(in, back)) << wire_text;
        EXPECT_EQ(back, ep);
        EXPECT_TRUE(in.empty());
    }
}

TEST(Endpoint, ScopeAndFlowAreNotCarried)
{
    // Only the 16 address bytes and the port go on the wire, so the scope id set here reads back
    // as 0 while the address bytes match.
    auto v6 = boost::asio::ip::make_address_v6("fe80::1");
    v6.scope_id(7);
    const ser::endpoint ep(v6, 1);
    const bytes wire = written([&](auto & g, auto & s) { ser::write_endpoint(g, s, ep); });
    ser::input_range in(wire);
    ser::endpoint back;
    ASSERT_FALSE(ser::read_endpoint(in, back));
    EXPECT_EQ(back.address().to_v6().scope_id(), 0u);
    EXPECT_EQ(back.address().to_v6().to_bytes(), v6.to_bytes());
}

TEST(Endpoint, Failures)
{
    // Tags 0x05 and 0x06 are refused as unexpected bytes before any address is read. Every
    // truncation, whether in the address or in the port, reports end_of_input.
    const std::pair<const char *, kvn::error_code> cases[] = {
        {"05 01 00 00 7F 14 0B", unexpected_byte},
        {"06", unexpected_byte},
        {"04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", end_of_input}, // 15 address bytes
        {"80 01 00 00", end_of_input},
        {"80 01 00 00 7F 14", end_of_input}, // half a port
        {"", end_of_input},
    };
    for (const auto & [wire_text, expected] : cases)
    {
        const bytes wire = hex(wire_text);
        ser::input_range in(wire);
        ser::endpoint ep;
        EXPECT_EQ(ser::read_endpoint(in, ep), expected) << wire_text;
    }
}

// ---------------------------------------------------------------------------------------------
// uuid and error codes

TEST(Uuid, WireForm)
{
    // The fields are a varint (300 becomes AC 02), a varint (1), a 32-byte id whose first word is
    // 2 (hence 02 plus 31 zero bytes), then a 32-bit varint (0xFFFFFFFF becomes FF FF FF FF 0F).
    const kvn::uuid u{300, 1, kvn::id{2, 0, 0, 0}, 0xFFFFFFFFu};
    bytes expected = hex("AC 02 01 02");
    expected.insert(expected.end(), 31, 0x00);
    const bytes tail = hex("FF FF FF FF 0F");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(written([&](auto & g, auto & s) { ser::write_id_record(g, s, u); }), expected);
    ser::input_range in(expected);
    kvn::uuid back;
    ASSERT_FALSE(ser::read_id_record(in, back));
    EXPECT_EQ(back, u);
    // Every proper prefix, including the empty one, must fail with end_of_input, whichever field
    // the cut lands in.
    for (std::size_t cut = 0; cut < expected.size(); ++cut)
    {
        ser::input_range prefix(expected.data(), cut);
        EXPECT_EQ(ser::read_id_record(prefix, back), end_of_input) << cut;
    }
}

// A category the codec has no id for; it exercises the fallback that writes it as generic.
class unregistered_category final : public boost::system::error_category
{
public:
    const char * name() const noexcept override { return "elsewhere"; }
    std::string message(int) const override { return "elsewhere"; }
};

TEST(ErrorCode, WireForms)
{
    static const unregistered_category elsewhere;
    // The value is a varint of the code's 32-bit pattern (-1 becomes FF FF FF FF 0F), followed by
    // one byte naming the category.
    const std::pair<kvn::error_code, const char *> cases[] = {
        {kvn::error_code(4, chord_category()), "04 06"},
        {kvn::error_code(-1, boost::system::generic_category()), "FF FF FF FF 0F 00"},
        {kvn::error_code(2, serialization_category()), "02 0A"},
        {kvn::error_code(1, protocol_category()), "01 09"},
        {kvn::error_code(300, boost::system::system_category()), "AC 02 01"},
        {kvn::error_code(), "00 01"},                       // success is value 0 of the system category
        {kvn::error_code(5, elsewhere), "05 00"},           // unregistered: crosses as generic
        // A node's codes go back under the ids they came with.
        {kvn::error_code(10054, ser::node_system_category()), "C6 4E 01"},
        {kvn::error_code(138, ser::node_generic_category()), "8A 01 00"},
    };
    for (const auto & [ec, wire_text] : cases)
    {
        // Init-capture again, because ec is a structured binding.
        EXPECT_EQ(written([&ec = ec](auto & g, auto & s) { ser::write_error_code(g, s, ec); }), hex(wire_text)) << wire_text;
    }
}

// The program's own categories number alike on both sides; the system and generic numbers are the
// node's (Windows') and get the node's categories, as do ids that name nothing.
TEST(ErrorCode, ReadsBackIntoTheRegisteredCategoryOrTheNodesNumbering)
{
    // The id byte is one raw byte, not a varint: 0xC8 would otherwise be an unterminated varint
    // and the read would fail. Id 0 maps to node_generic_category, ids 1 to 3 map to
    // node_system_category, and id 4 maps to asio's misc category.
    const std::pair<const char *, kvn::error_code> cases[] = {
        {"04 06", kvn::error_code(4, chord_category())},
        {"FF FF FF FF 0F 00", kvn::error_code(-1, ser::node_generic_category())},
        {"04 63", kvn::error_code(4, ser::node_generic_category())}, // id 99 is nobody's
        {"07 C8", kvn::error_code(7, ser::node_generic_category())}, // id 200 neither
        {"02 0A", kvn::error_code(2, serialization_category())},
        {"AC 02 01", kvn::error_code(300, ser::node_system_category())},
        {"C6 4E 03", kvn::error_code(10054, ser::node_system_category())}, // ids 2 and 3 too, on a node
        {"02 04", kvn::error_code(2, boost::asio::error::get_misc_category())},
    };
    for (const auto & [wire_text, expected] : cases)
    {
        const bytes wire = hex(wire_text);
        ser::input_range in(wire);
        kvn::error_code ec;
        ASSERT_FALSE(ser::read_error_code(in, ec)) << wire_text;
        EXPECT_EQ(ec, expected) << wire_text;
    }
    // A value with no id byte after it, an unterminated value and empty input all fail with
    // end_of_input.
    for (const char * truncated : {"04", "FF FF FF FF", ""})
    {
        const bytes wire = hex(truncated);
        ser::input_range in(wire);
        kvn::error_code ec;
        EXPECT_EQ(ser::read_error_code(in, ec), end_of_input) << truncated;
    }
}

// ---------------------------------------------------------------------------------------------
// Vectors and aliases

TEST(Vector, CountThatTheInputCannotHoldIsRefusedBeforeAllocating)
{
    struct row
    {
        const char * wire;
        bool ok;
    };
    // Each varint element needs at least one byte, so a count larger than the bytes left is
    // refused up front. For "15 01 02", 21 elements cannot fit in 2 bytes.
    const row rows[] = {
        {"03 01 02", false},                             // 3 one-byte elements need 3 bytes
        {"15 01 02", false},                             // a ten-elements-per-byte limit would let 21 through
        {"FF FF FF FF FF FF FF FF FF 01 00", false},     // 2^64 - 1: no overflow, no allocation
        {"02 01 02", true},
        {"02 AC 02 80", false},                          // fits the count check, second element short
        {"00", true},
    };
    for (const auto & r : rows)
    {
        const bytes wire = hex(r.wire);
        ser::input_range in(wire);
        // The pre-filled contents let the separate block below check that a refused count leaves
        // the destination untouched.
        std::vector<std::uint64_t> v{42, 43, 44, 45};
        const auto ec = ser::read_varint_vector(in, v);
        if (r.ok)
        {
            EXPECT_FALSE(ec) << r.wire;
        }
        else
        {
            EXPECT_EQ(ec, end_of_input) << r.wire;
        }
    }
    {
        // The count 3 exceeds the 2 bytes left, so the error is returned before the vector is
        // resized or cleared.
        const bytes wire = hex("03 01 02");
        ser::input_range in(wire);
        std::vector<std::uint64_t> v{42};
        ASSERT_EQ(ser::read_varint_vector(in, v), end_of_input);
        EXPECT_EQ(v, (std::vector<std::uint64_t>{42})) << "refused before the destination was touched";
    }
}

TEST(Vector, ElementsAndPartialResult)
{
    {
        // The count is 3, followed by elements 1, 300 (AC 02) and 127. The prior five elements are
        // replaced, so the size follows the wire count.
        const bytes wire = hex("03 01 AC 02 7F");
        ser::input_range in(wire);
        std::vector<std::uint64_t> v{9, 9, 9, 9, 9};
        ASSERT_FALSE(ser::read_varint_vector(in, v));
        EXPECT_EQ(v, (std::vector<std::uint64_t>{1, 300, 127}));
    }
    {
        // The vector keeps its size; elements after the failing one stay at their defaults.
        const bytes wire = hex("03 05 80 80");
        // The count 3 passes the check against the 3 bytes left. The first element reads 5, the
        // second "80 80" never terminates, and the error is returned after the vector was already
        // sized to 3.
        ser::input_range in(wire);
        std::vector<std::uint64_t> v;
        ASSERT_EQ(ser::read_varint_vector(in, v), end_of_input);
        EXPECT_EQ(v, (std::vector<std::uint64_t>{5, 0, 0}));
    }
    // The count comes first, then each element as a varint.
    EXPECT_EQ(written([](auto & g, auto & s) { ser::write_varint_vector(g, s, {1, 300}); }), hex("02 01 AC 02"));
}

TEST(Alias, ReadIntoItsOwnBuffer)
{
    // The alias read copies its bytes, including the trailing NUL, into storage it owns, unlike
    // read_bytes, which returns a view.
    const bytes wire = hex("03 61 62 00");
    ser::input_range in(wire);
    kvn::alias a;
    ASSERT_FALSE(ser::read_alias(in, a));
    EXPECT_EQ(bytes(a.begin(), a.end()), hex("61 62 00"));
    EXPECT_NE(a.data(), wire.data() + 1) << "an alias owns its bytes";

    // Long aliases leave the inline room.
    bytes long_wire{40};
    // The braces make a single length byte of 40; insert then adds forty 'z' bytes, so the wire
    // holds the prefix plus 40 body bytes.
    long_wire.insert(long_wire.end(), 40, 0x7A);
    ser::input_range long_in(long_wire);
    ASSERT_FALSE(ser::read_alias(long_in, a));
    EXPECT_EQ(a.size(), 40u);
    EXPECT_TRUE(a.on_heap());
    // Writing the heap-backed alias reproduces the exact input, so read and write are inverses
    // here.
    EXPECT_EQ(written([&](auto & g, auto & s) { ser::write_alias(g, s, a); }), long_wire);
}

TEST(Alias, VectorOfTypedAliases)
{
    // The count 2 is followed by two elements. Each element is an alias (length, bytes) then its
    // type: "a\0" with type 5, and "bc\0" with type 1.
    const bytes wire = hex("02 02 61 00 05 03 62 63 00 01");
    ser::input_range in(wire);
    std::vector<kvn::client::typed_alias> v;
    ASSERT_FALSE(ser::read_alias_vector(in, v));
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].alias.as_string_view(), std::string_view("a\0", 2));
    EXPECT_EQ(v[0].type, 5);
    EXPECT_EQ(v[1].alias.as_string_view(), std::string_view("bc\0", 3));
    EXPECT_EQ(v[1].type, 1);

    // The same v is reused; every proper prefix of the wire must still fail cleanly with
    // end_of_input.
    for (std::size_t cut = 0; cut < wire.size(); ++cut)
    {
        ser::input_range prefix(wire.data(), cut);
        EXPECT_EQ(ser::read_alias_vector(prefix, v), end_of_input) << cut;
    }
    // An element is at least two bytes: a count of 2 with 3 bytes left cannot be met.
    const bytes too_many = hex("02 00 01 00");
    // The minimum element is a length byte plus a type byte, so two elements need 4 bytes and
    // three are left.
    ser::input_range in2(too_many);
    EXPECT_EQ(ser::read_alias_vector(in2, v), end_of_input);
}

// ---------------------------------------------------------------------------------------------
// Gather lists and the scratch

TEST(GatherBuffers, MergesContiguousPiecesAndIgnoresEmptyOnes)
{
    std::uint8_t area[16] = {};
    const std::uint8_t * p = area;
    ser::gather_buffers g;
    // The second piece starts exactly where the first ends, so append extends the first piece
    // instead of adding one.
    g.append(p, 3);
    g.append(p + 3, 5);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].data(), p);
    EXPECT_EQ(g[0].size(), 8u);
    // A gap of one byte (8 to 9) prevents merging, so a second piece is added.
    g.append(p + 9, 1);
    EXPECT_EQ(g.size(), 2u);
    // A zero-length piece is dropped entirely. total_size sums the lengths: 8 + 1 = 9.
    g.append(p + 12, 0);
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(g.total_size(), 9u);
}

TEST(GatherBuffers, SeventeenthPieceMovesToTheHeapWithDoubledCapacity)
{
    std::uint8_t area[64] = {};
    ser::gather_buffers g;
    // Stepping by 2 leaves a gap between pieces, so none merge and all 16 inline slots fill.
    for (int i = 0; i < 16; ++i) g.append(area + 2 * i, 1);
    EXPECT_EQ(g.size(), 16u);
    EXPECT_FALSE(g.on_heap());
    // The 17th piece forces a move to heap storage at twice the inline count, with earlier pieces
    // kept in order.
    g.append(area + 40, 1);
    EXPECT_TRUE(g.on_heap());
    EXPECT_EQ(g.capacity(), 32u);
    EXPECT_EQ(g.size(), 17u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g[i].data(), area + 2 * i);
    EXPECT_EQ(g[16].data(), area + 40);

    // A moved list keeps its pieces.
    ser::gather_buffers moved(std::move(g));
    EXPECT_EQ(moved.size(), 17u);
    EXPECT_EQ(g.size(), 0u);
}

TEST(GatherBuffers, ReserveAssignAndCapacityCap)
{
    std::uint8_t area[8] = {};
    ser::gather_buffers g;
    // reserve sets capacity to exactly the requested 40, with no rounding up.
    g.reserve(40);
    EXPECT_EQ(g.capacity(), 40u);
    std::vector<ser::const_range> pieces(50, ser::const_range(area, 1));
    // assign replaces the contents. The 50 identical ranges each start at area rather than at the
    // previous end, so none merge.
    g.assign(pieces);
    EXPECT_EQ(g.size(), 50u);
    EXPECT_GE(g.capacity(), 50u);
    // Assigning a single range leaves exactly one piece.
    g.assign(ser::const_range(area, 8));
    EXPECT_EQ(g.size(), 1u);
    EXPECT_EQ(g.total_size(), 8u);

    // Doubling 16 gives 32, which covers one more piece.
    EXPECT_EQ(ser::gather_buffers::next_capacity(16, 1), 32u);
    // When doubling (32) is less than the required 16 + 40, the result is the required 56.
    EXPECT_EQ(ser::gather_buffers::next_capacity(16, 40), 56u);
    // Growth is clamped to max_capacity rather than overshooting it.
    EXPECT_EQ(ser::gather_buffers::next_capacity(ser::gather_buffers::max_capacity - 2, 1), ser::gather_buffers::max_capacity);
    try
    {
        // Once already at max_capacity, no growth is possible and length_error is thrown.
        ser::gather_buffers::next_capacity(ser::gather_buffers::max_capacity, 1);
        FAIL() << "expected std::length_error";
    }
    catch (const std::length_error & e)
    {
        EXPECT_STREQ(e.what(), "get_next_capacity, allocator's max_size reached");
    }
}

TEST(GatherBuffers, FlattenCopiesThePiecesInOrder)
{
    // c is split across two pieces with other data in between. The pieces are not contiguous in
    // memory, so nothing merges and flatten must follow list order.
    const bytes a = hex("01 02"), b = hex("03"), c = hex("04 05 06");
    ser::gather_buffers g;
    g.append(c.data(), 1);
    g.append(a.data(), a.size());
    g.append(b.data(), b.size());
    g.append(c.data() + 1, 2);
    kvn::byte_buffer out;
    ASSERT_FALSE(g.flatten(out));
    EXPECT_EQ(bytes(out.begin(), out.end()), hex("04 01 02 03 05 06"));
}

TEST(BoundedGatherBuffers, MergesWhenFullButRefusesANewPiece)
{
    std::uint8_t area[8] = {};
    // Room for at most two pieces.
    ser::bounded_gather_buffers<2> g;
    g.append(ser::const_range(area, 1));
    g.append(ser::const_range(area + 2, 1));
    // The range area+3 continues the piece at area+2 (length 1), so it extends it even though the
    // list is full.
    g.append(ser::const_range(area + 3, 2)); // merges into the second piece
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(g.total_size(), 4u);
    // A non-contiguous piece with no free slot throws bad_alloc instead of growing.
    EXPECT_THROW(g.append(ser::const_range(area + 6, 1)), std::bad_alloc);
}

TEST(Scratch, ConsecutiveFieldsBecomeOnePieceAndOverrunIsRefused)
{
    std::uint8_t area[12];
    ser::scratch s(area, sizeof(area));
    ser::gather_buffers g;
    // Each writer formats into the next bytes of the scratch, so the pieces are adjacent and merge
    // into one. 300 takes 2 bytes, the u16 takes 2 and the byte takes 1, leaving 12 - 5 = 7.
    ser::write_varint(g, s, 300);
    ser::write_u16(g, s, 7);
    ser::write_byte(g, s, 1);
    EXPECT_EQ(g.size(), 1u);
    EXPECT_EQ(flat(g), hex("AC 02 07 00 01"));
    EXPECT_EQ(s.left, 7u);
    // A writer never formats past the end of the caller's area.
    EXPECT_THROW(ser::write_u64(g, s, std::uint64_t{1}), std::length_error);
    // 2^48 needs 49 bits, which is seven 7-bit groups and so seven bytes, exactly what remains.
    // The refused u64 above consumed nothing.
    ser::write_varint(g, s, std::uint64_t{1} << 48); // exactly 7 bytes still fit
    EXPECT_EQ(s.left, 0u);
}

// ---------------------------------------------------------------------------------------------
// Frame-length probe

struct probe_fixture : ::testing::Test
{
    // Shared across the reads of one test, the same way a connection keeps it between socket
    // reads.
    ser::receive_state state;

    // Each test starts with an unsized receive buffer; the probe resizes it once it learns the
    // frame length.
    void SetUp() override { state.buffer = kvn::allocate_shared_buffer(ser::initial_receive_size); }

    // Places bytes at the receive position as a read would, then runs the probe.
    kvn::error_code receive(const bytes & data, kvn::error_code r = {})
    {
        // Copies data in after the bytes already received, mimicking a socket read into the
        // buffer's tail.
        std::memcpy(state.buffer->data() + state.bytes_received, data.data(), data.size());
        // The probe itself adds the count to bytes_received and tries to parse the head.
        return ser::frame_length_probe(state, r, data.size());
    }
};

TEST_F(probe_fixture, LearnsTheFrameTotalFromTheHead)
{
    // The head is two bytes (14 00), then a varint length of 300 (AC 02). The frame total is that
    // length plus four bytes, 304, and the buffer is resized to match.
    ASSERT_FALSE(receive(hex("14 00 AC 02 01 02 03")));
    EXPECT_EQ(state.frame_total, 300u + 2 + 2);
    EXPECT_EQ(state.bytes_expected, 304u);
    EXPECT_EQ(state.buffer->size(), 304u);
    EXPECT_EQ(state.bytes_received, 7u);
    // Once known, later reads only count bytes.
    ASSERT_FALSE(receive(hex("04 05")));
    EXPECT_EQ(state.bytes_received, 9u);
    EXPECT_EQ(state.frame_total, 304u);
}

TEST_F(probe_fixture, WaitsForAHeadSplitAcrossReads)
{
    // One byte cannot hold the length, so the probe returns success and waits.
    ASSERT_FALSE(receive(hex("14")));
    EXPECT_EQ(state.frame_total, 0u);
    ASSERT_FALSE(receive(hex("00 80")));
    EXPECT_EQ(state.frame_total, 0u);
    EXPECT_EQ(state.bytes_expected, ser::initial_receive_size);
    // The length varint 80 01 only completes with this read, giving 128; the total is 128 + 4 =
    // 132.
    ASSERT_FALSE(receive(hex("01 FF")));
    EXPECT_EQ(state.frame_total, 128u + 2 + 2);
}

TEST_F(probe_fixture, RefusesBadHeads)
{
    // A leading byte other than 0x14 is refused with protocol code 1 before the length is looked
    // at.
    EXPECT_EQ(receive(hex("15 00 05")), kvn::error_code(1, protocol_category()));
}

TEST_F(probe_fixture, RefusesAnUnterminatedLength)
{
    // Ten continuation bytes can never form a valid length, so the probe fails instead of waiting.
    EXPECT_EQ(receive(hex("14 00 FF FF FF FF FF FF FF FF FF FF")), end_of_input);
}

TEST_F(probe_fixture, RefusesAFrameBeyondTheCapWithoutAllocating)
{
    // 2^40 bytes announced.
    EXPECT_EQ(receive(hex("14 00 80 80 80 80 80 20")), ser::make_error(ser::errc::too_large));
    // The refused frame left the buffer at its initial size and frame_total unset.
    EXPECT_EQ(state.buffer->size(), ser::initial_receive_size);
    EXPECT_EQ(state.frame_total, 0u);
    // 2^64 - 1 cannot wrap the total around either.
    SetUp();
    // SetUp only replaces the buffer, so the received count from the previous case must be cleared
    // by hand.
    state.bytes_received = 0;
    EXPECT_EQ(receive(hex("14 00 FF FF FF FF FF FF FF FF FF 01")), ser::make_error(ser::errc::too_large));
    // Bits beyond 64 in the tenth byte: kept to 64 bits they would read as 2^30 - 1, a length under
    // the cap, and that much would be allocated before anyone noticed.
    SetUp();
    state.bytes_received = 0;
    // Unlike read_varint, which keeps only the lowest bit of a tenth byte, the probe treats any
    // higher bit there as too large.
    EXPECT_EQ(receive(hex("14 00 FF FF FF FF 83 80 80 80 80 02")), ser::make_error(ser::errc::too_large));
    EXPECT_EQ(state.buffer->size(), ser::initial_receive_size);
    EXPECT_EQ(state.frame_total, 0u);
}

TEST_F(probe_fixture, PassesReadFailuresAndEmptyReadsThrough)
{
    // An error from the read itself is returned unchanged.
    const kvn::error_code reset = kvn::make_generic_error(static_cast<int>(boost::system::errc::connection_reset));
    EXPECT_EQ(receive(hex("14 00 05"), reset), reset);
    EXPECT_EQ(state.frame_total, 0u);
    // The bytes are still counted, but the head "14 00 05" is not parsed while the read failed.
    EXPECT_EQ(state.bytes_received, 3u);
    // A zero-byte successful read changes nothing and reports no error.
    EXPECT_FALSE(ser::frame_length_probe(state, {}, 0));
    EXPECT_EQ(state.frame_total, 0u);
}

// A frame whose head announces more than the request's budget has room for is refused at its head,
// before its body is read or its buffer sized; one that fits is counted for as long as any holder
// keeps its buffer, and the bytes read with the head stay in it.
TEST_F(probe_fixture, ChargesTheAnnouncedFrameToTheBudgetUntilItsBufferGoes)
{
    // A budget of 1000 bytes shared by both receive states.
    const auto budget = std::make_shared<kvn::sys::memory_budget>(1000);
    state.budget = budget;
    // 300 bytes of body: 304 in all.
    ASSERT_FALSE(receive(hex("14 00 AC 02 01 02 03")));
    // The whole announced frame (304) is charged when the head is parsed, before the body arrives.
    // The head bytes already read survive the resize.
    EXPECT_EQ(budget->held(), 304u);
    ASSERT_EQ(state.buffer->size(), 304u);
    EXPECT_EQ(bytes(state.buffer->data(), state.buffer->data() + 7), hex("14 00 AC 02 01 02 03"));

    // The charge is tied to the buffer's lifetime: resetting the state's pointer leaves kept
    // holding it, so held stays at 304.
    kvn::shared_buffer kept = state.buffer;
    state.buffer.reset();
    EXPECT_EQ(budget->held(), 304u) << "a holder of the frame keeps its charge";
    EXPECT_EQ(kept->data()[4], 0x01);

    // 1000 bytes of body: past what is left of the budget.
    ser::receive_state next;
    next.buffer = kvn::allocate_shared_buffer(ser::initial_receive_size);
    next.budget = budget;
    // The length E8 07 is 1000, so the frame total is 1004, more than the 696 bytes left in the
    // budget.
    const bytes head = hex("14 00 E8 07");
    std::memcpy(next.buffer->data(), head.data(), head.size());
    // The refusal comes at the head: frame_total stays unset, the buffer keeps its initial size,
    // and the budget records the refusal as its own.
    EXPECT_EQ(ser::frame_length_probe(next, {}, head.size()), ser::out_of_memory_error());
    EXPECT_EQ(next.frame_total, 0u);
    EXPECT_EQ(next.buffer->size(), ser::initial_receive_size) << "nothing sized for the refused body";
    EXPECT_EQ(budget->refusal(), kvn::sys::memory_refusal::own);

    // Releasing the last holder returns the 304 bytes, leaving nothing charged.
    kept.reset();
    EXPECT_EQ(budget->held(), 0u);
}

} // namespace
