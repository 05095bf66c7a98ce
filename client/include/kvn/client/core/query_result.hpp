#pragma once

// The C records in which a query expression's result tables reach the bridge. The library builds
// and frees them; the bridge only reads them to write the JSON document.
//
// Where each part comes from, and so how free_query_result_tables gives it back: the result
// object (new_query_result), the tables array, every name and every names array from new / new[];
// the rows arrays and the rows from blocks that the result owns (allocate_query_rows), freed with
// it at once; the content of every blob cell from the scalable allocator, owned by its cell.

#include "kvn/client/core/point_result.hpp"

#include <cstdint>

// A NUL-terminated text and its length without the NUL.
struct kvn_string_t
{
    const char * data;
    std::uint64_t length;
};

// Each row is an array of columns_count cells; cell 0 is the row's timestamp.
struct kvn_table_result_t
{
    kvn_string_t table_name;
    kvn_string_t * columns_names;
    std::uint64_t columns_count;
    kvn_point_result_t ** rows;
    std::uint64_t rows_count;
};

struct kvn_query_result_t
{
    kvn_table_result_t * tables;
    std::uint64_t tables_count;
    std::uint64_t scanned_rows_count;
};

// Frees everything a query result holds, and the result itself; nothing for a null pointer. A
// result that is only partly built (null names, rows or arrays, counts set once their array is
// there and, for rows, once their cells are written) is freed as far as it goes. A blob cell's
// content is freed with its row.
void free_query_result_tables(kvn_query_result_t * result) noexcept;

namespace kvn::client {

// A query result with every field zero, which only free_query_result_tables frees (the result
// object carries the blocks its rows come from). Throws std::bad_alloc.
kvn_query_result_t * new_query_result();

// The rows array of `rows` rows of `columns` cells each, every entry pointing at its row; null for
// no row. The memory comes in a few large blocks that `result` owns and frees with itself, so that a
// row costs no allocation of its own. The cells are not initialised: the caller writes every cell of
// a row before the row is counted in its table's rows_count. Throws std::bad_alloc, keeping the
// blocks made so far with the result.
kvn_point_result_t ** allocate_query_rows(kvn_query_result_t & result, std::uint64_t rows, std::uint64_t columns);

} // namespace kvn::client
