// The query engine's time-series functions against simulated rings of one and three nodes holding
// the demo series, and the evaluation request as it carries a where condition of the query tree.

#include "kvn/query/execution/ts_adapters.hpp"

#include "kvn/client/core/transaction.hpp"
#include "kvn/client/timeseries/results.hpp"
#include "kvn/client/timeseries/ts_operations.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include "../shared/ts_demo_ring.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
namespace q = kvn::query;
using namespace kvn::client;

// Number of points in the demo series. Tests compare counts over the whole series against it.
constexpr std::size_t n_points = sim::demo_ts_points;

kvn::timespec time_of(std::size_t i) { return kvn::testing::demo_time_of(i); }
double value_of(std::size_t i) { return kvn::testing::demo_value_of(i); }
std::int64_t counter_of(std::size_t i) { return kvn::testing::demo_counter_of(i); }

// Spans about four billion seconds each side of the epoch, so one such range covers every demo
// point; the timestamp read at 535 expects all n_points back.
const kvn_ts_range_t everything{{-4'000'000'000, 0}, {4'000'000'000, 0}};

// value < 0: points 0 to 7 but 5 (NaN).
q::conditional_expression negative_values()
{
    return q::make_binary<q::less>(q::identifier("value"), 0.0);
}
// The rows the negative_values condition is expected to select, in time order. They are both the
// expected reads of the selection and the terms of the expected sum.
const std::vector<std::size_t> negative_points = {0, 1, 2, 3, 4, 6, 7};

// Sentinels that show an output left as it was.
auto * const untouched_points = reinterpret_cast<kvn_ts_double_point_t *>(std::uintptr_t{0x1000});
// Paired with untouched_points: an output that still holds these after a call was never written by
// it.
constexpr std::uint64_t untouched_count = 12345;

class ts_adapters : public kvn::testing::ts_demo_ring
{
protected:
    // Sums the frames held by every node of the ring, so that it counts requests however the
    // series is spread over one or three nodes.
    std::size_t frames_received()
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < ring->size(); ++i) n += ring->at(i).received_frames().size();
        return n;
    }
    // Clears every node's received frames, so the next frames_received counts only the calls made
    // after this.
    void forget_frames()
    {
        for (std::size_t i = 0; i < ring->size(); ++i) ring->at(i).clear_received_frames();
    }

    // Evaluates value < 0 over the whole series on the double column "value" and returns the
    // selections. The call's code is checked with EXPECT, because gtest's ASSERT macros only work
    // in functions returning void.
    q::ts_selections selected_rows()
    {
        q::ts_selections rows;
        const kvn_ts_range_t all = everything;
        EXPECT_EQ(q::ts_evaluate_expression_fn(*h, token, series, q::identifier("value"), kvn_ts_column_double, {1, &all},
                                               negative_values(), rows),
                  kvn_e_ok);
        return rows;
    }

    // Forwards to the base ring's record builder with the whole-series range as default, so a test
    // can name just the kind.
    template <typename Record>
    static Record record(std::int32_t kind, kvn_ts_range_t range = everything)
    {
        return ts_demo_ring::record<Record>(kind, range);
    }
};

