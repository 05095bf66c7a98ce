// The C query result built from a select result: tables, names, the row window, cells, blob
// ownership and the release.

#include "kvn/client/core/query_result.hpp"
#include "kvn/client/core/tracker.hpp"
#include "kvn/query/execution/column_kernels.hpp"
#include "kvn/query/execution/result_tables.hpp"
#include "kvn/query/execution/select_result.hpp"
#include "kvn/sys/request_deadline.hpp"

#include "../../shared/query_cells.hpp"
#include "../allocation_failure.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

using kvn::testing::double_cell;
using kvn::testing::int64_cell;

// A blob cell owning a scalable copy of the text, as the fetches make them.
kvn_point_result_t blob_cell(const std::string & text)
{
    kvn_point_result_t c{};
    c.type = kvn_query_result_blob;
    void * p = scalable_malloc(text.size());
    std::memcpy(p, text.data(), text.size());
    c.blob.content = p;
    c.blob.content_length = text.size();
    return c;
}

std::string blob_text(const kvn_point_result_t & c)
{
    return std::string(static_cast<const char *>(c.blob.content), c.blob.content_length);
}

// One row as a test writes it: cell k belongs to column k; a cell of type none is no point.
struct test_row
{
    kvn::timespec timestamp;
    std::vector<kvn_point_result_t> cells;
};

// The grid of the rows, stored column by column as the evaluation stores them.
table_result table(const char * name, std::uint64_t columns, const std::vector<test_row> & rows)
{
    table_result t{identifier(name), table_columns(columns)};
    for (std::uint64_t k = 0; k < columns; ++k)
    {
        column_values column;
        column.shape = column_shape::series;
        for (const auto & row : rows)
            if (k < row.cells.size() && row.cells[k].type != kvn_query_result_none)
                column.points.insert(row.timestamp, row.cells[k]);
        t.columns.store_column(column, k);
    }
    return t;
}

// Every cell of the grid, for the checks of what the build leaves in it.
template <typename F>
void for_each_cell(select_result & grid, F && f)
{
    for (auto & t : grid)
        for (std::size_t r = 0; r < t.columns.row_count(); ++r)
            for (std::size_t k = 0; k < t.columns.column_count(); ++k) f(t.columns.cell(r, k));
}

std::vector<identifier> headers(std::initializer_list<const char *> names)
{
    std::vector<identifier> out;
    for (const char * n : names) out.emplace_back(n);
    return out;
}

std::string text(const kvn_string_t & s) { return std::string(s.data, s.length); }

// A select result whose blob contents still held at the end are freed, as its owner would.
struct owned_grid
{
    select_result grid;
    ~owned_grid()
    {
        for_each_cell(grid, [](kvn_point_result_t & cell) {
            if (cell.type == kvn_query_result_blob) scalable_free(const_cast<void *>(cell.blob.content));
        });
    }
};

// Frees the result when the test ends, however it ends.
struct result_holder
{
    kvn_query_result_t * result = nullptr;
    ~result_holder() { free_query_result_tables(result); }
};

TEST(row_window, offset_and_limit)
{
    const struct
    {
        std::uint64_t rows, offset, limit, first, end;
    } cases[] = {
        {4, 0, 0, 0, 4},       // limit 0: every row from the offset on
        {4, 1, 0, 1, 4},
        {4, 2, 3, 2, 4},       // rows 2 and 3
        {4, 1, 2, 1, 3},
        {4, 5, 0, 5, 4},       // past the end: none
        {4, 4, 1, 4, 4},
        {0, 0, 0, 0, 0},
        // offset + limit beyond 64 bits is unbounded, not a small wrapped end
        {4, 2, u64_max, 2, 4},
        {4, u64_max, 2, u64_max, 4},
        {4, u64_max, u64_max, u64_max, 4},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, offset " << c.offset << ", limit " << c.limit);
        const row_window w = window_of(c.rows, c.offset, c.limit);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.size(), c.end > c.first ? c.end - c.first : 0);
    }
}

