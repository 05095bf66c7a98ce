/*
 * Implements the client's time-series column reads: column lookup, windowed aggregation,
 * bitmap-filtered aggregation and range fetches, for double, blob, int64 and timestamp columns.
 * Each typed handle method forwards to one template in the anonymous namespace, which picks the
 * result type and the request builder. Aggregation first validates and resets the caller's C
 * records into specs, then looks up the column to get its handles and type. It then sends the
 * request ring-wide through run_ring_wide with a batch policy and writes the merged results back
 * into the same records. Bitmap aggregation instead sends one request per bucket, grouped by node
 * in a fresh token that shares only the caller's routing. broadcast_ts_payload walks the ring and
 * adds one request per node to a token, parking the payload buffer in the token while the requests
 * carry only a view of it.
 */
#include "kvn/client/timeseries/ts_operations.hpp"

#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/routing.hpp"
#include "kvn/client/timeseries/results.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <variant>

namespace kvn::client {

namespace {

namespace kk = kvn::kernel;


// Written by reset_result into every non-count result, so a window that receives no data reads NaN
// rather than zero.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// True only for a strictly inverted window, so begin == end passes; for example begin 10 and end 5
// makes specs_of return invalid argument.
bool ends_before_it_begins(const kvn_ts_range_t & r) noexcept { return r.end < r.begin; }

// A count starts at 0.0 because no points still means a count of zero; any other kind starts at
// NaN.
void reset_result(kvn_ts_double_aggregation_t & r, bool count) noexcept { r.result.value = count ? 0.0 : quiet_nan; }
// The integer value always starts at 0, while double_result follows the same count-or-NaN rule as
// the double overload.
void reset_result(kvn_ts_int64_aggregation_t & r, bool count) noexcept
{
    r.result.value = 0;
    r.double_result = count ? 0.0 : quiet_nan;
}
// Blob and timestamp results have no NaN, so the count flag is ignored and the result is emptied:
// null content of length zero, or a value-initialised timestamp.
void reset_result(kvn_ts_blob_aggregation_t & r, bool) noexcept
{
    r.result.content = nullptr;
    r.result.content_length = 0;
}
void reset_result(kvn_ts_timestamp_aggregation_t & r, bool) noexcept { r.result.value = {}; }

// Rebuilds specs from the caller's records in order, one spec per record, and resets each record's
// count, timestamp and result so no output from an earlier call survives. The type is checked
// before the record is touched. The range is checked only after the record has been reset and its
// spec appended, so a record with an inverted range is reset before the error returns. An error
// stops the loop and leaves later records as they were.
template <typename Record>
kvn_error_t specs_of(std::uint64_t count, Record * records, std::vector<ts_aggregation_spec> & specs)
{
    specs.clear();
    specs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
    {
        Record & r = records[i];
        if (r.type < 0 || r.type > 20) return kvn_e_invalid_argument;
        r.count = 0;
        r.result.timestamp = {};
        reset_result(r, r.type == static_cast<std::int32_t>(kk::aggregation_type::count));
        // The type is narrowed through uint8_t into the kernel enum; the 0 to 20 check above
        // guarantees that it fits.
        specs.push_back({{r.range.begin, r.range.end}, static_cast<kk::aggregation_type>(static_cast<std::uint8_t>(r.type))});
        if (ends_before_it_begins(r.range)) return kvn_e_invalid_argument;
    }
    return kvn_e_ok;
}

// The aggregate procedure of every column type.
template <typename Result, typename Record>
kvn_error_t aggregate(handle & h, const transaction_token & token, const kvn::id & series,
                      const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count, Record * records,
                      ts_request_payload (*build)(const ts_aggregate_request &))
{
    if (!is_valid_handle(&h)) return kvn_e_invalid_handle;
    try
    {
        // The specifications sent and the results merged, one each per window: counted against the
        // budget of the request served before either is made.
        const kvn::sys::memory_charge held =
            kvn::sys::charge_current_budget(count * (sizeof(ts_aggregation_spec) + sizeof(Result)));
        ts_aggregate_request request;
        // Validation and reset of every record happen before any network work, so a bad type or
        // range fails without a column lookup.
        if (const kvn_error_t e = make_aggregation_specs(count, records, request.aggregations)) return e;
        ts_column_description d;
        kvn::uuid entry;
        // The lookup resolves the column by name. Its type must equal expected_type exactly, and
        // its two handles are what address the column in the request.
        if (const kvn_error_t e = h.lookup_ts_column(series, column, d, entry)) return e;
        if (d.column_type != expected_type) return kvn_e_incompatible_type;
        request.series_id = series;
        request.column = {d.handle_first, d.handle_second};

        // The policy sees the caller's records as a read-only span of count elements and gathers
        // the results that results() later returns.
        auto policy = std::make_shared<ts_aggregate_batch_policy<Result, Record>>(std::span<const Record>(records, count));
        // build turns the request into the typed message payload, and run_ring_wide sends it
        // across the ring with the policy.
        if (const kvn_error_t e = run_ring_wide(h, token, build(request), policy)) return e;
        const auto & results = policy->results();
        // Any result count other than one per record is refused before anything is written back.
        if (results.size() != count) return kvn_e_invalid_reply;
        // Results map to records by index. A conversion error stops the loop, so records before it
        // hold converted results and later ones keep their reset values.
        for (std::uint64_t i = 0; i < count; ++i)
        {
            if (const kvn_error_t e = aggregation_result_to_c(h.tracker(), records[i], results[i])) return e;
        }
        return kvn_e_ok;
    }
    catch (const std::bad_alloc &)
    {
        // Any std::bad_alloc raised inside the try block becomes a local out-of-memory code
        // instead of escaping the call.
        return kvn_e_no_memory_local;
    }
}

// The apply-bitmap-and-aggregate procedure of every column type.
template <typename Result, typename Record>
kvn_error_t apply_bitmap_and_aggregate(handle & h, const transaction_token & token, const kvn::id & series,
                                       std::uint64_t handle_first, std::uint8_t column_type, std::uint64_t handle_second,
                                       const ts_evaluation_results & rows, std::uint64_t count, Record * records)
{
    if (!is_valid_handle(&h)) return kvn_e_invalid_handle;
    // Only a single aggregation is served per call, and its one result covers all the given rows.
    if (count != 1 || records == nullptr) return kvn_e_invalid_argument;
    const auto kind = static_cast<kk::aggregation_type>(static_cast<std::uint8_t>(records[0].type));
    // Kinds are 0 to 20; a node would have to guess what any other byte asks.
    if (records[0].type < 0 || records[0].type > 20) return kvn_e_invalid_argument;
    try
    {
        transaction tx(&h, token.routing());
        transaction_token operation;
        // The operation token takes only the caller's routing; its groups are filled below with
        // one bucket request per evaluation result.
        make_operation_token(operation, token);
        operation.groups.reserve(rows.size());
        // Each evaluation result becomes its own request with a single range and its row
        // selection, sent to the bucket that holds it. A failure while adding any one request
        // aborts the whole call before anything is dispatched.
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            const ts_evaluation_result & selection = rows[i];
            ts_bitmap_aggregate_request request;
            request.series_id = series;
            request.column = {handle_first, handle_second};
            request.column_type = column_type;
            request.aggregation = kind;
            request.ranges.push_back({selection.range, selection.rows});
            if (const error_code ec = add_bucket_request(operation, rows.size(), selection.bucket, series, request))
                return local_api_error(ec);
        }
        using policy_type = ts_apply_bitmap_and_aggregate_batch_policy<Result>;
        // The policy is told the aggregation kind so it can combine the per-bucket replies into
        // the single result read back through result().
        auto policy = std::make_shared<policy_type>(kind);
        // All bucket requests go out in one carrier batch; a dispatch error goes through
        // dispatch_failure, which may also reset the directory.
        if (const error_code ec = h.dispatch_carrier_batch<ts_batch_policy<policy_type>>(operation, policy))
            return dispatch_failure(h, ec);
        return aggregation_result_to_c(h.tracker(), records[0], policy->result());
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

template <typename Value>
kvn_error_t get_ranges(handle & h, const transaction_token & token, ts_request_payload payload, ts_ranges<Value> & points)
{
    // The policy holds points by reference and fills it from the replies; the payload is moved
    // into the send, so each call must build a fresh one.
    return run_ring_wide(h, token, std::move(payload), std::make_shared<ts_get_ranges_batch_policy<Value>>(points));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entries and placement

built_carrier_request make_ts_column_lookup_entry(const kvn::id & series, const ts_column_lookup_request & request,
                                                  const kvn::chord::node_info &)
{
    // The node argument is ignored. The entry is keyed by the series id, with request number 0, an
    // empty uuid stamp, zero flags and a default node_info.
    return make_carrier_request(build_request_message_116(request), series, 0, kvn::uuid{}, 0, kvn::chord::node_info{}, 1);
}

// Keyed by the bucket alias id rather than the series, and carrying the caller's request number
// and stamp under the bucket flags.
built_carrier_request make_ts_bitmap_aggregate_entry(const kvn::id & bucket, const ts_bitmap_aggregate_request & request,
                                                     std::uint64_t request_number, const kvn::uuid & stamp)
{
    return make_carrier_request(build_request_message_126(request), bucket, request_number, stamp, ts_bucket_flags,
                                kvn::chord::node_info{}, 1);
}

operation_result send_ts_column_lookup(handle & h, const kvn::id & series, std::string_view name,
                                       kvn::chord::chord_message & reply)
{
    // The request lives on this frame and the entry builder captures it by reference.
    // send_to_responsible_node locates the owner of series through locate_owner and writes the
    // answer into reply.
    const ts_column_lookup_request request{name};
    return send_to_responsible_node(
        h, &locate_owner, series, 0,
        [&](const kvn::chord::node_info & node) { return make_ts_column_lookup_entry(series, request, node); }, reply);
}

// There is one overload per C record type, all sharing specs_of, so the aggregate template can
// call make_aggregation_specs without knowing which record type it holds.
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_double_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs)
{
    return specs_of(count, records, specs);
}
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_int64_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs)
{
    return specs_of(count, records, specs);
}
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_blob_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs)
{
    return specs_of(count, records, specs);
}
kvn_error_t make_aggregation_specs(std::uint64_t count, kvn_ts_timestamp_aggregation_t * records,
                                   std::vector<ts_aggregation_spec> & specs)
{
    return specs_of(count, records, specs);
}

kvn_error_t broadcast_ts_payload(handle & h, transaction_token & token, ts_request_payload payload, std::uint64_t & counter)
{
    const directory_snapshot ring = h.directory().ring_snapshot(false);
    if (ring.error) return ring.error;
    // An empty ring has no node to send to, so it reads as an unstable cluster.
    if (ring.arcs.empty()) return kvn_e_unstable_cluster;
    token.groups.reserve(token.groups.size() + ring.arcs.size());
    if (payload.error) return local_api_error(payload.error);
    const auto view = payload.view;
    const auto kind = payload.payload_kind;
    // view and kind are copied first. The buffer then moves into payload_owners, so it is held by
    // the token while every request carries only the view.
    token.payload_owners.push_back(std::move(payload.buffer));

    const kvn::id first = ring.arcs.front().center.id;
    const kvn::chord::arc * current = &ring.arcs.front();
    for (;;)
    {
        const kvn::id node = current->center.id;
        // groups stays sorted by node id: lower_bound finds the insert position. Finding the node
        // already present means the walk met a node twice, which is reported as an internal error.
        const auto at = std::lower_bound(token.groups.begin(), token.groups.end(), node,
                                         [](const node_group & g, const kvn::id & id) { return g.node < id; });
        if (at != token.groups.end() && at->node == node) return kvn_e_internal_local;
        const auto group = token.groups.insert(at, node_group{node, {}});
        kvn::chord::chord_carrier_request r;
        r.key = node;
        // counter advances once per request: with counter at 7 and three nodes, the requests get
        // ids 7, 8 and 9 and counter ends at 10.
        r.request_id = counter++;
        r.stamp = token.stamp;
        r.flags = ts_ring_wide_flags;
        r.mode = 1;
        r.payload_kind = kind;
        r.payload = view;
        group->requests.push_back(r);

        kvn::id key = node;
        key += kvn::id{1, 0, 0, 0};
        // The next arc is the owner of this node's id plus kvn::id{1,0,0,0}; no owner reads as an
        // unstable cluster.
        const kvn::chord::arc * owner = ring_find_owner(ring.arcs, key);
        if (owner == nullptr) return kvn_e_unstable_cluster;
        // Reaching the first arc again ends the walk; ring.error is already known to hold no error
        // here, because it was checked at the top.
        if (owner->center.id == first) return ring.error;
        current = owner;
    }
}

error_code add_bucket_request(transaction_token & token, std::size_t, std::uint64_t bucket, const kvn::id & series,
                              const ts_bitmap_aggregate_request & request)
{
    // The bucket number is converted to a signed 64-bit value to derive the alias id, and the
    // built entry is then grouped under its node in token.
    const alias_entry alias = kvn::ts_bucket_alias(series, static_cast<std::int64_t>(bucket));
    built_carrier_request built = make_ts_bitmap_aggregate_entry(alias.id, request, 0, token.stamp);
    if (built.error) return built.error;
    if (const error_code ec = token.group_requests_by_node(0, kvn::chord::carrier_requests{built.request}, true)) return ec;
    // The token keeps the built payload alive, in the same way as in broadcast_ts_payload.
    token.payload_owners.push_back(std::move(built.payload_owner));
    return {};
}

void copy_bitmap_ranges(ts_evaluation_results::const_iterator first, ts_evaluation_results::const_iterator last,
                        ts_bitmap_range * out)
{
    // out must have room for one element per step from first to last; each step copies range and
    // rows.
    for (; first != last; ++first, ++out)
    {
        out->range = first->range;
        out->rows = first->rows;
    }
}

void make_operation_token(transaction_token & operation, const transaction_token & caller)
{
    // Only the routing is taken from the caller's token.
    operation.assign_routing(caller.routing());
}

kvn_error_t dispatch_failure(handle & h, const error_code & ec) noexcept
{
    const kvn_error_t mapped = local_api_error(ec);
    // Only the top four bits are compared, so every error whose origin bits match the connection
    // origin resets the directory before the code is returned.
    if ((mapped & 0xF0000000u) == kvn_e_origin_connection) h.directory().reset();
    return mapped;
}

// ---------------------------------------------------------------------------------------------
// Column lookup

kvn_error_t handle::lookup_column(ts_column_description & column, kvn::uuid & entry, const kvn::id & series,
                                  std::string_view name)
{
    if (const kvn_error_t e = ready_to_send(*this)) return e;
    kvn::chord::chord_message reply;
    // The lookup goes to the owner of series; the carried result is then checked, its stamp is
    // read, and its content is decoded.
    operation_result sent = send_ts_column_lookup(*this, series, name, reply);
    if (sent.error) return local_api_error(sent.error);

    kvn_error_t code = kvn_e_ok;
    const auto * carried = carrier_reply_of(*this, reply, code);
    if (carried == nullptr) return code;
    if (carried->result.error) return remote_api_error(carried->result.error);
    // entry is set from the reply stamp before the content check, so it is written even when the
    // reply then turns out to be empty.
    entry = carried->result.stamp;
    if (carried->result.content.empty()) return kvn_e_invalid_reply;
    kvn::serialization::input_range in(carried->result.content);
    // The description is decoded straight from the carried content, and a decoding error becomes a
    // local API error.
    if (const error_code ec = read_ts_column_description(in, column)) return local_api_error(ec);
    return kvn_e_ok;
}

kvn_error_t handle::lookup_ts_column(const kvn::id & series, const ts_column_reference & column,
                                     ts_column_description & description, kvn::uuid & entry)
{
    // Only the column's name takes part in the lookup.
    return lookup_column(description, entry, series, column.name);
}

// ---------------------------------------------------------------------------------------------
// Operations

kvn_error_t handle::ts_double_aggregate(const transaction_token & token, const kvn::id & series,
                                        const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                        kvn_ts_double_aggregation_t * aggregations)
{
    // The typed aggregate methods differ only in the kernel result type and the request builder
    // they hand to aggregate.
    return aggregate<kk::double_aggregation_result>(*this, token, series, column, expected_type, count, aggregations,
                                                    &build_request_message_114);
}
kvn_error_t handle::ts_blob_aggregate(const transaction_token & token, const kvn::id & series,
                                      const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                      kvn_ts_blob_aggregation_t * aggregations)
{
    return aggregate<kk::blob_aggregation_result>(*this, token, series, column, expected_type, count, aggregations,
                                                  &build_request_message_113);
}
kvn_error_t handle::ts_int64_aggregate(const transaction_token & token, const kvn::id & series,
                                       const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                       kvn_ts_int64_aggregation_t * aggregations)
{
    return aggregate<kk::int64_aggregation_result>(*this, token, series, column, expected_type, count, aggregations,
                                                   &build_request_message_121);
}
kvn_error_t handle::ts_timestamp_aggregate(const transaction_token & token, const kvn::id & series,
                                           const ts_column_reference & column, std::uint8_t expected_type,
                                           std::uint64_t count, kvn_ts_timestamp_aggregation_t * aggregations)
{
    return aggregate<kk::timestamp_aggregation_result>(*this, token, series, column, expected_type, count, aggregations,
                                                       &build_request_message_123);
}

kvn_error_t handle::ts_double_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                         std::uint64_t handle_first, std::uint8_t column_type,
                                                         std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                         std::uint64_t count, kvn_ts_double_aggregation_t * aggregations)
{
    // The typed bitmap wrappers pass the column's handles, its type and the rows through
    // unchanged; only the result type varies.
    return apply_bitmap_and_aggregate<kk::double_aggregation_result>(*this, token, series, handle_first, column_type,
                                                                     handle_second, rows, count, aggregations);
}
kvn_error_t handle::ts_blob_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                       std::uint64_t handle_first, std::uint8_t column_type,
                                                       std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                       std::uint64_t count, kvn_ts_blob_aggregation_t * aggregations)
{
    return apply_bitmap_and_aggregate<kk::blob_aggregation_result>(*this, token, series, handle_first, column_type,
                                                                   handle_second, rows, count, aggregations);
}
kvn_error_t handle::ts_int64_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                        std::uint64_t handle_first, std::uint8_t column_type,
                                                        std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                        std::uint64_t count, kvn_ts_int64_aggregation_t * aggregations)
{
    return apply_bitmap_and_aggregate<kk::int64_aggregation_result>(*this, token, series, handle_first, column_type,
                                                                    handle_second, rows, count, aggregations);
}
kvn_error_t handle::ts_timestamp_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                            std::uint64_t handle_first, std::uint8_t column_type,
                                                            std::uint64_t handle_second,
                                                            const ts_evaluation_results & rows, std::uint64_t count,
                                                            kvn_ts_timestamp_aggregation_t * aggregations)
{
    return apply_bitmap_and_aggregate<kk::timestamp_aggregation_result>(*this, token, series, handle_first, column_type,
                                                                        handle_second, rows, count, aggregations);
}

