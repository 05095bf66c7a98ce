/*
 * Adapts the handle's typed timeseries members into free functions for query execution. Each
 * family — aggregate, apply bitmap and aggregate, get ranges, get ranges with bitmaps — is one
 * template that takes a pointer to a handle member. The per-type functions only choose that member
 * and the matching column type constant. Range requests are built from the caller's spans and run
 * on the handle, and the points are handed out either as a C array through `points_to_c` or as the
 * map itself. Allocation failures while a request is being built are returned as
 * `kvn_e_no_memory_local` instead of escaping as exceptions.
 */
#include "kvn/query/execution/ts_adapters.hpp"

#include "kvn/client/timeseries/ts_operations.hpp"

#include <new>
#include <stdexcept>
#include <vector>

namespace kvn::query {

namespace {

using kvn::client::handle;
using kvn::client::transaction_token;
using kvn::client::ts_column_reference;
using kvn::client::ts_ranges;

// The signature shared by the handle's per-type aggregate members, so one template can call
// whichever one a wrapper passes.
template <typename Record>
using aggregate_operation = kvn_error_t (handle::*)(const transaction_token &, const kvn::id &,
                                                    const ts_column_reference &, std::uint8_t, std::uint64_t, Record *);

// The signature of the per-type members that apply node selections to a column before aggregating;
// it carries a series value, a type, a column value and the selections.
template <typename Record>
using bitmap_aggregate_operation = kvn_error_t (handle::*)(const transaction_token &, const kvn::id &, std::uint64_t,
                                                           std::uint8_t, std::uint64_t,
                                                           const kvn::client::ts_evaluation_results &, std::uint64_t,
                                                           Record *);

// The signature of a ranges member: it takes a prepared request and fills a map of points keyed by
// range, with value type Value.
template <typename Request, typename Value>
using ranges_operation = kvn_error_t (handle::*)(const transaction_token &, const Request &, ts_ranges<Value> &);

template <typename Record>
kvn_error_t aggregate(handle & h, const transaction_token & token, const kvn::id & table,
                      const ts_column_reference & column, counted_span<Record> aggregations, std::uint8_t type,
                      aggregate_operation<Record> operation)
{
    // Calls the member through the pointer, passing the span's count and data unchanged. The
    // column's stored type is not checked here.
    return (h.*operation)(token, table, column, type, aggregations.count, aggregations.data);
}

template <typename Record>
kvn_error_t apply_bitmap(handle & h, const transaction_token & token, const kvn::id & table,
                         std::uint64_t series_value, std::uint8_t column_type, std::uint64_t column_value,
                         const ts_selections & selections, counted_span<Record> aggregations, std::uint8_t type,
                         bitmap_aggregate_operation<Record> operation)
{
    // The caller's column type must equal the type the wrapper names. For example, an int64 column
    // passed to the double variant returns "incompatible type" without any request being made.
    if (column_type != type) return kvn_e_incompatible_type;
    return (h.*operation)(token, table, series_value, type, column_value, selections, aggregations.count,
                          aggregations.data);
}

// Runs the operation on the prepared request into a fresh map (unless there is nothing to ask)
// and hands the map's points out as one C array; on failure the outputs stay as they were.
template <typename Request, typename Value, typename Point>
kvn_error_t read_points(handle & h, const transaction_token & token, const Request & request, bool ask,
                        ranges_operation<Request, Value> operation, Point *& points, std::uint64_t & count)
{
    ts_ranges<Value> found;
    if (ask)
    {
        // A nonzero error is returned as is; the outputs are untouched because nothing has been
        // converted yet.
        if (const kvn_error_t e = (h.*operation)(token, request, found)) return e;
    }
    // When nothing was asked, an empty map is converted.
    return kvn::client::points_to_c(h.tracker(), found, points, count);
}

// The same, the map itself handed out in place of the C array.
template <typename Request, typename Value>
kvn_error_t read_points(handle & h, const transaction_token & token, const Request & request, bool ask,
                        ranges_operation<Request, Value> operation, ts_ranges<Value> & out)
{
    ts_ranges<Value> found;
    if (ask)
    {
        if (const kvn_error_t e = (h.*operation)(token, request, found)) return e;
    }
    // The swap hands the fetched points out; whatever `out` held before moves into `found` and is
    // destroyed on return.
    out.swap(found);
    return kvn_e_ok;
}

template <typename Value, typename... Points>
kvn_error_t get_ranges(handle & h, const transaction_token & token, const kvn::id & table,
                       const ts_column_reference & column, ts_ranges_span ranges, std::uint8_t type,
                       ranges_operation<kvn::client::ts_get_ranges_request, Value> operation, Points &... points)
{
    try
    {
        // A request that failed to prepare returns its own error before any interval is copied.
        kvn::client::ts_get_ranges_request request = h.prepare_ts_get_ranges_request(table, column, type);
        if (request.error) return request.error;
        // A very large range count can make `reserve` throw `length_error`, which is reported as a
        // memory failure below.
        request.intervals.reserve(ranges.count);
        for (std::uint64_t i = 0; i < ranges.count; ++i)
            request.intervals.push_back({ranges.data[i].begin, ranges.data[i].end});
        // With zero ranges nothing is asked of the nodes, and the outputs receive an empty result.
        return read_points(h, token, request, ranges.count != 0, operation, points...);
    }
    catch (const std::bad_alloc &)
    {
        // bad_alloc from preparing, copying or fetching is returned as a code, so no exception
        // leaves the adapter.
        return kvn_e_no_memory_local;
    }
    catch (const std::length_error &)
    {
        // The length error from an oversized reservation is treated like an allocation failure.
        return kvn_e_no_memory_local;
    }
}

template <typename Value, typename... Points>
kvn_error_t get_ranges_with_bitmaps(handle & h, const transaction_token & token, const kvn::id & table,
                                    const ts_column_reference & column, const ts_selections & selections,
                                    std::uint8_t type,
                                    ranges_operation<kvn::client::ts_bitmap_ranges_request, Value> operation,
                                    Points &... points)
{
    try
    {
        // Prepared the same way as a ranges request; an error set during preparation is returned
        // before any selection is copied.
        kvn::client::ts_bitmap_ranges_request request = h.prepare_ts_bitmap_ranges_request(table, column, type);
        if (request.error) return request.error;
        // One bitmap range per selection, copied in the selections' order.
        request.ranges.resize(selections.size());
        kvn::client::copy_bitmap_ranges(selections.begin(), selections.begin() + request.ranges.size(),
                                        request.ranges.data());
        // Unlike plain ranges, the request is sent even when there are no selections.
        return read_points(h, token, request, true, operation, points...);
    }
    catch (const std::bad_alloc &)
    {
        // Only bad_alloc is mapped here; a `length_error` from `resize` would propagate.
        return kvn_e_no_memory_local;
    }
}

} // namespace

kvn_error_t ts_double_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                   const ts_column_reference & column,
                                   counted_span<kvn_ts_double_aggregation_t> aggregations)
{
    // The aggregate wrappers pass a fixed column type for the node call, and no mismatch with the
    // stored column is detected here.
    return aggregate(h, token, table, column, aggregations, kvn_ts_column_double, &handle::ts_double_aggregate);
}
kvn_error_t ts_blob_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                 const ts_column_reference & column, counted_span<kvn_ts_blob_aggregation_t> aggregations)
{
    // Blob aggregations go through the same template, with the blob column type and member.
    return aggregate(h, token, table, column, aggregations, kvn_ts_column_blob, &handle::ts_blob_aggregate);
}
kvn_error_t ts_int64_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                  const ts_column_reference & column, counted_span<kvn_ts_int64_aggregation_t> aggregations)
{
    return aggregate(h, token, table, column, aggregations, kvn_ts_column_int64, &handle::ts_int64_aggregate);
}
kvn_error_t ts_timestamp_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                      const ts_column_reference & column,
                                      counted_span<kvn_ts_timestamp_aggregation_t> aggregations)
{
    return aggregate(h, token, table, column, aggregations, kvn_ts_column_timestamp, &handle::ts_timestamp_aggregate);
}

