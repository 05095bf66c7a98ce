#pragma once

// Small builders and printers for the column tests: points, columns from rows, and a point's text
// for failure messages.

#include "kvn/query/execution/column_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kvn::test {

using kvn::query::column_shape;
using kvn::query::column_values;

inline kvn::timespec at(std::int64_t seconds, std::int64_t nanoseconds = 0)
{
    return kvn::timespec{seconds, nanoseconds};
}

inline column_values column_of(column_shape shape,
                               std::initializer_list<std::pair<kvn::timespec, kvn_point_result_t>> rows)
{
    column_values column;
    column.shape = shape;
    for (const auto & [t, p] : rows) column.points.insert(t, p);
    return column;
}

inline column_values series(std::initializer_list<std::pair<kvn::timespec, kvn_point_result_t>> rows)
{
    return column_of(column_shape::series, rows);
}

// A point as text: its type and its two words, exactly.
inline std::string describe(const kvn_point_result_t & p)
{
    return std::to_string(static_cast<int>(p.type)) + ":" + std::to_string(kvn::query::value_word(p)) + ":" +
           std::to_string(kvn::query::extra_word(p));
}

// Same type and same value word; the extra word too for timestamps and blobs, where it means
// something.
inline bool same_point(const kvn_point_result_t & a, const kvn_point_result_t & b)
{
    if (a.type != b.type || kvn::query::value_word(a) != kvn::query::value_word(b)) return false;
    if (a.type == kvn_query_result_timestamp || a.type == kvn_query_result_blob)
        return kvn::query::extra_word(a) == kvn::query::extra_word(b);
    return true;
}

// The rows of a column as text, one "seconds.nanoseconds=point" per row, for whole-column checks.
inline std::vector<std::string> rows_of(const column_values & column)
{
    std::vector<std::string> rows;
    for (const auto & row : column.points)
    {
        kvn_point_result_t p = row.point;
        if (p.type != kvn_query_result_timestamp && p.type != kvn_query_result_blob)
            p = kvn::query::make_point(p.type, kvn::query::value_word(p), 0);
        rows.push_back(std::to_string(row.timestamp.tv_sec) + "." + std::to_string(row.timestamp.tv_nsec) + "=" +
                       describe(p));
    }
    return rows;
}

inline std::vector<std::string> rows_of(column_shape shape,
                                        std::initializer_list<std::pair<kvn::timespec, kvn_point_result_t>> rows)
{
    return rows_of(column_of(shape, rows));
}

} // namespace kvn::test
