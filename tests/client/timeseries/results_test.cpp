// Merged results finished into the C records, kind by kind, and point replies turned into C arrays.

#include "kvn/client/timeseries/results.hpp"

#include "../../shared/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kvn::client;
using namespace kvn::kernel;
using kvn::data_point;

using kvn::testing::int64_max;
using kvn::testing::int64_min;
using kvn::testing::nan;
// Runs merged aggregation results and point replies through the conversions into C records and
// arrays, case by case. aggregation_result_to_c fills a caller's record of one aggregation kind
// from one result alternative, and each record starts from sentinel values so a case can tell
// which fields were written. Buffers handed to C, blob contents and point arrays, are registered
// in a tracker and go back through release_tracked_buffer, after which the tracker is empty again.
// point_time turns a millisecond base and a nanosecond offset into a normalised timespec, and the
// converted point arrays show that same normalisation.
constexpr double inf = std::numeric_limits<double>::infinity();
// Fields a case should not write keep these values, so any stray write shows up as a mismatch.
constexpr double untouched = -99.0;
const kvn::timespec untouched_time{77, 77};

// Bit comparison lets a NaN match a NaN of the same pattern, which == never does; == still lets
// 0.0 match -0.0.
bool same_bits_or_equal(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || a == b; }

kvn_ts_double_aggregation_t double_record(std::int32_t kind)
{
    // Type is the kind, count 111 and the result sentinels, so a refused conversion shows as all
    // of them unchanged.
    return {kind, {}, 111, {untouched_time, untouched}};
}

struct double_row
{
    std::string name;
    std::int32_t kind;
    double_aggregation_result result;
    kvn_error_t code;
    std::uint64_t count;
    double value;
    kvn::timespec timestamp = untouched_time;
};

