#include "kvn/query/execution/result_tables.hpp"

#include "kvn/query/execution/column_kernels.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

namespace kvn::query {

row_window window_of(std::uint64_t rows, std::uint64_t offset, std::uint64_t limit) noexcept
{
    std::uint64_t end = rows;
    std::uint64_t last = 0;
    if (limit != 0 && !__builtin_add_overflow(offset, limit, &last)) end = std::min(end, last);
    return {offset, end};
}

} // namespace kvn::query

namespace {

using kvn::query::select_result;

struct result_deleter
{
    void operator()(kvn_query_result_t * r) const noexcept { free_query_result_tables(r); }
};
using owned_result = std::unique_ptr<kvn_query_result_t, result_deleter>;

kvn_string_t copy_string(std::string_view s)
{
    char * data = new char[s.size() + 1];
    std::memcpy(data, s.data(), s.size());
    data[s.size()] = '\0';
    return {data, s.size()};
}

// Every blob content of the select result ends owned once: by one C cell, or freed.
class blob_owners
{
public:
    // Moves the grid cell's content into the C cell (whose content is null until then), or copies
    // it when a C cell holds it already. A failure leaves each content with one owner: the grid
    // cell, or the C cell that took it.
    void hand_over(kvn_point_result_t & grid_cell, kvn_point_result_t & c_cell)
    {
        if (grid_cell.type != kvn_query_result_blob || grid_cell.blob.content == nullptr) return;
        const void * content = grid_cell.blob.content;
        const bool first = _seen.insert(content).second;
        grid_cell.blob.content = nullptr;
        if (first)
        {
            c_cell.blob.content = content;
            return;
        }
        const std::uint64_t size = c_cell.blob.content_length;
        if (size == 0) return;
        void * copy = scalable_malloc(static_cast<std::size_t>(size));
        if (copy == nullptr) throw std::bad_alloc();
        std::memcpy(copy, content, static_cast<std::size_t>(size));
        c_cell.blob.content = copy;
    }

    // Frees a content that no C cell took.
    void drop(kvn_point_result_t & grid_cell)
    {
        if (grid_cell.type != kvn_query_result_blob || grid_cell.blob.content == nullptr) return;
        const void * content = grid_cell.blob.content;
        const bool first = _seen.insert(content).second;
        grid_cell.blob.content = nullptr;
        if (first) scalable_free(const_cast<void *>(content));
    }

private:
    std::unordered_set<const void *> _seen;
};

void fill_names(kvn_table_result_t & c, const kvn::query::table_result & t,
                const std::vector<kvn::query::identifier> & headers)
{
    c.table_name = copy_string(t.identifier.name);
    const std::uint64_t columns = t.columns.column_count() + 1;
    c.columns_names = new kvn_string_t[columns]();
    c.columns_count = columns;
    c.columns_names[0] = copy_string("timestamp");
    for (std::uint64_t i = 1; i < columns; ++i)
        c.columns_names[i] = copy_string(i - 1 < headers.size() ? std::string_view(headers[i - 1].name) : std::string_view());
}

// Row pointers for the table's window, in blocks the result owns. Counted in the table only as they
// are written.
void allocate_rows(kvn_query_result_t & result, kvn_table_result_t & c, const kvn::query::row_window & w)
{
    c.rows = kvn::client::allocate_query_rows(result, w.size(), c.columns_count);
}

// Writes every cell of the C row (the memory is as allocated): the timestamp, the grid's cells,
// untyped cells past them. Blob contents are handed over once the row is complete and counted, so
// that a failed copy leaves no cell pointing at a content the C result does not own.
void fill_row(kvn_table_result_t & c, std::uint64_t index, kvn::query::table_columns & grid, std::size_t r,
              blob_owners & blobs)
{
    kvn_point_result_t * out = c.rows[index];
    const std::uint64_t columns = c.columns_count;
    const kvn::timespec & timestamp = grid.row(r).timestamp;
    out[0] = kvn_point_result_t{kvn_query_result_timestamp, {}};
    out[0].timestamp.tv_sec = timestamp.tv_sec;
    out[0].timestamp.tv_nsec = timestamp.tv_nsec;
    const std::uint64_t copied = std::min<std::uint64_t>(grid.column_count(), columns - 1);
    bool any_blob = false;
    for (std::uint64_t k = 0; k < copied; ++k)
    {
        const kvn_point_result_t & cell = grid.cell(r, k);
        out[k + 1] = cell;
        if (cell.type == kvn_query_result_blob)
        {
            out[k + 1].blob.content = nullptr;
            any_blob = true;
        }
    }
    for (std::uint64_t k = copied + 1; k < columns; ++k) out[k] = kvn_point_result_t{kvn_query_result_none, {}};
    c.rows_count = index + 1;
    if (!any_blob) return;
    for (std::uint64_t k = 0; k < copied; ++k) blobs.hand_over(grid.cell(r, k), out[k + 1]);
}

void drop_contents(select_result & tables, blob_owners & blobs)
{
    for (auto & t : tables)
        for (std::size_t r = 0; r < t.columns.row_count(); ++r)
            for (std::size_t k = 0; k < t.columns.column_count(); ++k) blobs.drop(t.columns.cell(r, k));
}

} // namespace