TEST_P(ts_adapters, get_ranges_of_every_column_type_hand_out_one_c_array)
{
    // The first range ends at time_of(2) and yields points 0 and 1 only, so its end is exclusive;
    // the second runs from time_of(30) to the end of everything and yields 30 and 31.
    const kvn_ts_range_t two[] = {{time_of(0), time_of(2)}, {time_of(30), everything.end}};

    // Starting from the sentinels shows that a successful call overwrites both the pointer and the
    // count.
    kvn_ts_double_point_t * d = untouched_points;
    std::uint64_t count = untouched_count;
    ASSERT_EQ(q::ts_double_get_ranges_fn(*h, token, series, {{}, "value"}, {2, two}, d, count), kvn_e_ok);
    ASSERT_EQ(count, 4u);
    const std::size_t expected[] = {0, 1, 30, 31};
    for (std::size_t k = 0; k < 4; ++k)
    {
        EXPECT_EQ(d[k].timestamp, time_of(expected[k]));
        EXPECT_EQ(d[k].value, value_of(expected[k]));
    }
    // The array comes from the handle's tracker and goes back through it.
    release_tracked_buffer(h->tracker(), d);

    kvn_ts_int64_point_t * i = nullptr;
    ASSERT_EQ(q::ts_int64_get_ranges_fn(*h, token, series, {{}, "counter"}, {2, two}, i, count), kvn_e_ok);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(i[3].value, counter_of(31));
    release_tracked_buffer(h->tracker(), i);

    kvn_ts_timestamp_point_t * t = nullptr;
    ASSERT_EQ(q::ts_timestamp_get_ranges_fn(*h, token, series, {{}, "stamp"}, {1, &everything}, t, count), kvn_e_ok);
    EXPECT_EQ(count, n_points);
    release_tracked_buffer(h->tracker(), t);

    kvn_ts_blob_point_t * b = nullptr;
    // A count of 1 takes only the first element of two, so only points 0 and 1 come back and b[1]
    // is the second point's payload.
    ASSERT_EQ(q::ts_blob_get_ranges_fn(*h, token, series, {{}, "payload"}, {1, two}, b, count), kvn_e_ok);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(static_cast<const char *>(b[1].content), b[1].content_length), "payload 1");
    release_tracked_buffer(h->tracker(), b);
}

// The decoded ranges hold the very points of the C array, in its order; with a selection too; a
// column of another type or none leaves the map as it was.
TEST_P(ts_adapters, decoded_ranges_hold_the_points_of_the_c_array)
{
    const kvn_ts_range_t two[] = {{time_of(0), time_of(2)}, {time_of(30), everything.end}};
    // Turns a decoded range map into (absolute time, value) pairs, in map and point order, by
    // adding each point's offset to its range start.
    const auto flattened = [](const auto & ranges) {
        std::vector<std::pair<kvn::timespec, decltype(ranges.begin()->second.front().value)>> out;
        for (const auto & [start, points] : ranges)
            for (const auto & p : points) out.emplace_back(kvn::client::point_time(start, p.offset), p.value);
        return out;
    };

    kvn::client::ts_ranges<double> doubles;
    // The decoded form and the C array are fetched with the same column and ranges, so they must
    // match point for point.
    ASSERT_EQ(q::ts_get_ranges_decoded(*h, token, series, {{}, "value"}, {2, two}, doubles), kvn_e_ok);
    kvn_ts_double_point_t * d = nullptr;
    std::uint64_t count = 0;
    ASSERT_EQ(q::ts_double_get_ranges_fn(*h, token, series, {{}, "value"}, {2, two}, d, count), kvn_e_ok);
    const auto decoded = flattened(doubles);
    ASSERT_EQ(decoded.size(), count);
    ASSERT_EQ(count, 4u);
    for (std::size_t k = 0; k < count; ++k)
    {
        EXPECT_EQ(decoded[k].first, d[k].timestamp);
        EXPECT_EQ(decoded[k].second, d[k].value);
    }
    release_tracked_buffer(h->tracker(), d);

    kvn::client::ts_ranges<std::int64_t> counters;
    ASSERT_EQ(q::ts_get_ranges_decoded(*h, token, series, {{}, "counter"}, {2, two}, counters), kvn_e_ok);
    ASSERT_EQ(flattened(counters).size(), 4u);
    EXPECT_EQ(flattened(counters)[3], std::make_pair(time_of(31), counter_of(31)));

    kvn::client::ts_ranges<kvn::timespec> stamps;
    ASSERT_EQ(q::ts_get_ranges_decoded(*h, token, series, {{}, "stamp"}, {1, &everything}, stamps), kvn_e_ok);
    EXPECT_EQ(flattened(stamps).size(), n_points);

    // The same selection drives both the decoded and the C-array read below.
    const q::ts_selections rows = selected_rows();
    kvn::client::ts_ranges<double> selected;
    ASSERT_EQ(q::ts_get_ranges_with_bitmaps_decoded(*h, token, series, {{}, "value"}, rows, selected), kvn_e_ok);
    ASSERT_EQ(q::ts_double_get_ranges_with_bitmaps_fn(*h, token, series, {{}, "value"}, rows, d, count), kvn_e_ok);
    ASSERT_EQ(flattened(selected).size(), count);
    for (std::size_t k = 0; k < count; ++k)
    {
        const double v = flattened(selected)[k].second;
        // A NaN never equals itself, so two NaNs count as a match here.
        EXPECT_TRUE(v == d[k].value || (std::isnan(v) && std::isnan(d[k].value))) << k;
    }
    release_tracked_buffer(h->tracker(), d);

    for (const char * column : {"counter", "nope"})
    {
        // Each failing call gets a copy of the earlier result; comparing it afterwards shows that
        // a wrong-typed ("counter") or unknown ("nope") column leaves the map as it was.
        kvn::client::ts_ranges<double> kept = doubles;
        EXPECT_NE(q::ts_get_ranges_decoded(*h, token, series, {{}, column}, {1, &everything}, kept), kvn_e_ok) << column;
        EXPECT_EQ(kept, doubles) << column;
    }
}