TEST(AggregationToC, DoubleRecords)
{
    const data_point<double> dp{{1, 2}, 4.5, 3};
    // Mantissa 0.5, exponent 4 and count 2 give 0.5^(1/2) times 2^(4/2), about 2.83.
    const double geometric = std::pow(0.5, 0.5) * std::pow(2.0, 4.0 * 0.5);
    // Worked values: mean 10/4 = 2.5, harmonic 2/0.5 = 4, quadratic sqrt(8/2) = 2, spread 4 - 1 =
    // 3, sample variance 8/(4-1), population variance 8/4. A zero harmonic sum and a one-point
    // sample variance set only the count; kind 21 with no result stays untouched, with a result it
    // is a local internal error like kinds above 20 or below 0, while a mismatched or invalid
    // alternative is an invalid reply.
    const std::vector<double_row> rows = {
        {"first", 0, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"last", 1, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"min", 2, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"max", 3, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"abs_min", 16, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"abs_max", 17, dp, kvn_e_ok, 3, 4.5, {1, 2}},
        {"arithmetic_mean", 4, accumulation_aggregation_result{4, 10.0}, kvn_e_ok, 4, 2.5},
        {"arithmetic_mean of none", 4, accumulation_aggregation_result{0, 0.0}, kvn_e_ok, 0, untouched},
        {"harmonic_mean", 5, accumulation_aggregation_result{2, 0.5}, kvn_e_ok, 2, 4.0},
        {"harmonic_mean of a zero sum sets only the count", 5, accumulation_aggregation_result{2, 0.0}, kvn_e_ok, 2,
         untouched},
        {"harmonic_mean of a NaN sum", 5, accumulation_aggregation_result{2, nan}, kvn_e_ok, 2, nan},
        {"geometric_mean", 6, product_result{2, 0.5, 4}, kvn_e_ok, 2, geometric},
        {"quadratic_mean", 7, accumulation_aggregation_result{2, 8.0}, kvn_e_ok, 2, 2.0},
        {"count", 8, count_aggregation_result{5}, kvn_e_ok, 5, 5.0},
        {"sum", 9, accumulation_aggregation_result{2, 3.5}, kvn_e_ok, 2, 3.5},
        {"sum_of_squares", 10, accumulation_aggregation_result{2, 3.5}, kvn_e_ok, 2, 3.5},
        {"spread", 11, minmax_result<data_point<double>>{3, {{1, 0}, 1.0, 1}, {{2, 0}, 4.0, 1}}, kvn_e_ok, 3, 3.0},
        {"sample_variance of one point", 12, moments_impl<2>{1, 5.0, 0.0}, kvn_e_ok, 1, untouched},
        {"sample_variance", 12, moments_impl<2>{4, 2.0, 8.0}, kvn_e_ok, 4, 8.0 / 3.0},
        {"sample_stddev", 13, moments_impl<2>{4, 2.0, 8.0}, kvn_e_ok, 4, std::sqrt(8.0 / 3.0)},
        {"population_variance", 14, moments_impl<2>{4, 2.0, 8.0}, kvn_e_ok, 4, 2.0},
        {"population_stddev", 15, moments_impl<2>{4, 2.0, 8.0}, kvn_e_ok, 4, std::sqrt(2.0)},
        {"product", 18, accumulation_aggregation_result{2, 12.0}, kvn_e_ok, 2, 12.0},
        {"skewness of 0, 0, 3", 19, moments_impl<3>{3, 3.0, 9.0, 27.0}, kvn_e_ok, 3, 2.0 / std::pow(2.0, 1.5)},
        {"skewness of constants", 19, moments_impl<3>{3, 6.0, 12.0, 24.0}, kvn_e_ok, 3,
         std::bit_cast<double>(std::uint64_t{0x7ff8000000000000})},
        {"kurtosis of 0, 0, 3", 20, moments_impl<4>{3, 3.0, 9.0, 27.0, 81.0}, kvn_e_ok, 3, -1.5},
        {"kurtosis of constants", 20, moments_impl<4>{3, 6.0, 12.0, 24.0, 48.0}, kvn_e_ok, 3, inf},
        {"empty result of kind 21", 21, double_aggregation_result{}, kvn_e_ok, 111, untouched},
        {"kind 21 with a result is an error", 21, count_aggregation_result{1}, kvn_e_internal_local, 111, untouched},
        {"kind above 20 with a result is an error", 40, dp, kvn_e_internal_local, 111, untouched},
        {"negative kind", -1, dp, kvn_e_internal_local, 111, untouched},
        {"wrong alternative is an invalid reply", 2, count_aggregation_result{1}, kvn_e_invalid_reply, 111, untouched},
        {"invalid result is an invalid reply", 9, invalid_aggregation_result{}, kvn_e_invalid_reply, 111, untouched},
    };
    tracker t;
    for (const double_row & row : rows)
    {
        SCOPED_TRACE(row.name);
        kvn_ts_double_aggregation_t record = double_record(row.kind);
        // The return code is checked first, then every field; count 111 and the sentinels after a
        // failure show nothing was partly written.
        EXPECT_EQ(aggregation_result_to_c(t, record, row.result), row.code);
        EXPECT_EQ(record.count, row.count);
        EXPECT_TRUE(same_bits_or_equal(record.result.value, row.value)) << record.result.value << " expected " << row.value;
        EXPECT_EQ(record.result.timestamp, row.timestamp);
        // In none of these rows is the kind rewritten.
        EXPECT_EQ(record.type, row.kind);
    }
    // The skewness NaN is exactly the positive quiet NaN with only the top mantissa bit.
    kvn_ts_double_aggregation_t record = double_record(19);
    aggregation_result_to_c(t, record, moments_impl<3>{2, 4.0, 8.0, 16.0});
    EXPECT_EQ(std::bit_cast<std::uint64_t>(record.result.value), 0x7ff8000000000000u);
}

struct int64_row
{
    std::string name;
    std::int32_t kind;
    int64_aggregation_result result;
    kvn_error_t code;
    std::uint64_t count;
    std::int64_t value;
    double double_result;
};

