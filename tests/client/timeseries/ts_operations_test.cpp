// The time-series operations end to end against simulated rings of one and three nodes holding the
// demo time series.

#include "kvn/alias.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/client/timeseries/ts_operations.hpp"
#include "kvn/client/timeseries/results.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include "../../shared/ts_demo_ring.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// A condition tree of the shape message 124 reads, standing in for the query layer's.
struct condition
{
    std::uint8_t index{0};
    std::int64_t integer{0};
    double real{0.0};
    std::string text;
    std::vector<condition> children;
};

} // namespace

// Teaches the client's expression evaluation to read `condition` trees: `index()` picks the node
// kind, and the value accessors read the matching field. Booleans and times come back as constants
// because the tests here only build identifier, real and binary nodes.
template <>
struct kvn::client::ts_condition_traits<condition>
{
    using identifier = std::string;
    // The identifier type is `std::string`, so a column name is handed back as a view of the
    // caller's string with no copy.
    static std::string_view name(const std::string & column) { return column; }
    static std::uint8_t index(const condition & n) { return n.index; }
    static std::int64_t int64_value(const condition & n) { return n.integer; }
    static double double_value(const condition & n) { return n.real; }
    static bool bool_value(const condition &) { return false; }
    static kvn::timespec time_value(const condition &) { return {}; }
    static std::string_view text(const condition & n) { return n.text; }
    // `operand` and `lhs` both read the first child. `at()` throws `std::out_of_range` when a node
    // has too few children, instead of reading past the vector.
    static const condition & operand(const condition & n) { return n.children.at(0); }
    static const condition & lhs(const condition & n) { return n.children.at(0); }
    static const condition & rhs(const condition & n) { return n.children.at(1); }
};

