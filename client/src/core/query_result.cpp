#include "kvn/client/core/query_result.hpp"

#include "kvn/sys/memory.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace {

// A block of rows: this header, then the rows. The blocks of a result are chained, the newest first.
struct alignas(16) query_row_block
{
    query_row_block * next;
    std::size_t size; // this header included
};

// A million-row result takes a dozen blocks: few enough that making and freeing them costs nothing
// per row, small enough that the last one's unused tail is a small share of the whole. Blocks of
// that size are aligned to whole huge pages, which map them at a fault each.
constexpr std::size_t query_row_block_bytes = kvn::sys::large_buffer_bytes;

// The result as the library allocates it: the C record, then the blocks its rows live in.
struct query_result_storage : kvn_query_result_t
{
    query_row_block * blocks{nullptr};

    // `bytes` bytes of a block of their own, kept until the result is freed.
    void * allocate(std::size_t bytes)
    {
        if (bytes > SIZE_MAX - sizeof(query_row_block)) throw std::bad_alloc();
        const std::size_t size = sizeof(query_row_block) + bytes;
        const bool large = size >= kvn::sys::large_buffer_bytes;
        void * p = scalable_aligned_malloc(size, large ? kvn::sys::huge_page_bytes : alignof(query_row_block));
        if (p == nullptr) throw std::bad_alloc();
        if (large) kvn::sys::advise_huge_pages(p, size);
        auto * block = static_cast<query_row_block *>(p);
        block->next = blocks;
        block->size = size;
        blocks = block;
        return block + 1;
    }

    // The pages of large blocks go back to the system at once, also where the allocator keeps the
    // blocks for later.
    ~query_result_storage()
    {
        while (blocks != nullptr)
        {
            query_row_block * const block = std::exchange(blocks, blocks->next);
            kvn::sys::release_pages(block, block->size);
            scalable_aligned_free(block);
        }
    }
};

void free_string(const kvn_string_t & s) noexcept { delete[] s.data; }

void free_blob_contents(const kvn_point_result_t * row, std::uint64_t cells) noexcept
{
    if (row == nullptr) return;
    for (std::uint64_t c = 0; c < cells; ++c)
    {
        if (row[c].type == kvn_query_result_blob) scalable_free(const_cast<void *>(row[c].blob.content));
    }
}

void free_table(const kvn_table_result_t & t) noexcept
{
    free_string(t.table_name);
    if (t.columns_names != nullptr)
    {
        for (std::uint64_t i = 0; i < t.columns_count; ++i) free_string(t.columns_names[i]);
        delete[] t.columns_names;
    }
    // The rows themselves go with the result's blocks.
    if (t.rows != nullptr)
        for (std::uint64_t r = 0; r < t.rows_count; ++r) free_blob_contents(t.rows[r], t.columns_count);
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
    delete static_cast<query_result_storage *>(result);
}

namespace kvn::client {

kvn_query_result_t * new_query_result() { return new query_result_storage{}; }

kvn_point_result_t ** allocate_query_rows(kvn_query_result_t & result, std::uint64_t rows, std::uint64_t columns)
{
    if (rows == 0) return nullptr;
    auto & storage = static_cast<query_result_storage &>(result);
    std::size_t array_bytes = 0;
    std::size_t row_bytes = 0;
    // A row of no cell still gets an address of its own.
    if (__builtin_mul_overflow(rows, sizeof(kvn_point_result_t *), &array_bytes)
        || __builtin_mul_overflow(std::max<std::uint64_t>(columns, 1), sizeof(kvn_point_result_t), &row_bytes))
        throw std::bad_alloc();
    auto ** array = static_cast<kvn_point_result_t **>(storage.allocate(array_bytes));
    const std::uint64_t rows_per_block =
        std::max<std::uint64_t>(1, (query_row_block_bytes - sizeof(query_row_block)) / row_bytes);
    for (std::uint64_t r = 0; r < rows;)
    {
        const std::uint64_t in_block = std::min(rows - r, rows_per_block);
        auto * cells = static_cast<kvn_point_result_t *>(storage.allocate(static_cast<std::size_t>(in_block) * row_bytes));
        for (std::uint64_t i = 0; i < in_block; ++i, ++r) array[r] = cells + i * (row_bytes / sizeof(kvn_point_result_t));
    }
    return array;
}

} // namespace kvn::client
