#pragma once

#include "kvn/query/language/condition.hpp"

namespace kvn::query {

// Fills the dependency list of every operator node of the condition (modified in place) with the
// identifiers that its subtree reads, sorted by name without two entries of the same name.
// Literals and regex literals contribute nothing, an identifier itself. Logs nothing, reports no
// error; running out of memory throws std::bad_alloc, the lists filled so far staying in place.
void annotate_dependencies(conditional_expression & condition);

// The visit behind annotate_dependencies: fills the lists below `condition` and returns a new list
// of the identifiers that it reads.
dependency_list dependency_visitation(conditional_expression & condition);

// The list of a unary node's operand.
dependency_list collect_unary_dependencies(conditional_expression & operand);

// Moves the incoming elements ahead of the node's own, sorts the whole list by name (stably, so the
// incoming copy of a name comes first) and keeps the first element of each name. The incoming list
// is left empty.
void merge_dependencies(dependency_list & node_list, dependency_list & incoming);

// The lists of both operands merged into the node's, left first; returns a copy of the node's list.
template <typename Op>
dependency_list collect_binary_dependencies(binary_conditional_expression_operation<Op> & node)
{
    dependency_list left = dependency_visitation(node.lhs);
    merge_dependencies(node.dependencies, left);
    dependency_list right = dependency_visitation(node.rhs);
    merge_dependencies(node.dependencies, right);
    return node.dependencies;
}

} // namespace kvn::query
