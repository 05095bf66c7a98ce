#pragma once

// Request messages of the time-series operations (ids 113 to 126) and their builders.
//
// A message is its u16 id, then its fields with no padding and no terminator:
//   113/114/121/123 aggregate   id(32) handle_first(v) handle_second(v) count(v) {interval(4v) type(1)}*
//   115 get ranges              id handles count(v) {interval(4v)}* column_type(1)
//   116 column lookup           name length(v) name bytes
//   124 evaluate expression     id handles text(v+bytes) count(v) {interval(4v)}* column_type(1) condition
//   125 ranges with bitmaps     id handles column_type(1) bitmap ranges
//   126 bitmap aggregate        id handles column_type(1) aggregation(1) bitmap ranges
// where (v) is an unsigned LEB128 varint (a negative number takes 10 bytes), id is the series id's
// four words from w0 as raw u64, and bitmap ranges are a count(v), then per range its interval as
// four raw u64, bit_count(v) and each word of the bitmap as a varint.
//
// Each encoder sizes its scratch area and gather list to an upper bound of what it writes, writes
// the numbers into the scratch, references byte strings where they lie and copies everything into
// one shared buffer. Records are written as they stand: the operations check them before.

#include "kvn/chord/request_messages.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/id.hpp"
#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/client/timeseries/interval.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::client {

// The two numbers by which a node names a column, as its lookup answered them.
struct ts_column_handle
{
    std::uint64_t handle_first{0};
    std::uint64_t handle_second{0};

    friend bool operator==(const ts_column_handle &, const ts_column_handle &) = default;
};

// A set of row positions: ceil(bit_count / 64) words of bits.
struct row_bitmap
{
    std::vector<std::uint64_t> words;
    std::uint64_t bit_count{0};

    friend bool operator==(const row_bitmap &, const row_bitmap &) = default;
};

struct ts_aggregation_spec
{
    kvn::time::interval range{};
    kvn::kernel::aggregation_type type{kvn::kernel::aggregation_type::first};
};

struct ts_aggregate_request
{
    kvn::id series_id{};
    ts_column_handle column{};
    std::vector<ts_aggregation_spec> aggregations;
};

struct ts_get_ranges_request
{
    kvn::id series_id{};
    ts_column_handle column{};
    std::vector<kvn::time::interval> intervals;
    std::uint8_t column_type{0};
    kvn_error_t error{kvn_e_ok}; // of the column lookup that filled the record; not sent
};

struct ts_column_lookup_request
{
    std::string_view column_name; // the caller's bytes, sent as they are
};

// How message 124 reads a condition tree that lives in a layer above this one: the owner of the
// tree specialises this for its node type with
//   static std::uint8_t index(const Node &);                0 to 25, the node's alternative
//   static std::int64_t int64_value(const Node &);          index 0
//   static double double_value(const Node &);               index 1
//   static bool bool_value(const Node &);                   index 2
//   static kvn::timespec time_value(const Node &);          index 3
//   static std::string_view text(const Node &);             4 string, 5 identifier's name, 6 pattern
//   static const Node & operand(const Node &);              15 not_, 16 negation
//   static const Node & lhs(const Node &), rhs(...);        7 to 14 and 17 to 25
template <typename Node>
struct ts_condition_traits;

template <typename Condition>
struct ts_evaluate_request
{
    kvn::id series_id{};
    ts_column_handle column{};
    std::string text;
    std::vector<kvn::time::interval> intervals;
    std::uint8_t column_type{0};
    Condition condition{};
    kvn_error_t error{kvn_e_ok}; // not sent
};

struct ts_bitmap_range
{
    kvn::time::interval range{};
    row_bitmap rows;
};

struct ts_bitmap_ranges_request
{
    kvn::id series_id{};
    ts_column_handle column{};
    std::uint8_t column_type{0};
    std::vector<ts_bitmap_range> ranges;
    kvn_error_t error{kvn_e_ok}; // not sent
};

struct ts_bitmap_aggregate_request
{
    kvn::id series_id{};
    ts_column_handle column{};
    std::uint8_t column_type{0};
    kvn::kernel::aggregation_type aggregation{kvn::kernel::aggregation_type::first};
    std::vector<ts_bitmap_range> ranges;
};

// One encoded message: the shared buffer, the view that carrier requests carry, and the error
// (generic 12 when memory ran out; no buffer and an empty view then).
using ts_request_payload = serialized_request;

// Upper bounds of a message's gather pieces and scratch bytes.
struct ts_request_bounds
{
    std::size_t pieces{0};
    std::size_t scratch_bytes{0};
};

ts_request_bounds ts_aggregate_request_bounds(const ts_aggregate_request & r) noexcept;
ts_request_bounds ts_get_ranges_request_bounds(const ts_get_ranges_request & r) noexcept;
ts_request_bounds ts_bitmap_ranges_request_bounds(const ts_bitmap_ranges_request & r) noexcept;
ts_request_bounds ts_bitmap_aggregate_request_bounds(const ts_bitmap_aggregate_request & r) noexcept;

// Encoders, given the message id. A gather list that cannot be sized raises std::bad_alloc (or
// std::length_error for an impossible size).
ts_request_payload encode_ts_aggregate_request(std::uint16_t id, const ts_aggregate_request & r);
ts_request_payload encode_ts_get_ranges_request(std::uint16_t id, const ts_get_ranges_request & r);
ts_request_payload encode_ts_column_lookup_request(std::uint16_t id, const ts_column_lookup_request & r);
ts_request_payload encode_ts_bitmap_ranges_request(std::uint16_t id, const ts_bitmap_ranges_request & r);
ts_request_payload encode_ts_bitmap_aggregate_request(std::uint16_t id, const ts_bitmap_aggregate_request & r);
template <typename Condition>
ts_request_payload encode_ts_evaluate_request(std::uint16_t id, const ts_evaluate_request<Condition> & r);

// Builders, one per message, with the message's fixed id.
ts_request_payload build_request_message_113(const ts_aggregate_request & r);
ts_request_payload build_request_message_114(const ts_aggregate_request & r);
ts_request_payload build_request_message_115(const ts_get_ranges_request & r);
ts_request_payload build_request_message_116(const ts_column_lookup_request & r);
ts_request_payload build_request_message_121(const ts_aggregate_request & r);
ts_request_payload build_request_message_123(const ts_aggregate_request & r);
ts_request_payload build_request_message_125(const ts_bitmap_ranges_request & r);
ts_request_payload build_request_message_126(const ts_bitmap_aggregate_request & r);
template <typename Condition>
ts_request_payload build_request_message_124(const ts_evaluate_request<Condition> & r)
{
    return encode_ts_evaluate_request(static_cast<std::uint16_t>(request_message::ts_expression), r);
}

} // namespace kvn::client

#include "kvn/client/timeseries/requests_impl.hpp"
