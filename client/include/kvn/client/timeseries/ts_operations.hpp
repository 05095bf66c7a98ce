#pragma once

// The time-series operations on one column of one series (members of kvn::client::handle):
// aggregate over time ranges, read the points of time ranges, evaluate a single-column condition
// into row selections, read or aggregate the rows those selections pick.
//
//     kvn::client::transaction_token token;                 // made by the caller beforehand
//     kvn_ts_double_aggregation_t a{};
//     a.type = 8;                                           // count
//     a.range = {{0, 0}, {3600, 0}};
//     kvn_error_t e = h.ts_double_aggregate(token, series, {{}, "value"}, kvn_ts_column_double, 1, &a);
//
// Every operation looks the column up at the node that owns the series, places its request in its
// own copy of the caller's token (ring-wide: one carrier request per ring node, all viewing one
// encoded message; per bucket: one per row selection, grouped under the node that owns the
// bucket), dispatches the batch and folds the nodes' replies into a policy (ts_policies.hpp). A
// failure whose code has the connection origin forgets the ring, so that the next operation walks
// it again. Results are written into the caller's records only after every node answered.

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/client/timeseries/policies.hpp"
#include "kvn/client/timeseries/requests.hpp"
#include "kvn/sys/memory_budget.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace kvn::client {

// Carrier-request fields of the two placements.
inline constexpr std::uint16_t ts_ring_wide_flags = 8;
inline constexpr std::uint16_t ts_bucket_flags = 0;

// The lookup of one column (message 116) for the series; the node found is where it goes. The
// request's target stays zero, as in every request of this client.
built_carrier_request make_ts_column_lookup_entry(const kvn::id & series, const ts_column_lookup_request & request,
                                                  const kvn::chord::node_info & node);
// The bitmap aggregation (message 126) of one bucket.
built_carrier_request make_ts_bitmap_aggregate_entry(const kvn::id & bucket, const ts_bitmap_aggregate_request & request,
                                                     std::uint64_t request_number, const kvn::uuid & stamp);

// Sends message 116 to the owner of the series, with the retries of a routed request.
operation_result send_ts_column_lookup(handle & h, const kvn::id & series, std::string_view name,
                                       kvn::chord::chord_message & reply);

// The aggregation records turned into specs, each record's results reset first: 0xc2000018 for a
// kind outside 0 to 20 (that record untouched) or a range that ends before it begins (that record
// reset already).
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_double_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs);
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_int64_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs);
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_blob_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs);
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_timestamp_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs);

// Places one encoded message for every node of the handle's ring into the token, walking the ring
// from the lowest center id; request ids count on from `counter`. 0xd2000012 when the ring is
// empty or has no owner for a key, 0xe3000002 when the walk meets a node twice, the encoding's
// error translated.
kvn_error_t broadcast_ts_payload(handle & h, transaction_token & token, ts_request_payload payload,
                                 std::uint64_t & counter);

// Places the request of one row selection under the node that owns its bucket.
error_code add_bucket_request(transaction_token & token, std::size_t selections, std::uint64_t bucket,
                              const kvn::id & series, const ts_bitmap_aggregate_request & request);

// Each selection's range and rows, in order, into the next bitmap range.
void copy_bitmap_ranges(ts_evaluation_results::const_iterator first, ts_evaluation_results::const_iterator last,
                        ts_bitmap_range * out);

// The operation token: the routing part of the caller's token, no groups, no payloads.
void make_operation_token(transaction_token & operation, const transaction_token & caller);

// A failed dispatch as the operation reports it; a code of the connection origin forgets the ring.
kvn_error_t dispatch_failure(handle & h, const error_code & ec) noexcept;

// Places a ring-wide request and runs it with the policy: the procedure of the get-ranges
// operations and of evaluate expression.
template <typename Policy>
kvn_error_t run_ring_wide(handle & h, const transaction_token & token, ts_request_payload payload,
                          const std::shared_ptr<Policy> & policy)
{
    try
    {
        // A request of a million windows or rows is large itself: it counts against the budget of
        // the request it serves until every node has answered.
        const kvn::sys::memory_charge held =
            kvn::sys::charge_current_budget(payload.buffer ? payload.buffer->size() : 0);
        transaction tx(&h, token.routing());
        transaction_token operation;
        make_operation_token(operation, token);
        std::uint64_t counter = 0;
        if (const kvn_error_t e = broadcast_ts_payload(h, operation, std::move(payload), counter)) return e;
        if (const error_code ec = h.dispatch_carrier_batch<ts_batch_policy<Policy>>(operation, policy))
            return dispatch_failure(h, ec);
        return kvn_e_ok;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

// A request record for the column: its `error` is 0xc200001c for an invalid handle, the lookup's
// code, or 0xb1000022 for a column of another type; otherwise the series, the column's handle and
// type are filled in.
template <typename Request>
Request prepare_column_request(handle & h, const kvn::id & series, std::string_view name, std::uint8_t expected_type)
{
    Request r;
    if (!is_valid_handle(&h))
    {
        r.error = kvn_e_invalid_handle;
        return r;
    }
    ts_column_description d;
    kvn::uuid entry;
    if ((r.error = h.lookup_column(d, entry, series, name))) return r;
    if (d.column_type != expected_type)
    {
        r.error = kvn_e_incompatible_type;
        return r;
    }
    r.series_id = series;
    r.column = {d.handle_first, d.handle_second};
    r.column_type = expected_type;
    return r;
}

template <typename Condition>
ts_evaluate_request<Condition> handle::prepare_ts_evaluate_request(const kvn::id & series,
                                                                   const ts_identifier<Condition> & column,
                                                                   std::uint8_t expected_type)
{
    // The identifier's name goes with its terminating NUL.
    return prepare_column_request<ts_evaluate_request<Condition>>(
        *this, series, std::string(ts_condition_traits<Condition>::name(column)) + '\0', expected_type);
}

template <typename Condition>
kvn_error_t handle::run_ts_evaluate_request(const transaction_token & token, const ts_evaluate_request<Condition> & request,
                                            ts_evaluation_results & results)
{
    return run_ring_wide(*this, token, build_request_message_124(request),
                         std::make_shared<ts_evaluate_expression_batch_policy>(results));
}

template <typename Condition>
kvn_error_t handle::ts_evaluate_expression(const transaction_token & token, const kvn::id & series,
                                           const ts_identifier<Condition> & column, std::uint8_t expected_type,
                                           std::uint64_t count, const kvn::time::interval * intervals,
                                           const Condition & where, ts_evaluation_results & results)
{
    ts_evaluate_request<Condition> request = prepare_ts_evaluate_request<Condition>(series, column, expected_type);
    if (request.error) return request.error;
    if (count == 0) return kvn_e_ok;
    try
    {
        request.intervals.assign(intervals, intervals + count);
        request.text = std::string(ts_condition_traits<Condition>::name(column));
        request.condition = where;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    return run_ts_evaluate_request(token, request, results);
}

} // namespace kvn::client
