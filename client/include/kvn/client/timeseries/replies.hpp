#pragma once

// Reply records of the time-series messages and their readers.
//
// Every reader takes the unread part of a payload, advances it past what it read and returns an
// error code: serialization 1 (a presence byte that is neither 0x04 nor 0x80), 2 (the input ends
// inside an item, a varint without its last byte within 10 bytes, or a count or length that the
// bytes left cannot hold), 3 (an index that names no alternative, a blob whose storage did not
// take its bytes), or generic 12 (no memory). What a failing reader filled so far stays.
//
// Counts are refused before anything is allocated when the bytes left cannot hold that many
// elements of the element's smallest encoding.
//
// Replies: aggregate (113, 114, 121, 123) a list of results of the column's type; 115 and 125 a
// list of ranges of points; 116 a column description; 124 a list of evaluation results; 126 one
// result of any column type.

#include "kvn/client/timeseries/requests.hpp"
#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/serialization/codec.hpp"

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <vector>

namespace kvn::client {

using kvn::serialization::input_range;

// The payload of the reply to message 116, in the order the client keeps it.
struct ts_column_description
{
    std::uint8_t column_type{0};
    std::uint64_t handle_second{0};
    std::uint64_t handle_first{0};
};

// One element of the reply to message 124.
struct ts_evaluation_result
{
    kvn::time::interval range{};
    row_bitmap rows;
    std::uint64_t bucket{0};
    std::vector<std::uint64_t> values; // kept, not interpreted

    friend bool operator==(const ts_evaluation_result &, const ts_evaluation_result &) = default;
};

// A point of a range: its offset in nanoseconds from the range's start time, and its value.
template <typename Value>
struct ts_point
{
    std::int64_t offset{0};
    Value value{};

    friend bool operator==(const ts_point &, const ts_point &) = default;
};

// The points of one range, ordered by offset (equal offsets in their order of arrival).
template <typename Value>
using ts_points = std::vector<ts_point<Value>>;

// The ranges of point replies by their start time in milliseconds (`base_ms`), unique.
template <typename Value>
using ts_ranges = boost::container::flat_map<std::int64_t, ts_points<Value>>;

// Lists of results of one column type.
error_code read_aggregation_results(input_range & in, std::vector<kvn::kernel::double_aggregation_result> & out);
error_code read_aggregation_results(input_range & in, std::vector<kvn::kernel::int64_aggregation_result> & out);
error_code read_aggregation_results(input_range & in, std::vector<kvn::kernel::blob_aggregation_result> & out);
error_code read_aggregation_results(input_range & in, std::vector<kvn::kernel::timestamp_aggregation_result> & out);

// One result: its index byte, then the alternative's fields. An index that names no alternative
// leaves the result as it was; otherwise the alternative starts from its initial values.
error_code read_aggregation_result(input_range & in, kvn::kernel::double_aggregation_result & out);
error_code read_aggregation_result(input_range & in, kvn::kernel::int64_aggregation_result & out);
error_code read_aggregation_result(input_range & in, kvn::kernel::blob_aggregation_result & out);
error_code read_aggregation_result(input_range & in, kvn::kernel::timestamp_aggregation_result & out);

error_code read_any_aggregation_result(input_range & in, kvn::kernel::any_aggregation_result & out);

error_code read_evaluation_results(input_range & in, std::vector<ts_evaluation_result> & out);

// A list of ranges into the map: a range whose start time is already there is dropped with its
// points, the first one staying.
error_code read_ts_ranges(input_range & in, ts_ranges<double> & out);
error_code read_ts_ranges(input_range & in, ts_ranges<std::int64_t> & out);
error_code read_ts_ranges(input_range & in, ts_ranges<kvn::timespec> & out);
error_code read_ts_ranges(input_range & in, ts_ranges<kvn::shared_buffer> & out);

// One list of points, appended in offset order after the points already there.
error_code read_ts_points(input_range & in, ts_points<double> & out);
error_code read_ts_points(input_range & in, ts_points<std::int64_t> & out);
error_code read_ts_points(input_range & in, ts_points<kvn::timespec> & out);
error_code read_ts_points(input_range & in, ts_points<kvn::shared_buffer> & out);

// handle_first (varint), the column type byte, handle_second (varint); each stored as soon as it
// is read. Bytes after them are left unread.
error_code read_ts_column_description(input_range & in, ts_column_description & out) noexcept;

} // namespace kvn::client

namespace kvn::serialization {

// Seconds, then nanoseconds, each a varint (the 64-bit pattern of a signed value).
error_code read_timespec(input_range & in, kvn::timespec & out) noexcept;
// Seconds, then nanoseconds, each a raw u64.
error_code read_raw_timespec(input_range & in, kvn::timespec & out) noexcept;
// 0x04, a length and the bytes (copied into a new buffer); 0x80 for no blob (null).
error_code read_optional_blob(input_range & in, kvn::shared_buffer & out);
// bit_count, then ceil(bit_count / 64) words as varints; bit_count is set last.
error_code read_row_bitmap(input_range & in, kvn::client::row_bitmap & out);

} // namespace kvn::serialization