TEST(result_tables, one_c_table_per_table_result_in_name_order_with_the_window_applied)
{
    select_result grid;
    grid.insert(table("b", 2, {}));
    grid.insert(table("a", 2,
                      {{{1, 5}, {double_cell(1.5), int64_cell(-1)}},
                       {{2, 0}, {double_cell(2.5), int64_cell(-2)}},
                       {{3, 0}, {double_cell(3.5), int64_cell(-3)}},
                       {{4, 999'999'999}, {double_cell(4.5), int64_cell(-4)}}}));

    result_holder h;
    build_query_result_tables(grid, headers({"value", "counter"}), 2, 3, &h.result);
    ASSERT_NE(h.result, nullptr);
    EXPECT_EQ(h.result->scanned_rows_count, 0u);
    ASSERT_EQ(h.result->tables_count, 2u);

    const kvn_table_result_t & a = h.result->tables[0];
    EXPECT_EQ(text(a.table_name), "a");
    EXPECT_EQ(a.table_name.data[a.table_name.length], '\0');
    ASSERT_EQ(a.columns_count, 3u);
    EXPECT_EQ(text(a.columns_names[0]), "timestamp");
    EXPECT_EQ(text(a.columns_names[1]), "value");
    EXPECT_EQ(text(a.columns_names[2]), "counter");
    // Offset 2, limit 3 over 4 rows: rows 2 and 3.
    ASSERT_EQ(a.rows_count, 2u);
    const kvn_point_result_t * r0 = a.rows[0];
    EXPECT_EQ(r0[0].type, kvn_query_result_timestamp);
    EXPECT_EQ(r0[0].timestamp.tv_sec, 3);
    EXPECT_EQ(r0[1].type, kvn_query_result_double);
    EXPECT_EQ(r0[1].double_value, 3.5);
    EXPECT_EQ(r0[2].type, kvn_query_result_int64);
    EXPECT_EQ(r0[2].int64_value, -3);
    EXPECT_EQ(a.rows[1][0].timestamp.tv_sec, 4);
    EXPECT_EQ(a.rows[1][0].timestamp.tv_nsec, 999'999'999);

    // The table without rows keeps its names.
    const kvn_table_result_t & b = h.result->tables[1];
    EXPECT_EQ(text(b.table_name), "b");
    EXPECT_EQ(b.columns_count, 3u);
    EXPECT_EQ(text(b.columns_names[2]), "counter");
    EXPECT_EQ(b.rows, nullptr);
    EXPECT_EQ(b.rows_count, 0u);
}

TEST(result_tables, windows_that_hold_no_row)
{
    const struct
    {
        std::uint64_t offset, limit;
        std::uint64_t rows;
    } cases[] = {{5, 0, 0}, {4, 1, 0}, {0, 0, 4}, {3, 0, 1}, {1, u64_max, 3}};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", limit " << c.limit);
        select_result grid;
        std::vector<test_row> rows;
        for (int i = 0; i < 4; ++i) rows.push_back({{i, 0}, {int64_cell(i)}});
        grid.insert(table("t", 1, rows));
        result_holder h;
        build_query_result_tables(grid, headers({"x"}), c.offset, c.limit, &h.result);
        ASSERT_EQ(h.result->tables_count, 1u);
        EXPECT_EQ(h.result->tables[0].rows_count, c.rows);
        EXPECT_EQ(h.result->tables[0].rows == nullptr, c.rows == 0);
        if (c.rows != 0) { EXPECT_EQ(h.result->tables[0].rows[c.rows - 1][1].int64_value, 3); }
    }
}