kvn_error_t ts_double_apply_bitmap_and_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                    std::uint64_t series_value, std::uint8_t column_type,
                                                    std::uint64_t column_value, const ts_selections & selections,
                                                    counted_span<kvn_ts_double_aggregation_t> aggregations)
{
    // The double variant rejects any column type other than double before reaching the handle.
    return apply_bitmap(h, token, table, series_value, column_type, column_value, selections, aggregations,
                        kvn_ts_column_double, &handle::ts_double_apply_bitmap_and_aggregate);
}
kvn_error_t ts_blob_apply_bitmap_and_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                  std::uint64_t series_value, std::uint8_t column_type,
                                                  std::uint64_t column_value, const ts_selections & selections,
                                                  counted_span<kvn_ts_blob_aggregation_t> aggregations)
{
    // The blob variant rejects any column type other than blob, and so on for each type.
    return apply_bitmap(h, token, table, series_value, column_type, column_value, selections, aggregations,
                        kvn_ts_column_blob, &handle::ts_blob_apply_bitmap_and_aggregate);
}
kvn_error_t ts_int64_apply_bitmap_and_aggregate_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                   std::uint64_t series_value, std::uint8_t column_type,
                                                   std::uint64_t column_value, const ts_selections & selections,
                                                   counted_span<kvn_ts_int64_aggregation_t> aggregations)
{
    return apply_bitmap(h, token, table, series_value, column_type, column_value, selections, aggregations,
                        kvn_ts_column_int64, &handle::ts_int64_apply_bitmap_and_aggregate);
}
kvn_error_t ts_timestamp_apply_bitmap_and_aggregate_fn(handle & h, const transaction_token & token,
                                                       const kvn::id & table, std::uint64_t series_value,
                                                       std::uint8_t column_type, std::uint64_t column_value,
                                                       const ts_selections & selections,
                                                       counted_span<kvn_ts_timestamp_aggregation_t> aggregations)
{
    return apply_bitmap(h, token, table, series_value, column_type, column_value, selections, aggregations,
                        kvn_ts_column_timestamp, &handle::ts_timestamp_apply_bitmap_and_aggregate);
}

