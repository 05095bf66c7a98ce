// Constant folding: the walk over the tree, the folds of and_ and or_ by the truth of their
// operands, the dispatch of a binary node to its operator's cells, the unary folds, and the
// rebuilding of every node that is not computed.

#include "kvn/query/parse/fold.hpp"

#include "fold_cells.hpp"

#include "kvn/query/language/wrapping_arithmetic.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kvn::query {

namespace {

using folding::cell_rule;
using folding::literal_column;
using folding::literal_kinds;

// The operator of an alternative that holds a node, and how many operands the node has.
template <typename T>
struct operator_node
{
    static constexpr int operands = 0;
};
template <typename Op>
struct operator_node<binary_node<Op>>
{
    using tag = Op;
    static constexpr int operands = 2;
};
template <typename Op>
struct operator_node<unary_node<Op>>
{
    using tag = Op;
    static constexpr int operands = 1;
};

// A node that is not computed: a new node of the operator's own alternative over the folded
// operands, in their places, with an empty dependency list. The folded operands are the walk's own
// temporaries, already independent of the input tree, so they are moved in rather than copied
// again: the result is the same deep copy of the input, and a deep tree costs linear time instead of
// a copy of every subtree at every level above it. When the node cannot be allocated the exception
// leaves with nothing built, and the input is untouched.
template <typename Op>
conditional_expression rebuild_operation(conditional_expression && lhs, conditional_expression && rhs)
{
    return make_binary<Op>(std::move(lhs), std::move(rhs));
}

template <typename Op>
conditional_expression rebuild_unary_operation(conditional_expression && operand)
{
    return make_unary<Op>(std::move(operand));
}

// The dispatch of a binary operator over its folded operands: a pair of literals goes to the cell
// of the operator's table (the string row of insensitive_match and no_insensitive_match being that
// of match and no_match); a cell that computes replaces the node by its literal. Every other pair,
// and any pair with an identifier or an operator node on either side, is rebuilt, under the node's
// own operator and with the operands never swapped.
template <typename Op>
conditional_expression apply_fold_visitor(conditional_expression && lhs, conditional_expression && rhs)
{
    const folding::fold_table & table = folding::fold_table_of(index_of_operator<Op>);
    const std::size_t row = literal_column(lhs.index());
    const std::size_t column = literal_column(rhs.index());
    if (row < literal_kinds && column < literal_kinds)
    {
        const cell_rule rule = table.cells[row][column];
        if (rule != cell_rule::rebuilt) return folding::compute_cell(rule, table.compares, lhs, rhs);
    }
    return rebuild_operation<Op>(std::move(lhs), std::move(rhs));
}

// and_ and or_ decide by the truth of their folded operands first: one constant operand is enough to
// settle the node. Rows: the truth of the left operand; columns: that of the right one (is_true,
// is_false, not_constant). A result that is an operand is that operand itself, whatever its kind.
enum class logical_outcome : std::uint8_t
{
    true_value,
    false_value,
    left,
    right,
    dispatch,
};

using logical_decisions = logical_outcome[3][3];

constexpr logical_decisions and_decisions = {
    {logical_outcome::true_value, logical_outcome::false_value, logical_outcome::right},
    {logical_outcome::false_value, logical_outcome::false_value, logical_outcome::false_value},
    {logical_outcome::left, logical_outcome::false_value, logical_outcome::dispatch},
};

constexpr logical_decisions or_decisions = {
    {logical_outcome::true_value, logical_outcome::true_value, logical_outcome::true_value},
    {logical_outcome::true_value, logical_outcome::false_value, logical_outcome::right},
    {logical_outcome::true_value, logical_outcome::left, logical_outcome::dispatch},
};

std::size_t truth_index(const conditional_expression & folded) noexcept
{
    return static_cast<std::size_t>(truth_value_of(folded)) - 1;
}

// The fold of a binary node once the walk has folded its operands, the left one first.
template <typename Op>
conditional_expression fold_binary_node(conditional_expression && lhs, conditional_expression && rhs)
{
    if constexpr (std::is_same_v<Op, and_> || std::is_same_v<Op, or_>)
    {
        const logical_decisions & decisions = std::is_same_v<Op, and_> ? and_decisions : or_decisions;
        switch (decisions[truth_index(lhs)][truth_index(rhs)])
        {
        case logical_outcome::true_value:
            return conditional_expression(std::in_place_type<bool>, true);
        case logical_outcome::false_value:
            return conditional_expression(std::in_place_type<bool>, false);
        case logical_outcome::left:
            return std::move(lhs);
        case logical_outcome::right:
            return std::move(rhs);
        case logical_outcome::dispatch:
            break;
        }
    }
    return apply_fold_visitor<Op>(std::move(lhs), std::move(rhs));
}

// Arithmetic negation of a folded operand. A node is rebuilt whatever its operator, a negation
// included: two negations are not cancelled.
conditional_expression negate(conditional_expression && operand)
{
    switch (operand.index())
    {
    case which::int64:
        // -(-2^63) is -2^63.
        return conditional_expression(std::in_place_type<std::int64_t>,
                                      wrapping_neg(*std::get_if<std::int64_t>(&operand)));
    case which::real:
        // The sign bit inverted: 0.0 gives -0.0, a NaN keeps its payload under the other sign.
        return conditional_expression(
            std::in_place_type<double>,
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(*std::get_if<double>(&operand)) ^
                                  std::uint64_t{0x8000'0000'0000'0000}));
    case which::boolean:
        return conditional_expression(std::in_place_type<bool>, !*std::get_if<bool>(&operand));
    case which::time_point:
        return conditional_expression(std::in_place_type<kvn::timespec>,
                                      folding::fold_negation(*std::get_if<kvn::timespec>(&operand)));
    case which::string:
        return conditional_expression(std::in_place_type<std::string>);
    case which::regex:
        // The default literal of a negated pattern: case-sensitive, empty, nothing compiled, so it
        // matches no string.
        return conditional_expression(std::in_place_type<regex>, std::uint8_t{1}, std::string());
    default:
        return rebuild_unary_operation<negation>(std::move(operand));
    }
}

// Logical not of a folded operand: an int64 gives the int64 1 or 0, every other literal a bool
// (a NaN counting as false); a node is rebuilt whatever its operator, a not_ included.
conditional_expression logical_not(conditional_expression && operand)
{
    switch (operand.index())
    {
    case which::int64:
        return conditional_expression(std::in_place_type<std::int64_t>,
                                      *std::get_if<std::int64_t>(&operand) == 0 ? 1 : 0);
    case which::real:
    case which::boolean:
    case which::time_point:
    case which::string:
    case which::regex:
        return conditional_expression(std::in_place_type<bool>, !folding::strict_truth_of_literal(operand));
    default:
        return rebuild_unary_operation<not_>(std::move(operand));
    }
}

template <typename Op>
conditional_expression fold_unary(conditional_expression && operand)
{
    if constexpr (std::is_same_v<Op, negation>)
        return negate(std::move(operand));
    else
        return logical_not(std::move(operand));
}

conditional_expression take_last(std::vector<conditional_expression> & folded) noexcept
{
    conditional_expression last = std::move(folded.back());
    folded.pop_back();
    return last;
}

// The walk. Each node of the input is visited twice: first its operands are scheduled (the left one
// to be folded first), then, with its folded operands on top of the value stack, it is folded into
// one value that takes their place. Leaves are copied as they are (a regex literal shares its
// compiled expression). Both stacks are on the heap, so no tree is too deep for the walk, and every
// node costs constant work beyond the cells it computes.
struct pending
{
    const conditional_expression * node;
    bool operands_scheduled;
};

void schedule_operands(const conditional_expression & node, std::vector<pending> & walk)
{
    std::visit(
        [&walk](const auto & value) {
            using traits = operator_node<std::remove_cvref_t<decltype(value)>>;
            if constexpr (traits::operands == 2)
            {
                walk.push_back({&value->rhs, false});
                walk.push_back({&value->lhs, false});
            }
            else if constexpr (traits::operands == 1)
            {
                walk.push_back({&value->operand, false});
            }
        },
        node);
}

void fold_scheduled_node(const conditional_expression & node, std::vector<conditional_expression> & folded)
{
    std::visit(
        [&folded](const auto & value) {
            using traits = operator_node<std::remove_cvref_t<decltype(value)>>;
            if constexpr (traits::operands == 2)
            {
                conditional_expression rhs = take_last(folded);
                conditional_expression lhs = take_last(folded);
                // Two values were just taken: the push cannot reallocate.
                folded.push_back(fold_binary_node<typename traits::tag>(std::move(lhs), std::move(rhs)));
            }
            else if constexpr (traits::operands == 1)
            {
                conditional_expression operand = take_last(folded);
                folded.push_back(fold_unary<typename traits::tag>(std::move(operand)));
            }
        },
        node);
}

} // namespace

conditional_expression fold_constants(const conditional_expression & condition)
{
    std::vector<pending> walk{{&condition, false}};
    std::vector<conditional_expression> folded;
    while (!walk.empty())
    {
        const pending next = walk.back();
        const std::size_t alternative = next.node->index();
        if (alternative >= condition_alternatives) unreachable_alternative(alternative);
        if (alternative <= which::regex)
        {
            folded.push_back(*next.node);
            walk.pop_back();
        }
        else if (!next.operands_scheduled)
        {
            walk.back().operands_scheduled = true;
            schedule_operands(*next.node, walk);
        }
        else
        {
            walk.pop_back();
            fold_scheduled_node(*next.node, folded);
        }
    }
    return take_last(folded);
}

} // namespace kvn::query