TEST(result_tables, tables_without_any_row_give_no_table)
{
    for (const bool with_tables : {false, true})
    {
        select_result grid;
        if (with_tables)
        {
            grid.insert(table("a", 1, {}));
            grid.insert(table("b", 1, {}));
        }
        result_holder h;
        build_query_result_tables(grid, headers({"x"}), 0, 0, &h.result);
        ASSERT_NE(h.result, nullptr);
        EXPECT_EQ(h.result->tables, nullptr);
        EXPECT_EQ(h.result->tables_count, 0u);
    }
}

TEST(result_tables, every_cell_of_a_row_is_set_also_where_a_column_has_no_point)
{
    // Blocks of the rows' size, filled and given back first, so that a row whose cells were left
    // as allocated would show these bytes.
    for (int i = 0; i < 64; ++i)
    {
        std::vector<void *> blocks;
        for (int j = 0; j < 8; ++j)
        {
            blocks.push_back(scalable_malloc(4 * sizeof(kvn_point_result_t)));
            std::memset(blocks.back(), 0xAB, 4 * sizeof(kvn_point_result_t));
        }
        for (void * p : blocks) scalable_free(p);
    }
    select_result grid;
    const kvn_point_result_t none{kvn_query_result_none, {}};
    grid.insert(table("t", 3, {{{1, 0}, {int64_cell(7)}}, {{2, 0}, {none, none, int64_cell(8)}}}));
    result_holder h;
    build_query_result_tables(grid, headers({"x", "y", "z"}), 0, 0, &h.result);
    ASSERT_EQ(h.result->tables_count, 1u);
    const kvn_table_result_t & t = h.result->tables[0];
    ASSERT_EQ(t.rows_count, 2u);
    ASSERT_EQ(t.columns_count, 4u);
    EXPECT_EQ(t.rows[0][1].int64_value, 7);
    EXPECT_EQ(t.rows[1][3].int64_value, 8);
    // Without a point a cell is untyped, also in a column that has a type: it holds no value.
    for (const kvn_point_result_t * cell : {&t.rows[0][2], &t.rows[0][3], &t.rows[1][1], &t.rows[1][2]})
    {
        EXPECT_EQ(cell->type, kvn_query_result_none);
        EXPECT_EQ(cell->timestamp.tv_sec, 0);
        EXPECT_EQ(cell->timestamp.tv_nsec, 0);
    }
}

TEST(result_tables, blob_contents_end_in_the_c_cells_or_freed)
{
    // Rows 0 and 3 lie outside the window [1, 3). Row 1 holds one content twice (the same column
    // selected twice) and row 3 holds it too; row 2 has a content of its own.
    select_result grid;
    const kvn_point_result_t shared = blob_cell("shared");
    grid.insert(table("t", 2,
                      {{{0, 0}, {blob_cell("before"), blob_cell("before too")}},
                       {{1, 0}, {shared, shared}},
                       {{2, 0}, {blob_cell("own"), double_cell(1.0)}},
                       {{3, 0}, {blob_cell("after"), shared}}}));

    result_holder h;
    build_query_result_tables(grid, headers({"b", "b"}), 1, 2, &h.result);
    const kvn_table_result_t & t = h.result->tables[0];
    ASSERT_EQ(t.rows_count, 2u);
    EXPECT_EQ(blob_text(t.rows[0][1]), "shared");
    EXPECT_EQ(blob_text(t.rows[0][2]), "shared");
    EXPECT_EQ(t.rows[0][1].blob.content, shared.blob.content);
    EXPECT_NE(t.rows[0][2].blob.content, shared.blob.content) << "each C cell owns its content";
    EXPECT_EQ(blob_text(t.rows[1][1]), "own");

    // The select result keeps no content: those of the window moved, the others were freed (the
    // leak checker of the sanitizer build sees the latter; freeing the result sees the former).
    for_each_cell(grid, [](const kvn_point_result_t & cell) {
        if (cell.type == kvn_query_result_blob) { EXPECT_EQ(cell.blob.content, nullptr); }
    });
}

