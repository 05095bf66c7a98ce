// The time-series request messages, byte for byte.

#include "kvn/client/timeseries/requests.hpp"

#include "../../wire/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A condition tree of the shape message 124 reads, standing in for the query layer's.
struct test_node
{
    // Builds each time-series request message through its builder and compares the result with
    // hand-assembled bytes. The of helper checks that a payload carries no error and a buffer
    // whose view spans exactly that buffer, then copies it out; series_and_column is the shared
    // prefix of series id and column handles. Message 124 encodes a condition tree, reached
    // through the ts_condition_traits specialisation over test_node, whose accessors the encoder
    // calls per node. Later cases pin the size bounds and show that the output does not depend on
    // where the scratch area lies. The index field chooses how the encoder writes a node.
    std::uint8_t index{0};
    std::int64_t integer{0};
    double real{0.0};
    bool truth{false};
    kvn::timespec time{};
    std::string text;
    std::vector<test_node> children;
};

} // namespace

template <>
struct kvn::client::ts_condition_traits<test_node>
{
    static std::uint8_t index(const test_node & n) { return n.index; }
    static std::int64_t int64_value(const test_node & n) { return n.integer; }
    static double double_value(const test_node & n) { return n.real; }
    static bool bool_value(const test_node & n) { return n.truth; }
    static kvn::timespec time_value(const test_node & n) { return n.time; }
    static std::string_view text(const test_node & n) { return n.text; }
    // operand and lhs both read the first child and rhs the second; at throws std::out_of_range if
    // a node lacks the child its index calls for.
    static const test_node & operand(const test_node & n) { return n.children.at(0); }
    static const test_node & lhs(const test_node & n) { return n.children.at(0); }
    static const test_node & rhs(const test_node & n) { return n.children.at(1); }
};