kvn_error_t ts_double_get_ranges_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                    const ts_column_reference & column, ts_ranges_span ranges,
                                    kvn_ts_double_point_t *& points, std::uint64_t & count)
{
    // The C array variants pass the points pointer and count through to `points_to_c`.
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_double, &handle::ts_double_get_ranges, points, count);
}
kvn_error_t ts_blob_get_ranges_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                  const ts_column_reference & column, ts_ranges_span ranges,
                                  kvn_ts_blob_point_t *& points, std::uint64_t & count)
{
    // Blob points are handed out as a C array like the others.
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_blob, &handle::ts_blob_get_ranges, points, count);
}
kvn_error_t ts_int64_get_ranges_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                   const ts_column_reference & column, ts_ranges_span ranges,
                                   kvn_ts_int64_point_t *& points, std::uint64_t & count)
{
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_int64, &handle::ts_int64_get_ranges, points, count);
}
kvn_error_t ts_timestamp_get_ranges_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                       const ts_column_reference & column, ts_ranges_span ranges,
                                       kvn_ts_timestamp_point_t *& points, std::uint64_t & count)
{
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_timestamp, &handle::ts_timestamp_get_ranges, points, count);
}

// Selection-driven reads of doubles into a C array.
kvn_error_t ts_double_get_ranges_with_bitmaps_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                 const ts_column_reference & column, const ts_selections & selections,
                                                 kvn_ts_double_point_t *& points, std::uint64_t & count)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_double,
                                   &handle::ts_double_get_ranges_with_bitmaps, points, count);
}
kvn_error_t ts_blob_get_ranges_with_bitmaps_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                               const ts_column_reference & column, const ts_selections & selections,
                                               kvn_ts_blob_point_t *& points, std::uint64_t & count)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_blob,
                                   &handle::ts_blob_get_ranges_with_bitmaps, points, count);
}
kvn_error_t ts_int64_get_ranges_with_bitmaps_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                const ts_column_reference & column, const ts_selections & selections,
                                                kvn_ts_int64_point_t *& points, std::uint64_t & count)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_int64,
                                   &handle::ts_int64_get_ranges_with_bitmaps, points, count);
}
kvn_error_t ts_timestamp_get_ranges_with_bitmaps_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                                    const ts_column_reference & column,
                                                    const ts_selections & selections,
                                                    kvn_ts_timestamp_point_t *& points, std::uint64_t & count)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_timestamp,
                                   &handle::ts_timestamp_get_ranges_with_bitmaps, points, count);
}