TEST(result_tables, a_failed_allocation_leaves_nothing_behind)
{
    std::size_t attempts = 0;
    kvn_query_result_t * result = nullptr;
    kvn::test::for_each_failing_allocation(
        [&] {
            ++attempts;
            owned_grid g;
            g.grid.insert(table("a", 1, {{{1, 0}, {double_cell(1.0)}}, {{2, 0}, {double_cell(2.0)}}}));
            // The content comes last, once nothing can fail before the grid holds it.
            g.grid.insert(table("b", 1, {{{1, 0}, {int64_cell(0)}}})).first.columns.cell(0, 0) = blob_cell("x");
            build_query_result_tables(g.grid, headers({"x"}), 0, 0, &result);
        },
        [&] { EXPECT_EQ(result, nullptr); });
    EXPECT_GT(attempts, 5u);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->tables_count, 2u);
    free_query_result_tables(result);
}

// Rows of a large result come from several blocks of the result's own: every row keeps its cells
// (a row laid over another would show the other's values), and the whole result goes back through
// the handle's registry.
TEST(result_tables, rows_over_several_blocks_keep_their_cells_and_go_back_through_the_registry)
{
    constexpr std::int64_t rows = 150'000; // three cells a row: more than two blocks
    std::vector<test_row> source;
    source.reserve(rows);
    for (std::int64_t i = 0; i < rows; ++i) source.push_back({{i, i % 1000}, {int64_cell(-i), double_cell(0.5 * i)}});
    select_result grid;
    grid.insert(table("t", 2, source));

    kvn_query_result_t * result = nullptr;
    build_query_result_tables(grid, headers({"i", "d"}), 0, 0, &result);
    ASSERT_NE(result, nullptr);
    const kvn_table_result_t & t = result->tables[0];
    ASSERT_EQ(t.rows_count, static_cast<std::uint64_t>(rows));
    ASSERT_EQ(t.columns_count, 3u);
    for (std::int64_t i = 0; i < rows; ++i)
    {
        const kvn_point_result_t * row = t.rows[i];
        ASSERT_EQ(row[0].type, kvn_query_result_timestamp) << i;
        ASSERT_EQ(row[0].timestamp.tv_sec, i);
        ASSERT_EQ(row[0].timestamp.tv_nsec, i % 1000);
        ASSERT_EQ(row[1].type, kvn_query_result_int64) << i;
        ASSERT_EQ(row[1].int64_value, -i);
        ASSERT_EQ(row[2].type, kvn_query_result_double) << i;
        ASSERT_EQ(row[2].double_value, 0.5 * i);
    }

    kvn::client::tracker registry;
    registry.insert<kvn::client::tracked_kind::query_result>(result, 0);
    kvn::client::release_tracked_buffer(registry, result);
    EXPECT_FALSE(registry.find(result));
    EXPECT_EQ(registry.size(), 0u);
}

// A block that cannot be had after others were made (the rows array here) leaves the result as it
// was, and freeing it gives back the blocks made.
TEST(allocate_query_rows, a_failed_block_midway_leaves_a_result_that_frees_whole)
{
    kvn_query_result_t * result = kvn::client::new_query_result();
    EXPECT_EQ(kvn::client::allocate_query_rows(*result, 0, 3), nullptr);
    // Rows of 2^40 cells: the array of two row pointers is made, the first row's block cannot be.
    EXPECT_THROW(kvn::client::allocate_query_rows(*result, 2, std::uint64_t{1} << 40), std::bad_alloc);
    // Sizes past the address space are refused before anything is asked of the allocator.
    EXPECT_THROW(kvn::client::allocate_query_rows(*result, u64_max / 4, 1), std::bad_alloc);
    EXPECT_THROW(kvn::client::allocate_query_rows(*result, 1, u64_max / 8), std::bad_alloc);
    EXPECT_EQ(result->tables, nullptr);
    kvn_point_result_t ** rows = kvn::client::allocate_query_rows(*result, 3, 2);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[1] - rows[0], 2);
    EXPECT_EQ(rows[2] - rows[1], 2);
    free_query_result_tables(result);
}

