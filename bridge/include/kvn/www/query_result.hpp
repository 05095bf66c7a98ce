#pragma once

// The C records in which a query expression's result tables reach the bridge. The library builds
// and frees them; the bridge only reads them to write the JSON document.

#include "kvn/query/point_result.hpp"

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
