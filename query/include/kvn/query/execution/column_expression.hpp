#pragma once

// The evaluation of a select expression for one table: literals, native functions read from the
// function results, negation and the binary operators, into one timestamped column that is stored
// as a column of the table's result grid.

#include "kvn/client/core/api_error.hpp"
#include "kvn/query/execution/column_values.hpp"
#include "kvn/query/execution/native_function_results.hpp"
#include "kvn/query/execution/select_result.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/query/plan/table_description.hpp"

#include <cstddef>

namespace kvn::query {

// The table being evaluated (its name is the lookup key) and the function results.
struct evaluation_context
{
    const identifier & table;
    const native_function_results & results;
};

// Evaluates the expression for the table and stores it as column `expression_index` of the table's
// entry in the select result, which is made with `expression_count` columns when the table has no
// entry yet (and stays when the evaluation fails). Returns 0, or the code the evaluation failed
// with: kvn_e_column_not_found for a native function without a column for the table,
// kvn_e_incompatible_type for an operator over value types it does not define. Other exceptions
// (running out of memory) pass to the caller.
kvn_error_t evaluate_column_expression(const table_description & table, const expression & expr,
                                       const native_function_results & results, std::size_t expression_index,
                                       std::size_t expression_count, select_result & result);

// The expression's column, owned by the caller. Throws the failure code as a kvn_error_t.
column_values evaluate_expression(const evaluation_context & context, const expression & expr);

// Every point negated in place (see negate_point); shape and timestamps kept.
column_values negate_column(column_values column);

// The operands evaluated, right first, and combined under the operator.
template <typename Op>
column_values evaluate_binary_operation(const evaluation_context & context, const binary_expression_operation<Op> & node);

} // namespace kvn::query