// A blob copy that fails midway through the rows (a content two cells share, the second claiming
// more bytes than can be had) ends the build with every content freed once: the rows built so far
// are freed with their contents, and the contents not yet handed over with them (the sanitizers
// report a content freed twice or left behind).
TEST(result_tables, a_failed_copy_midway_leaves_every_content_one_owner)
{
    owned_grid g;
    kvn_point_result_t shared = blob_cell("shared");
    kvn_point_result_t too_long = shared;
    too_long.blob.content_length = std::uint64_t{1} << 50;
    g.grid.insert(table("t", 1, {{{1, 0}, {shared}}, {{2, 0}, {too_long}}, {{3, 0}, {blob_cell("later")}}}));

    kvn_query_result_t * result = nullptr;
    EXPECT_THROW(build_query_result_tables(g.grid, headers({"b"}), 0, 0, &result), std::bad_alloc);
    EXPECT_EQ(result, nullptr);
    const table_columns & grid = g.grid[0].columns;
    EXPECT_EQ(grid.cell(0, 0).blob.content, nullptr) << "freed with the row that took it";
    EXPECT_EQ(grid.cell(1, 0).blob.content, nullptr) << "owned by the first row, not by this cell";
    EXPECT_EQ(grid.cell(2, 0).blob.content, nullptr) << "never handed over: freed by the failed build";
}

// Past the request's deadline a large build ends with the time-out code, with nothing left owned:
// the rows built so far go with the result, every content of the grid is freed once (the sanitizers
// report one freed twice or left behind).
TEST(result_tables, past_the_request_deadline_a_large_build_ends_with_every_content_freed)
{
    std::vector<test_row> rows;
    for (std::int64_t s = 0; s < static_cast<std::int64_t>(kvn::query::deadline_check_rows) + 10; ++s)
        rows.push_back({{s, 0}, {blob_cell("row " + std::to_string(s))}});
    select_result grid;
    grid.insert(table("t", 1, rows));

    kvn_query_result_t * result = nullptr;
    {
        const kvn::sys::deadline_scope passed(kvn::sys::deadline_clock::now() - std::chrono::seconds(1));
        EXPECT_THROW(build_query_result_tables(grid, headers({"b"}), 0, 0, &result), kvn_error_t);
    }
    EXPECT_EQ(result, nullptr);
    for (std::size_t r = 0; r < grid[0].columns.row_count(); ++r) EXPECT_EQ(grid[0].columns.cell(r, 0).blob.content, nullptr);

    // A query that never got as far as its C result leaves its contents to free_blob_contents.
    select_result left;
    const kvn_point_result_t shared = blob_cell("shared");
    left.insert(table("u", 2, {{{1, 0}, {shared, shared}}, {{2, 0}, {blob_cell("own")}}}));
    free_blob_contents(left);
    EXPECT_EQ(left[0].columns.cell(0, 0).blob.content, nullptr);
    EXPECT_EQ(left[0].columns.cell(0, 1).blob.content, nullptr);
    EXPECT_EQ(left[0].columns.cell(1, 0).blob.content, nullptr);
}

TEST(free_query_result_tables, a_null_result_and_cells_that_are_not_blobs)
{
    free_query_result_tables(nullptr);

    // Words of other types that would look like content pointers are left alone.
    select_result grid;
    kvn_point_result_t not_a_blob{};
    not_a_blob.type = kvn_query_result_uint64;
    not_a_blob.blob.content = reinterpret_cast<const void *>(std::uintptr_t{0x10});
    grid.insert(table("t", 2, {{{1, 0}, {not_a_blob, int64_cell(0x20)}}}));
    kvn_query_result_t * result = nullptr;
    build_query_result_tables(grid, headers({"u", "i"}), 0, 0, &result);
    free_query_result_tables(result);
}

} // namespace