// The decoded overloads are chosen by the map's value type: double, int64 and timespec map to the
// double, int64 and timestamp members. Blobs have no decoded overload.
kvn_error_t ts_get_ranges_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                  const ts_column_reference & column, ts_ranges_span ranges, ts_ranges<double> & points)
{
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_double, &handle::ts_double_get_ranges, points);
}
kvn_error_t ts_get_ranges_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                  const ts_column_reference & column, ts_ranges_span ranges,
                                  ts_ranges<std::int64_t> & points)
{
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_int64, &handle::ts_int64_get_ranges, points);
}
kvn_error_t ts_get_ranges_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                  const ts_column_reference & column, ts_ranges_span ranges,
                                  ts_ranges<kvn::timespec> & points)
{
    return get_ranges(h, token, table, column, ranges, kvn_ts_column_timestamp, &handle::ts_timestamp_get_ranges,
                      points);
}

// Decoded reads driven by selections hand the map out in place of a C array.
kvn_error_t ts_get_ranges_with_bitmaps_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                               const ts_column_reference & column, const ts_selections & selections,
                                               ts_ranges<double> & points)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_double,
                                   &handle::ts_double_get_ranges_with_bitmaps, points);
}
kvn_error_t ts_get_ranges_with_bitmaps_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                               const ts_column_reference & column, const ts_selections & selections,
                                               ts_ranges<std::int64_t> & points)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_int64,
                                   &handle::ts_int64_get_ranges_with_bitmaps, points);
}
kvn_error_t ts_get_ranges_with_bitmaps_decoded(handle & h, const transaction_token & token, const kvn::id & table,
                                               const ts_column_reference & column, const ts_selections & selections,
                                               ts_ranges<kvn::timespec> & points)
{
    return get_ranges_with_bitmaps(h, token, table, column, selections, kvn_ts_column_timestamp,
                                   &handle::ts_timestamp_get_ranges_with_bitmaps, points);
}

kvn_error_t ts_evaluate_expression_fn(handle & h, const transaction_token & token, const kvn::id & table,
                                      const identifier & column, std::uint8_t column_type, ts_ranges_span ranges,
                                      const conditional_expression & condition, ts_selections & output)
{
    // The caller's C ranges are converted into intervals for the handle's evaluation call.
    std::vector<kvn::time::interval> intervals;
    try
    {
        // Room for the selections before the nodes' replies start appending to the vector.
        if (ranges.count != 0) output.reserve(10 * ranges.count);
        intervals.reserve(ranges.count);
        // Intervals keep the ranges' order and bounds unchanged.
        for (std::uint64_t i = 0; i < ranges.count; ++i) intervals.push_back({ranges.data[i].begin, ranges.data[i].end});
    }
    catch (const std::bad_alloc &)
    {
        // A reservation failure is returned as a memory failure, with the output possibly already
        // grown but still empty.
        return kvn_e_no_memory_local;
    }
    catch (const std::length_error &)
    {
        return kvn_e_no_memory_local;
    }
    // The evaluation runs outside the try block, so any exception it throws reaches the caller
    // unmapped. The replies are appended to `output`, and an empty interval list is passed on
    // unchanged.
    return h.ts_evaluate_expression<conditional_expression>(token, table, column, column_type, intervals.size(),
                                                            intervals.data(), condition, output);
}

} // namespace kvn::query
