#pragma once

// The values of every native function of a select execution, per table: filled by the select
// engine, then read by the evaluation of the select expressions.

#include "kvn/query/execution/column_values.hpp"
#include "kvn/query/plan/hashing.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/statement.hpp"

#include <unordered_map>
#include <vector>

namespace kvn::query {

struct table_column_values
{
    identifier table;
    column_values values;
};

// Two native functions are one key when their aggregations and their column names are equal.
class native_function_results
{
public:
    // Ascending by table name (unsigned bytes, a proper prefix first), one entry per table.
    using tables_vector = std::vector<table_column_values>;

    // The tables of the function, or null when the function has none.
    const tables_vector * find(const native_function & function) const;

    // The function's column for the table, or null when it has none.
    const column_values * find(const native_function & function, const identifier & table) const;

    // The function's column for the table, made empty when it is not there yet.
    column_values & column(const native_function & function, const identifier & table);

private:
    std::unordered_map<native_function, tables_vector, native_function_hash> _functions;
};

} // namespace kvn::query