namespace {

namespace sim = kvn::simcluster;
using namespace kvn::client;

// The demo series' point count, which bounds every reference loop below.
constexpr std::size_t n_points = sim::demo_ts_points;

using kvn::testing::demo_counter_of;
using kvn::testing::demo_time_of;
using kvn::testing::demo_value_of;
// These wrappers let the assertions speak in point indices: point i has time `time_of(i)`, value
// `value_of(i)` and counter `counter_of(i)`.
kvn::timespec time_of(std::size_t i) { return demo_time_of(i); }
double value_of(std::size_t i) { return demo_value_of(i); }
std::int64_t counter_of(std::size_t i) { return demo_counter_of(i); }
// The stamp column moves each point's time back by 0 to 4 hours (i mod 5) and sets nanoseconds to
// i × 1,000,001. For i = 7 that is `time_of(7).tv_sec` − 7200 seconds and 7,000,007 ns.
kvn::timespec stamp_of(std::size_t i)
{
    return {time_of(i).tv_sec - 3600 * static_cast<std::int64_t>(i % 5), static_cast<std::int64_t>(i) * 1'000'001};
}

// About four billion seconds on each side of the epoch, so every demo point falls inside; the
// count over it equals `n_points` below.
const kvn_ts_range_t everything{{-4'000'000'000, 0}, {4'000'000'000, 0}};
// From point 6 on: no NaN.
const kvn_ts_range_t from_six{time_of(6), {4'000'000'000, 0}};

// `identifier()` and `real()` make leaves and `binary()` makes a node with two children; the index
// given here is what the traits' `index()` reports.
condition identifier(const char * name) { return {5, 0, 0.0, name, {}}; }
condition real(double v) { return {1, 0, v, {}, {}}; }
condition binary(std::uint8_t op, condition l, condition r) { return {op, 0, 0.0, {}, {std::move(l), std::move(r)}}; }

class ts_operations : public kvn::testing::ts_demo_ring
{
protected:
    // Forwards to the base ring's builder; left without a range, the record covers every point.
    template <typename Record>
    static Record record(std::int32_t kind, kvn_ts_range_t range = everything)
    {
        return ts_demo_ring::record<Record>(kind, range);
    }

    // The rows where value < 0, evaluated by the nodes.
    ts_evaluation_results negative_values()
    {
        // Filled by every node's evaluation of the expression over the one interval. `EXPECT`
        // rather than `ASSERT` lets a failure still return the rows, possibly empty, so callers
        // assert non-empty themselves.
        ts_evaluation_results rows;
        const kvn::time::interval all{everything.begin, everything.end};
        EXPECT_EQ(h->ts_evaluate_expression(token, series, "value", kvn_ts_column_double, 1, &all,
                                            binary(11, identifier("value"), real(0.0)), rows),
                  kvn_e_ok);
        return rows;
    }
};

// Several records go in one call. Each is answered on its own and merged from every node's partial
// result, so a one-node and a three-node ring must agree.
TEST_P(ts_operations, double_aggregations_merge_every_nodes_share)
{
    std::vector<kvn_ts_double_aggregation_t> a = {
        record<kvn_ts_double_aggregation_t>(8),            // count
        record<kvn_ts_double_aggregation_t>(0),            // first: before 1970
        record<kvn_ts_double_aggregation_t>(9, from_six),  // sum
        record<kvn_ts_double_aggregation_t>(2, from_six),  // min
        record<kvn_ts_double_aggregation_t>(3, from_six),  // max
        record<kvn_ts_double_aggregation_t>(4, from_six),  // mean
        record<kvn_ts_double_aggregation_t>(14, from_six), // population variance
        record<kvn_ts_double_aggregation_t>(8, {{9'000'000'000, 0}, {9'000'000'001, 0}}), // count of nothing
        record<kvn_ts_double_aggregation_t>(4, {{9'000'000'000, 0}, {9'000'000'001, 0}}), // mean of nothing
    };
    // A single call fills all nine records in place; each record's kind and range are read from
    // the record itself.
    ASSERT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, kvn_ts_column_double, a.size(), a.data()), kvn_e_ok);

    // Reference values over points 6 to the end: a plain sum, then a two-pass variance around the
    // mean `sum / n`.
    double sum = 0.0;
    for (std::size_t i = 6; i < n_points; ++i) sum += value_of(i);
    const double n = static_cast<double>(n_points - 6);
    double variance = 0.0;
    for (std::size_t i = 6; i < n_points; ++i) variance += (value_of(i) - sum / n) * (value_of(i) - sum / n);

    // The count over everything includes point 5, whose value is NaN, so counting does not skip
    // NaN.
    EXPECT_EQ(a[0].count, n_points);
    EXPECT_EQ(a[1].result.timestamp, time_of(0));
    EXPECT_EQ(a[1].result.value, -4.0);
    // Compared exactly, so the merged sum must equal the sequential sum bit for bit.
    EXPECT_EQ(a[2].result.value, sum);
    EXPECT_EQ(a[2].count, n_points - 6);
    EXPECT_EQ(a[3].result.value, value_of(6));
    EXPECT_EQ(a[3].result.timestamp, time_of(6));
    EXPECT_EQ(a[4].result.value, value_of(31));
    EXPECT_DOUBLE_EQ(a[5].result.value, sum / n);
    // A tolerance, since partial results merged across nodes may round differently from the
    // sequential reference.
    EXPECT_NEAR(a[6].result.value, variance / n, 1e-9);
    // The records over the empty far-future range show two different empty results: count gives 0
    // with value 0.0, while mean gives NaN.
    EXPECT_EQ(a[7].count, 0u);
    EXPECT_EQ(a[7].result.value, 0.0);
    EXPECT_TRUE(std::isnan(a[8].result.value));
}

// Blob results arrive as tracked buffers owned by the handle's tracker and must be released
// through it. The range [`time_of(3)`, `time_of(4)`) holds point 3 only, which shows the end is
// exclusive.
TEST_P(ts_operations, blob_int64_and_timestamp_aggregations)
{
    std::vector<kvn_ts_blob_aggregation_t> b = {record<kvn_ts_blob_aggregation_t>(0), record<kvn_ts_blob_aggregation_t>(1),
                                               record<kvn_ts_blob_aggregation_t>(8),
                                               record<kvn_ts_blob_aggregation_t>(1, {time_of(3), time_of(4)})};
    ASSERT_EQ(h->ts_blob_aggregate(token, series, {{}, "payload"}, kvn_ts_column_blob, b.size(), b.data()), kvn_e_ok);
    EXPECT_EQ(std::string(static_cast<const char *>(b[0].result.content), b[0].result.content_length), "payload 0");
    EXPECT_EQ(std::string(static_cast<const char *>(b[1].result.content), b[1].result.content_length), "payload 31");
    EXPECT_EQ(b[2].count, n_points);
    // The empty blob of point 3.
    EXPECT_EQ(b[3].count, 1u);
    EXPECT_EQ(b[3].result.content_length, 0u);
    // Any record with non-null content holds a buffer, and the empty one of point 3 is included.
    for (const auto & r : b)
        if (r.result.content != nullptr) release_tracked_buffer(h->tracker(), r.result.content);

    std::vector<kvn_ts_int64_aggregation_t> i = {record<kvn_ts_int64_aggregation_t>(9), record<kvn_ts_int64_aggregation_t>(2),
                                                record<kvn_ts_int64_aggregation_t>(16)};
    ASSERT_EQ(h->ts_int64_aggregate(token, series, {{}, "counter"}, kvn_ts_column_int64, i.size(), i.data()), kvn_e_ok);
    // The total is summed in `int64` so it can be compared exactly with the merged sum.
    std::int64_t total = 0;
    for (std::size_t k = 0; k < n_points; ++k) total += counter_of(k);
    EXPECT_EQ(i[0].result.value, total);
    EXPECT_EQ(i[1].result.value, -100);
    EXPECT_EQ(i[2].result.value, counter_of(10)); // 0, the smallest magnitude

    std::vector<kvn_ts_timestamp_aggregation_t> t = {record<kvn_ts_timestamp_aggregation_t>(3),
                                                    record<kvn_ts_timestamp_aggregation_t>(2)};
    ASSERT_EQ(h->ts_timestamp_aggregate(token, series, {{}, "stamp"}, kvn_ts_column_timestamp, t.size(), t.data()), kvn_e_ok);
    // `std::min` and `std::max` on `kvn::timespec` need its ordering operators; both start from
    // point 0 so the loop only has to widen them.
    kvn::timespec lo = stamp_of(0), hi = stamp_of(0);
    for (std::size_t k = 0; k < n_points; ++k)
    {
        lo = std::min(lo, stamp_of(k));
        hi = std::max(hi, stamp_of(k));
    }
    EXPECT_EQ(t[0].result.value, hi);
    EXPECT_EQ(t[1].result.value, lo);
    // The smallest stamp falls before the epoch, so negative seconds pass through the aggregation
    // and its merge.
    EXPECT_LT(lo.tv_sec, 0);
}

TEST_P(ts_operations, aggregation_errors)
{
    // A third record of kind 21: refused before anything is looked up; the first two are reset.
    std::vector<kvn_ts_double_aggregation_t> a = {record<kvn_ts_double_aggregation_t>(8),
                                                 record<kvn_ts_double_aggregation_t>(2),
                                                 record<kvn_ts_double_aggregation_t>(21)};
    // 77 is a marker that shows which records the failing call touched.
    for (auto & r : a) r.count = 77;
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, a.size(), a.data()), kvn_e_invalid_argument);
    // The records before the bad one are reset (count 0, then NaN), and the third keeps its 77.
    EXPECT_EQ(a[0].count, 0u);
    EXPECT_EQ(a[0].result.value, 0.0);
    EXPECT_TRUE(std::isnan(a[1].result.value));
    EXPECT_EQ(a[2].count, 77u);
    // A range that ends 1 ns before it begins.
    auto back = record<kvn_ts_double_aggregation_t>(8, {{10, 1}, {10, 0}});
    // The reversed range is refused as an argument error before any column lookup.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &back), kvn_e_invalid_argument);

    auto count = record<kvn_ts_double_aggregation_t>(8);
    // Lookup failures are told apart: a column of another type, a missing column, and an alias
    // hash with no table behind it.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "counter"}, 0, 1, &count), kvn_e_incompatible_type);
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "nope"}, 0, 1, &count), kvn_e_column_not_found);
    EXPECT_EQ(h->ts_double_aggregate(token, kvn::alias_hash(std::string("no table")), {{}, "value"}, 0, 1, &count),
              kvn_e_alias_not_found);

    auto blob_min = record<kvn_ts_blob_aggregation_t>(2);
    // These two kinds fail as errors rather than leaving partly filled records: kind 2 on a blob
    // column gives `invalid_reply`, and kind 4 on a timestamp column gives `not_implemented`.
    EXPECT_EQ(h->ts_blob_aggregate(token, series, {{}, "payload"}, 1, 1, &blob_min), kvn_e_invalid_reply);
    auto time_mean = record<kvn_ts_timestamp_aggregation_t>(4);
    EXPECT_EQ(h->ts_timestamp_aggregate(token, series, {{}, "stamp"}, 3, 1, &time_mean), kvn_e_not_implemented);

    // No record: the column is still looked up and every node asked.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, 0, nullptr), kvn_e_ok);
    // The same empty call with a bad column proves the lookup still runs when there are no
    // records.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "nope"}, 0, 0, nullptr), kvn_e_column_not_found);
}

