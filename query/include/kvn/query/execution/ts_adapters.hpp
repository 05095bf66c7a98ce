#pragma once

// The functions through which the query engine reads time series: one set per column type, with
// the shapes the engine calls. Each fixes the column type the operation must find, adds what the
// engine's shape lacks (the C point array of a range read, room in the output vector) and
// forwards the rest to the handle's time-series operation. Every one returns a kvn_error_t.
//
//     kvn_ts_double_point_t * points = nullptr;
//     std::uint64_t count = 0;
//     const kvn_ts_range_t day{{0, 0}, {86400, 0}};
//     kvn_error_t e = ts_double_get_ranges_fn(h, token, series, {{}, "value"}, {1, &day}, points, count);
//     ...
//     kvn::client::release_tracked_buffer(h.tracker(), points);
//
// The points handed out belong to the handle's tracker until they are released through it.

#include "kvn/client/core/handle.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/query/language/condition.hpp"
#include "kvn/query/execution/ts_condition.hpp"

#include <cstdint>

namespace kvn::query {

// A caller's array as the engine passes it: the number of elements, then the first element.
template <typename T>
struct counted_span
{
    std::uint64_t count{0};
    T * data{nullptr};
};

using ts_ranges_span = counted_span<const kvn_ts_range_t>;
using ts_selections = kvn::client::ts_evaluation_results;

// Aggregations over time ranges; the operation answers 0xb1000022 for a column of another type.
kvn_error_t ts_double_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                   const kvn::id & table, const kvn::client::ts_column_reference & column,
                                   counted_span<kvn_ts_double_aggregation_t> aggregations);
kvn_error_t ts_blob_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                 const kvn::id & table, const kvn::client::ts_column_reference & column,
                                 counted_span<kvn_ts_blob_aggregation_t> aggregations);
kvn_error_t ts_int64_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                  const kvn::id & table, const kvn::client::ts_column_reference & column,
                                  counted_span<kvn_ts_int64_aggregation_t> aggregations);
kvn_error_t ts_timestamp_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                      const kvn::id & table, const kvn::client::ts_column_reference & column,
                                      counted_span<kvn_ts_timestamp_aggregation_t> aggregations);

// Aggregation of the rows that an evaluation selected. The column's values come from the table's
// column list; a column type code other than the function's is refused (0xb1000022) with nothing
// sent.
kvn_error_t ts_double_apply_bitmap_and_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                                    const kvn::id & table, std::uint64_t series_value,
                                                    std::uint8_t column_type, std::uint64_t column_value,
                                                    const ts_selections & selections,
                                                    counted_span<kvn_ts_double_aggregation_t> aggregations);
kvn_error_t ts_blob_apply_bitmap_and_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                                  const kvn::id & table, std::uint64_t series_value,
                                                  std::uint8_t column_type, std::uint64_t column_value,
                                                  const ts_selections & selections,
                                                  counted_span<kvn_ts_blob_aggregation_t> aggregations);
kvn_error_t ts_int64_apply_bitmap_and_aggregate_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                                   const kvn::id & table, std::uint64_t series_value,
                                                   std::uint8_t column_type, std::uint64_t column_value,
                                                   const ts_selections & selections,
                                                   counted_span<kvn_ts_int64_aggregation_t> aggregations);
kvn_error_t ts_timestamp_apply_bitmap_and_aggregate_fn(kvn::client::handle & h,
                                                       const kvn::client::transaction_token & token,
                                                       const kvn::id & table, std::uint64_t series_value,
                                                       std::uint8_t column_type, std::uint64_t column_value,
                                                       const ts_selections & selections,
                                                       counted_span<kvn_ts_timestamp_aggregation_t> aggregations);

// The points of the time ranges as one C array. No ranges: nothing is sent, the outputs become
// null and 0. On a failure the outputs are left as they were (but for a point array that could
// not be allocated: null and 0).
kvn_error_t ts_double_get_ranges_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                    const kvn::id & table, const kvn::client::ts_column_reference & column,
                                    ts_ranges_span ranges, kvn_ts_double_point_t *& points, std::uint64_t & count);
