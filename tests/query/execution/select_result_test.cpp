/*
 * Tests table_columns, the grid that stores query results column by column, and select_result, the
 * set of tables ordered by name. Storing a series column places each point on the row of its
 * timestamp and creates rows where none fits. grid_of and row_text turn actual and expected rows
 * into lines of the same text, "seconds.nanoseconds|cell|...", so whole grids compare as string
 * vectors. The cells a column got no point for are compared against untyped. reference_grid places
 * the same points one at a time with binary searches. The randomized test stores identical columns
 * into both and requires the same text and column types.
 */
#include "../column_builders.hpp"

#include "kvn/query/execution/select_result.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::test::at;
using kvn::test::column_of;
using kvn::test::describe;
using kvn::test::series;

// The grid as text: per row "seconds.nanoseconds|cell|cell...".
std::vector<std::string> grid_of(const table_columns & grid)
{
    // Rows are read through row(r), which gives each row's timestamp and cells. As text, a failing
    // comparison prints the whole grid.
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < grid.row_count(); ++r)
    {
        const table_row row = grid.row(r);
        std::string text = std::to_string(row.timestamp.tv_sec) + "." + std::to_string(row.timestamp.tv_nsec);
        for (const auto & cell : row.cells) text += "|" + describe(cell);
        rows.push_back(text);
    }
    return rows;
}

// Builds an expected row in exactly the format grid_of writes, so a row written by hand compares
// equal to a grid row.
std::string row_text(kvn::timespec t, std::initializer_list<kvn_point_result_t> cells)
{
    std::string text = std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    for (const auto & cell : cells) text += "|" + describe(cell);
    return text;
}

// A cell that got no point: untyped, whatever its column's type, so that it cannot pass for a value.
const kvn_point_result_t untyped = null_point(kvn_query_result_none);

TEST(select_result_grid, columns_align_by_time_with_untyped_cells_where_a_column_has_no_point)
{
    // The two columns share only time 2, so the union of their times gives three rows. Column 1
    // has no point at time 1 and column 0 has none at time 3.
    table_columns grid(2);
    grid.store_column(series({{at(1), double_point(1.5)}, {at(2), double_point(2.5)}}), 0);
    grid.store_column(series({{at(2), int64_point(20)}, {at(3), int64_point(30)}}), 1);
    EXPECT_EQ(grid.value_type(0), kvn_query_result_double);
    EXPECT_EQ(grid.value_type(1), kvn_query_result_int64);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{
                                 row_text(at(1), {double_point(1.5), untyped}),
                                 row_text(at(2), {double_point(2.5), int64_point(20)}),
                                 row_text(at(3), {untyped, int64_point(30)}),
                             }));
}

TEST(select_result_grid, the_ith_point_of_a_time_lands_in_the_ith_row_of_that_time)
{
    table_columns grid(2);
    // Column 0 has two points at time 5 and column 1 has three. The third point at time 5 gets a
    // row of its own after the first two, and column 0 stays untyped there. The row for time 7
    // still comes last.
    grid.store_column(series({{at(5), int64_point(1)}, {at(5), int64_point(2)}, {at(7), int64_point(3)}}), 0);
    grid.store_column(series({{at(5), int64_point(10)}, {at(5), int64_point(20)}, {at(5), int64_point(30)}}), 1);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{
                                 row_text(at(5), {int64_point(1), int64_point(10)}),
                                 row_text(at(5), {int64_point(2), int64_point(20)}),
                                 row_text(at(5), {untyped, int64_point(30)}),
                                 row_text(at(7), {int64_point(3), untyped}),
                             }));
}

// The first column stored makes the rows, whichever column it is: untyped cells on either side of
// it, points of one time in their order, and the columns after it aligned with them.
TEST(select_result_grid, the_first_column_stored_into_an_empty_grid_makes_a_row_per_point)
{
    // Column 1 is stored first into a grid of three columns. Column 0, which is never stored,
    // keeps type none.
    table_columns grid(3);
    grid.store_column(series({{at(4), double_point(1.5)}, {at(4), double_point(2.5)}, {at(6), double_point(3.5)}}), 1);
    EXPECT_EQ(grid.value_type(1), kvn_query_result_double);
    EXPECT_EQ(grid.value_type(0), kvn_query_result_none);
    grid.store_column(series({{at(4), int64_point(7)}, {at(6), int64_point(8)}}), 2);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{
                                 row_text(at(4), {untyped, double_point(1.5), int64_point(7)}),
                                 row_text(at(4), {untyped, double_point(2.5), untyped}),
                                 row_text(at(6), {untyped, double_point(3.5), int64_point(8)}),
                             }));
}