TEST_P(ts_operations, a_handle_without_ring_or_endpoints_and_a_destroyed_handle_are_refused)
{
    // `fresh` has never been given a ring or endpoints, so the call stops at the connection check.
    handle fresh(5);
    auto count = record<kvn_ts_double_aggregation_t>(8);
    EXPECT_EQ(fresh.ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &count), kvn_e_not_connected);

    // The raw storage keeps the object's address in scope after the destructor has run, so the
    // call through `gone` reaches the registry check.
    alignas(handle) unsigned char storage[sizeof(handle)];
    auto * gone = new (storage) handle(5);
    gone->~handle();
    // The handle check asks the registry of live handles and never reads the object.
    EXPECT_EQ(gone->ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &count), kvn_e_invalid_handle);
    // Prepare functions report failure in the result's `error` field instead of a return code.
    EXPECT_EQ(gone->prepare_ts_get_ranges_request(series, {{}, "value"}, 0).error, kvn_e_invalid_handle);
}

TEST_P(ts_operations, ranges_of_every_column_type_become_c_points)
{
    auto r = h->prepare_ts_get_ranges_request(series, {{}, "value"}, kvn_ts_column_double);
    ASSERT_EQ(r.error, kvn_e_ok);
    // Preparing resolves the column and its type; the caller then fills in the intervals to read.
    r.intervals = {{everything.begin, everything.end}};
    ts_ranges<double> values;
    ASSERT_EQ(h->ts_double_get_ranges(token, r, values), kvn_e_ok);
    kvn_ts_double_point_t * points = nullptr;
    std::uint64_t count = 0;
    // `points_to_c` flattens the bucket-keyed results into one C array allocated through the
    // tracker, in time order, as the index-by-index check shows.
    ASSERT_EQ(points_to_c(h->tracker(), values, points, count), kvn_e_ok);
    ASSERT_EQ(count, n_points);
    for (std::size_t i = 0; i < n_points; ++i)
    {
        EXPECT_EQ(points[i].timestamp, time_of(i)) << i;
        // Point 5 holds NaN, which never compares equal, so it is checked with `isnan`.
        if (i == 5)
            EXPECT_TRUE(std::isnan(points[i].value));
        else
            EXPECT_EQ(points[i].value, value_of(i)) << i;
    }
    release_tracked_buffer(h->tracker(), points);

    auto s = h->prepare_ts_get_ranges_request(series, {{}, "stamp"}, kvn_ts_column_timestamp);
    // With an exclusive end, [`time_of(1)`, `time_of(3)`) yields points 1 and 2.
    s.intervals = {{time_of(1), time_of(3)}};
    ts_ranges<kvn::timespec> stamps;
    ASSERT_EQ(h->ts_timestamp_get_ranges(token, s, stamps), kvn_e_ok);
    kvn_ts_timestamp_point_t * tp = nullptr;
    ASSERT_EQ(points_to_c(h->tracker(), stamps, tp, count), kvn_e_ok);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(tp[0].value, stamp_of(1));
    EXPECT_EQ(tp[1].value, stamp_of(2));
    release_tracked_buffer(h->tracker(), tp);

    auto b = h->prepare_ts_get_ranges_request(series, {{}, "payload"}, kvn_ts_column_blob);
    b.intervals = {{time_of(3), time_of(4)}};
    ts_ranges<kvn::shared_buffer> blobs;
    ASSERT_EQ(h->ts_blob_get_ranges(token, b, blobs), kvn_e_ok);
    ASSERT_EQ(blobs.size(), 1u);
    ASSERT_EQ(blobs.begin()->second.size(), 1u);
    // An empty blob still arrives as a non-null buffer of size zero, distinct from a missing
    // value.
    ASSERT_TRUE(blobs.begin()->second.front().value);
    EXPECT_EQ(blobs.begin()->second.front().value->size(), 0u);

    auto c = h->prepare_ts_get_ranges_request(series, {{}, "counter"}, kvn_ts_column_int64);
    // From point 30 to the end, the expectation pins the result to points 30 and 31, so those are
    // the last two points.
    c.intervals = {{time_of(30), everything.end}};
    ts_ranges<std::int64_t> counters;
    ASSERT_EQ(h->ts_int64_get_ranges(token, c, counters), kvn_e_ok);
    std::vector<std::int64_t> seen;
    // The map is walked in bucket order and each bucket's list in its stored order.
    for (const auto & [base, list] : counters)
        for (const auto & p : list) seen.push_back(p.value);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{counter_of(30), counter_of(31)}));

    // A type mismatch is caught while preparing, before anything is sent.
    EXPECT_EQ(h->prepare_ts_get_ranges_request(series, {{}, "value"}, kvn_ts_column_int64).error, kvn_e_incompatible_type);
    EXPECT_EQ(h->prepare_ts_bitmap_ranges_request(series, {{}, "nope"}, 0).error, kvn_e_column_not_found);
}