kvn_error_t ts_blob_get_ranges_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                  const kvn::id & table, const kvn::client::ts_column_reference & column,
                                  ts_ranges_span ranges, kvn_ts_blob_point_t *& points, std::uint64_t & count);
kvn_error_t ts_int64_get_ranges_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                   const kvn::id & table, const kvn::client::ts_column_reference & column,
                                   ts_ranges_span ranges, kvn_ts_int64_point_t *& points, std::uint64_t & count);
kvn_error_t ts_timestamp_get_ranges_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                       const kvn::id & table, const kvn::client::ts_column_reference & column,
                                       ts_ranges_span ranges, kvn_ts_timestamp_point_t *& points, std::uint64_t & count);

// The points of the rows that an evaluation selected, as one C array; outputs as above.
// The points of a column of fixed-size values as the nodes' replies decode, ranges by their start
// in milliseconds, points by their offset: for a caller that makes its own records of them without
// the C array between (blob points keep the C form, whose contents the tracker holds). On failure
// the map stays as it was.
kvn_error_t ts_get_ranges_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                  const kvn::id & table, const kvn::client::ts_column_reference & column,
                                  ts_ranges_span ranges, kvn::client::ts_ranges<double> & points);
kvn_error_t ts_get_ranges_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                  const kvn::id & table, const kvn::client::ts_column_reference & column,
                                  ts_ranges_span ranges, kvn::client::ts_ranges<std::int64_t> & points);
kvn_error_t ts_get_ranges_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                  const kvn::id & table, const kvn::client::ts_column_reference & column,
                                  ts_ranges_span ranges, kvn::client::ts_ranges<kvn::timespec> & points);
kvn_error_t ts_get_ranges_with_bitmaps_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                               const kvn::id & table, const kvn::client::ts_column_reference & column,
                                               const ts_selections & selections, kvn::client::ts_ranges<double> & points);
kvn_error_t ts_get_ranges_with_bitmaps_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                               const kvn::id & table, const kvn::client::ts_column_reference & column,
                                               const ts_selections & selections,
                                               kvn::client::ts_ranges<std::int64_t> & points);
kvn_error_t ts_get_ranges_with_bitmaps_decoded(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                               const kvn::id & table, const kvn::client::ts_column_reference & column,
                                               const ts_selections & selections,
                                               kvn::client::ts_ranges<kvn::timespec> & points);

kvn_error_t ts_double_get_ranges_with_bitmaps_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                                 const kvn::id & table, const kvn::client::ts_column_reference & column,
                                                 const ts_selections & selections, kvn_ts_double_point_t *& points,
                                                 std::uint64_t & count);
kvn_error_t ts_blob_get_ranges_with_bitmaps_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                               const kvn::id & table, const kvn::client::ts_column_reference & column,
                                               const ts_selections & selections, kvn_ts_blob_point_t *& points,
                                               std::uint64_t & count);
kvn_error_t ts_int64_get_ranges_with_bitmaps_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                                const kvn::id & table, const kvn::client::ts_column_reference & column,
                                                const ts_selections & selections, kvn_ts_int64_point_t *& points,
                                                std::uint64_t & count);
kvn_error_t ts_timestamp_get_ranges_with_bitmaps_fn(kvn::client::handle & h,
                                                    const kvn::client::transaction_token & token,
                                                    const kvn::id & table,
                                                    const kvn::client::ts_column_reference & column,
                                                    const ts_selections & selections,
                                                    kvn_ts_timestamp_point_t *& points, std::uint64_t & count);

// Evaluates the where condition on the column over the ranges into row selections appended to
// `output`, which first gets room for ten selections per range.
kvn_error_t ts_evaluate_expression_fn(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                      const kvn::id & table, const identifier & column, std::uint8_t column_type,
                                      ts_ranges_span ranges, const conditional_expression & condition,
                                      ts_selections & output);

} // namespace kvn::query
