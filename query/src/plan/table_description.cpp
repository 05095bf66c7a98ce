/*
 * Builds name-sorted descriptions of the tables a select statement reads by asking the server,
 * through the client handle, for each table's column list. collect_table_columns walks the
 * resolved tables and the statement's asof table. describe_into takes the table_entry that
 * insert_by_name returns for each table and fills its columns through describe_table.
 * describe_table runs the request and converts each reply column with add_column_descriptions. The
 * first failed request returns its error, and entries added before it stay in place.
 */
#include "kvn/query/plan/table_description.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/query/language/name_ordered.hpp"

#include <string>
#include <utility>

namespace kvn::query {

namespace {

kvn_error_t describe_into(kvn::client::handle & h, const identifier & table, std::vector<table_entry> & tables,
                          table_counts & counts)
{
    table_entry & entry = insert_by_name(tables, table_entry{table, {}}).first;
    return describe_table(h, table, counts, entry.columns);
}

} // namespace

void add_column_descriptions(const std::vector<kvn::client::column_list_description> & reply,
                             std::vector<column_description> & destination)
{
    for (const auto & c : reply)
    {
        // The reader accepts only names that end with their NUL.
        const auto bytes = c.name.first(c.name.size() - 1);
        // The trailing NUL is dropped before the name is built, so a reply name of the bytes
        // "ts\0" (size 3) becomes the two-character identifier "ts".
        identifier name(std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        insert_by_name(destination, column_description{std::move(name), c.type, c.column_value});
    }
}

kvn_error_t describe_table(kvn::client::handle & h, const identifier & table, table_counts & counts,
                           std::vector<column_description> & columns)
{
    kvn::client::column_list_reply reply;
    // A nonzero error returns before counts or columns are touched.
    if (const kvn_error_t e = h.run_column_list_request(reply, {h, table.id})) return e;
    counts.columns_count = reply.payload.columns.size();
    counts.series_value = reply.payload.series_value;
    // Reserves on top of the current size, because the vector may already hold columns.
    columns.reserve(columns.size() + reply.payload.columns.size());
    add_column_descriptions(reply.payload.columns, columns);
    return kvn_e_ok;
}

kvn_error_t collect_table_columns(kvn::client::handle & h, const select_statement & statement,
                                  const std::vector<identifier> & resolved, std::vector<table_description> & descriptions,
                                  std::vector<table_entry> & tables)
{
    // The extra slot leaves room for the asof table.
    descriptions.reserve(resolved.size() + 1);
    tables.reserve(resolved.size() + 1);
    for (const identifier & table : resolved)
    {
        table_counts counts;
        if (const kvn_error_t e = describe_into(h, table, tables, counts)) return e;
        insert_by_name(descriptions, table_description{table, counts.columns_count, counts.series_value});
    }
    // The asof table is described only when it is named, and its counts are discarded: it gets an
    // entry in tables but no table_description.
    if (!statement.asof.name.empty())
    {
        table_counts counts;
        if (const kvn_error_t e = describe_into(h, statement.asof, tables, counts)) return e;
    }
    return kvn_e_ok;
}

} // namespace kvn::query