TEST_P(ts_operations, evaluated_rows_select_points_and_aggregate_per_bucket)
{
    const ts_evaluation_results rows = negative_values();
    ASSERT_FALSE(rows.empty());
    // value < 0: points 0 to 7 (-4.0 .. -0.5) but not 5 (NaN).
    std::vector<std::size_t> expected = {0, 1, 2, 3, 4, 6, 7};

    auto r = h->prepare_ts_bitmap_ranges_request(series, {{}, "value"}, kvn_ts_column_double);
    ASSERT_EQ(r.error, kvn_e_ok);
    // Each evaluation result becomes one bitmap range of the request, copied in order.
    r.ranges.resize(rows.size());
    copy_bitmap_ranges(rows.begin(), rows.end(), r.ranges.data());
    ts_ranges<double> picked;
    ASSERT_EQ(h->ts_double_get_ranges_with_bitmaps(token, r, picked), kvn_e_ok);
    kvn_ts_double_point_t * points = nullptr;
    std::uint64_t count = 0;
    ASSERT_EQ(points_to_c(h->tracker(), picked, points, count), kvn_e_ok);
    // Point 5 is left out because NaN < 0 is false, so the evaluated bitmap skips it.
    ASSERT_EQ(count, expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
    {
        EXPECT_EQ(points[k].timestamp, time_of(expected[k]));
        EXPECT_EQ(points[k].value, value_of(expected[k]));
    }
    release_tracked_buffer(h->tracker(), points);

    // The column handle is read straight from the simulated ring so that the bitmap call can skip
    // the name lookup.
    const auto value = *ring->time_series().column(series, "value");
    auto sum = record<kvn_ts_double_aggregation_t>(9);
    ASSERT_EQ(h->ts_double_apply_bitmap_and_aggregate(token, series, value.handle.handle_first, kvn_ts_column_double,
                                                       value.handle.handle_second, rows, 1, &sum),
              kvn_e_ok);
    // The sum and count over the selected points only are compared exactly with the bitmap
    // aggregation.
    double total = 0.0;
    for (std::size_t k : expected) total += value_of(k);
    EXPECT_EQ(sum.result.value, total);
    EXPECT_EQ(sum.count, expected.size());
}

TEST_P(ts_operations, apply_bitmap_and_evaluate_refusals_and_empty_inputs)
{
    const auto value = *ring->time_series().column(series, "value");
    const ts_evaluation_results rows = negative_values();
    // Wraps the bitmap aggregation of the value column so each case varies only the records and
    // the selections.
    auto call = [&](std::vector<kvn_ts_double_aggregation_t> & a, const ts_evaluation_results & selections) {
        return h->ts_double_apply_bitmap_and_aggregate(token, series, value.handle.handle_first, kvn_ts_column_double,
                                                       value.handle.handle_second, selections, a.size(), a.data());
    };
    std::vector<kvn_ts_double_aggregation_t> two = {record<kvn_ts_double_aggregation_t>(8),
                                                   record<kvn_ts_double_aggregation_t>(8)};
    // Two records are refused here, while the single records below are accepted.
    EXPECT_EQ(call(two, rows), kvn_e_invalid_argument);
    // Kinds outside 0 to 20 are refused, none (21) and negative ones included.
    for (std::int32_t kind : {21, 22, 255, -1})
    {
        std::vector<kvn_ts_double_aggregation_t> one = {record<kvn_ts_double_aggregation_t>(kind)};
        EXPECT_EQ(call(one, rows), kvn_e_invalid_argument) << kind;
    }
    // No selection: nothing sent, the empty result leaves the record as it was.
    std::vector<kvn_ts_double_aggregation_t> one = {record<kvn_ts_double_aggregation_t>(8)};
    // 5 is a marker: an empty selection must leave the record untouched instead of resetting it.
    one[0].count = 5;
    EXPECT_EQ(call(one, ts_evaluation_results{}), kvn_e_ok);
    EXPECT_EQ(one[0].count, 5u);

    // Evaluation with no interval sends nothing and leaves the results untouched.
    ts_evaluation_results untouched(3);
    EXPECT_EQ(h->ts_evaluate_expression(token, series, "value", kvn_ts_column_double, 0, nullptr,
                                        binary(11, identifier("value"), real(0.0)), untouched),
              kvn_e_ok);
    EXPECT_EQ(untouched.size(), 3u);
    const kvn::time::interval all{everything.begin, everything.end};
    // Asking for an `int64` evaluation of the double column fails on the column type.
    EXPECT_EQ(h->ts_evaluate_expression(token, series, "value", kvn_ts_column_int64, 1, &all, identifier("value"),
                                        untouched),
              kvn_e_incompatible_type);
}

TEST_P(ts_operations, a_connection_failure_forgets_the_ring_and_the_next_call_walks_it_again)
{
    // A node that holds buckets of the series; on a larger ring not the one that answers the lookup.
    const std::size_t owner = ring->owner_of(series);
    // `victim` ends as the last bucket holder that is not the lookup owner; on one node it stays
    // the owner.
    std::size_t victim = owner;
    for (const auto & [bucket, holder] : ring->time_series().buckets(series, "value"))
        if (holder != owner) victim = holder;
    ASSERT_TRUE(ring->size() == 1 || victim != owner);
    ring->at(victim).shut_down();
    auto count = record<kvn_ts_double_aggregation_t>(8);
    const kvn_error_t e = h->ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &count);
    // Only the top four bits, which carry the error's origin, are compared, because the rest
    // depends on where the failure surfaced.
    EXPECT_EQ(e & 0xF0000000u, kvn_e_origin_connection) << std::hex << e;
    if (victim != owner)
    {
        // The lookup went through; the batch failed and the ring is forgotten.
        EXPECT_FALSE(h->connected());
    }
    // `restart()` must return false before the retry, or the remaining checks make no sense.
    ASSERT_FALSE(ring->at(victim).restart());
    count = record<kvn_ts_double_aggregation_t>(8);
    // The call after the failure walks the ring again from the endpoints and reaches every node.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &count), kvn_e_ok);
    EXPECT_EQ(count.count, n_points);
}

