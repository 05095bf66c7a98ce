/*
 * Runs a select query. `query_exp` parses the text under a deadline taken from the handle's
 * synchronous pool timeout. `execute_select` opens a transaction token, and `prepare_select`
 * resolves the tables and prepares the plan. For each table, `execute_native_functions` has the
 * nodes evaluate each column's condition, combines the results through the plan's where clause,
 * and fetches every function's column into `native_function_results`; the select expressions are
 * then evaluated into `out` while holding a compute turn. The plan is shared, mutable state across
 * these steps (`column_results`, `scanned_rows`, `asof_points`). Blob contents that end in no
 * output cell are freed last, on success and failure alike.
 */
#include "kvn/query/execution/select_engine.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/query/execution/column_expression.hpp"
#include "kvn/query/execution/find.hpp"
#include "kvn/query/parse/fold.hpp"
#include "kvn/query/parse/parser.hpp"
#include "kvn/query/plan/table_description.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/sys/turn_gate.hpp"

#include <boost/container/flat_set.hpp>
#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <tuple>

namespace kvn::query {

namespace {

// One C range per plan interval, in the plan's order, holding only its begin and end.
std::vector<kvn_ts_range_t> windows_as_ranges(const select_plan & plan)
{
    std::vector<kvn_ts_range_t> ranges;
    ranges.reserve(plan.intervals.size());
    for (const auto & i : plan.intervals) ranges.push_back(kvn_ts_range_t{i.begin, i.end});
    return ranges;
}

// Records are ordered by range, then bucket, then value count before they are stored as segments.
// The bitmaps `apply_where` leaves are later copied back by position, so this order is what pairs
// each segment with its record.
void sort_selection(ts_selections & selection)
{
    std::sort(selection.begin(), selection.end(), [](const auto & a, const auto & b) {
        return std::tuple(a.range, a.bucket, a.values.size()) < std::tuple(b.range, b.bucket, b.values.size());
    });
}

// The rows of the table that the nodes evaluated for the column's condition.
std::uint64_t selected_rows(const ts_selections & selection) noexcept
{
    // Sums the values each record carries. For example, records with 3 and 5 values give 8 rows.
    std::uint64_t rows = 0;
    for (const auto & record : selection) rows += record.values.size();
    return rows;
}

// The blob contents of the fetched columns that no cell of the select result took (a column only
// the where clause reads, an evaluation that failed part way) are freed; the others now belong to
// the select result.
void release_unclaimed_blobs(const select_plan & plan, const native_function_results & results,
                             const select_result & out) noexcept
{
    // A flat_set is a sorted vector: each insert can allocate and throw bad_alloc, which is caught
    // below.
    boost::container::flat_set<const void *> claimed;
    try
    {
        // Collects every non-null blob pointer held by any cell of any output table; these now
        // belong to the result.
        for (const table_result & table : out)
            for (std::size_t r = 0; r < table.columns.row_count(); ++r)
                for (const kvn_point_result_t & cell : table.columns.row(r).cells)
                    if (cell.type == kvn_query_result_blob && cell.blob.content != nullptr) claimed.insert(cell.blob.content);
    }
    catch (const std::bad_alloc &)
    {
        return; // without the set a content could be freed twice: leaving it is the lesser harm
    }
    // Only functions over blob columns can hold contents, so the others are skipped, as are
    // functions with no fetched results.
    for (const auto & entry : plan.functions)
    {
        if (entry.second.type != kvn_ts_column_blob) continue;
        const auto * tables = results.find(entry.first);
        if (tables == nullptr) continue;
        for (const table_column_values & table : *tables)
            for (const auto & row : table.values.points)
                if (row.point.type == kvn_query_result_blob && row.point.blob.content != nullptr
                    && !claimed.contains(row.point.blob.content))
                    scalable_free(const_cast<void *>(row.point.blob.content));
    }
}

kvn_error_t evaluate_select_expressions(const select_plan & plan, const native_function_results & results,
                                        select_result & out)
{
    // Counts expressions so each call knows the position of its expression among all of them. Each
    // expression is evaluated against every table in turn, and the first failure stops the whole
    // evaluation.
    std::size_t index = 0;
    for (const expression & expr : plan.expressions)
    {
        for (const table_description & table : plan.tables)
            if (const kvn_error_t e = evaluate_column_expression(table, expr, results, index, plan.expressions.size(), out);
                kvn_is_failure(e))
                return e;
        ++index;
    }
    return kvn_e_ok;
}

} // namespace

// Milliseconds of the range's start, truncating the nanoseconds. For example, 2 s and 500,000,000
// ns give 2500.
std::int64_t selection_base_ms(const kvn::time::interval & range) noexcept
{
    return range.begin.tv_sec * 1000 + range.begin.tv_nsec / 1'000'000;
}

// Copies an evaluation record into a segment: a header of begin and end seconds and nanoseconds,
// the row bitmap's words and bit count, the start in milliseconds, and the record's values as
// offsets.
range_bitmap to_range_bitmap(const kvn::client::ts_evaluation_result & record)
{
    range_bitmap segment;
    segment.header = {static_cast<std::uint64_t>(record.range.begin.tv_sec),
                      static_cast<std::uint64_t>(record.range.begin.tv_nsec),
                      static_cast<std::uint64_t>(record.range.end.tv_sec),
                      static_cast<std::uint64_t>(record.range.end.tv_nsec)};
    segment.bitmap = record.rows.words;
    segment.row_count = record.rows.bit_count;
    segment.base = selection_base_ms(record.range);
    segment.offsets.assign(record.values.begin(), record.values.end());
    return segment;
}

kvn_error_t evaluate_column_conditions(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                       select_plan & plan, const table_description & table,
                                       column_selections & selections)
{
    // The selections are reused from table to table, so the previous table's are cleared first.
    selections.clear();
    // With no functions nothing is fetched, so no condition is evaluated.
    if (plan.functions.empty()) return kvn_e_ok;
    const std::vector<kvn_ts_range_t> ranges = windows_as_ranges(plan);
    selections.reserve(plan.column_conditions.size());
    for (const auto & [function, column] : plan.functions)
    {
        const identifier & name = function.column;
        // Several functions can read the same column; its condition is evaluated once, on the
        // first of them.
        if (selections.contains(name)) continue;
        const auto condition = plan.column_conditions.find(name);
        // A column without a condition gets no selection, and its fetch later uses an empty one.
        if (condition == plan.column_conditions.end()) continue;
        // The entry is created before evaluation, and the nodes' replies are appended into it.
        ts_selections & selection = selections[name];
        const kvn_error_t e = ts_evaluate_expression_fn(h, token, table.identifier.id, name, column.type,
                                                        ts_ranges_span{ranges.size(), ranges.data()},
                                                        condition->second, selection);
        if (kvn_is_failure(e)) return e;
        // Sorted right after evaluation, before the records are turned into segments below.
        sort_selection(selection);
    }

    // The whole condition is evaluated over this table's rows alone: rows of different tables
    // never meet in one selection.
    plan.column_results.clear();
    for (const auto & [name, selection] : selections)
    {
        // Creates the entry even for a selection with no records, so that `at` below finds every
        // name.
        plan.column_results[name];
        for (const auto & record : selection)
            if (const kvn_error_t e = plan.store_column_result(name, to_range_bitmap(record)); kvn_is_failure(e))
                return e;
    }
    // Combines the stored column results through the where clause; a failure returns before any
    // selection is changed.
    if (const kvn_error_t e = plan.apply_where(); kvn_is_failure(e)) return e;
    for (auto & [name, selection] : selections)
    {
        const column_result & result = plan.column_results.at(name);
        // Segments are paired with records by index, bounded by both counts. If the counts differ,
        // records past the shorter one keep the bitmaps the nodes returned.
        for (std::size_t i = 0; i < selection.size() && i < result.segments.size(); ++i)
        {
            selection[i].rows.words = result.segments[i].bitmap;
            selection[i].rows.bit_count = result.segments[i].row_count;
        }
    }
    return kvn_e_ok;
}

kvn_error_t execute_native_functions(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                     const select_statement & statement, select_plan & plan,
                                     native_function_results & results)
{
    // `all_false` needs at least one condition with every one false; `all_true` holds with no
    // conditions at all. With none, for example, `all_false` is false and `all_true` is true, so
    // no evaluation is requested from the nodes.
    bool all_false = !plan.column_conditions.empty();
    bool all_true = true;
    for (const auto & entry : plan.column_conditions)
    {
        const truth_value truth = truth_value_of(entry.second);
        all_false = all_false && truth == truth_value::is_false;
        all_true = all_true && truth == truth_value::is_true;
    }
    const ts_selections no_selection;
    column_selections selections;
    for (const table_description & table : plan.tables)
    {
        // Each fetch waits on the nodes within the deadline; between them, a query of many tables
        // and columns looks at it too.
        if (kvn::sys::request_deadline_passed()) return kvn_e_timeout;
        // Constant conditions need no node evaluation, and `selections` then stays empty for every
        // table.
        if (!all_false && !all_true)
            if (const kvn_error_t e = evaluate_column_conditions(h, token, plan, table, selections); kvn_is_failure(e))
                return e;
        for (const auto & [function, column] : plan.functions)
        {
            // The entry is created before the `all_false` skip, so every function has an entry for
            // every table even when nothing is fetched.
            column_values & out = results.column(function, table.identifier);
            if (all_false) continue;
            if (kvn::sys::request_deadline_passed()) return kvn_e_timeout;
            const auto found = selections.find(function.column);
            // A column with no selection of its own reads with the shared empty one.
            const ts_selections & selection = found == selections.end() ? no_selection : found->second;
            const column_fetch_context context{h,
                                               token,
                                               table,
                                               function.column,
                                               table.series_value,
                                               column.type,
                                               column.index,
                                               {plan.intervals.size(), plan.intervals.data()},
                                               selection,
                                               statement.group_by};
            // With as-of points loaded, the as-of fetch is used instead of the plain one.
            const fetch_result fetched = plan.asof_points.empty()
                                             ? fetch_column(context, out, column)
                                             : fetch_asof_column(context, out, plan.asof_points, column);
            if (kvn_is_failure(fetched.code)) return fetched.code;
            // Each table's rows are counted once: by its own selection when it has one.
            plan.scanned_rows += selection.empty() ? fetched.count : selected_rows(selection);
        }
    }
    return kvn_e_ok;
}

kvn_error_t prepare_select(kvn::client::handle & h, const kvn::client::transaction_token & token,
                           const select_statement & statement, select_plan & plan, table_entries & tables)
{
    std::vector<identifier> resolved;
    if (const kvn_error_t e = resolve_tables(h, token, statement, resolved); kvn_is_failure(e)) return e;
    // Resolving no table at all is reported as an unknown alias.
    if (resolved.empty()) return kvn_e_alias_not_found;
    std::vector<table_description> descriptions;
    if (const kvn_error_t e = collect_table_columns(h, statement, resolved, descriptions, tables); kvn_is_failure(e))
        return e;
    // Tables found but none described for the statement is an invalid argument.
    if (tables.empty()) return kvn_e_invalid_argument;
    if (const kvn_error_t e = plan.prepare(statement, descriptions, tables); kvn_is_failure(e)) return e;
    // As-of points are loaded only after the plan is prepared, into the plan's own vector.
    const kvn_error_t e = load_asof_points(h, token, statement, tables, plan.asof_points);
    return kvn_is_failure(e) ? e : kvn_e_ok;
}

kvn_error_t execute_select(kvn::client::handle & h, const select_statement & statement, select_plan & plan,
                           select_result & out)
{
    if (statement.expressions.empty() || statement.tables.empty()) return kvn_e_invalid_argument;
    // An as-of join combined with a group-by is refused before any request is sent.
    if (!statement.asof.name.empty() && !statement.group_by.is_zero()) return kvn_e_not_implemented;
    kvn::client::transaction_token token;
    if (const kvn_error_t e = kvn::client::make_transaction_token(token, h, kvn::id{}, false, true); kvn_is_failure(e))
        return e;
    table_entries tables;
    // A preparation failure returns before anything is fetched, so there are no blob contents to
    // release.
    if (const kvn_error_t e = prepare_select(h, token, statement, plan, tables); kvn_is_failure(e)) return e;
    native_function_results results;
    kvn_error_t e = kvn_e_ok;
    // Only bad_alloc is caught, so that fetched blob contents still reach
    // `release_unclaimed_blobs`; other exceptions propagate.
    try
    {
        e = execute_native_functions(h, token, statement, plan, results);
        if (!kvn_is_failure(e))
        {
            // The grid of a large result is a heavy step: it waits its turn at the processors.
            const kvn::sys::turn t = kvn::sys::take_compute_turn();
            // A turn that is not granted ends the query as a timeout, and the grid is never built.
            e = t ? evaluate_select_expressions(plan, results, out) : kvn_e_timeout;
        }
    }
    catch (const std::bad_alloc &)
    {
        // A budget that refused more memory, or memory that ran out: the contents fetched so far
        // still have to find their owner.
        e = kvn_e_no_memory_local;
    }
    // Runs after success and after failure, with `out` complete or partial, so each fetched
    // content either stays in `out` or is freed here.
    release_unclaimed_blobs(plan, results, out);
    return kvn_is_failure(e) ? e : kvn_e_ok;
}

kvn_error_t query_exp(kvn::client::handle & h, std::string_view text, select_plan & plan, select_result & out)
{
    if (!kvn::client::is_valid_handle(&h)) return kvn_e_invalid_handle;
    // The deadline scope covers parsing, preparation, every fetch and evaluation of this call.
    const kvn::sys::deadline_scope deadline(kvn::sys::deadline_after_seconds(h.broker().synchronous_pool().timeout()));
    select_statement statement;
    if (const kvn::error_code ec = parse_select_query(text, statement))
        return kvn::client::to_api_error(ec, kvn_e_origin_system_local);
    // Any failure of the select is reinterpreted through the current memory budget.
    return memory_budget_code(execute_select(h, statement, plan, out));
}

// A success, or any failure when no budget is set, is returned unchanged. A refusal by this budget
// becomes "query too complex", a refusal by its parent becomes "try again", and any other refusal
// keeps the original code.
kvn_error_t memory_budget_code(kvn_error_t code) noexcept
{
    const kvn::sys::memory_budget * budget = kvn::sys::current_memory_budget();
    if (!kvn_is_failure(code) || budget == nullptr) return code;
    switch (budget->refusal())
    {
    case kvn::sys::memory_refusal::own: return kvn_e_query_too_complex;
    case kvn::sys::memory_refusal::parent: return kvn_e_try_again;
    default: return code;
    }
}

} // namespace kvn::query