void build_query_result_tables(select_result & tables, const std::vector<kvn::query::identifier> & column_headers,
                               std::uint64_t offset, std::uint64_t limit, kvn_query_result_t ** out)
{
    *out = nullptr;
    owned_result result(kvn::client::new_query_result());
    const bool any_row = std::any_of(tables.begin(), tables.end(), [](const auto & t) { return t.columns.row_count() != 0; });
    if (!any_row)
    {
        *out = result.release();
        return;
    }

    result->tables = new kvn_table_result_t[tables.size()]();
    result->tables_count = tables.size();
    std::size_t i = 0;
    for (auto & t : tables)
    {
        kvn_table_result_t & c = result->tables[i++];
        fill_names(c, t, column_headers);
        allocate_rows(*result, c, kvn::query::window_of(t.columns.row_count(), offset, limit));
    }

    // Contents inside the windows are handed over before any other is freed: a content shared
    // with a row outside stays with the C cell.
    blob_owners blobs;
    try
    {
        // A million rows take a moment: the request's deadline is looked at as they go.
        kvn::query::deadline_rows deadline;
        i = 0;
        for (auto & t : tables)
        {
            kvn_table_result_t & c = result->tables[i++];
            const auto w = kvn::query::window_of(t.columns.row_count(), offset, limit);
            for (std::uint64_t r = 0; r < w.size(); ++r)
            {
                deadline.next();
                fill_row(c, r, t.columns, static_cast<std::size_t>(w.first + r), blobs);
            }
        }
    }
    catch (...)
    {
        // The C result frees what it took; what the grid still holds is freed here, once.
        drop_contents(tables, blobs);
        throw;
    }
    drop_contents(tables, blobs);

    *out = result.release();
}

std::size_t query_result_bytes(const select_result & tables, std::uint64_t offset, std::uint64_t limit) noexcept
{
    std::size_t bytes = 0;
    for (const auto & t : tables)
    {
        const std::uint64_t rows = kvn::query::window_of(t.columns.row_count(), offset, limit).size();
        const std::uint64_t row = (t.columns.column_count() + 1) * sizeof(kvn_point_result_t) + sizeof(kvn_point_result_t *);
        bytes += static_cast<std::size_t>(rows * row);
    }
    return bytes;
}

void free_blob_contents(select_result & tables) noexcept
{
    try
    {
        blob_owners blobs;
        drop_contents(tables, blobs);
    }
    catch (const std::bad_alloc &)
    {
        // Without the set a content could be freed twice: leaving it is the lesser harm.
    }
}
