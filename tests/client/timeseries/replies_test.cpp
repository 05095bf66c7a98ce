// The reply records of the time-series messages, read from literal bytes.

#include "kvn/client/timeseries/replies.hpp"

#include "../../shared/error_codes.hpp"
#include "../../wire/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace kvn::client;
using namespace kvn::kernel;
using kvn::test::bytes;
using kvn::test::cat;
using kvn::testing::end_of_input;
using kvn::test::f64;
using kvn::testing::inconsistent;
using kvn::testing::unexpected_byte;

// Feeds literal byte strings to the time-series reply readers and checks both the decoded records
// and the error codes they return. Each case goes through read, which wraps the bytes in an
// input_range, calls one reader lambda on it and can report how many bytes were left unread;
// read_doubles fixes that reader to the list form. Small numbers appear as single-byte varints,
// and 8-byte values as f64 or u64 fields, with u64 copying its argument's in-memory bytes so the
// field is in host byte order. Several cases also pin what the output still holds after a refused
// or cut-short payload.
bytes u64(std::uint64_t v)
{
    bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

template <typename Read, typename Out>
kvn::error_code read(const bytes & b, Out & out, Read reader, std::uint64_t * left = nullptr)
{
    // The range starts over the whole buffer; its left field counts the bytes the reader has not
    // consumed, and that count is what the optional pointer receives.
    input_range in(b.data(), b.size());
    const kvn::error_code ec = reader(in, out);
    // Written even when the reader fails, so a caller can see how far a failed read got.
    if (left != nullptr) *left = in.left;
    return ec;
}

kvn::error_code read_doubles(const bytes & b, std::vector<double_aggregation_result> & out)
{
    // The lambda adapts read_aggregation_results to the reader shape that read expects.
    return read(b, out, [](input_range & in, auto & o) { return read_aggregation_results(in, o); });
}

TEST(TsReplies, ResultLists)
{
    std::vector<double_aggregation_result> results;
    // No bytes means not even the list count is present, so the read stops with end_of_input; a
    // single 0x00 is a count of zero and succeeds with an empty list.
    EXPECT_EQ(read_doubles({}, results), end_of_input);
    EXPECT_FALSE(read_doubles({0x00}, results));
    EXPECT_TRUE(results.empty());
    // Count 1, then alternative index 1, whose payload is the varint count 7.
    EXPECT_FALSE(read_doubles({0x01, 0x01, 0x07}, results));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], double_aggregation_result{count_aggregation_result{7}});

    // A data point: timestamp (two varints), the double's 8 bytes, the point count.
    EXPECT_FALSE(read_doubles(cat({{0x01, 0x03, 0x0A, 0x05}, f64(2.5), {0x03}}), results));
    // Index 3 picks the data point: its timestamp 10 and 5 come first, then 2.5, then the point
    // count 3.
    EXPECT_EQ(results[0], double_aggregation_result{(kvn::data_point<double>{{10, 5}, 2.5, 3})});

    // A count that the bytes left cannot hold is refused before anything is sized.
    results.assign(2, double_aggregation_result{count_aggregation_result{9}});
    // Count 11 with one byte after it is refused at once, and the vector keeps its two earlier
    // entries instead of being resized.
    EXPECT_EQ(read_doubles({0x0B, 0x01}, results), end_of_input);
    EXPECT_EQ(results.size(), 2u);
    // Count 10 against the same single byte is refused the same way.
    EXPECT_EQ(read_doubles({0x0A, 0x01}, results), end_of_input);
    EXPECT_EQ(results.size(), 2u);
}