TEST_P(ts_operations, a_ring_walk_that_meets_a_node_twice_is_a_local_internal_error)
{
    // The first walk places one request per node, ids 0 to n - 1 in ring order, each keyed by its
    // node's center; a second walk into the same token meets the first node's group again.
    transaction_token operation;
    // The operation token is derived from the handle's token and starts with no groups.
    make_operation_token(operation, token);
    ts_column_lookup_request lookup{"value"};
    std::uint64_t counter = 0;
    // `counter` advances once per request placed, ending at the ring size after a full walk.
    ASSERT_EQ(broadcast_ts_payload(*h, operation, build_request_message_116(lookup), counter), kvn_e_ok);
    ASSERT_EQ(operation.groups.size(), ring->size());
    EXPECT_EQ(counter, ring->size());
    for (std::size_t i = 0; i < operation.groups.size(); ++i)
    {
        ASSERT_EQ(operation.groups[i].requests.size(), 1u);
        EXPECT_EQ(operation.groups[i].requests[0].key, operation.groups[i].node);
        EXPECT_EQ(operation.groups[i].requests[0].request_id, i);
        EXPECT_EQ(operation.groups[i].requests[0].flags, ts_ring_wide_flags);
    }
    // The repeated walk is refused locally, before anything is sent.
    EXPECT_EQ(broadcast_ts_payload(*h, operation, build_request_message_116(lookup), counter), kvn_e_internal_local);
    EXPECT_EQ(std::string(kvn_error_message(kvn_e_internal_local)), "A local internal error occurred.");
}