TEST(select_result_grid, an_empty_column_adds_no_row_and_stays_untyped)
{
    table_columns grid(2);
    // An empty-shaped column changes nothing. The constant column that follows still makes a row,
    // shown at at(0) in the expected text.
    grid.store_column(column_of(column_shape::empty, {}), 0);
    EXPECT_EQ(grid.row_count(), 0u);
    EXPECT_EQ(grid.value_type(0), kvn_query_result_none);
    grid.store_column(constant_column(int64_point(5)), 1);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{row_text(at(0), {untyped, int64_point(5)})}));
}

TEST(select_result_grid, the_first_point_fixes_the_type_and_rows_without_a_point_stay_untyped)
{
    table_columns grid(2);
    // The first point fixes the column as int64. The later double point keeps its own type in its
    // cell.
    grid.store_column(series({{at(1), int64_point(1)}, {at(2), double_point(2.5)}}), 0);
    EXPECT_EQ(grid.value_type(0), kvn_query_result_int64);
    grid.store_column(series({{at(3), double_point(3.5)}}), 1);
    grid.set_value_type(0, kvn_query_result_double); // fixed: no change
    EXPECT_EQ(grid.value_type(0), kvn_query_result_int64);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{
                                 row_text(at(1), {int64_point(1), untyped}),
                                 row_text(at(2), {double_point(2.5), untyped}),
                                 row_text(at(3), {untyped, double_point(3.5)}),
                             }));
}

// Zero counts, empty blobs, zero integers and the epoch are values a column can hold: a row that
// another column made keeps them apart from the cells it got no point for.
TEST(select_result_grid, a_cell_without_a_point_cannot_pass_for_a_value)
{
    // Each column holds a zero-like value at a time the others partly miss. Every missing cell
    // must still read untyped, never as that zero value.
    table_columns grid(4);
    grid.store_column(series({{at(1), uint64_point(0)}}), 0);
    grid.store_column(series({{at(2), blob_point(nullptr, 0)}}), 1);
    grid.store_column(series({{at(1), timestamp_point(0, 0)}, {at(3), timestamp_point(5, 6)}}), 2);
    grid.store_column(series({{at(3), int64_point(0)}}), 3);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{
                                 row_text(at(1), {uint64_point(0), untyped, timestamp_point(0, 0), untyped}),
                                 row_text(at(2), {untyped, blob_point(nullptr, 0), untyped, untyped}),
                                 row_text(at(3), {untyped, untyped, timestamp_point(5, 6), int64_point(0)}),
                             }));
    EXPECT_EQ(grid.value_type(0), kvn_query_result_uint64);
    EXPECT_EQ(grid.value_type(1), kvn_query_result_blob);
}

TEST(select_result_grid, storing_a_column_again_writes_over_the_same_rows)
{
    // The second store has the same two times, so its points land on the rows the first store made
    // and replace their cells. No rows are added.
    table_columns grid(1);
    grid.store_column(series({{at(1), int64_point(1)}, {at(1), int64_point(2)}}), 0);
    grid.store_column(series({{at(1), int64_point(3)}, {at(1), int64_point(4)}}), 0);
    EXPECT_EQ(grid_of(grid), (std::vector<std::string>{row_text(at(1), {int64_point(3)}),
                                                       row_text(at(1), {int64_point(4)})}));
}

// The grid as first described: each point placed by a search for the first row not earlier than
// it, the previous row giving the repeated-time case, a new row created after every row not later.
struct reference_grid
{
    // Each row pairs a timestamp with one cell per column. Rows stay sorted by time, and rows of
    // equal time stay in the order they were created.
    std::size_t columns;
    std::vector<kvn_query_result_value_type_t> types;
    std::vector<std::pair<kvn::timespec, std::vector<kvn_point_result_t>>> rows;

    explicit reference_grid(std::size_t n) : columns(n), types(n, kvn_query_result_none) {}

    // Like the grid, the first point written to a column fixes its type.
    void write(std::size_t r, std::size_t k, const kvn_point_result_t & p)
    {
        rows[r].second[k] = p;
        if (types[k] == kvn_query_result_none) types[k] = p.type;
    }

