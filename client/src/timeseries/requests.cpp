/*
 * Encodes time-series request messages into shared payload buffers. Most encoders compute two size
 * figures from the request's element count and pass them, with a writer lambda, to
 * ts_detail::encode. The lambda writes the series and column and then the message's own fields
 * through a gather list and a scratch area. ts_detail::finish then copies the gathered pieces into
 * one allocation sized to their total. The column lookup message skips the bounds and builds its
 * gather list on the stack, and the numbered build functions only fix the message id for each
 * encoder.
 */
#include "kvn/client/timeseries/requests.hpp"

namespace kvn::client {

namespace ts_detail {

// The payload kind is set before the allocation, so a failed payload still carries it. A thrown
// bad_alloc and a buffer of the wrong size both end with the out-of-memory error and with neither
// a view nor a buffer.
ts_request_payload finish(const gather_buffers & g, std::uint16_t id)
{
    ts_request_payload result;
    result.payload_kind = request_payload_kind(static_cast<request_message>(id));
    const std::size_t total = g.total_size();
    kvn::writable_shared_buffer buffer;
    try
    {
        buffer = kvn::allocate_shared_buffer(total);
    }
    catch (const std::bad_alloc &)
    {
        buffer = nullptr;
    }
    if (!buffer || buffer->size() != total)
    {
        result.error = kvn::serialization::out_of_memory_error();
        return result;
    }
    kvn::serialization::copy_pieces(g.pieces(), buffer->data());
    // The view must be read before buffer is moved into the result.
    result.view = buffer->view();
    result.buffer = std::move(buffer);
    return result;
}

} // namespace ts_detail

ts_request_bounds ts_aggregate_request_bounds(const ts_aggregate_request & r) noexcept
{
    // Both figures grow linearly with the aggregation count: for 3 aggregations this gives {23,
    // 187}.
    const std::size_t n = r.aggregations.size();
    return {5 * n + 8, 41 * n + 64};
}

ts_request_bounds ts_get_ranges_request_bounds(const ts_get_ranges_request & r) noexcept
{
    // For 2 intervals this gives {17, 145}.
    const std::size_t n = r.intervals.size();
    return {4 * n + 9, 40 * n + 65};
}

ts_request_bounds ts_bitmap_ranges_request_bounds(const ts_bitmap_ranges_request & r) noexcept
{
    return ts_detail::bitmap_ranges_bounds(r.ranges, 9, 65);
}

ts_request_bounds ts_bitmap_aggregate_request_bounds(const ts_bitmap_aggregate_request & r) noexcept
{
    // The constants are one more than for plain bitmap ranges, which matches the extra aggregation
    // byte this encoder writes.
    return ts_detail::bitmap_ranges_bounds(r.ranges, 10, 66);
}

ts_request_payload encode_ts_aggregate_request(std::uint16_t id, const ts_aggregate_request & r)
{
    // The write order must match what the bounds account for: series and column, the count as a
    // varint, then one interval and one type byte per aggregation.
    return ts_detail::encode(id, ts_aggregate_request_bounds(r), [&](auto & g, auto & s) {
        using namespace kvn::serialization;
        ts_detail::write_series_and_column(g, s, r.series_id, r.column);
        write_varint(g, s, r.aggregations.size());
        for (const ts_aggregation_spec & spec : r.aggregations)
        {
            ts_detail::write_interval(g, s, spec.range);
            write_byte(g, s, static_cast<std::uint8_t>(spec.type));
        }
    });
}

ts_request_payload encode_ts_get_ranges_request(std::uint16_t id, const ts_get_ranges_request & r)
{
    return ts_detail::encode(id, ts_get_ranges_request_bounds(r), [&](auto & g, auto & s) {
        ts_detail::write_series_and_column(g, s, r.series_id, r.column);
        ts_detail::write_intervals(g, s, r.intervals);
        // Here the column type byte follows the intervals, whereas the bitmap encoders write it
        // before the ranges.
        kvn::serialization::write_byte(g, s, r.column_type);
    });
}

ts_request_payload encode_ts_column_lookup_request(std::uint16_t id, const ts_column_lookup_request & r)
{
    // The id and the length share the one piece of a 12-byte scratch; the name is the second.
    std::uint8_t area[2 + kvn::serialization::max_varint_size];
    kvn::serialization::scratch s(area, sizeof area);
    kvn::serialization::bounded_gather_buffers<3> g;
    kvn::serialization::write_u16(g, s, id);
    kvn::serialization::write_string(g, s, r.column_name);
    // Unlike the other encoders, this one computes no bounds and finishes through finish_request,
    // with the kind derived from the id.
    return finish_request(g, request_payload_kind(static_cast<request_message>(id)));
}

ts_request_payload encode_ts_bitmap_ranges_request(std::uint16_t id, const ts_bitmap_ranges_request & r)
{
    return ts_detail::encode(id, ts_bitmap_ranges_request_bounds(r), [&](auto & g, auto & s) {
        ts_detail::write_series_and_column(g, s, r.series_id, r.column);
        kvn::serialization::write_byte(g, s, r.column_type);
        kvn::serialization::write_bitmap_ranges(g, s, r.ranges);
    });
}

ts_request_payload encode_ts_bitmap_aggregate_request(std::uint16_t id, const ts_bitmap_aggregate_request & r)
{
    return ts_detail::encode(id, ts_bitmap_aggregate_request_bounds(r), [&](auto & g, auto & s) {
        ts_detail::write_series_and_column(g, s, r.series_id, r.column);
        kvn::serialization::write_byte(g, s, r.column_type);
        kvn::serialization::write_byte(g, s, static_cast<std::uint8_t>(r.aggregation));
        kvn::serialization::write_bitmap_ranges(g, s, r.ranges);
    });
}

namespace {
constexpr std::uint16_t id_of(request_message m) noexcept { return static_cast<std::uint16_t>(m); }
} // namespace

// Each builder only fixes the message id. The four aggregate builders share one encoder and differ
// only in the id they pass.
ts_request_payload build_request_message_113(const ts_aggregate_request & r)
{
    return encode_ts_aggregate_request(id_of(request_message::ts_aggregate_blob), r);
}
ts_request_payload build_request_message_114(const ts_aggregate_request & r)
{
    return encode_ts_aggregate_request(id_of(request_message::ts_aggregate_double), r);
}
ts_request_payload build_request_message_115(const ts_get_ranges_request & r)
{
    return encode_ts_get_ranges_request(id_of(request_message::ts_ranges), r);
}
ts_request_payload build_request_message_116(const ts_column_lookup_request & r)
{
    return encode_ts_column_lookup_request(id_of(request_message::ts_column_lookup), r);
}
ts_request_payload build_request_message_121(const ts_aggregate_request & r)
{
    return encode_ts_aggregate_request(id_of(request_message::ts_aggregate_int64), r);
}
ts_request_payload build_request_message_123(const ts_aggregate_request & r)
{
    return encode_ts_aggregate_request(id_of(request_message::ts_aggregate_timestamp), r);
}
ts_request_payload build_request_message_125(const ts_bitmap_ranges_request & r)
{
    return encode_ts_bitmap_ranges_request(id_of(request_message::ts_ranges_with_bitmaps), r);
}
ts_request_payload build_request_message_126(const ts_bitmap_aggregate_request & r)
{
    return encode_ts_bitmap_aggregate_request(id_of(request_message::ts_bitmap_aggregation), r);
}

} // namespace kvn::client