namespace {

using kvn::test::bytes;
using kvn::test::cat;
using namespace kvn::client;

bytes of(const ts_request_payload & p)
{
    // Streams the error message so a failing build shows why.
    EXPECT_FALSE(p.error) << p.error.message();
    EXPECT_TRUE(p.buffer);
    // Without a buffer there is nothing to compare; returning empty bytes keeps the view checks
    // below from dereferencing null.
    if (!p.buffer) return {};
    // The view must start at the buffer's data and cover all of it, so the returned bytes are the
    // whole message.
    EXPECT_EQ(p.view.data(), p.buffer->data());
    EXPECT_EQ(p.view.size(), p.buffer->size());
    return bytes(p.view.begin(), p.view.end());
}

// w3 holds 0x04 in its top byte, which lands as the last byte of the 32-byte id on the wire.
const kvn::id series{1, 2, 3, 0x0400000000000000};
// Handles 5 and 300; 300 needs two varint bytes, AC 02.
const ts_column_handle column{5, 300};

// The series id (w0 first, each little-endian) and the handles 5 and 300 (AC 02).
const bytes series_and_column = {
    0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04,
    0x05, 0xAC, 0x02,
};

// -1 as a varint is 2^64-1, which takes ten bytes: nine 0xFF and a final 0x01.
const bytes minus_one_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
// The same -1 as a fixed 8-byte field.
const bytes minus_one_u64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(TsRequests, AggregateWithoutAggregations)
{
    const ts_aggregate_request r{series, column, {}};
    // 0x72 is message 114; after the series and column comes the aggregation count 0.
    EXPECT_EQ(of(build_request_message_114(r)), cat({{0x72, 0x00}, series_and_column, {0x00}}));
    // The other aggregate builders share the request type; only their first byte, the message
    // number, is checked.
    EXPECT_EQ(of(build_request_message_113(r))[0], 113);
    EXPECT_EQ(of(build_request_message_121(r))[0], 121);
    EXPECT_EQ(of(build_request_message_123(r))[0], 123);
}

TEST(TsRequests, AggregateIntervalsAreVarintsAndNegativeSecondsTakeTenBytes)
{
    ts_aggregate_request r{series, column, {}};
    // -1 seconds becomes the ten-byte varint, 5 ns one byte, the end 2, 0, then abs_max as 17.
    r.aggregations.push_back({{{-1, 5}, {2, 0}}, kvn::kernel::aggregation_type::abs_max});
    // Start 0, 0; end 128 seconds as 0x80 0x01 and 1 ns; then first as type 0.
    r.aggregations.push_back({{{0, 0}, {128, 1}}, kvn::kernel::aggregation_type::first});
    EXPECT_EQ(of(build_request_message_114(r)),
              cat({{0x72, 0x00}, series_and_column, {0x02}, minus_one_varint, {0x05, 0x02, 0x00, 17},
                   {0x00, 0x00, 0x80, 0x01, 0x01, 0x00}}));
}

TEST(TsRequests, GetRangesPutsTheColumnTypeAfterTheIntervals)
{
    ts_get_ranges_request r;
    r.series_id = series;
    r.column = column;
    r.intervals = {{{1, 2}, {3, 4}}};
    r.column_type = 3;
    r.error = kvn_e_invalid_argument; // not sent
    // 0x73 is message 115; interval count 1, the fields 1, 2, 3, 4 as varints, then column type 3
    // last.
    EXPECT_EQ(of(build_request_message_115(r)), cat({{0x73, 0x00}, series_and_column, {0x01, 1, 2, 3, 4, 0x03}}));
}

TEST(TsRequests, ColumnLookupSendsTheNameAsGiven)
{
    const char name[] = "col";
    // sizeof counts the array's terminating NUL, so the length is 4 and the bytes are c, o, l and
    // 0.
    const ts_request_payload p = build_request_message_116({std::string_view(name, sizeof name)});
    EXPECT_EQ(of(p), (bytes{0x74, 0x00, 0x04, 'c', 'o', 'l', 0x00}));
    // payload_kind is pinned to 2 for this message.
    EXPECT_EQ(p.payload_kind, 2u);
    // An empty view sends just the length 0.
    EXPECT_EQ(of(build_request_message_116({std::string_view{}})), (bytes{0x74, 0x00, 0x00}));
}

TEST(TsRequests, BitmapRangesUseRawIntervalsAndVarintWords)
{
    ts_bitmap_range range;
    range.range = {{-1, 0}, {1, 0}};
    range.rows.bit_count = 65;
    range.rows.words = {0, 0x8000000000000000};
    // Bitmap-range intervals are four raw 8-byte fields, -1, 0, 1, 0; the bit count 65 is 0x41 and
    // the words are varints, 0 in one byte and 2^63 in ten.
    const bytes ranges = cat({{0x01}, minus_one_u64, bytes(8, 0), {1, 0, 0, 0, 0, 0, 0, 0}, bytes(8, 0), {0x41, 0x00},
                              {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}});

    ts_bitmap_ranges_request r125;
    r125.series_id = series;
    r125.column = column;
    r125.column_type = 2;
    r125.ranges = {range};
    // 0x7D is message 125; column type 2 precedes the ranges.
    EXPECT_EQ(of(build_request_message_125(r125)), cat({{0x7D, 0x00}, series_and_column, {0x02}, ranges}));

    ts_bitmap_aggregate_request r126;
    r126.series_id = series;
    r126.column = column;
    r126.column_type = 0;
    r126.aggregation = kvn::kernel::aggregation_type::count;
    r126.ranges = {range};
    // 0x7E is message 126; column type 0 is followed by 0x08 for the count aggregation.
    EXPECT_EQ(of(build_request_message_126(r126)), cat({{0x7E, 0x00}, series_and_column, {0x00, 0x08}, ranges}));

    // Many words: the bounds still hold what is written (a short scratch would raise).
    r126.ranges[0].rows.words.assign(1000, std::numeric_limits<std::uint64_t>::max());
    r126.ranges[0].rows.bit_count = 64000;
    // 2 header bytes, 35 for series and handles, type and aggregation, the range count, 32
    // interval bytes, the 3-byte varint of 64000, then 1000 words at ten bytes each because every
    // bit is set.
    EXPECT_EQ(of(build_request_message_126(r126)).size(), 2 + 35 + 2 + 1 + 32 + 3 + 1000 * 10);
}

test_node leaf(std::uint8_t index)
{
    test_node n;
    // Only the index is set; every payload field keeps its default.
    n.index = index;
    return n;
}

test_node binary(std::uint8_t index, test_node lhs, test_node rhs)
{
    test_node n = leaf(index);
    // The encoder reaches these as lhs and rhs through the traits.
    n.children = {std::move(lhs), std::move(rhs)};
    return n;
}

TEST(TsRequests, EvaluateExpressionWritesTheConditionTree)
{
    test_node a = leaf(5);
    a.text = "a";
    test_node five = leaf(0);
    five.integer = 5;
    ts_evaluate_request<test_node> r;
    r.series_id = series;
    r.column = column;
    r.text = "a";
    r.intervals = {{{1, 0}, {2, 0}}};
    r.column_type = 0;
    r.condition = binary(13, a, five); // a > 5
    // After the header: text as length 1 and a, one interval as four varints, column type 0, then
    // node 13, its left leaf 5 with text a, and its right leaf 0 with 5 as an 8-byte integer.
    EXPECT_EQ(of(build_request_message_124(r)),
              cat({{0x7C, 0x00}, series_and_column, {0x01, 'a'}, {0x01, 1, 0, 2, 0}, {0x00},
                   {13, 5, 1, 'a', 0, 0x05, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST(TsRequests, ConditionLeavesAndUnaryNodes)
{
    test_node yes = leaf(2);
    yes.truth = true;
    test_node no = leaf(2);
    test_node real = leaf(1);
    real.real = 1.0;
    test_node time = leaf(3);
    time.time = {-1, 300};
    test_node text = leaf(4);
    text.text = "xy";
    test_node pattern = leaf(6);
    pattern.text = "^a";
    test_node negative = leaf(0);
    negative.integer = -2;
    test_node not_node = leaf(15);
    not_node.children = {yes};

    struct row
    {
        test_node condition;
        bytes expected;
    };
    // True and false share index 2 with different second bytes, double and int64 values take 8
    // fixed bytes, time seconds are varints, text and patterns are length-prefixed, and operators
    // write their children in order after their own index.
    const std::vector<row> rows = {
        {yes, {2, 0x80}},
        {no, {2, 0x04}},
        {real, {1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {negative, {0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {time, cat({{3}, minus_one_varint, {0xAC, 0x02}})},
        {text, {4, 2, 'x', 'y'}},
        {pattern, {6, 2, '^', 'a'}},
        {not_node, {15, 2, 0x80}},
        {binary(7, binary(25, text, pattern), not_node), {7, 25, 4, 2, 'x', 'y', 6, 2, '^', 'a', 15, 2, 0x80}},
    };
    for (const row & r : rows)
    {
        // All other request fields stay default, so the prefix before the condition has a fixed
        // length.
        ts_evaluate_request<test_node> request;
        request.condition = r.condition;
        const bytes encoded = of(build_request_message_124(request));
        // id, series, two handles, empty text, no interval, column type: 2 + 32 + 1 + 1 + 1 + 1 + 1.
        ASSERT_GE(encoded.size(), 39u);
        // Only the bytes from the condition onwards are compared.
        EXPECT_EQ(bytes(encoded.begin() + 39, encoded.end()), r.expected);
    }
}

TEST(TsRequests, BoundsFollowTheMessageSizes)
{
    ts_aggregate_request a;
    a.aggregations.resize(3);
    // Bounds depend only on the element counts, here three aggregations with default fields;
    // pieces and scratch_bytes must cover everything the builder then writes.
    EXPECT_EQ(ts_aggregate_request_bounds(a).pieces, 23u);
    EXPECT_EQ(ts_aggregate_request_bounds(a).scratch_bytes, 187u);
    ts_get_ranges_request g;
    g.intervals.resize(2);
    EXPECT_EQ(ts_get_ranges_request_bounds(g).pieces, 17u);
    EXPECT_EQ(ts_get_ranges_request_bounds(g).scratch_bytes, 145u);
    ts_bitmap_aggregate_request b;
    b.ranges.resize(2);
    b.ranges[0].rows.words.resize(3);
    // For bitmap requests the word counts of the ranges also feed the bounds, here three words in
    // the first of two ranges.
    EXPECT_EQ(ts_bitmap_aggregate_request_bounds(b).pieces, 10u + 8 + 5);
    EXPECT_EQ(ts_bitmap_aggregate_request_bounds(b).scratch_bytes, 66u + 72 + 42);
}

} // namespace

namespace {

TEST(TsRequests, BytesDoNotDependOnWhereTheScratchLies)
{
    // Scratch of up to 32 bytes is kept in place; 33 forces an allocation.
    EXPECT_TRUE(kvn::client::ts_detail::scratch_area(32).in_place());
    EXPECT_FALSE(kvn::client::ts_detail::scratch_area(33).in_place());
    const auto fill = [](auto & g, auto & s) {
        kvn::serialization::write_varint(g, s, 300);
        kvn::serialization::write_u64(g, s, std::uint64_t{7});
        kvn::serialization::write_string(g, s, "name");
    };
    // The same fill is encoded once with a 32-byte scratch and once with 4096, taking the in-place
    // and the allocated path.
    const bytes in_place = of(kvn::client::ts_detail::encode(114, {5, 32}, fill));
    const bytes allocated = of(kvn::client::ts_detail::encode(114, {5, 4096}, fill));
    EXPECT_EQ(in_place, allocated);
    // Message 114 as 0x72 0x00, then 300 as a varint, 7 as 8 bytes and name length-prefixed.
    EXPECT_EQ(in_place, (bytes{0x72, 0x00, 0xAC, 0x02, 7, 0, 0, 0, 0, 0, 0, 0, 4, 'n', 'a', 'm', 'e'}));
}

} // namespace