TEST(TsReplies, IndexBytesOutsideTheVariantAreInconsistentAndChangeNothing)
{
    const double_aggregation_result kept{count_aggregation_result{4}};
    // Each index is followed by ten zero bytes, so the error comes from the index itself and not
    // from running short of input.
    for (const std::uint8_t index : {10, 11, 200})
    {
        double_aggregation_result d = kept;
        EXPECT_EQ(read({index, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, d, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }),
                  inconsistent);
        // A refused index leaves the previous alternative and its value in place.
        EXPECT_EQ(d, kept);
    }
    int64_aggregation_result i{count_aggregation_result{4}};
    // The int64 result accepts one index more than the double one: 11 is refused while 10 reads
    // successfully from the bytes after it.
    EXPECT_EQ(read({11, 0}, i, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }), inconsistent);
    EXPECT_FALSE(read({10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      i, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }));
    // Confirms index 10 was taken rather than left on the earlier count alternative.
    EXPECT_EQ(i.index(), 10u);
    blob_aggregation_result b;
    // Index 4 is refused for the blob and timestamp results and, with a following byte, for the
    // combined any result.
    EXPECT_EQ(read({4}, b, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }), inconsistent);
    timestamp_aggregation_result t;
    EXPECT_EQ(read({4}, t, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }), inconsistent);
    any_aggregation_result any;
    EXPECT_EQ(read({4, 0}, any, [](input_range & in, auto & o) { return read_any_aggregation_result(in, o); }), inconsistent);
}

TEST(TsReplies, AlternativesStartFromTheirInitialValues)
{
    double_aggregation_result d;
    // A product whose payload ends after its count keeps the mantissa 1.0.
    EXPECT_EQ(read({5, 3}, d, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }), end_of_input);
    // Count 3 was stored and the unread fields kept the initial mantissa 1.0 and exponent 0, so
    // the alternative was set fresh before its payload was read.
    EXPECT_EQ(d, double_aggregation_result{(product_result{3, 1.0, 0})});
    // Read again into the same alternative: reset, then read.
    EXPECT_FALSE(read(cat({{5, 2}, f64(0.5), u64(static_cast<std::uint64_t>(-4))}), d,
                      [](input_range & in, auto & o) { return read_aggregation_result(in, o); }));
    // Mantissa 0.5 comes from the f64 field and exponent -4 from the two's-complement u64 field;
    // nothing of the earlier count 3 survives.
    EXPECT_EQ(d, double_aggregation_result{(product_result{2, 0.5, -4})});

    int64_aggregation_result i;
    // Index 7 is the min/max pair: count 2, then each data point as a two-varint timestamp, an
    // 8-byte value and a point count.
    const bytes minmax = cat({{7, 2}, {1, 0}, u64(static_cast<std::uint64_t>(-3)), {1}, {2, 0}, u64(9), {1}});
    EXPECT_FALSE(read(minmax, i, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }));
    EXPECT_EQ(i, int64_aggregation_result{(minmax_result<kvn::data_point<std::int64_t>>{
                     2, {{1, 0}, -3, 1}, {{2, 0}, 9, 1}})});

    timestamp_aggregation_result t;
    // Index 3 of the timestamp result: timestamp 1, 2, then a value whose seconds and nanoseconds
    // are two 8-byte fields, -1 and 500, then the count 4.
    EXPECT_FALSE(read(cat({{3, 1, 2}, u64(static_cast<std::uint64_t>(-1)), u64(500), {4}}), t,
                      [](input_range & in, auto & o) { return read_aggregation_result(in, o); }));
    EXPECT_EQ(t, timestamp_aggregation_result{(kvn::data_point<kvn::timespec>{{1, 2}, {-1, 500}, 4})});

    any_aggregation_result any;
    // The first byte picks the result family; index 1 holds a double result, read from the
    // following index 1 and count 7.
    EXPECT_FALSE(read({1, 1, 7}, any, [](input_range & in, auto & o) { return read_any_aggregation_result(in, o); }));
    EXPECT_EQ(any, any_aggregation_result{double_aggregation_result{count_aggregation_result{7}}});
    // Index 0 is accepted and selects alternative 0; the trailing bytes do not cause an error.
    EXPECT_FALSE(read({0, 1, 7}, any, [](input_range & in, auto & o) { return read_any_aggregation_result(in, o); }));
    EXPECT_EQ(any.index(), 0u);
}