    void store(const column_values & column, std::size_t k)
    {
        // The row that took this column's previous point.
        std::optional<std::size_t> previous;
        for (const auto & point : column.points)
        {
            const kvn::timespec t = point.timestamp;
            // Index of the first row whose time is not earlier than t.
            const auto found = static_cast<std::size_t>(
                std::lower_bound(rows.begin(), rows.end(), t, [](const auto & row, const kvn::timespec & v) {
                    return row.first < v;
                }) -
                rows.begin());
            std::optional<std::size_t> target;
            // Take row [5,5,7] with a column of three points at time 5. The first point has no
            // previous and takes row 0. The second follows a point at 5 and takes row 1, since row
            // 1 is also at 5. The third finds row 2 at 7, leaves target empty and gets a new row.
            if (found < rows.size() && rows[found].first == t)
            {
                if (previous && rows[*previous].first == t)
                {
                    if (*previous + 1 < rows.size() && rows[*previous + 1].first == t) target = *previous + 1;
                }
                else
                    target = found;
            }
            if (!target)
            {
                // upper_bound puts the new row after every row of the same time, so repeated times
                // keep the order their points arrived in.
                const std::vector<kvn_point_result_t> cells(columns, untyped);
                const auto after = std::upper_bound(rows.begin(), rows.end(), t,
                                                    [](const kvn::timespec & v, const auto & row) { return v < row.first; });
                const auto inserted = rows.insert(after, std::make_pair(t, cells));
                target = static_cast<std::size_t>(inserted - rows.begin());
            }
            write(*target, k, point.point);
            previous = target;
        }
    }

    // Same text format as grid_of, so both sides compare directly.
    std::vector<std::string> text() const
    {
        std::vector<std::string> out;
        for (const auto & [t, cells] : rows)
        {
            std::string line = std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
            for (const auto & cell : cells) line += "|" + describe(cell);
            out.push_back(line);
        }
        return out;
    }
};

TEST(select_result_grid, alignment_agrees_with_placing_point_by_point)
{
    // A fixed seed makes every round repeat exactly, so a failing round can be traced by its
    // number.
    std::mt19937_64 random(23);
    for (int round = 0; round < 200; ++round)
    {
        const std::size_t columns = 1 + random() % 3;
        table_columns grid(columns);
        reference_grid reference(columns);
        // Some columns stored twice, some empty, with mixed types.
        for (int store = 0; store < 4; ++store)
        {
            column_values column;
            column.shape = column_shape::series;
            // Up to seven points on only four possible times, so repeated times are common. About
            // one point in four is a double, which mixes types within a column.
            const auto rows = static_cast<int>(random() % 8);
            for (int i = 0; i < rows; ++i)
            {
                const auto t = at(static_cast<std::int64_t>(random() % 4));
                column.points.insert(t, random() % 4 == 0 ? double_point(i + 0.5) : int64_point(100 * store + i));
            }
            // The column index is random, so some columns are stored twice and others never.
            const std::size_t k = random() % columns;
            grid.store_column(column, k);
            reference.store(column, k);
        }
        SCOPED_TRACE(round);
        // ASSERT ends the test at the first round that disagrees, before its types are checked.
        ASSERT_EQ(grid_of(grid), reference.text());
        for (std::size_t k = 0; k < columns; ++k) EXPECT_EQ(grid.value_type(k), reference.types[k]);
    }
}

TEST(select_result, tables_are_kept_in_name_order_one_per_name)
{
    // insert returns the table and whether it was added.
    select_result result;
    for (const char * name : {"b", "a", "ab"})
        EXPECT_TRUE(result.insert(table_result{identifier(name), table_columns(1)}).second);
    // A duplicate name adds nothing and returns the table already held. Its column count stays 1,
    // not 3.
    auto again = result.insert(table_result{identifier("a"), table_columns(3)});
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first.identifier.name, "a");
    EXPECT_EQ(again.first.columns.column_count(), 1u);
    // Unsigned bytes: a byte above 0x7f sorts after every ASCII name.
    EXPECT_TRUE(result.insert(table_result{identifier("\xc3\xa9"), table_columns(1)}).second);

    // Iteration follows name order.
    std::vector<std::string> names;
    for (const auto & table : result) names.push_back(table.identifier.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

} // namespace
