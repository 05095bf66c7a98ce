/*
 * Evaluates a select plan's where tree over the column results already fetched. It combines the
 * row bitmaps of the columns the tree names into one bitmap, and that bitmap then filters every
 * column result. where_visitation walks the tree: a column leaf is copied from the directory, the
 * and and or nodes merge the bitmaps of both sides, and a not node inverts them. Any comparison or
 * arithmetic node throws kvn_e_not_implemented. Errors travel as a thrown kvn_error_t, and
 * apply_where returns them as its code.
 */
#include "kvn/query/plan/select_plan.hpp"

#include "kvn/log/logger.hpp"

#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>

namespace kvn::query {

namespace {

using results_directory = std::unordered_map<identifier, column_result, identifier_hash>;

// Declared ahead because evaluate_where_operand and the node evaluators recurse into it before its
// definition.
column_result where_visitation(const results_directory & directory, const sub_conditional_expression & top);

// A copy: and, or and not change their left operand in place, never the directory.
column_result find_column_result(const results_directory & directory, const identifier & column)
{
    const auto found = directory.find(column);
    if (found == directory.end())
    {
        kvn::log::write(kvn::log::level::debug, "cannot find {} result in local results directory", column.name);
        // A column that the where tree names but that has no stored result is thrown as
        // kvn_e_internal_local, which apply_where returns.
        throw kvn_e_internal_local;
    }
    return found->second;
}

// Comparisons and arithmetic are evaluated by the cluster on one column only: such a node in the
// top compares two columns, which the query may ask but this evaluation cannot answer.
template <typename Node>
[[noreturn]] void throw_invalid_node(const Node &)
{
    const std::string name = boost::core::demangle(typeid(Node).name());
    kvn::log::write(kvn::log::level::debug, "invalid sub expression tree node of type {}", name);
    throw kvn_e_not_implemented;
}

column_result evaluate_where_operand(const results_directory & directory, const sub_conditional_expression & operand)
{
    return where_visitation(directory, operand);
}

template <typename Op>
column_result evaluate_where_and(const results_directory & directory,
                                 const binary_sub_conditional_expression_operation<Op> & node)
{
    // Left is evaluated before right, so when both operands fail, the left one's error is the one
    // thrown.
    column_result left = evaluate_where_operand(directory, node.lhs);
    const column_result right = evaluate_where_operand(directory, node.rhs);
    // Tree cases 1 and 2 both come here; any Op other than and_ is combined with or_with.
    if constexpr (std::is_same_v<Op, and_>)
        left.and_with(right);
    else
        left.or_with(right);
    return left;
}

column_result evaluate_where_not(const results_directory & directory,
                                 const unary_sub_conditional_expression_operation<not_> & node)
{
    column_result result = evaluate_where_operand(directory, node.operand);
    for (auto & segment : result.segments)
    {
        // Inverting whole words also sets the padding bits past row_count in the last word. For
        // example, with row_count 70 there are two words and a tail of 6, so the last word is
        // masked with 0x3F: rows 64 to 69 flip and bits 6 to 63 stay zero.
        for (auto & word : segment.bitmap) word = ~word;
        // A row_count that is a multiple of 64 fills its last word, so no mask is needed.
        if (const std::uint64_t tail = segment.row_count % 64; tail != 0 && !segment.bitmap.empty())
            segment.bitmap.back() &= (std::uint64_t{1} << tail) - 1;
    }
    return result;
}

column_result where_visitation(const results_directory & directory, const sub_conditional_expression & top)
{
    switch (top.index())
    {
    // Only index 0 (a column leaf), indexes 1 and 2 (the combinations) and index 9 (not) are
    // evaluated; every other node type throws.
    case 0: return find_column_result(directory, std::get<0>(top));
    case 1: return evaluate_where_and(directory, std::get<1>(top).get());
    case 2: return evaluate_where_and(directory, std::get<2>(top).get());
    case 3: throw_invalid_node(std::get<3>(top).get());
    case 4: throw_invalid_node(std::get<4>(top).get());
    case 5: throw_invalid_node(std::get<5>(top).get());
    case 6: throw_invalid_node(std::get<6>(top).get());
    case 7: throw_invalid_node(std::get<7>(top).get());
    case 8: throw_invalid_node(std::get<8>(top).get());
    case 9: return evaluate_where_not(directory, std::get<9>(top).get());
    case 10: throw_invalid_node(std::get<10>(top).get());
    case 11: throw_invalid_node(std::get<11>(top).get());
    case 12: throw_invalid_node(std::get<12>(top).get());
    case 13: throw_invalid_node(std::get<13>(top).get());
    case 14: throw_invalid_node(std::get<14>(top).get());
    case 15: throw_invalid_node(std::get<15>(top).get());
    case 16: throw_invalid_node(std::get<16>(top).get());
    case 17: throw_invalid_node(std::get<17>(top).get());
    case 18: throw_invalid_node(std::get<18>(top).get());
    case 19: throw_invalid_node(std::get<19>(top).get());
    // unreachable_alternative aborts, so no return is needed after the switch.
    default: unreachable_alternative(top.index());
    }
}

} // namespace

kvn_error_t select_plan::apply_where()
{
    // With no column results there is nothing to filter, and where_top is not evaluated at all, so
    // its leaves need no stored results.
    if (column_results.empty()) return kvn_e_ok;
    // The word loops below trust every segment to hold one bit per row; store_column_result
    // refuses a segment that does not, and a result filled by other means is checked here.
    for (const auto & entry : column_results)
        for (const auto & segment : entry.second.segments)
            if (!segment.is_whole()) return kvn_e_invalid_reply;
    try
    {
        const column_result where = where_visitation(column_results, where_top);
        // Each column is filtered by the same combined bitmap, including the columns that the
        // where clause does not name.
        for (auto & entry : column_results) entry.second.apply(where);
    }
    catch (kvn_error_t code)
    {
        // A failure while the tree is evaluated arrives before any apply has run, so every column
        // result stays unfiltered.
        return code;
    }
    return kvn_e_ok;
}

} // namespace kvn::query