TEST(TsReplies, OptionalBlobs)
{
    kvn::shared_buffer blob = kvn::make_shared_buffer_from_string("old");
    const auto read_blob = [](input_range & in, kvn::shared_buffer & o) { return kvn::serialization::read_optional_blob(in, o); };
    // Marker 0x80 clears the blob to null, dropping the old content.
    EXPECT_FALSE(read({0x80}, blob, read_blob));
    EXPECT_EQ(blob, nullptr);
    // Marker 0x04 is followed by a varint length; length 0 still gives a non-null, empty buffer,
    // unlike the null marker.
    EXPECT_FALSE(read({0x04, 0x00}, blob, read_blob));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->size(), 0u);
    std::uint64_t left = 9;
    // Only the two bytes the length names are taken; the trailing 0x99 stays unread, so left drops
    // from its preset 9 to 1.
    EXPECT_FALSE(read({0x04, 0x02, 'a', 'b', 0x99}, blob, read_blob, &left));
    EXPECT_EQ(blob->as_string_view(), "ab");
    EXPECT_EQ(left, 1u);
    // Marker 0x05 is refused as unexpected_byte rather than end_of_input.
    EXPECT_EQ(read({0x05}, blob, read_blob), unexpected_byte);
    // A length of 5 with two bytes after it runs out of input.
    EXPECT_EQ(read({0x04, 0x05, 'a', 'b'}, blob, read_blob), end_of_input);
    EXPECT_EQ(read({}, blob, read_blob), end_of_input);

    blob_aggregation_result b;
    // Index 3 of the blob result is a data point whose value is an optional blob: timestamp 1, 0,
    // marker 0x04, length 1, z, then count 2.
    EXPECT_FALSE(read({3, 1, 0, 0x04, 0x01, 'z', 0x02}, b, [](input_range & in, auto & o) { return read_aggregation_result(in, o); }));
    const auto & p = std::get<kvn::data_point<kvn::shared_buffer>>(b);
    EXPECT_EQ(p.value->as_string_view(), "z");
    EXPECT_EQ(p.count, 2u);
}

TEST(TsReplies, RowBitmaps)
{
    const auto read_bitmap = [](input_range & in, row_bitmap & o) { return kvn::serialization::read_row_bitmap(in, o); };
    row_bitmap rows;
    // Bit count 65 needs two 64-bit words, each sent as a varint: 1, then 128 as 0x80 0x01.
    EXPECT_FALSE(read({65, 0x01, 0x80, 0x01}, rows, read_bitmap));
    EXPECT_EQ(rows, (row_bitmap{{1, 128}, 65}));
    // A bit count of zero carries no words and replaces the previous bitmap entirely.
    EXPECT_FALSE(read({0}, rows, read_bitmap));
    EXPECT_EQ(rows, (row_bitmap{{}, 0}));
    // A word count that the payload cannot hold is refused before the words are allocated.
    const bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00};
    // The ten-byte varint bit count is 2^64-1, which implies far more words than the two bytes
    // left.
    EXPECT_EQ(read(huge, rows, read_bitmap), end_of_input);
    EXPECT_TRUE(rows.words.empty());
    EXPECT_EQ(read({129, 0x01, 0x00, 0x00}, rows, read_bitmap), end_of_input); // 3 words, 2 bytes
}