TEST_P(ts_operations, nodes_answering_another_number_of_results_than_records_are_an_invalid_reply)
{
    // Every node answers the double aggregation with one partial result whatever it was asked.
    ring->set_request_handler(114, [](sim::request_context & c, const kvn::chord::chord_carrier_request &,
                                      kvn::serialization::input_range &, kvn::protocol::result & result) {
        // One result: alternative 1 (count), count 3.
        result.content = c.storage.keep(std::vector<std::uint8_t>{0x01, 0x01, 0x03});
    });
    std::vector<kvn_ts_double_aggregation_t> two = {record<kvn_ts_double_aggregation_t>(8),
                                                   record<kvn_ts_double_aggregation_t>(8)};
    // Two records, but each node answers with one result, so the call fails as an invalid reply
    // and the records are reset.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, two.size(), two.data()), kvn_e_invalid_reply);
    EXPECT_EQ(two[0].count, 0u);
    EXPECT_EQ(std::string(kvn_error_message(kvn_e_invalid_reply)), "Invalid reply from the remote host.");

    // As many results as records: merged over the nodes.
    std::vector<kvn_ts_double_aggregation_t> one = {record<kvn_ts_double_aggregation_t>(8)};
    ASSERT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, one.size(), one.data()), kvn_e_ok);
    // Each node answers count 3 and the counts add up: 3 on one node, 9 on three.
    EXPECT_EQ(one[0].count, 3u * ring->size());
}

