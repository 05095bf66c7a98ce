#pragma once

// What the two statements of the query language parse into: select expressions, find requests and
// the select statement.

#include "kvn/query/language/condition.hpp"
#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/kernel_types.hpp"
#include "kvn/query/language/node_holder.hpp"
#include "kvn/query/language/duration.hpp"

#include <tbb/scalable_allocator.h>

#include <cstdint>
#include <list>
#include <string>
#include <variant>
#include <vector>

namespace kvn::query {

// A leaf of a select expression: an aggregation over a column, or the plain column (none).
struct native_function
{
    kvn::kernel::aggregation_type function{kvn::kernel::aggregation_type::none};
    identifier column;

    friend bool operator==(const native_function &, const native_function &) = default;
};

template <typename Op>
struct binary_expression_operation;
template <typename Op>
struct unary_expression_operation;

// One item of the select list.
using expression = std::variant<std::uint64_t,                                           // 0
                                double,                                                  // 1
                                native_function,                                         // 2
                                node_holder<unary_expression_operation<negation>>,       // 3
                                node_holder<binary_expression_operation<plus>>,          // 4
                                node_holder<binary_expression_operation<minus>>,         // 5
                                node_holder<binary_expression_operation<times>>,         // 6
                                node_holder<binary_expression_operation<divide>>,        // 7
                                node_holder<binary_expression_operation<bitwise_and>>>;  // 8

template <typename Op>
struct binary_expression_operation
{
    dependency_list dependencies;
    expression lhs;
    expression rhs;

    binary_expression_operation() = default;
    binary_expression_operation(expression left, expression right) : lhs(std::move(left)), rhs(std::move(right)) {}

    friend bool operator==(const binary_expression_operation &, const binary_expression_operation &) = default;
};

template <typename Op>
struct unary_expression_operation
{
    dependency_list dependencies;
    expression operand;

    unary_expression_operation() = default;
    explicit unary_expression_operation(expression value) : operand(std::move(value)) {}

    friend bool operator==(const unary_expression_operation &, const unary_expression_operation &) = default;
};

// A new select-expression node over the operands; rvalues are moved in once the node's memory is
// had, as for make_binary.
template <typename Op, typename Left, typename Right>
expression make_binary_expression(Left && lhs, Right && rhs)
{
    return expression(std::in_place_type<node_holder<binary_expression_operation<Op>>>, std::in_place,
                      std::forward<Left>(lhs), std::forward<Right>(rhs));
}

template <typename Operand>
expression make_negation_expression(Operand && operand)
{
    return expression(std::in_place_type<node_holder<unary_expression_operation<negation>>>, std::in_place,
                      std::forward<Operand>(operand));
}

// The terms of a find statement, in the order written.
struct find_request
{
    // tag='name'
    struct tag
    {
        std::string name;
        friend bool operator==(const tag &, const tag &) = default;
    };

    // not tag='name'
    template <typename Term>
    struct negation
    {
        Term term;
        friend bool operator==(const negation &, const negation &) = default;
    };

    // type=name
    struct entry_type
    {
        kvn::kernel::entry_type type;
        friend bool operator==(const entry_type &, const entry_type &) = default;
    };

    using term = std::variant<tag, node_holder<negation<tag>>, entry_type>;

    std::vector<term, tbb::scalable_allocator<term>> terms;

    friend bool operator==(const find_request &, const find_request &) = default;
};

// A negated term stands alone: nothing nests below it.
template <typename Term>
std::uint32_t node_depth(const find_request::negation<Term> &) noexcept
{
    return 1;
}

// The tag moved into a new heap-held negation.
find_request::term make_tag_negation(find_request::tag && tag);

// A table of a select statement: by name, or the tables a find statement yields.
using table_reference = std::variant<identifier, find_request>;

// A parsed select statement. Empty: no expressions, tables or ranges, the condition the integer 0,
// no grouping, no as-of column (empty name), limit and offset 0.
struct select_statement
{
    std::list<expression> expressions;
    std::list<table_reference> tables;
    kvn::time::interval_vector ranges;
    conditional_expression where;
    kvn::time::duration group_by;
    identifier asof;
    std::uint64_t limit{0};
    std::uint64_t offset{0};
};

} // namespace kvn::query