TEST(AggregationToC, Int64Records)
{
    const data_point<std::int64_t> dp{{1, 2}, -4, 3};
    using acc = int64_accumulation_aggregation_result;
    // Int64 records hold both an integer value and double_result. Worked: -7/2 is -3.5 and
    // truncates to -3; sqrt(13/2) is about 2.55 and gives 2; 5/2 gives 2; int64_max - int64_min
    // wraps to -1. Sum and product take the integer field as given; NaN, infinity and 5e29 do not
    // fit and become int64_min while double_result keeps the float.
    const std::vector<int64_row> rows = {
        {"max", 3, dp, kvn_e_ok, 3, -4, untouched},
        {"arithmetic_mean truncates toward zero", 4, acc{2, -7.0, -7}, kvn_e_ok, 2, -3, -3.5},
        {"arithmetic_mean over a count past 2^63", 4, acc{std::numeric_limits<std::uint64_t>::max(), 1.0, int64_min},
         kvn_e_ok, std::numeric_limits<std::uint64_t>::max(), 0, 1.0 / 18446744073709551615.0},
        {"quadratic_mean", 7, acc{2, 13.0, 13}, kvn_e_ok, 2, 2, std::sqrt(6.5)},
        {"sum", 9, acc{2, 1e19, int64_min}, kvn_e_ok, 2, int64_min, 1e19},
        {"product", 18, acc{2, 6.0, 6}, kvn_e_ok, 2, 6, 6.0},
        {"count", 8, count_aggregation_result{5}, kvn_e_ok, 5, 5, 5.0},
        {"spread wraps", 11, minmax_result<data_point<std::int64_t>>{2, {{}, int64_min, 1}, {{}, int64_max, 1}},
         kvn_e_ok, 2, -1, untouched},
        {"harmonic_mean in floating point", 5, accumulation_aggregation_result{2, 0.5}, kvn_e_ok, 2, 4, 4.0},
        {"population_variance truncated", 14, moments_impl<2>{2, 0.0, 5.0}, kvn_e_ok, 2, 2, 2.5},
        {"variance out of range", 14, moments_impl<2>{2, 0.0, 1e30}, kvn_e_ok, 2, int64_min, 5e29},
        {"skewness of constants", 19, moments_impl<3>{3, 6.0, 12.0, 24.0}, kvn_e_ok, 3, int64_min, nan},
        {"kurtosis of constants", 20, moments_impl<4>{3, 6.0, 12.0, 24.0, 48.0}, kvn_e_ok, 3, int64_min, inf},
        {"sample_variance of one point", 12, moments_impl<2>{1, 2.0, 0.0}, kvn_e_ok, 1, 1234, untouched},
        {"kind above 20", 21, count_aggregation_result{1}, kvn_e_internal_local, 111, 1234, untouched},
        {"wrong alternative", 4, accumulation_aggregation_result{1, 1.0}, kvn_e_invalid_reply, 111, 1234, untouched},
    };
    tracker t;
    for (const int64_row & row : rows)
    {
        SCOPED_TRACE(row.name);
        // double_result starts at the sentinel too, so rows that set only the integer leave it
        // untouched.
        kvn_ts_int64_aggregation_t record{row.kind, {}, 111, {untouched_time, 1234}, untouched};
        // For max the value is zeroed first, so reading -4 afterwards shows the data point was
        // copied.
        if (row.kind == 3) record.result.value = 0;
        EXPECT_EQ(aggregation_result_to_c(t, record, row.result), row.code);
        EXPECT_EQ(record.count, row.count);
        if (row.kind != 3) EXPECT_EQ(record.result.value, row.value);
        else EXPECT_EQ(record.result.value, -4);
        EXPECT_TRUE(same_bits_or_equal(record.double_result, row.double_result)) << record.double_result;
    }
}

TEST(AggregationToC, TimestampRecords)
{
    const data_point<kvn::timespec> dp{{1, 2}, {-3, 4}, 5};
    tracker t;
    // Kinds 0 to 3, 16 and 17 copy the data point's timestamp, value and count.
    for (const std::int32_t kind : {0, 1, 2, 3, 16, 17})
    {
        kvn_ts_timestamp_aggregation_t record{kind, {}, 0, {untouched_time, untouched_time}};
        EXPECT_EQ(aggregation_result_to_c(t, record, dp), kvn_e_ok);
        EXPECT_EQ(record.count, 5u);
        EXPECT_EQ(record.result.timestamp, (kvn::timespec{1, 2}));
        EXPECT_EQ(record.result.value, (kvn::timespec{-3, 4}));
    }
    kvn_ts_timestamp_aggregation_t record{8, {}, 0, {untouched_time, untouched_time}};
    // Count sets only the count; the value keeps its sentinel.
    EXPECT_EQ(aggregation_result_to_c(t, record, count_aggregation_result{9}), kvn_e_ok);
    EXPECT_EQ(record.count, 9u);
    EXPECT_EQ(record.result.value, untouched_time);
    // The other kinds up to 20 are not implemented for timestamps rather than an invalid reply.
    for (const std::int32_t kind : {4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20})
    {
        record.type = kind;
        EXPECT_EQ(aggregation_result_to_c(t, record, dp), kvn_e_not_implemented) << kind;
    }
    record.type = 21;
    // Kind 21 is still a local internal error.
    EXPECT_EQ(aggregation_result_to_c(t, record, dp), kvn_e_internal_local);
    record.type = 2;
    EXPECT_EQ(aggregation_result_to_c(t, record, invalid_aggregation_result{}), kvn_e_invalid_reply);
    record.type = 4;
    // A default-constructed result is accepted even for kind 4, which fails with a data point.
    EXPECT_EQ(aggregation_result_to_c(t, record, timestamp_aggregation_result{}), kvn_e_ok);
}

