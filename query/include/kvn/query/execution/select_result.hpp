#pragma once

// The result of a select query: per table, a grid with one row per timestamp and one column per
// select expression. Each evaluated column is aligned by timestamp with the rows that the earlier
// columns left; a cell a column has no point for is untyped, whatever the column's type: a typed
// empty cell would read as a value (a count of 0, an empty blob, the epoch), and the reader could
// not tell the row that has no value from the row whose value is that.

#include "kvn/query/execution/column_values.hpp"
#include "kvn/query/language/identifier.hpp"

#include "kvn/sys/memory_budget.hpp"

#include <tbb/scalable_allocator.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kvn::query {

// One row of a grid as read: its timestamp and its cells, cell k belonging to select expression k.
struct table_row
{
    kvn::timespec timestamp;
    std::span<const kvn_point_result_t> cells;
};

// The grid of one table. Rows are ascending by timestamp; rows with equal timestamps stay in the
// order they were made. The cells are kept row after row in one array, so that a row costs no
// allocation of its own.
class table_columns
{
public:
    // Every value type none, no rows.
    explicit table_columns(std::size_t column_count);

    std::size_t column_count() const noexcept { return _column_count; }
    std::size_t row_count() const noexcept { return _timestamps.size(); }

    // Fixed by the first typed point stored into the column; none until then.
    kvn_query_result_value_type_t value_type(std::size_t column) const noexcept { return _value_types[column]; }

    table_row row(std::size_t r) const noexcept
    {
        return table_row{_timestamps[r], std::span<const kvn_point_result_t>(&_cells[r * _column_count], _column_count)};
    }

    const kvn_point_result_t & cell(std::size_t r, std::size_t column) const noexcept
    {
        return _cells[r * _column_count + column];
    }
    // Writable for the hand-over of blob contents to the C result.
    kvn_point_result_t & cell(std::size_t r, std::size_t column) noexcept { return _cells[r * _column_count + column]; }

    // Writes the column's points into column k (below the column count): the i-th point with a
    // timestamp t goes into the i-th row with timestamp t; points beyond the rows a timestamp has
    // get new rows after them, untyped in the other columns. Rows that get no point keep their
    // cell k. Linear in the rows and points; the storage grows at most once.
    void store_column(const column_values & column, std::size_t k);

    // Fixes column k's value type when it is still none. A fixed type never changes; the cells are
    // left as they are.
    void set_value_type(std::size_t k, kvn_query_result_value_type_t type);

    // Drops every row, its memory going back to the system at once (not kept by the allocator).
    void release() noexcept;

private:
    void append_row(const kvn::timespec & timestamp);
    void store_first_column(const timestamp_value_map & points, std::size_t k);
    // Column k's type from its first typed point, when it has none yet.
    void store_value_type(const timestamp_value_map & points, std::size_t k);

    std::size_t _column_count;
    // The rows count against the request's memory budget, where it has one.
    std::vector<kvn_query_result_value_type_t, tbb::scalable_allocator<kvn_query_result_value_type_t>> _value_types;
    std::vector<kvn::timespec, kvn::sys::budget_allocator<kvn::timespec>> _timestamps;
    std::vector<kvn_point_result_t, kvn::sys::budget_allocator<kvn_point_result_t>> _cells;
};

struct table_result
{
    kvn::query::identifier identifier;
    table_columns columns;
};

// The tables of a result, ascending by name (unsigned bytes, a proper prefix first), one per name.
class select_result
{
public:
    using storage = std::vector<table_result>;

    // The entry of the table's name, and whether it is the argument, inserted now; an entry that is
    // already there is returned unchanged and the argument is left as it was.
    std::pair<table_result &, bool> insert(table_result && table);

    std::size_t size() const noexcept { return _tables.size(); }
    bool empty() const noexcept { return _tables.empty(); }
    storage::const_iterator begin() const noexcept { return _tables.begin(); }
    storage::const_iterator end() const noexcept { return _tables.end(); }
    storage::iterator begin() noexcept { return _tables.begin(); }
    storage::iterator end() noexcept { return _tables.end(); }
    const table_result & operator[](std::size_t i) const noexcept { return _tables[i]; }

    // Drops every table, whose rows' memory goes back to the system at once: once the rows are in
    // the C result, what would otherwise come on top of it.
    void release() noexcept;

private:
    storage _tables;
};

} // namespace kvn::query
