#pragma once

// What the time-series encoders share, and the template encoder of message 124.
// Included by ts_requests.hpp only.

#include "kvn/serialization/codec.hpp"
#include "kvn/serialization/gather_buffers.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <span>

namespace kvn::serialization {

// The count, then per range: its interval as four raw u64, bit_count as a varint and each word of
// the bitmap as a varint (as many as the array holds).
template <gather_list G>
void write_bitmap_ranges(G & g, scratch & s, std::span<const kvn::client::ts_bitmap_range> ranges)
{
    write_varint(g, s, ranges.size());
    for (const auto & r : ranges)
    {
        write_u64(g, s, r.range.begin.tv_sec);
        write_u64(g, s, r.range.begin.tv_nsec);
        write_u64(g, s, r.range.end.tv_sec);
        write_u64(g, s, r.range.end.tv_nsec);
        write_varint(g, s, r.rows.bit_count);
        for (const std::uint64_t word : r.rows.words) write_varint(g, s, word);
    }
}

} // namespace kvn::serialization

namespace kvn::client::ts_detail {

using kvn::serialization::gather_buffers;
using kvn::serialization::scratch;

// The area the numbers of one message are formatted into: in place up to 32 bytes, else from the
// scalable allocator (null when it cannot be had).
class scratch_area
{
public:
    static constexpr std::size_t inline_capacity = 32;

    explicit scratch_area(std::size_t size) noexcept
        : _data(size <= inline_capacity ? _inline : static_cast<std::uint8_t *>(scalable_malloc(size))), _size(size)
    {
    }
    ~scratch_area()
    {
        if (_data != _inline) scalable_free(_data);
    }
    scratch_area(const scratch_area &) = delete;
    scratch_area & operator=(const scratch_area &) = delete;

