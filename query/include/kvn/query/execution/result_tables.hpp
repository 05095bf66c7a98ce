#pragma once

// The C query result built from a select result, for the bridge.
//
//     kvn_query_result_t * result = nullptr;
//     build_query_result_tables(grid, plan.column_headers, plan.offset, plan.limit, &result);
//     result->scanned_rows_count = plan.scanned_rows;
//     h.tracker().insert<kvn::client::tracked_kind::query_result>(result, 0);
//     ...                                       // the bridge reads it
//     kvn::client::release_tracked_buffer(h.tracker(), result);

#include "kvn/client/core/query_result.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/execution/select_result.hpp"

#include <cstdint>
#include <vector>

// Builds the C result of the select result's tables and stores it in `out` (null until it is
// built). No table at all when none of them has a row; otherwise one table per table result, in
// their order: its name, the column names ("timestamp", then the headers), and the rows of the
// window [offset, offset + limit) (limit 0: to the last row; a window past the end: no row, rows
// null). Cell 0 of a row is its timestamp, the others the row's cells in order; a cell the row
// does not have is of type none.
//
// The blob contents of the select result go to the C result or are freed: the content of a blob
// cell inside the window moves into its C cell (a content that another C cell took already is
// copied for this one, so that every C cell owns its own), every other content is freed, and the
// select result's blob cells are left without content. Throws std::bad_alloc when memory runs out,
// and kvn_e_timeout once the calling thread's request deadline has passed, after freeing what was
// built and every blob content of the select result.
void build_query_result_tables(kvn::query::select_result & tables,
                               const std::vector<kvn::query::identifier> & column_headers, std::uint64_t offset,
                               std::uint64_t limit, kvn_query_result_t ** out);

// The bytes the C result of the select result's tables takes for its rows (the window's rows, each
// a pointer and its cells), names aside.
std::size_t query_result_bytes(const kvn::query::select_result & tables, std::uint64_t offset,
                               std::uint64_t limit) noexcept;

// Frees every blob content the select result's cells still hold, each once, and leaves the cells
// without content: what a query that did not get as far as its C result leaves behind.
void free_blob_contents(kvn::query::select_result & tables) noexcept;

namespace kvn::query {

// The rows [first, end) of a table of `rows` rows: end is rows, lowered to offset + limit when limit
// is not 0 (an offset + limit past the 64-bit range counts as unbounded); empty when offset >= end.
struct row_window
{
    std::uint64_t first{0};
    std::uint64_t end{0};

    bool empty() const noexcept { return first >= end; }
    std::uint64_t size() const noexcept { return empty() ? 0 : end - first; }
};
row_window window_of(std::uint64_t rows, std::uint64_t offset, std::uint64_t limit) noexcept;

} // namespace kvn::query