// Every `ts_operations` test runs on a one-node and a three-node ring, named `1_nodes` and
// `3_nodes`.
INSTANTIATE_TEST_SUITE_P(rings, ts_operations, ::testing::Values(1, 3),
                         [](const auto & info) { return std::to_string(info.param) + "_nodes"; });

// The large demo table: a geometric mean over thousands of values, whose plain product is far
// outside the range of a double.
class ts_large_table : public kvn::testing::connected_ring
{
protected:
    // Rows are one second apart, starting at `first_second`, as `rows_range` assumes.
    static constexpr std::size_t rows = 8000;
    static constexpr std::int64_t first_second = 1577836800; // 2020-01-01T00:00:00Z

    // Called by the base fixture to populate the ring; it keeps the id of the seeded series.
    void seed(sim::cluster & r) override { series = sim::seed_large_time_series(r, rows); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(connected_ring::SetUp());
        // The token is made after the base setup has connected `h`, since it needs the handle.
        ASSERT_EQ(make_transaction_token(token, *h, series, false, false), kvn_e_ok);
    }

    // Row 0 is exactly 0, and the values are negative for i from 3142 to 6283, where i × 0.001
    // lies between π and 2π. That makes 3142 negative rows, an even number.
    static double large_value_of(std::size_t i) { return std::sin(static_cast<double>(i) * 0.001) * 100.0; }

    // The geometric mean of rows [first, last) from logarithms: 0 with a zero among them, and the
    // sign of the product (the rows picked have an even number of negative values).
    static double reference(std::size_t first, std::size_t last)
    {
        // Summing logarithms in `long double` avoids the product: 3141 values near 50 multiply to
        // about 50^3141, far past a double's maximum of about 1.8e308.
        long double logs = 0.0L;
        std::size_t negative = 0;
        for (std::size_t i = first; i < last; ++i)
        {
            const double x = large_value_of(i);
            if (x == 0.0) return 0.0;
            if (x < 0.0) ++negative;
            logs += std::log(static_cast<long double>(std::fabs(x)));
        }
        EXPECT_EQ(negative % 2, 0u);
        // The exponential of the mean logarithm is the geometric mean's magnitude; an even count
        // of negatives keeps the sign positive.
        return static_cast<double>(std::exp(logs / static_cast<long double>(last - first)));
    }

