#pragma once

// Running a select query against the cluster: the statement is planned from the tables' column
// lists, the where condition is evaluated per table on the nodes, every native function is fetched
// per table through the time-series operations, and each select expression is evaluated per table
// into the caller's select result.
//
//     kvn::query::select_plan plan;
//     kvn::query::select_result grid;
//     if (kvn_error_t e = kvn::query::query_exp(h, "select avg(temp) from weather in range(...)", plan, grid))
//         return e;

#include "kvn/client/core/api_error.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/query/execution/native_function_results.hpp"
#include "kvn/query/plan/select_plan.hpp"
#include "kvn/query/execution/select_result.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/query/execution/ts_adapters.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvn::query {

// The rows of each column that the where condition selected for one table, as the nodes address
// them (range, bitmap, bucket); a column without a condition has no entry.
using column_selections = std::unordered_map<identifier, ts_selections, identifier_hash>;

// What one fetch read: the rows the nodes scanned for it, and its code.
struct fetch_result
{
    std::uint64_t count{0};
    kvn_error_t code{kvn_e_ok};
};

// One native function of one table, as the fetches need it.
struct column_fetch_context
{
    kvn::client::handle & handle;
    const kvn::client::transaction_token & token;
    const table_description & table;
    const identifier & column;
    std::uint64_t series_value{0};
    std::uint8_t column_type{0};
    std::uint64_t column_value{0};
    counted_span<const kvn::time::interval> windows;
    const ts_selections & selection;
    kvn::time::duration group_by;
};

// The column's values for the table: one row per point (plain column) or per aggregation.
fetch_result fetch_column(const column_fetch_context & context, column_values & out, const selected_column & function);

// The last value of the column at each as-of point, over the selected rows when the column has a
// selection.
fetch_result fetch_asof_column(const column_fetch_context & context, column_values & out,
                               const std::vector<kvn::timespec> & asof_points, const selected_column & function);

// The times of every point of the as-of table in the statement's time ranges, ascending, without
// repeats; nothing when the statement names no as-of table.
kvn_error_t load_asof_points(kvn::client::handle & h, const kvn::client::transaction_token & token,
                             const select_statement & statement, const table_entries & tables,
                             std::vector<kvn::timespec> & asof_points);

// The time p + 1 ns, its nanoseconds kept below one second.
kvn::timespec next_nanosecond(const kvn::timespec & p) noexcept;

// Parses the text and runs it; the plan and the result keep what was written, also on failure.
// The whole query is bounded by one session time-out of the handle from its start (or the calling
// thread's request deadline, when that is earlier): past it the query ends with kvn_e_timeout.
// Under a memory budget (kvn::sys::memory_budget_scope), the rows the query builds count against it:
// a query that passes its own limit ends with kvn_e_query_too_complex, one that passes the limit it
// shares with other queries with kvn_e_try_again.
kvn_error_t query_exp(kvn::client::handle & h, std::string_view text, select_plan & plan, select_result & out);

// The code a failed query ends with under the calling thread's memory budget: the budget's when a
// limit refused the query memory (the failure that followed is only its consequence), the code
// itself otherwise.
kvn_error_t memory_budget_code(kvn_error_t code) noexcept;

kvn_error_t execute_select(kvn::client::handle & h, const select_statement & statement, select_plan & plan,
                           select_result & out);

// Resolves and describes the tables, prepares the plan and loads the as-of points; `tables` keeps
// the tables' columns.
kvn_error_t prepare_select(kvn::client::handle & h, const kvn::client::transaction_token & token,
                           const select_statement & statement, select_plan & plan, table_entries & tables);

// Fetches every native function for every table into `results`; scanned rows are added to the plan.
kvn_error_t execute_native_functions(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                     const select_statement & statement, select_plan & plan,
                                     native_function_results & results);

// Evaluates the column conditions on the table's nodes and the whole where condition over them:
// `selections` ends with the rows of each column that satisfy the where condition.
kvn_error_t evaluate_column_conditions(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                       select_plan & plan, const table_description & table,
                                       column_selections & selections);

// A selection record as a segment of the plan's column results, and back: the record's range is
// the segment's header, its bitmap and bit count the segment's, its values the rows' offsets in
// nanoseconds after the range's begin truncated to milliseconds, which is the segment's base.
range_bitmap to_range_bitmap(const kvn::client::ts_evaluation_result & record);
std::int64_t selection_base_ms(const kvn::time::interval & range) noexcept;

} // namespace kvn::query