ts_get_ranges_request handle::prepare_ts_get_ranges_request(const kvn::id & series, const ts_column_reference & column,
                                                            std::uint8_t expected_type)
{
    // Both prepare methods resolve the column by name and expected type through
    // prepare_column_request, and differ only in the request type built.
    return prepare_column_request<ts_get_ranges_request>(*this, series, column.name, expected_type);
}

ts_bitmap_ranges_request handle::prepare_ts_bitmap_ranges_request(const kvn::id & series,
                                                                  const ts_column_reference & column,
                                                                  std::uint8_t expected_type)
{
    return prepare_column_request<ts_bitmap_ranges_request>(*this, series, column.name, expected_type);
}

kvn_error_t handle::ts_double_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                         ts_ranges<double> & points)
{
    // The plain range reads of every value type share build_request_message_115, and the bitmap
    // reads below share build_request_message_125; only the point type of points differs.
    return get_ranges(*this, token, build_request_message_115(request), points);
}
kvn_error_t handle::ts_blob_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                       ts_ranges<kvn::shared_buffer> & points)
{
    return get_ranges(*this, token, build_request_message_115(request), points);
}
kvn_error_t handle::ts_int64_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                        ts_ranges<std::int64_t> & points)
{
    return get_ranges(*this, token, build_request_message_115(request), points);
}
kvn_error_t handle::ts_timestamp_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                            ts_ranges<kvn::timespec> & points)
{
    return get_ranges(*this, token, build_request_message_115(request), points);
}
kvn_error_t handle::ts_double_get_ranges_with_bitmaps(const transaction_token & token,
                                                      const ts_bitmap_ranges_request & request, ts_ranges<double> & points)
{
    return get_ranges(*this, token, build_request_message_125(request), points);
}
kvn_error_t handle::ts_blob_get_ranges_with_bitmaps(const transaction_token & token,
                                                    const ts_bitmap_ranges_request & request,
                                                    ts_ranges<kvn::shared_buffer> & points)
{
    return get_ranges(*this, token, build_request_message_125(request), points);
}
kvn_error_t handle::ts_int64_get_ranges_with_bitmaps(const transaction_token & token,
                                                     const ts_bitmap_ranges_request & request,
                                                     ts_ranges<std::int64_t> & points)
{
    return get_ranges(*this, token, build_request_message_125(request), points);
}
kvn_error_t handle::ts_timestamp_get_ranges_with_bitmaps(const transaction_token & token,
                                                         const ts_bitmap_ranges_request & request,
                                                         ts_ranges<kvn::timespec> & points)
{
    return get_ranges(*this, token, build_request_message_125(request), points);
}

} // namespace kvn::client