    static kvn_ts_range_t rows_range(std::size_t first, std::size_t last)
    {
        // Row i sits at `first_second` + i seconds, so [first, last) in rows maps to the same
        // half-open range in seconds.
        return {{first_second + static_cast<std::int64_t>(first), 0}, {first_second + static_cast<std::int64_t>(last), 0}};
    }

    transaction_token token;
    kvn::id series{};
};

TEST_P(ts_large_table, geometric_mean_of_thousands_of_values)
{
    struct
    {
        const char * name;
        std::size_t first, last;
    } const cases[] = {
        {"the first 3141 s after 00:00:01, all positive (about 50.08)", 1, 3142},
        {"every row but the first, 3142 of them negative", 1, rows},
        {"every row, the first being 0", 0, rows},
        {"the last bucket only", 7200, rows},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        kvn_ts_double_aggregation_t mean{};
        mean.type = 6;
        mean.range = rows_range(c.first, c.last);
        ASSERT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, kvn_ts_column_double, 1, &mean), kvn_e_ok);
        // The count must equal the number of rows in the half-open range, e.g. 3141 for rows 1 to
        // 3142.
        EXPECT_EQ(mean.count, c.last - c.first);
        const double expected = reference(c.first, c.last);
        // A zero result is compared exactly; any other result is compared with a relative
        // tolerance of 1e-12.
        if (expected == 0.0) EXPECT_EQ(mean.result.value, 0.0);
        else EXPECT_NEAR(mean.result.value, expected, expected * 1e-12);
    }
    // Checks the reference itself against the value quoted in the first case's name.
    EXPECT_NEAR(reference(1, 3142), 50.08, 0.005);
}

INSTANTIATE_TEST_SUITE_P(rings, ts_large_table, ::testing::Values(1, 3),
                         [](const auto & info) { return std::to_string(info.param) + "_nodes"; });

// Faults of a three-node ring.
class ts_dispatch : public ts_operations
{
};

TEST_P(ts_dispatch, every_group_of_the_ring_needs_a_node_of_the_token)
{
    // A caller's token that names only the first node of the ring: the ring-wide request still has
    // a group for every node, and the two left out would be a silently missing share.
    transaction_token narrow;
    routing_part r = token.routing();
    r.nodes.resize(1);
    // The target moves to the one node left, so the narrowed routing stays consistent with itself.
    r.target = r.nodes.front().center;
    narrow.assign_routing(r);
    auto count = record<kvn_ts_double_aggregation_t>(8);
    EXPECT_EQ(h->ts_double_aggregate(narrow, series, {{}, "value"}, 0, 1, &count), kvn_e_unstable_cluster);
    // An unstable cluster also forgets the ring, like a connection failure.
    EXPECT_FALSE(h->connected());
}

TEST_P(ts_dispatch, a_single_carrier_reply_without_error_is_not_a_success)
{
    // Every carrier request is answered with one reply carrying generic error 0, whatever it
    // asked.
    ring->set_chord_handler(kvn::chord::message_index::carrier_requests,
                            [](sim::request_context &, const kvn::chord::chord_message &) {
                                kvn::chord::chord_carrier_reply one;
                                one.result.error = kvn::make_generic_error(0);
                                return kvn::chord::chord_message(one);
                            });
    auto count = record<kvn_ts_double_aggregation_t>(8);
    // Such a reply gives an invalid reply error, and the record's count is reset to 0.
    EXPECT_EQ(h->ts_double_aggregate(token, series, {{}, "value"}, 0, 1, &count), kvn_e_invalid_reply);
    EXPECT_EQ(count.count, 0u);
}

// Only the three-node ring is used, since each fault needs nodes left out of, or beyond, a single
// one.
INSTANTIATE_TEST_SUITE_P(three, ts_dispatch, ::testing::Values(3), [](const auto &) { return std::string("3_nodes"); });

} // namespace