TEST(AggregationToC, BlobRecordsHandTheContentToTheTracker)
{
    tracker t;
    const kvn::shared_buffer content = kvn::make_shared_buffer_from_string("abc");
    kvn_ts_blob_aggregation_t record{0, {}, 0, {untouched_time, nullptr, 0}};
    EXPECT_EQ(aggregation_result_to_c(t, record, data_point<kvn::shared_buffer>{{4, 5}, content, 2}), kvn_e_ok);
    EXPECT_EQ(record.count, 2u);
    EXPECT_EQ(record.result.timestamp, (kvn::timespec{4, 5}));
    // The record points into the shared buffer itself, and the tracker holds an entry for that
    // pointer.
    EXPECT_EQ(record.result.content, content->data());
    EXPECT_EQ(record.result.content_length, 4u); // the text and its NUL
    EXPECT_TRUE(t.find(record.result.content).has_value());
    // Releasing the content removes its tracker entry.
    release_tracked_buffer(t, record.result.content);
    EXPECT_EQ(t.size(), 0u);

    record.type = 8;
    EXPECT_EQ(aggregation_result_to_c(t, record, count_aggregation_result{6}), kvn_e_ok);
    EXPECT_EQ(record.count, 6u);
    // For a blob data point these kinds are all invalid replies, 21 and 99 included.
    for (const std::int32_t kind : {2, 3, 4, 16, 21, 99})
    {
        record.type = kind;
        EXPECT_EQ(aggregation_result_to_c(t, record, data_point<kvn::shared_buffer>{{}, content, 1}), kvn_e_invalid_reply)
            << kind;
    }
    // No failed conversion left anything registered.
    EXPECT_EQ(t.size(), 0u);
}

TEST(AggregationToC, BlobRecordsOfEmptyContentHoldNoPointer)
{
    // The caller's record holds a pointer and a length from before: neither may survive.
    tracker t;
    static const std::uint8_t stale[] = {1, 2, 3};
    // A null buffer and an empty buffer must both give a null pointer and zero length.
    for (const kvn::shared_buffer & content : {kvn::shared_buffer{}, kvn::shared_buffer(kvn::make_empty_shared_buffer())})
    {
        for (const std::int32_t kind : {0, 1})
        {
            SCOPED_TRACE(kind);
            kvn_ts_blob_aggregation_t record{kind, {}, 0, {untouched_time, stale, sizeof stale}};
            EXPECT_EQ(aggregation_result_to_c(t, record, data_point<kvn::shared_buffer>{{4, 5}, content, 2}), kvn_e_ok);
            EXPECT_EQ(record.count, 2u);
            EXPECT_EQ(record.result.timestamp, (kvn::timespec{4, 5}));
            EXPECT_EQ(record.result.content, nullptr);
            EXPECT_EQ(record.result.content_length, 0u);
        }
    }
    // Empty contents register nothing in the tracker.
    EXPECT_EQ(t.size(), 0u);
}

