#pragma once

// The select result grid: per table, one row per timestamp and one cell per select expression.
// Only what the C query result is built from is here; the grid's filling comes with the column
// expression evaluation.

#include "kvn/client/query_result.hpp"
#include "kvn/query/identifier.hpp"
#include "kvn/query/name_ordered.hpp"
#include "kvn/timespec.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace kvn::query {

struct table_row
{
    kvn::timespec timestamp{};
    std::vector<kvn_point_result_t> cells;
};

struct table_columns
{
    std::uint64_t column_count{0};
    std::vector<kvn_query_result_value_type_t> value_types;
    std::vector<table_row> rows; // ascending by timestamp

    explicit table_columns(std::uint64_t count = 0) : column_count(count), value_types(count, kvn_query_result_none) {}
};

struct table_result
{
    kvn::query::identifier identifier;
    table_columns columns;
};

// The tables ordered by name, one entry per name.
class select_result
{
public:
    // The entry of the table's name and true when `table` was inserted; the entry already there and
    // false otherwise (`table` is left to the caller).
    std::pair<table_result &, bool> insert(table_result && table)
    {
        return insert_by_name(_tables, std::move(table));
    }

    auto begin() noexcept { return _tables.begin(); }
    auto end() noexcept { return _tables.end(); }
    auto begin() const noexcept { return _tables.begin(); }
    auto end() const noexcept { return _tables.end(); }
    std::size_t size() const noexcept { return _tables.size(); }

private:
    std::vector<table_result> _tables;
};

} // namespace kvn::query
