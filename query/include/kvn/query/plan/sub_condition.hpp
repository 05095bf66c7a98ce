#pragma once

// What a where condition splits into: single-column parts, keyed by the column they read, and the
// logical top that joins their results.

#include "kvn/query/language/condition.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/node_holder.hpp"

#include <boost/container/flat_map.hpp>

#include <cstddef>
#include <utility>
#include <variant>

namespace kvn::query {

template <typename Op>
struct binary_sub_conditional_expression_operation;
template <typename Op>
struct unary_sub_conditional_expression_operation;

template <typename Op>
using binary_sub_node = node_holder<binary_sub_conditional_expression_operation<Op>>;
template <typename Op>
using unary_sub_node = node_holder<unary_sub_conditional_expression_operation<Op>>;

// The logical top: shaped like the condition, but its only leaves are identifiers, each standing
// for the result of that column's single-column part (two leaves of one name, for one result).
// Alternative k > 0 mirrors alternative k + 6 of conditional_expression; there are no literals.
using sub_conditional_expression = std::variant<identifier,                             // 0
                                                binary_sub_node<and_>,                  // 1
                                                binary_sub_node<or_>,                   // 2
                                                binary_sub_node<equal>,                 // 3
                                                binary_sub_node<not_equal>,             // 4
                                                binary_sub_node<less>,                  // 5
                                                binary_sub_node<less_equal>,            // 6
                                                binary_sub_node<greater>,               // 7
                                                binary_sub_node<greater_equal>,         // 8
                                                unary_sub_node<not_>,                   // 9
                                                unary_sub_node<negation>,               // 10
                                                binary_sub_node<plus>,                  // 11
                                                binary_sub_node<minus>,                 // 12
                                                binary_sub_node<times>,                 // 13
                                                binary_sub_node<divide>,                // 14
                                                binary_sub_node<bitwise_and>,           // 15
                                                binary_sub_node<match>,                 // 16
                                                binary_sub_node<no_match>,              // 17
                                                binary_sub_node<insensitive_match>,     // 18
                                                binary_sub_node<no_insensitive_match>>; // 19

static_assert(std::variant_size_v<sub_conditional_expression> == 20);

// The dependency lists of the top stay empty: the top is never split again.
template <typename Op>
struct binary_sub_conditional_expression_operation
{
    dependency_list dependencies;
    sub_conditional_expression lhs;
    sub_conditional_expression rhs;

    binary_sub_conditional_expression_operation() = default;
    binary_sub_conditional_expression_operation(sub_conditional_expression left, sub_conditional_expression right)
        : lhs(std::move(left)), rhs(std::move(right))
    {
    }

    friend bool operator==(const binary_sub_conditional_expression_operation &,
                           const binary_sub_conditional_expression_operation &) = default;
};

template <typename Op>
struct unary_sub_conditional_expression_operation
{
    dependency_list dependencies;
    sub_conditional_expression operand;

    unary_sub_conditional_expression_operation() = default;
    explicit unary_sub_conditional_expression_operation(sub_conditional_expression value) : operand(std::move(value))
    {
    }

    friend bool operator==(const unary_sub_conditional_expression_operation &,
                           const unary_sub_conditional_expression_operation &) = default;
};

// A new sub node of operator Op over the operands (moved in once the node's memory is had).
template <typename Op, typename Left, typename Right>
sub_conditional_expression make_sub_binary(Left && lhs, Right && rhs)
{
    return sub_conditional_expression(std::in_place_type<binary_sub_node<Op>>, std::in_place,
                                      std::forward<Left>(lhs), std::forward<Right>(rhs));
}

template <typename Op, typename Operand>
sub_conditional_expression make_sub_unary(Operand && operand)
{
    return sub_conditional_expression(std::in_place_type<unary_sub_node<Op>>, std::in_place,
                                      std::forward<Operand>(operand));
}

// The single-column parts met by a split, by the column they read, in name order; one entry per
// name (the four words take no part in the order).
using sub_expression_map = boost::container::flat_map<identifier, conditional_expression>;

// Inserts {column; a deep copy of the node under its own alternative}; an entry of that name stays
// as it was (the result says whether the pair went in).
template <typename Node>
std::pair<sub_expression_map::iterator, bool> store_sub_expression(sub_expression_map & map, const identifier & column,
                                                                   const Node & node)
{
    return map.insert(std::pair<identifier, conditional_expression>(column, conditional_expression(node)));
}

} // namespace kvn::query
