#pragma once

// The tables of a select statement as the planner and the fetches see them: each table's
// description (its id, its number of columns, its series value) and its columns (name, type,
// column value), read from the column lists of the nodes that own the tables.
//
//     std::vector<kvn::query::table_description> descriptions;
//     std::vector<kvn::query::table_entry> tables;
//     kvn_error_t e = kvn::query::collect_table_columns(h, statement, resolved, descriptions, tables);

#include "kvn/client/core/api_error.hpp"
#include "kvn/client/timeseries/column_list.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/statement.hpp"

#include <cstdint>
#include <vector>

namespace kvn::client {
class handle;
}

namespace kvn::query {

// One column of a table. `column_value` is passed unchanged to the time-series operations.
struct column_description
{
    kvn::query::identifier identifier;
    std::uint8_t type{0}; // 0 double, 1 blob, 2 int64, 3 timestamp; other values kept as received
    std::uint64_t column_value{0};

    friend bool operator==(const column_description &, const column_description &) = default;
};

// The column of a table entry is its column description: the column value is the column's index.
using column_entry = column_description;

// One table of the query, from its column list.
struct table_description
{
    kvn::query::identifier identifier;
    std::uint64_t columns_count{0};
    std::uint64_t series_value{0};

    friend bool operator==(const table_description &, const table_description &) = default;
};

// A table and its columns, ordered by name without two of the same name.
struct table_entry
{
    kvn::query::identifier identifier;
    std::vector<column_entry> columns;

    friend bool operator==(const table_entry &, const table_entry &) = default;
};

// The number of columns and the series value of a column list.
struct table_counts
{
    std::uint64_t columns_count{0};
    std::uint64_t series_value{0};
};

// Adds the columns of a column-list reply to the name-ordered vector, in reply order: the name is
// the reply's bytes without their NUL; a name already present keeps its first entry.
void add_column_descriptions(const std::vector<kvn::client::column_list_description> & reply,
                             std::vector<column_description> & destination);

// One column-list request for the table; its code on failure. On success the table's columns are
// added to `columns` (add_column_descriptions) and `counts` says how many the reply listed.
kvn_error_t describe_table(kvn::client::handle & h, const identifier & table, table_counts & counts,
                           std::vector<column_description> & columns);

// Describes every resolved table, then the statement's as-of table when it names one. Both outputs
// are ordered by table name without two entries of the same name (a table named twice is described
// again into its entry, which keeps its first columns); the as-of table has an entry in `tables`
// but no description. The first failing request ends the collection with its code, the tables
// described before it staying in the outputs.
kvn_error_t collect_table_columns(kvn::client::handle & h, const select_statement & statement,
                                  const std::vector<identifier> & resolved, std::vector<table_description> & descriptions,
                                  std::vector<table_entry> & tables);

} // namespace kvn::query