TEST(TsReplies, RangesKeepTheFirstOfAStartTimeAndOrderPointsStably)
{
    // Two ranges at start time 5 (the second dropped) and one at 2; points out of order with a tie.
    const bytes payload = cat({{0x03},
                               {0x05, 0x03}, {0x0A}, f64(1.0), {0x02}, f64(2.0), {0x0A}, f64(3.0),
                               {0x05, 0x01}, {0x00}, f64(9.0),
                               {0x02, 0x01}, {0x7F}, f64(4.0)});
    ts_ranges<double> ranges;
    // Start times, point counts and offsets here are single-byte varints; each point value is an
    // f64 field.
    EXPECT_FALSE(read(payload, ranges, [](input_range & in, auto & o) { return read_ts_ranges(in, o); }));
    ASSERT_EQ(ranges.size(), 2u);
    // The map orders ranges by start time, so 2 comes first although it was read last.
    EXPECT_EQ(ranges.begin()->first, 2);
    EXPECT_EQ(ranges.at(2), (ts_points<double>{{127, 4.0}}));
    // Offsets are sorted ascending and the two points at 10 keep their wire order, 1.0 before 3.0;
    // the second range at 5, holding 9.0, is gone.
    EXPECT_EQ(ranges.at(5), (ts_points<double>{{2, 2.0}, {10, 1.0}, {10, 3.0}}));

    // A map that already holds the start time keeps its own range.
    EXPECT_FALSE(read(cat({{0x01, 0x02, 0x01, 0x00}, f64(7.0)}), ranges,
                      [](input_range & in, auto & o) { return read_ts_ranges(in, o); }));
    EXPECT_EQ(ranges.at(2), (ts_points<double>{{127, 4.0}}));

    // What was read before a failure stays.
    ts_ranges<std::int64_t> partial;
    // Two ranges are announced; the first (start 1, one point, value 6) is complete, and the
    // second (start 2) stops before its value.
    EXPECT_EQ(read(cat({{0x02, 0x01, 0x01, 0x00}, u64(6), {0x02, 0x01, 0x00}}), partial,
                   [](input_range & in, auto & o) { return read_ts_ranges(in, o); }),
              end_of_input);
    // The completed range stays in the map even though the call returned end_of_input.
    EXPECT_EQ(partial.size(), 1u);

    ts_ranges<kvn::timespec> times;
    EXPECT_FALSE(read(cat({{0x01, 0x00, 0x01, 0x00}, u64(1), u64(2)}), times,
                      [](input_range & in, auto & o) { return read_ts_ranges(in, o); }));
    // Timespec point values are two 8-byte fields, seconds then nanoseconds.
    EXPECT_EQ(times.at(0), (ts_points<kvn::timespec>{{0, {1, 2}}}));
}

TEST(TsReplies, EvaluationResults)
{
    // One result: an interval of four 8-byte fields, a 65-bit bitmap in two varint words, bucket
    // 7, then a values length of 10 bytes holding one u64 and two extra bytes.
    const bytes payload = cat({{0x01}, u64(1), u64(2), u64(3), u64(4), {65, 0x01, 0x02}, {0x07}, {0x0A},
                               u64(0x1122334455667788), {0xEE, 0xFF}});
    std::vector<ts_evaluation_result> results;
    std::uint64_t left = 99;
    EXPECT_FALSE(read(payload, results, [](input_range & in, auto & o) { return read_evaluation_results(in, o); }, &left));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].range, (kvn::time::interval{{1, 2}, {3, 4}}));
    EXPECT_EQ(results[0].rows, (row_bitmap{{1, 2}, 65}));
    EXPECT_EQ(results[0].bucket, 7u);
    // Values are whole 8-byte words, so a 10-byte length yields one.
    EXPECT_EQ(results[0].values, (std::vector<std::uint64_t>{0x1122334455667788}));
    EXPECT_EQ(left, 0u); // the two bytes past the last whole word are skipped

    bytes short_values = payload;
    // Offset 37 is the values length: one count byte, 32 interval bytes, three bitmap bytes and
    // one bucket byte; 32 asks for more than the 10 bytes that follow.
    short_values[32 + 1 + 3 + 1] = 0x20; // a values length past the end
    EXPECT_EQ(read(short_values, results, [](input_range & in, auto & o) { return read_evaluation_results(in, o); }),
              end_of_input);
    // Count 1 with a single byte after it cannot hold the 32-byte interval.
    EXPECT_EQ(read(bytes{0x01, 0x00}, results, [](input_range & in, auto & o) { return read_evaluation_results(in, o); }),
              end_of_input);
}

TEST(TsReplies, ColumnDescription)
{
    ts_column_description d;
    // 300 arrives as the varint 0xAC 0x02, then column type 3 and the second handle 9; the
    // trailing 0xFF is not read.
    EXPECT_FALSE(read({0xAC, 0x02, 0x03, 0x09, 0xFF}, d, [](input_range & in, auto & o) { return read_ts_column_description(in, o); }));
    EXPECT_EQ(d.handle_first, 300u);
    EXPECT_EQ(d.column_type, 3u);
    EXPECT_EQ(d.handle_second, 9u);
    ts_column_description partial;
    EXPECT_EQ(read({0x01, 0x02}, partial, [](input_range & in, auto & o) { return read_ts_column_description(in, o); }),
              end_of_input);
    // Fields read before the input ran out keep their values: the first handle 1 and the type 2.
    EXPECT_EQ(partial.column_type, 2u);
}

} // namespace