TEST_P(ts_adapters, get_ranges_without_ranges_only_looks_the_column_up)
{
    ts_column_description d;
    kvn::uuid entry;
    // The first lookup also opens the sessions, so only the second one gives the steady frame
    // count of a lookup.
    ASSERT_EQ(h->lookup_column(d, entry, series, "value"), kvn_e_ok); // sessions are open from here on
    forget_frames();
    ASSERT_EQ(h->lookup_column(d, entry, series, "value"), kvn_e_ok);
    const std::size_t lookup = frames_received();
    ASSERT_GT(lookup, 0u);

    forget_frames();
    kvn_ts_double_point_t * points = untouched_points;
    std::uint64_t count = untouched_count;
    // With no ranges the operation only performs the lookup: the frame count equals a lookup's,
    // the pointer is set to null and the count to zero.
    EXPECT_EQ(q::ts_double_get_ranges_fn(*h, token, series, {{}, "value"}, {0, nullptr}, points, count), kvn_e_ok);
    EXPECT_EQ(points, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(frames_received(), lookup);

    // With a range every node is asked besides.
    forget_frames();
    // A range adds the requests to the nodes on top of the lookup's frames.
    ASSERT_EQ(q::ts_double_get_ranges_fn(*h, token, series, {{}, "value"}, {1, &everything}, points, count), kvn_e_ok);
    EXPECT_GT(frames_received(), lookup);
    release_tracked_buffer(h->tracker(), points);
}

TEST_P(ts_adapters, a_column_of_another_type_or_a_failed_lookup_leaves_the_outputs_alone)
{
    struct case_
    {
        const char * column;
        kvn_error_t expected;
    };
    // "counter" exists but holds int64 values, while "nope" is missing; each gives its own code.
    for (const case_ c : {case_{"counter", kvn_e_incompatible_type}, case_{"nope", kvn_e_column_not_found}})
    {
        kvn_ts_double_point_t * points = untouched_points;
        std::uint64_t count = untouched_count;
        EXPECT_EQ(q::ts_double_get_ranges_fn(*h, token, series, {{}, c.column}, {1, &everything}, points, count),
                  c.expected)
            << c.column;
        // Both outputs still hold their sentinels, so a failed call writes neither.
        EXPECT_EQ(points, untouched_points);
        EXPECT_EQ(count, untouched_count);
        // One default selection is enough to reach the column check of the bitmap read.
        q::ts_selections rows(1);
        EXPECT_EQ(q::ts_double_get_ranges_with_bitmaps_fn(*h, token, series, {{}, c.column}, rows, points, count),
                  c.expected)
            << c.column;
        EXPECT_EQ(points, untouched_points);
        EXPECT_EQ(count, untouched_count);
    }
    // Every aggregate function names its own column type.
    auto sum = record<kvn_ts_double_aggregation_t>(9);
    EXPECT_EQ(q::ts_double_aggregate_fn(*h, token, series, {{}, "counter"}, {1, &sum}), kvn_e_incompatible_type);
    auto first = record<kvn_ts_int64_aggregation_t>(0);
    EXPECT_EQ(q::ts_int64_aggregate_fn(*h, token, series, {{}, "value"}, {1, &first}), kvn_e_incompatible_type);
    auto last = record<kvn_ts_blob_aggregation_t>(1);
    EXPECT_EQ(q::ts_blob_aggregate_fn(*h, token, series, {{}, "stamp"}, {1, &last}), kvn_e_incompatible_type);
    auto max = record<kvn_ts_timestamp_aggregation_t>(3);
    EXPECT_EQ(q::ts_timestamp_aggregate_fn(*h, token, series, {{}, "payload"}, {1, &max}), kvn_e_incompatible_type);
}

TEST_P(ts_adapters, aggregations_of_every_column_type)
{
    // The range starts at time_of(6), so the expected total adds the values of points 6 to
    // n_points - 1, in the same order as the loop below.
    auto sum = record<kvn_ts_double_aggregation_t>(9, {time_of(6), everything.end});
    ASSERT_EQ(q::ts_double_aggregate_fn(*h, token, series, {{}, "value"}, {1, &sum}), kvn_e_ok);
    double total = 0.0;
    for (std::size_t k = 6; k < n_points; ++k) total += value_of(k);
    EXPECT_EQ(sum.result.value, total);

    auto least = record<kvn_ts_int64_aggregation_t>(2);
    ASSERT_EQ(q::ts_int64_aggregate_fn(*h, token, series, {{}, "counter"}, {1, &least}), kvn_e_ok);
    EXPECT_EQ(least.result.value, -100);

    auto count = record<kvn_ts_blob_aggregation_t>(8);
    ASSERT_EQ(q::ts_blob_aggregate_fn(*h, token, series, {{}, "payload"}, {1, &count}), kvn_e_ok);
    // Every point of the payload column is counted, so the count equals the number of demo points.
    EXPECT_EQ(count.count, n_points);

    auto first = record<kvn_ts_timestamp_aggregation_t>(0);
    ASSERT_EQ(q::ts_timestamp_aggregate_fn(*h, token, series, {{}, "stamp"}, {1, &first}), kvn_e_ok);
    // Over the whole series the first timestamp aggregate is keyed at the series' first point.
    EXPECT_EQ(first.result.timestamp, time_of(0));
}

TEST_P(ts_adapters, a_where_condition_of_the_query_tree_selects_rows_that_are_read_and_aggregated)
{
    // An empty selection would make the reads below pass trivially.
    const q::ts_selections rows = selected_rows();
    ASSERT_FALSE(rows.empty());

    kvn_ts_double_point_t * points = nullptr;
    std::uint64_t count = 0;
    ASSERT_EQ(q::ts_double_get_ranges_with_bitmaps_fn(*h, token, series, {{}, "value"}, rows, points, count), kvn_e_ok);
    // Only the selected rows come back, each at its own point's time and value.
    ASSERT_EQ(count, negative_points.size());
    for (std::size_t k = 0; k < count; ++k)
    {
        EXPECT_EQ(points[k].timestamp, time_of(negative_points[k]));
        EXPECT_EQ(points[k].value, value_of(negative_points[k]));
    }
    release_tracked_buffer(h->tracker(), points);

    // The column's handle pair comes from the store directly, so the bitmap aggregation is given
    // the handles rather than a name to look up.
    const auto value = *ring->time_series().column(series, "value");
    auto sum = record<kvn_ts_double_aggregation_t>(9);
    ASSERT_EQ(q::ts_double_apply_bitmap_and_aggregate_fn(*h, token, series, value.handle.handle_first,
                                                          kvn_ts_column_double, value.handle.handle_second, rows,
                                                          {1, &sum}),
              kvn_e_ok);
    double total = 0.0;
    for (std::size_t k : negative_points) total += value_of(k);
    EXPECT_EQ(sum.result.value, total);
    // The count matches the seven selected rows.
    EXPECT_EQ(sum.count, negative_points.size());

    // The same rows picked from the int64 column: a condition on one column selects rows of the
    // series, read through the other column's functions.
    const auto counter = *ring->time_series().column(series, "counter");
    // Rows chosen by a condition on the double column are applied to the int64 column; the test
    // expects the largest counter among them at point 7, the last selected row.
    auto most = record<kvn_ts_int64_aggregation_t>(3);
    ASSERT_EQ(q::ts_int64_apply_bitmap_and_aggregate_fn(*h, token, series, counter.handle.handle_first,
                                                         kvn_ts_column_int64, counter.handle.handle_second, rows,
                                                         {1, &most}),
              kvn_e_ok);
    EXPECT_EQ(most.result.value, counter_of(7));
}

TEST_P(ts_adapters, bitmap_aggregation_refuses_another_column_type_before_anything_is_asked)
{
    const q::ts_selections rows = selected_rows();
    auto sum = record<kvn_ts_double_aggregation_t>(9);
    // A count set beforehand shows, at the end of the test, that no refused call wrote the
    // aggregation.
    sum.count = 7;
    // Passed on, the call would reach the handle check of the operation; it does not get that far.
    alignas(handle) unsigned char storage[sizeof(handle)];
    auto * gone = new (storage) handle(5);
    gone->~handle();
    // A column type that differs from the function's own is refused before the handle is used. The
    // same call with the matching double type gets as far as the handle check and reports
    // kvn_e_invalid_handle instead.
    EXPECT_EQ(q::ts_double_apply_bitmap_and_aggregate_fn(*gone, token, series, 1, kvn_ts_column_timestamp, 2, rows,
                                                          {1, &sum}),
              kvn_e_incompatible_type);
    EXPECT_EQ(q::ts_double_apply_bitmap_and_aggregate_fn(*gone, token, series, 1, kvn_ts_column_double, 2, rows,
                                                          {1, &sum}),
              kvn_e_invalid_handle);
    auto blob = record<kvn_ts_blob_aggregation_t>(8);
    EXPECT_EQ(q::ts_blob_apply_bitmap_and_aggregate_fn(*gone, token, series, 1, kvn_ts_column_double, 2, rows,
                                                        {1, &blob}),
              kvn_e_incompatible_type);
    auto i = record<kvn_ts_int64_aggregation_t>(8);
    EXPECT_EQ(q::ts_int64_apply_bitmap_and_aggregate_fn(*gone, token, series, 1, kvn_ts_column_blob, 2, rows, {1, &i}),
              kvn_e_incompatible_type);
    auto t = record<kvn_ts_timestamp_aggregation_t>(8);
    EXPECT_EQ(q::ts_timestamp_apply_bitmap_and_aggregate_fn(*gone, token, series, 1, kvn_ts_column_int64, 2, rows,
                                                             {1, &t}),
              kvn_e_incompatible_type);
    // None of the refused calls changed the count set at the start.
    EXPECT_EQ(sum.count, 7u);
}

TEST_P(ts_adapters, evaluation_makes_room_for_ten_selections_a_range_before_it_asks)
{
    // The column is of another type, so the operation stops at its lookup: what the output holds
    // then was made before the operation ran.
    const kvn_ts_range_t three[] = {everything, everything, everything};
    q::ts_selections out;
    EXPECT_EQ(q::ts_evaluate_expression_fn(*h, token, series, q::identifier("value"), kvn_ts_column_int64, {3, three},
                                           negative_values(), out),
              kvn_e_incompatible_type);
    // Three ranges at ten selections each make at least 30 reserved entries, and they are reserved
    // before the type check fails, which leaves the vector empty.
    EXPECT_GE(out.capacity(), 30u);
    EXPECT_TRUE(out.empty());

    // No range: no room made, yet the operation still runs (and looks the column up).
    q::ts_selections none;
    EXPECT_EQ(q::ts_evaluate_expression_fn(*h, token, series, q::identifier("value"), kvn_ts_column_int64, {0, nullptr},
                                           negative_values(), none),
              kvn_e_incompatible_type);
    // No range means nothing is reserved, even though the lookup still runs and fails on the type.
    EXPECT_EQ(none.capacity(), 0u);
    // With the right type and no range the call succeeds and selects nothing.
    EXPECT_EQ(q::ts_evaluate_expression_fn(*h, token, series, q::identifier("value"), kvn_ts_column_double, {0, nullptr},
                                           negative_values(), none),
              kvn_e_ok);
    EXPECT_TRUE(none.empty());
}

// Runs each test on one and on three nodes, named "1_nodes" and "3_nodes".
INSTANTIATE_TEST_SUITE_P(rings, ts_adapters, ::testing::Values(1, 3),
                         [](const auto & info) { return std::to_string(info.param) + "_nodes"; });

// Message 124 carrying conditions of the query tree: the condition's bytes after the fixed part.
std::vector<std::uint8_t> condition_bytes(const q::conditional_expression & condition)
{
    // Only the condition is set; the other fields keep their defaults, which the fixed size below
    // assumes.
    ts_evaluate_request<q::conditional_expression> request;
    request.condition = condition;
    const ts_request_payload p = build_request_message_124(request);
    EXPECT_FALSE(p.error);
    const auto * bytes = reinterpret_cast<const std::uint8_t *>(p.view.data());
    // id (2), series (32), handles (1 + 1), text (1), count (1), column type (1).
    constexpr std::size_t fixed = 2 + 32 + 2 + 1 + 1 + 1;
    EXPECT_GE(p.view.size(), fixed);
    // Returns only the encoded condition, so each expectation below compares that encoding alone.
    return {bytes + fixed, bytes + p.view.size()};
}

// Each expected vector is compared whole, so any extra, missing or reordered byte of a node's
// encoding fails the case.
TEST(ts_condition_wire, every_kind_of_node_of_the_query_tree)
{
    using bytes = std::vector<std::uint8_t>;
    // value < 0.5
    EXPECT_EQ(condition_bytes(q::make_binary<q::less>(q::identifier("value"), 0.5)),
              (bytes{0x0B, 0x05, 0x05, 'v', 'a', 'l', 'u', 'e', 0x01, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
    // not (x = -1) and true
    EXPECT_EQ(condition_bytes(q::make_binary<q::and_>(
                  q::make_unary<q::not_>(q::make_binary<q::equal>(q::identifier("x"), std::int64_t{-1})), true)),
              (bytes{0x07, 0x0F, 0x09, 0x05, 0x01, 'x', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80}));
    // -(y) >= 1970-01-01T00:00:01.000000002 or false
    EXPECT_EQ(condition_bytes(q::make_binary<q::or_>(
                  q::make_binary<q::greater_equal>(q::make_unary<q::negation>(q::identifier("y")), kvn::timespec{1, 2}),
                  false)),
              (bytes{0x08, 0x0E, 0x10, 0x05, 0x01, 'y', 0x03, 0x01, 0x02, 0x02, 0x04}));
    // name ~* 'a.c', name = 'abc'
    q::conditional_expression match(std::in_place_type<q::binary_node<q::insensitive_match>>,
                                    q::make_insensitive_match(q::identifier("n"), "a.c"));
    // The insensitive match is put in the variant explicitly with std::in_place_type, while the
    // other nodes below come from make_binary.
    EXPECT_EQ(condition_bytes(match), (bytes{0x18, 0x05, 0x01, 'n', 0x06, 0x03, 'a', '.', 'c'}));
    EXPECT_EQ(condition_bytes(q::make_binary<q::equal>(q::identifier("n"), std::string("abc"))),
              (bytes{0x09, 0x05, 0x01, 'n', 0x04, 0x03, 'a', 'b', 'c'}));
    // a + b * 2
    EXPECT_EQ(condition_bytes(q::make_binary<q::plus>(q::identifier("a"),
                                                      q::make_binary<q::times>(q::identifier("b"), std::int64_t{2}))),
              (bytes{0x11, 0x05, 0x01, 'a', 0x13, 0x05, 0x01, 'b', 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ts_condition_wire, the_column_name_is_looked_up_with_its_nul_and_sent_without)
{
    // Only the text is sent here; the lookup's NUL is the operation's (see the end-to-end tests).
    ts_evaluate_request<q::conditional_expression> request;
    // A non-empty text shifts every later field, which is what the offsets checked below trace.
    request.text = "value";
    request.condition = std::int64_t{1};
    const ts_request_payload p = build_request_message_124(request);
    ASSERT_FALSE(p.error);
    const auto * b = reinterpret_cast<const std::uint8_t *>(p.view.data());
    // Offset 36 follows the id (2), series (32) and two handle bytes; the 5 there matches the five
    // characters of "value" that follow from offset 37.
    EXPECT_EQ(b[36], 0x05);
    EXPECT_EQ(std::memcmp(b + 37, "value", 5), 0);
    // 37 + 5 = 42, the first byte after the text.
    EXPECT_EQ(b[42], 0x00); // no interval
}

} // namespace
