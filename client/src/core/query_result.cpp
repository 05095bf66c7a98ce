#include "kvn/client/core/query_result.hpp"

#include <oneapi/tbb/scalable_allocator.h>

namespace {

void free_string(const kvn_string_t & s) noexcept { delete[] s.data; }

void free_row(kvn_point_result_t * row, std::uint64_t cells) noexcept
{
    if (row == nullptr) return;
    for (std::uint64_t c = 0; c < cells; ++c)
    {
        if (row[c].type == kvn_query_result_blob) scalable_free(const_cast<void *>(row[c].blob.content));
    }
    scalable_free(row);
}

void free_table(const kvn_table_result_t & t) noexcept
{
    free_string(t.table_name);
    if (t.columns_names != nullptr)
    {
        for (std::uint64_t i = 0; i < t.columns_count; ++i) free_string(t.columns_names[i]);
        delete[] t.columns_names;
    }
    if (t.rows != nullptr)
    {
        for (std::uint64_t r = 0; r < t.rows_count; ++r) free_row(t.rows[r], t.columns_count);
        scalable_free(t.rows);
    }
}

} // namespace

void free_query_result_tables(kvn_query_result_t * result) noexcept
{
    if (result == nullptr) return;
    if (result->tables != nullptr)
    {
        for (std::uint64_t i = 0; i < result->tables_count; ++i) free_table(result->tables[i]);
        delete[] result->tables;
    }
    delete result;
}
