/*
 * Keeps, per native function, the column values each table produced, in a vector sorted by table
 * name. `find` looks an entry up by binary search and returns null when it is absent. `column`
 * creates a missing entry at its sorted place, so later searches stay valid.
 */
#include "kvn/query/execution/native_function_results.hpp"

#include <algorithm>

namespace kvn::query {

namespace {

// The first entry whose table name is not less than the table's.
template <typename Tables>
auto position_of(Tables & tables, const identifier & table)
{
    // lower_bound is correct only while the vector is sorted by table name, and `column` preserves
    // that by inserting at this same position.
    return std::lower_bound(tables.begin(), tables.end(), table,
                            [](const table_column_values & entry, const identifier & name) { return entry.table < name; });
}

} // namespace

const native_function_results::tables_vector * native_function_results::find(const native_function & function) const
{
    const auto found = _functions.find(function);
    return found == _functions.end() ? nullptr : &found->second;
}

const column_values * native_function_results::find(const native_function & function, const identifier & table) const
{
    const tables_vector * tables = find(function);
    if (tables == nullptr) return nullptr;
    const auto at = position_of(*tables, table);
    // The lower bound is the first entry not below the name, so an end position or a different
    // name means the table has no entry.
    if (at == tables->end() || at->table != table) return nullptr;
    return &at->values;
}

column_values & native_function_results::column(const native_function & function, const identifier & table)
{
    tables_vector & tables = _functions[function];
    const auto at = position_of(tables, table);
    if (at != tables.end() && at->table == table) return at->values;
    // Inserting at the lower bound keeps the vector sorted. The reference returned points into the
    // vector, so it is invalidated by the next insertion for this function.
    return tables.insert(at, table_column_values{table, column_values{}})->values;
}

} // namespace kvn::query
