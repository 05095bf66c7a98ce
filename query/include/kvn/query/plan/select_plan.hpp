#pragma once

// The execution state of one select query: its windows, named expressions, the native functions it
// fetches, the split where condition and the per-column row selections.

#include "kvn/client/core/api_error.hpp"
#include "kvn/query/language/condition.hpp"
#include "kvn/query/plan/hashing.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/query/plan/sub_condition.hpp"
#include "kvn/query/plan/table_description.hpp"
#include "kvn/query/language/duration.hpp"
#include "kvn/timespec.hpp"

#include <boost/container/flat_map.hpp>
#include <tbb/concurrent_vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace kvn::query {

// The table's column of that name (a binary search), or null.
const column_entry * find_column(const table_entry & table, const identifier & column) noexcept;

// The tables of a query (and its as-of table), sorted by name without two of one name.
using table_entries = std::vector<table_entry>;

// A native function the query fetches, with the type and index of the column it reads.
struct selected_column
{
    native_function function;
    std::uint8_t type{0};
    std::uint64_t index{0};

    friend bool operator==(const selected_column &, const selected_column &) = default;
};

// The rows of one range that a column's condition selected: bit r of the bitmap (word r / 64, least
// significant bit first) for row r, whose time is offsets[r] nanoseconds after `base` milliseconds.
struct range_bitmap
{
    std::array<std::uint64_t, 4> header{};
    std::vector<std::uint64_t> bitmap;
    std::uint64_t row_count{0};
    std::int64_t base{0};
    std::vector<std::int64_t> offsets;

    std::size_t rows() const noexcept { return offsets.size(); }

    // Whether the bitmap holds exactly one bit per row: the row count is the number of offsets and
    // the bitmap has the words of that many bits. Every word loop relies on it, so a segment that
    // is not whole is refused where it is stored.
    bool is_whole() const noexcept;

    // The time of row r (nanoseconds kept in 0..999,999,999); (0, 0) for r past the last row.
    static kvn::timespec row_time(const range_bitmap & segment, std::size_t r) noexcept;

    // Same base and equal offsets.
    bool same_rows(const range_bitmap & other) const noexcept;

    // Rows matched by time (a merge join over both segments' rows); rows of this segment without
    // a row of the same time in `other` keep their bits.
    void and_rows(const range_bitmap & other) noexcept;
    void or_rows(const range_bitmap & other) noexcept;
    void assign_rows(const range_bitmap & other) noexcept;

    // With the same rows: this bitmap and row count become other's; otherwise assign_rows.
    void assign(const range_bitmap & other);

    friend bool operator==(const range_bitmap &, const range_bitmap &) = default;
};

// The row selection of one column: one segment per range.
struct column_result
{
    tbb::concurrent_vector<range_bitmap> segments;

    // Every segment of this result meets every segment of `other`: word by word where they have
    // the same rows, matched by time otherwise.
    void and_with(const column_result & other) noexcept;
    void or_with(const column_result & other) noexcept;
    // Rewrites this column's selection from the where result.
    void apply(const column_result & where);
};

class select_plan
{
public:
    // At most this many time windows: a group-by that would cut the time ranges into more is refused
    // before any window is made.
    static constexpr std::uint64_t max_time_windows = 1'000'000;

    std::list<expression> expressions;
    std::vector<identifier> expression_names;
    kvn::time::interval_vector intervals;
    std::vector<kvn::timespec> asof_points;
    std::uint64_t offset{0};
    std::uint64_t limit{0};
    std::vector<table_description> tables;
    std::unordered_map<native_function, selected_column, native_function_hash> functions{8};
    sub_conditional_expression where_top;
    std::unordered_map<identifier, conditional_expression, identifier_hash> column_conditions{8};
    std::unordered_map<identifier, column_result, identifier_hash> column_results{8};
    std::uint64_t scanned_rows{0};

    // Fills a new plan from the statement and the tables read for it; 0 or the first failure.
    kvn_error_t prepare(const select_statement & statement, const std::vector<table_description> & descriptions,
                        const table_entries & tables_with_columns);

    // Inserts the function unless its key is present.
    void add_function(const native_function & function, const selected_column & column);

    // One entry per column name among the keys of `functions`, with the first native function met.
    boost::container::flat_map<identifier, native_function> columns_by_identifier() const;

    // Splits a where condition that is not constant into per-column conditions and the top; the
    // columns are those of the table that the query's columns resolve against.
    kvn_error_t split_where(const conditional_expression & condition, const table_entry & columns);

    // Stores one range's selection of a column, as the engine receives it from a node. A segment
    // that is not whole is refused with kvn_e_invalid_reply and nothing is stored.
    kvn_error_t store_column_result(const identifier & column, range_bitmap segment);

    // Evaluates the top over the per-column results and writes the outcome into every column's.
    kvn_error_t apply_where();

    // The time windows of the statement's ranges, cut by its group-by duration.
    kvn_error_t make_time_windows(const select_statement & statement);

    // The native functions the expressions use, sorted by kind, then column, without repeats.
    std::list<native_function> collect_native_functions() const;

private:
    kvn_error_t prepare_star(const select_statement & statement, const table_entry & columns);
    kvn_error_t prepare_where(const conditional_expression & condition, const table_entry & columns);
};

// The words of each expression's printed text, as the plan names its result columns.
void name_expressions(select_plan & plan);

// Of the tables read for a statement, the one its columns resolve against: the first by name that
// the statement reads (one of its table descriptions; without descriptions, any but the as-of
// table). The as-of table only when the statement reads it too; null when it reads none of them.
const table_entry * statement_columns(const std::vector<table_description> & descriptions, const identifier & asof,
                                      const table_entries & tables_with_columns);

} // namespace kvn::query

namespace kvn::time {

// The windows of one interval: empty when it is empty, the interval itself for a zero duration,
// else consecutive windows of one step of the duration each, the last cut at the interval's end.
// The step must move time forward (a positive duration): a step that does not is refused with
// std::out_of_range, as is a step that leaves the calendar.
interval_vector split(const interval & range, const duration & step);

} // namespace kvn::time
