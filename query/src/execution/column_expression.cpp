#include "kvn/query/execution/column_expression.hpp"

#include "kvn/query/execution/column_kernels.hpp"

#include <optional>
#include <variant>

namespace kvn::query {

namespace {

constexpr std::size_t expression_alternatives = std::variant_size_v<expression>;

// The function's column for the table, read where it lies in the function results.
const column_values & stored_column(const evaluation_context & context, const native_function & function)
{
    const column_values * column = context.results.find(function, context.table);
    if (column == nullptr) throw kvn_e_column_not_found;
    return *column;
}

// An operand of an operator: a native function's column is read where it lies rather than copied,
// any other operand is evaluated into a column of its own.
class operand
{
public:
    operand(const evaluation_context & context, const expression & expr)
    {
        if (const auto * function = std::get_if<native_function>(&expr))
            _column = &stored_column(context, *function);
        else
            _owned.emplace(evaluate_expression(context, expr));
    }

    const column_values & get() const noexcept { return _owned ? *_owned : *_column; }

private:
    std::optional<column_values> _owned;
    const column_values * _column{nullptr};
};

} // namespace

column_values negate_column(column_values column)
{
    deadline_rows batches;
    for (std::size_t i = 0, rows = column.points.size(); i < rows; ++i)
    {
        batches.next();
        column.points.point(i) = negate_point(column.points[i].point);
    }
    return column;
}

template <typename Op>
column_values evaluate_binary_operation(const evaluation_context & context, const binary_expression_operation<Op> & node)
{
    const operand right(context, node.rhs);
    const operand left(context, node.lhs);
    return combine_columns<Op>(left.get(), right.get());
}

column_values evaluate_expression(const evaluation_context & context, const expression & expr)
{
    // Between column operations: an expression of thousands of them over a large table must not
    // outlive its request.
    check_request_deadline();
    switch (expr.index())
    {
    case 0:
        return constant_column(int64_point(static_cast<std::int64_t>(*std::get_if<0>(&expr))));
    case 1:
        return constant_column(double_point(*std::get_if<1>(&expr)));
    case 2:
        return stored_column(context, *std::get_if<2>(&expr));
    case 3:
        return negate_column(evaluate_expression(context, (*std::get_if<3>(&expr))->operand));
    case 4:
        return evaluate_binary_operation(context, **std::get_if<4>(&expr));
    case 5:
        return evaluate_binary_operation(context, **std::get_if<5>(&expr));
    case 6:
        return evaluate_binary_operation(context, **std::get_if<6>(&expr));
    case 7:
        return evaluate_binary_operation(context, **std::get_if<7>(&expr));
    case 8:
        return evaluate_binary_operation(context, **std::get_if<8>(&expr));
    default:
        static_assert(expression_alternatives == 9);
        unreachable_alternative(expr.index());
    }
}

kvn_error_t evaluate_column_expression(const table_description & table, const expression & expr,
                                       const native_function_results & results, std::size_t expression_index,
                                       std::size_t expression_count, select_result & result)
{
    table_result & entry = result.insert(table_result{table.identifier, table_columns(expression_count)}).first;
    try
    {
        // A plain column is stored without an evaluation that would look at the deadline: a
        // select of many columns must not outlive its request either.
        check_request_deadline();
        const evaluation_context context{table.identifier, results};
        // A plain native function is stored from where it lies, without a copy of its column.
        if (const auto * function = std::get_if<native_function>(&expr))
            entry.columns.store_column(stored_column(context, *function), expression_index);
        else
            entry.columns.store_column(evaluate_expression(context, expr), expression_index);
    }
    catch (const kvn_error_t code)
    {
        return code;
    }
    return kvn_e_ok;
}

template column_values evaluate_binary_operation<plus>(const evaluation_context &, const binary_expression_operation<plus> &);
template column_values evaluate_binary_operation<minus>(const evaluation_context &, const binary_expression_operation<minus> &);
template column_values evaluate_binary_operation<times>(const evaluation_context &, const binary_expression_operation<times> &);
template column_values evaluate_binary_operation<divide>(const evaluation_context &, const binary_expression_operation<divide> &);
template column_values evaluate_binary_operation<bitwise_and>(const evaluation_context &,
                                                              const binary_expression_operation<bitwise_and> &);

} // namespace kvn::query
