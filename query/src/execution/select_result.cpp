#include "kvn/query/execution/select_result.hpp"

#include "kvn/query/language/name_ordered.hpp"
#include "kvn/sys/memory.hpp"

#include <algorithm>
#include <cassert>

namespace kvn::query {

table_columns::table_columns(std::size_t column_count)
    : _column_count(column_count), _value_types(column_count, kvn_query_result_none)
{
}

void table_columns::store_column(const column_values & column, std::size_t k)
{
    assert(k < _column_count);
    const timestamp_value_map & points = column.points;
    const std::size_t point_count = points.size();
    if (point_count == 0) return;
    const std::size_t rows = row_count();
    if (rows == 0)
    {
        store_first_column(points, k);
        return;
    }

    // Rows the column needs beyond those there: per timestamp, its points past the rows it has.
    std::size_t added = 0;
    for (std::size_t p = 0, r = 0; p < point_count;)
    {
        const kvn::timespec t = points[p].timestamp;
        std::size_t group_end = p;
        while (group_end < point_count && points[group_end].timestamp == t) ++group_end;
        while (r < rows && _timestamps[r] < t) ++r;
        std::size_t rows_end = r;
        while (rows_end < rows && _timestamps[rows_end] == t) ++rows_end;
        if (group_end - p > rows_end - r) added += (group_end - p) - (rows_end - r);
        p = group_end;
        r = rows_end;
    }

    if (added == 0)
    {
        // Every point has its row already: written in place.
        for (std::size_t p = 0, r = 0; p < point_count; ++p, ++r)
        {
            while (_timestamps[r] < points[p].timestamp) ++r;
            _cells[r * _column_count + k] = points[p].point;
        }
    }
    else
    {
        // A new grid, built in one pass and swapped in: the rows there before and the new ones in
        // timestamp order, new rows after the old ones of their timestamp.
        decltype(_timestamps) timestamps;
        decltype(_cells) cells;
        timestamps.reserve(rows + added);
        cells.reserve((rows + added) * _column_count);
        kvn::sys::advise_huge_pages(timestamps.data(), timestamps.capacity() * sizeof(kvn::timespec));
        kvn::sys::advise_huge_pages(cells.data(), cells.capacity() * sizeof(kvn_point_result_t));
        const auto copy_row = [&](std::size_t r) {
            timestamps.push_back(_timestamps[r]);
            cells.insert(cells.end(), _cells.begin() + static_cast<std::ptrdiff_t>(r * _column_count),
                         _cells.begin() + static_cast<std::ptrdiff_t>((r + 1) * _column_count));
        };
        std::size_t r = 0;
        for (std::size_t p = 0; p < point_count; ++p)
        {
            const kvn::timespec t = points[p].timestamp;
            while (r < rows && _timestamps[r] < t) copy_row(r++);
            if (r < rows && _timestamps[r] == t)
                copy_row(r++);
            else
            {
                timestamps.push_back(t);
                cells.insert(cells.end(), _column_count, null_point(kvn_query_result_none));
            }
            cells[(timestamps.size() - 1) * _column_count + k] = points[p].point;
        }
        while (r < rows) copy_row(r++);
        _timestamps.swap(timestamps);
        _cells.swap(cells);
    }

    store_value_type(points, k);
}

void table_columns::store_first_column(const timestamp_value_map & points, std::size_t k)
{
    // A row per point, in the points' order: what the general case makes of an empty grid, in one
    // pass, without looking for rows to share.
    const std::size_t point_count = points.size();
    _timestamps.reserve(point_count);
    _cells.reserve(point_count * _column_count);
    kvn::sys::advise_huge_pages(_timestamps.data(), _timestamps.capacity() * sizeof(kvn::timespec));
    kvn::sys::advise_huge_pages(_cells.data(), _cells.capacity() * sizeof(kvn_point_result_t));
    const kvn_point_result_t untyped = null_point(kvn_query_result_none);
    for (const timestamped_point & row : points)
    {
        _timestamps.push_back(row.timestamp);
        for (std::size_t c = 0; c < k; ++c) _cells.push_back(untyped);
        _cells.push_back(row.point);
        for (std::size_t c = k + 1; c < _column_count; ++c) _cells.push_back(untyped);
    }
    store_value_type(points, k);
}

void table_columns::store_value_type(const timestamp_value_map & points, std::size_t k)
{
    if (_value_types[k] == kvn_query_result_none)
    {
        const auto typed = std::find_if(points.begin(), points.end(),
                                        [](const timestamped_point & row) { return row.point.type != kvn_query_result_none; });
        if (typed != points.end()) set_value_type(k, typed->point.type);
    }
}

void table_columns::set_value_type(std::size_t k, kvn_query_result_value_type_t type)
{
    assert(k < _column_count);
    if (_value_types[k] == kvn_query_result_none) _value_types[k] = type;
}

void table_columns::release() noexcept
{
    // The allocator gives a large block's pages back to the system as it frees it.
    decltype(_timestamps)().swap(_timestamps);
    decltype(_cells)().swap(_cells);
}

void select_result::release() noexcept
{
    for (table_result & t : _tables) t.columns.release();
    storage().swap(_tables);
}

std::pair<table_result &, bool> select_result::insert(table_result && table)
{
    return insert_by_name(_tables, std::move(table));
}

} // namespace kvn::query
