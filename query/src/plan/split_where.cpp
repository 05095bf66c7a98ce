#include "kvn/query/plan/select_plan.hpp"

#include "kvn/log/logger.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace kvn::query {

namespace {

using pending_columns = boost::container::flat_map<identifier, native_function>;

sub_conditional_expression split_operand(const conditional_expression & condition, sub_expression_map & map);

// A literal where a column's condition was expected: the query compares a logical result, or
// nothing at all, with a constant; the cluster cannot evaluate that, and it is the query's fault.
template <typename Literal>
[[noreturn]] void split_literal_leaf(const Literal &)
{
    const std::string name = boost::core::demangle(typeid(Literal).name());
    kvn::log::write(kvn::log::level::debug, "cannot split expression reached leaf with type {}", name);
    throw kvn_e_invalid_query;
}

// A column used as an operand beside another column (a < b), or as the whole condition.
[[noreturn]] void split_leaf_not_implemented(const identifier & column)
{
    kvn::log::write(kvn::log::level::debug, "reached leaf {}: not implemented", column.name);
    throw kvn_e_not_implemented;
}

template <typename Op>
constexpr bool is_unary = std::is_same_v<Op, not_> || std::is_same_v<Op, negation>;

// The node's single column gets the whole node as its condition. The top then has one leaf of
// that name, and every leaf of one name stands for one result: a second, different condition on
// the same column would silently be replaced by the first, so it refuses the query instead.
template <typename Op, typename Node>
sub_conditional_expression store_single_column(sub_expression_map & map, const Node & node)
{
    const identifier & column = node.dependencies.front();
    const auto [position, inserted] = store_sub_expression(map, column, node);
    if (!inserted)
    {
        const auto * stored = std::get_if<node_of<Op>>(&position->second);
        if (stored == nullptr || !(stored->get() == node))
        {
            kvn::log::write(kvn::log::level::debug, "column {} has two different conditions in the where clause",
                            column.name);
            throw kvn_e_not_implemented;
        }
    }
    return sub_conditional_expression(column);
}

template <typename Op>
sub_conditional_expression split_binary_node(sub_expression_map & map,
                                             const binary_conditional_expression_operation<Op> & node)
{
    switch (node.dependencies.size())
    {
    case 0:
        // Only literals that folding could not combine (a string plus a number): a wrong query.
        kvn::log::write(kvn::log::level::debug, "binary expression with no dependencies");
        throw kvn_e_invalid_query;
    case 1: return store_single_column<Op>(map, node);
    default:
    {
        sub_conditional_expression left = split_operand(node.lhs, map);
        sub_conditional_expression right = split_operand(node.rhs, map);
        return make_sub_binary<Op>(std::move(left), std::move(right));
    }
    }
}

template <typename Op>
sub_conditional_expression split_unary_node(sub_expression_map & map,
                                            const unary_conditional_expression_operation<Op> & node)
{
    switch (node.dependencies.size())
    {
    case 0: kvn::log::write(kvn::log::level::debug, "unary expression with no dependencies"); throw kvn_e_invalid_query;
    case 1: return store_single_column<Op>(map, node);
    default: return make_sub_unary<Op>(split_operand(node.operand, map));
    }
}

template <typename Op>
sub_conditional_expression split_node(sub_expression_map & map, const node_of<Op> & holder)
{
    if constexpr (is_unary<Op>)
        return split_unary_node<Op>(map, holder.get());
    else
        return split_binary_node<Op>(map, holder.get());
}

sub_conditional_expression split_operand(const conditional_expression & condition, sub_expression_map & map)
{
    switch (condition.index())
    {
    case which::int64: split_literal_leaf(std::get<which::int64>(condition));
    case which::real: split_literal_leaf(std::get<which::real>(condition));
    case which::boolean: split_literal_leaf(std::get<which::boolean>(condition));
    case which::time_point: split_literal_leaf(std::get<which::time_point>(condition));
    case which::string: split_literal_leaf(std::get<which::string>(condition));
    case which::identifier: split_leaf_not_implemented(std::get<which::identifier>(condition));
    case which::regex: split_literal_leaf(std::get<which::regex>(condition));
    case which::and_: return split_node<and_>(map, std::get<which::and_>(condition));
    case which::or_: return split_node<or_>(map, std::get<which::or_>(condition));
    case which::equal: return split_node<equal>(map, std::get<which::equal>(condition));
    case which::not_equal: return split_node<not_equal>(map, std::get<which::not_equal>(condition));
    case which::less: return split_node<less>(map, std::get<which::less>(condition));
    case which::less_equal: return split_node<less_equal>(map, std::get<which::less_equal>(condition));
    case which::greater: return split_node<greater>(map, std::get<which::greater>(condition));
    case which::greater_equal: return split_node<greater_equal>(map, std::get<which::greater_equal>(condition));
    case which::not_: return split_node<not_>(map, std::get<which::not_>(condition));
    case which::negation: return split_node<negation>(map, std::get<which::negation>(condition));
    case which::plus: return split_node<plus>(map, std::get<which::plus>(condition));
    case which::minus: return split_node<minus>(map, std::get<which::minus>(condition));
    case which::times: return split_node<times>(map, std::get<which::times>(condition));
    case which::divide: return split_node<divide>(map, std::get<which::divide>(condition));
    case which::bitwise_and: return split_node<bitwise_and>(map, std::get<which::bitwise_and>(condition));
    case which::match: return split_node<match>(map, std::get<which::match>(condition));
    case which::no_match: return split_node<no_match>(map, std::get<which::no_match>(condition));
    case which::insensitive_match:
        return split_node<insensitive_match>(map, std::get<which::insensitive_match>(condition));
    case which::no_insensitive_match:
        return split_node<no_insensitive_match>(map, std::get<which::no_insensitive_match>(condition));
    default: unreachable_alternative(condition.index());
    }
}

// Each part goes to the column of the native function that already reads it, or fetches the
// column as a plain one when only the where clause reads it.
kvn_error_t bind_sub_expressions(select_plan & plan, const table_entry & columns, const sub_expression_map & map,
                                 pending_columns & pending)
{
    for (const auto & [column, condition] : map)
    {
        if (const auto found = pending.find(column); found != pending.end())
        {
            plan.column_conditions.emplace(found->second.column, condition);
            pending.erase(found);
            continue;
        }
        const column_entry * const entry = find_column(columns, column);
        if (entry == nullptr) return kvn_e_column_not_found;
        plan.column_conditions.emplace(column, condition);
        const native_function plain{kvn::kernel::aggregation_type::none, column};
        plan.add_function(plain, selected_column{plain, entry->type, entry->column_value});
    }
    return kvn_e_ok;
}

// Selected columns the condition does not read keep the rows the others select.
void add_unconstrained_columns(select_plan & plan, const pending_columns & pending)
{
    for (const auto & entry : pending)
    {
        sub_conditional_expression joined = make_sub_binary<and_>(std::move(plan.where_top), entry.first);
        plan.where_top = std::move(joined);
        plan.column_conditions.emplace(entry.first, true);
    }
}

} // namespace

kvn_error_t select_plan::split_where(const conditional_expression & condition, const table_entry & columns)
{
    sub_expression_map map;
    map.reserve(functions.size());
    sub_conditional_expression top;
    try
    {
        top = split_operand(condition, map);
    }
    catch (kvn_error_t code)
    {
        return code;
    }
    where_top = std::move(top);
    column_conditions.reserve(functions.size());
    pending_columns pending = columns_by_identifier();
    if (const kvn_error_t code = bind_sub_expressions(*this, columns, map, pending); kvn_is_failure(code)) return code;
    add_unconstrained_columns(*this, pending);
    return kvn_e_ok;
}

} // namespace kvn::query