    bool obtained() const noexcept { return _data != nullptr; }
    bool in_place() const noexcept { return _data == _inline; }
    scratch area() noexcept { return scratch(_data, _size); }

private:
    std::uint8_t _inline[inline_capacity];
    std::uint8_t * _data;
    std::size_t _size;
};

// Every varint counted at 10 bytes, every u64 at 8; one piece per item written.
inline constexpr std::size_t varint_bound = kvn::serialization::max_varint_size;
inline constexpr std::size_t interval_pieces = 4;
inline constexpr std::size_t interval_bytes = 4 * varint_bound;

template <typename Ranges>
ts_request_bounds bitmap_ranges_bounds(const Ranges & ranges, std::size_t pieces, std::size_t bytes) noexcept
{
    for (const auto & r : ranges)
    {
        pieces += r.rows.words.size() + 5;
        bytes += varint_bound * r.rows.words.size() + 42;
    }
    return {pieces, bytes};
}

template <kvn::serialization::gather_list G>
void write_interval(G & g, scratch & s, const kvn::time::interval & range)
{
    using kvn::serialization::write_varint;
    write_varint(g, s, static_cast<std::uint64_t>(range.begin.tv_sec));
    write_varint(g, s, static_cast<std::uint64_t>(range.begin.tv_nsec));
    write_varint(g, s, static_cast<std::uint64_t>(range.end.tv_sec));
    write_varint(g, s, static_cast<std::uint64_t>(range.end.tv_nsec));
}

template <kvn::serialization::gather_list G>
void write_intervals(G & g, scratch & s, std::span<const kvn::time::interval> intervals)
{
    kvn::serialization::write_varint(g, s, intervals.size());
    for (const auto & range : intervals) write_interval(g, s, range);
}

// The series id and the column's two handles, which open every message but 116.
template <kvn::serialization::gather_list G>
void write_series_and_column(G & g, scratch & s, const kvn::id & series_id, const ts_column_handle & column)
{
    kvn::serialization::write_id(g, s, series_id);
    kvn::serialization::write_varint(g, s, column.handle_first);
    kvn::serialization::write_varint(g, s, column.handle_second);
}

// Copies the pieces into one new shared buffer and views it; generic 12 without memory.
ts_request_payload finish(const gather_buffers & g, std::uint16_t id);

// Sizes the scratch and the list, writes the id and then what `fill` writes, and finishes.
template <typename Fill>
ts_request_payload encode(std::uint16_t id, const ts_request_bounds & bounds, Fill && fill)
{
    scratch_area area(bounds.scratch_bytes);
    if (!area.obtained())
    {
        ts_request_payload failed;
        failed.error = kvn::serialization::out_of_memory_error();
        return failed;
    }
    gather_buffers g;
    g.reserve(bounds.pieces);
    scratch s = area.area();
    kvn::serialization::write_u16(g, s, id);
    fill(g, s);
    return finish(g, id);
}

// Pieces and scratch bytes of a condition node's alternative (its own index byte is counted by
// whoever writes it).
template <typename Node>
ts_request_bounds condition_bounds(const Node & node) noexcept
{
    using traits = ts_condition_traits<Node>;
    switch (const std::uint8_t index = traits::index(node))
    {
    case 0:
    case 1: return {1, 8};
    case 2: return {1, 1};
    case 3: return {2, 2 * varint_bound};
    case 4:
    case 5:
    case 6: return {2, varint_bound};
    case 15:
    case 16: {
        const ts_request_bounds operand = condition_bounds(traits::operand(node));
        return {operand.pieces + 1, operand.scratch_bytes + 1};
    }
    default: {
        if (index > 25) return {0, 0};
        const ts_request_bounds lhs = condition_bounds(traits::lhs(node));
        const ts_request_bounds rhs = condition_bounds(traits::rhs(node));
        return {lhs.pieces + rhs.pieces + 2, lhs.scratch_bytes + rhs.scratch_bytes + 2};
    }
    }
}

inline constexpr std::uint8_t wire_true = 0x80;
inline constexpr std::uint8_t wire_false = 0x04;

// A node: its index byte, then its alternative. The dependency lists of operator nodes, an
// identifier's other words and a regular expression's flags are not sent.
template <kvn::serialization::gather_list G, typename Node>
void write_condition(G & g, scratch & s, const Node & node)
{
    using traits = ts_condition_traits<Node>;
    using namespace kvn::serialization;
    const std::uint8_t index = traits::index(node);
    write_byte(g, s, index);
    switch (index)
    {
    case 0: write_u64(g, s, static_cast<std::uint64_t>(traits::int64_value(node))); break;
    case 1: write_u64(g, s, traits::double_value(node)); break;
    case 2: write_byte(g, s, traits::bool_value(node) ? wire_true : wire_false); break;
    case 3: {
        const kvn::timespec t = traits::time_value(node);
        write_varint(g, s, static_cast<std::uint64_t>(t.tv_sec));
        write_varint(g, s, static_cast<std::uint64_t>(t.tv_nsec));
        break;
    }
    case 4:
    case 5:
    case 6: write_string(g, s, traits::text(node)); break;
    case 15:
    case 16: write_condition(g, s, traits::operand(node)); break;
    default:
        if (index > 25) break;
        write_condition(g, s, traits::lhs(node));
        write_condition(g, s, traits::rhs(node));
        break;
    }
}

} // namespace kvn::client::ts_detail

namespace kvn::client {

template <typename Condition>
ts_request_payload encode_ts_evaluate_request(std::uint16_t id, const ts_evaluate_request<Condition> & r)
{
    const ts_request_bounds condition = ts_detail::condition_bounds(r.condition);
    const std::size_t n = r.intervals.size();
    const ts_request_bounds bounds{condition.pieces + 4 * n + 12, condition.scratch_bytes + 40 * n + 76};
    return ts_detail::encode(id, bounds, [&](auto & g, auto & s) {
        using namespace kvn::serialization;
        ts_detail::write_series_and_column(g, s, r.series_id, r.column);
        write_string(g, s, r.text);
        ts_detail::write_intervals(g, s, r.intervals);
        write_byte(g, s, r.column_type);
        ts_detail::write_condition(g, s, r.condition);
    });
}

} // namespace kvn::client