TEST(PointTime, RoundsDownSoNanosecondsStayInRange)
{
    struct row
    {
        // base_ms is milliseconds and offset_ns nanoseconds; the result is floored so tv_nsec lies
        // in [0, 1e9).
        std::int64_t base_ms, offset_ns;
        kvn::timespec expected;
    };
    // Worked: -1500 ms - 1 ns is -1.500000001 s, floored to -2 s plus 499999999 ns; 1000 ms +
    // 2.5e9 ns is 3.5 s; -1 ms + 1000001 ns is 1 ns.
    const row rows[] = {
        {0, 1, {0, 1}},
        {0, -1, {-1, 999'999'999}},
        {1500, 0, {1, 500'000'000}},
        {-1, 0, {-1, 999'000'000}},
        {-1500, -1, {-2, 499'999'999}},
        {1000, 2'500'000'000, {3, 500'000'000}},
        {-1, 1'000'001, {0, 1}},
    };
    for (const row & r : rows)
    {
        EXPECT_EQ(point_time(r.base_ms, r.offset_ns), r.expected) << r.base_ms << " ms + " << r.offset_ns << " ns";
    }
    // At the int64 extremes only the nanosecond range is checked, not the seconds.
    for (const std::int64_t base : {int64_min, int64_max})
    {
        for (const std::int64_t offset : {int64_min, int64_max})
        {
            const kvn::timespec t = point_time(base, offset);
            EXPECT_GE(t.tv_nsec, 0);
            EXPECT_LT(t.tv_nsec, 1'000'000'000);
        }
    }
}

TEST(PointsToC, OneTrackedArrayInTimeOrder)
{
    tracker t;
    ts_ranges<double> empty;
    // out starts as a non-null value and count as 9, so both must be overwritten even for an empty
    // map.
    kvn_ts_double_point_t * out = reinterpret_cast<kvn_ts_double_point_t *>(1);
    std::uint64_t count = 9;
    EXPECT_EQ(points_to_c(t, empty, out, count), kvn_e_ok);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0u);
    ts_ranges<double> no_points;
    // A range with no points gives the same null result and registers nothing.
    no_points[5] = {};
    EXPECT_EQ(points_to_c(t, no_points, out, count), kvn_e_ok);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(t.size(), 0u);

    ts_ranges<double> ranges;
    // Keys are range starts in milliseconds, offsets nanoseconds: 1000 ms gives second 1, and -1
    // ns from 0 gives -1 s plus 999999999 ns.
    ranges[1000] = {{0, 3.0}};
    ranges[0] = {{-1, 1.0}, {5, 2.0}};
    // The points come out as one array ordered by range start and then by offset.
    ASSERT_EQ(points_to_c(t, ranges, out, count), kvn_e_ok);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(out[0].timestamp, (kvn::timespec{-1, 999'999'999}));
    EXPECT_EQ(out[0].value, 1.0);
    EXPECT_EQ(out[1].timestamp, (kvn::timespec{0, 5}));
    EXPECT_EQ(out[2].timestamp, (kvn::timespec{1, 0}));
    EXPECT_EQ(out[2].value, 3.0);
    // The array is tracked by its own pointer, with its kind and element count.
    const auto entry = t.find(out);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->kind, tracked_kind::double_points);
    EXPECT_EQ(entry->count, 3u);
    release_tracked_buffer(t, out);
    EXPECT_EQ(t.size(), 0u);
}

TEST(PointsToC, BlobContentsGoBackWithTheArray)
{
    tracker t;
    ts_ranges<kvn::shared_buffer> ranges;
    const kvn::shared_buffer a = kvn::make_shared_buffer_from_string("a");
    const kvn::shared_buffer b = kvn::make_shared_buffer_from_string("bb");
    // The null middle entry gives a null pointer with length 0 and no tracker entry.
    ranges[0] = {{1, a}, {2, nullptr}, {3, b}};
    kvn_ts_blob_point_t * out = nullptr;
    std::uint64_t count = 0;
    ASSERT_EQ(points_to_c(t, ranges, out, count), kvn_e_ok);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(out[0].content, a->data());
    // Lengths include the terminating NUL: a gives 2, bb gives 3.
    EXPECT_EQ(out[0].content_length, 2u);
    EXPECT_EQ(out[1].content, nullptr);
    EXPECT_EQ(out[1].content_length, 0u);
    EXPECT_EQ(out[2].content_length, 3u);
    EXPECT_EQ(t.size(), 3u); // the array and two contents
    EXPECT_EQ(t.find(out)->kind, tracked_kind::blob_points);
    // Releasing the array also releases the two blob contents tracked with it.
    release_tracked_buffer(t, out);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(a.use_count(), 2); // ours and the map's
}

TEST(PointsToC, OtherPointTypes)
{
    tracker t;
    ts_ranges<std::int64_t> ints;
    ints[-2] = {{0, -7}};
    kvn_ts_int64_point_t * int_points = nullptr;
    std::uint64_t count = 0;
    ASSERT_EQ(points_to_c(t, ints, int_points, count), kvn_e_ok);
    // Range start -2 ms with offset 0 is -0.002 s, floored to -1 s plus 998000000 ns.
    EXPECT_EQ(int_points[0].timestamp, (kvn::timespec{-1, 998'000'000}));
    EXPECT_EQ(int_points[0].value, -7);
    EXPECT_EQ(t.find(int_points)->kind, tracked_kind::int64_points);
    ts_ranges<kvn::timespec> times;
    times[0] = {{0, {5, 6}}};
    kvn_ts_timestamp_point_t * time_points = nullptr;
    ASSERT_EQ(points_to_c(t, times, time_points, count), kvn_e_ok);
    EXPECT_EQ(time_points[0].value, (kvn::timespec{5, 6}));
    EXPECT_EQ(t.find(time_points)->kind, tracked_kind::timestamp_points);
    // Each array is released on its own.
    release_tracked_buffer(t, int_points);
    release_tracked_buffer(t, time_points);
    EXPECT_EQ(t.size(), 0u);
}

} // namespace
