#pragma once

// Timestamped columns of typed points: the values of a native function for one table as the
// select engine leaves them, and every column that the evaluation of a select expression builds.

#include "kvn/client/core/point_result.hpp"
#include "kvn/sys/memory.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/timespec.hpp"

#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvn::query {

// The two 64-bit words of a point, whatever its type: the value word, and the extra word (a blob's
// size, a timestamp's nanoseconds).
inline std::uint64_t value_word(const kvn_point_result_t & p) noexcept
{
    std::uint64_t word;
    std::memcpy(&word, &p.timestamp.tv_sec, sizeof word);
    return word;
}

inline std::uint64_t extra_word(const kvn_point_result_t & p) noexcept
{
    std::uint64_t word;
    std::memcpy(&word, &p.timestamp.tv_nsec, sizeof word);
    return word;
}

inline kvn_point_result_t make_point(kvn_query_result_value_type_t type, std::uint64_t value,
                                     std::uint64_t extra) noexcept
{
    kvn_point_result_t p{};
    p.type = type;
    std::memcpy(&p.timestamp.tv_sec, &value, sizeof value);
    std::memcpy(&p.timestamp.tv_nsec, &extra, sizeof extra);
    return p;
}

inline kvn_point_result_t double_point(double value) noexcept
{
    return make_point(kvn_query_result_double, std::bit_cast<std::uint64_t>(value), 0);
}

inline kvn_point_result_t int64_point(std::int64_t value) noexcept
{
    return make_point(kvn_query_result_int64, static_cast<std::uint64_t>(value), 0);
}

inline kvn_point_result_t uint64_point(std::uint64_t value) noexcept
{
    return make_point(kvn_query_result_uint64, value, 0);
}

inline kvn_point_result_t timestamp_point(std::int64_t seconds, std::int64_t nanoseconds) noexcept
{
    return make_point(kvn_query_result_timestamp, static_cast<std::uint64_t>(seconds),
                      static_cast<std::uint64_t>(nanoseconds));
}

// The content stays the caller's: a point only refers to it.
inline kvn_point_result_t blob_point(const void * content, std::uint64_t size) noexcept
{
    return make_point(kvn_query_result_blob, std::bit_cast<std::uint64_t>(content), size);
}

inline double double_of(const kvn_point_result_t & p) noexcept
{
    return std::bit_cast<double>(value_word(p));
}

inline std::int64_t int64_of(const kvn_point_result_t & p) noexcept
{
    return static_cast<std::int64_t>(value_word(p));
}

inline kvn::timespec timestamp_of(const kvn_point_result_t & p) noexcept
{
    return kvn::timespec{static_cast<std::int64_t>(value_word(p)), static_cast<std::int64_t>(extra_word(p))};
}

// The empty cell of type t: NaN for a double, every word 0 otherwise (a blob without content, the
// timestamp (0, 0)). Of type none it is the untyped cell, which stands where a column has no point.
inline kvn_point_result_t null_point(kvn_query_result_value_type_t type) noexcept
{
    return make_point(type, type == kvn_query_result_double ? std::uint64_t{0x7FF8000000000000} : 0, 0);
}

// One row of a column.
struct timestamped_point
{
    kvn::timespec timestamp;
    kvn_point_result_t point;
};

// The rows of a column, ascending by timestamp (seconds, then nanoseconds, signed). A new row goes
// after every row whose timestamp is not greater than its own, so rows with equal timestamps keep
// the order in which they came. Copies copy every row by value: a blob point's content is shared,
// not copied.
class timestamp_value_map
{
public:
    using row = timestamped_point;
    // Counted against the request's memory budget, where it has one.
    using storage = std::vector<row, kvn::sys::budget_allocator<row>>;
    using const_iterator = storage::const_iterator;

    timestamp_value_map() = default;
    timestamp_value_map(const timestamp_value_map &) = default;
    timestamp_value_map(timestamp_value_map &&) noexcept = default;
    timestamp_value_map & operator=(const timestamp_value_map &) = default;
    timestamp_value_map & operator=(timestamp_value_map &&) noexcept = default;

    // Rows that come in order (the usual case) are appended without a search.
    void insert(const kvn::timespec & timestamp, const kvn_point_result_t & point)
    {
        if (_rows.empty() || !(timestamp < _rows.back().timestamp))
        {
            _rows.push_back(row{timestamp, point});
            return;
        }
        const auto at = std::upper_bound(_rows.begin(), _rows.end(), timestamp,
                                         [](const kvn::timespec & t, const row & r) { return t < r.timestamp; });
        _rows.insert(at, row{timestamp, point});
    }

    // Room for a fetched column, filled right after.
    void reserve(std::size_t rows)
    {
        _rows.reserve(rows);
        kvn::sys::advise_huge_pages(_rows.data(), _rows.capacity() * sizeof(row));
    }

    std::size_t size() const noexcept { return _rows.size(); }
    bool empty() const noexcept { return _rows.empty(); }
    const_iterator begin() const noexcept { return _rows.begin(); }
    const_iterator end() const noexcept { return _rows.end(); }
    const row & operator[](std::size_t i) const noexcept { return _rows[i]; }

    // The point may change in place; the timestamp may not, which keeps the order.
    kvn_point_result_t & point(std::size_t i) noexcept { return _rows[i].point; }

private:
    storage _rows;
};

enum class column_shape : std::int32_t
{
    // Prepared by the engine but not filled: no rows.
    empty = 0,
    // A literal: exactly one row, at (0, 0).
    constant = 1,
    // Values over time, and every operator result with an operand that is not a single point.
    series = 2,
    // Aggregation results, and an operator result over two single points not both constants.
    aggregate = 3,
};

// The values of one expression, or of one native function, for one table.
struct column_values
{
    column_shape shape{column_shape::empty};
    timestamp_value_map points;

    // A literal or an aggregate of exactly one row; a one-row series is not one.
    bool is_single_point() const noexcept
    {
        return (shape == column_shape::constant || shape == column_shape::aggregate) && points.size() == 1;
    }
};

// A literal's column: one row at (0, 0).
inline column_values constant_column(const kvn_point_result_t & point)
{
    column_values column;
    column.shape = column_shape::constant;
    column.points.insert(kvn::timespec{}, point);
    return column;
}

} // namespace kvn::query
