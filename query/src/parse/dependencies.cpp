/*
 * Collects the identifiers a condition depends on by visiting its variant tree. An identifier
 * depends on itself, and a leaf literal on nothing. A unary node merges its operand's identifiers
 * into its own stored list and returns a copy of it, and a binary node goes to
 * collect_binary_dependencies.
 */
#include "kvn/query/parse/dependencies.hpp"

#include <type_traits>

namespace kvn::query {

void merge_dependencies(dependency_list & node_list, dependency_list & incoming)
{
    // Splicing a list into itself is not allowed, and an empty incoming list would change nothing.
    if (&incoming == &node_list || incoming.empty()) return;
    node_list.splice(node_list.begin(), incoming);
    // std::list::sort is stable.
    node_list.sort([](const identifier & a, const identifier & b) { return a.name < b.name; });
    // Once the list is sorted, unique drops each later entry with an equal name, so the list stays
    // sorted by name without duplicates: {b, a} merged with {a} gives {a, b}.
    node_list.unique([](const identifier & kept, const identifier & next) { return kept.name == next.name; });
}

dependency_list collect_unary_dependencies(conditional_expression & operand)
{
    return dependency_visitation(operand);
}

dependency_list dependency_visitation(conditional_expression & condition)
{
    return std::visit(
        [](auto & value) -> dependency_list {
            using value_type = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<value_type, identifier>)
            {
                return dependency_list{value};
            }
            else if constexpr (requires { value->operand; })
            {
                dependency_list incoming = collect_unary_dependencies(value->operand);
                merge_dependencies(value->dependencies, incoming);
                return value->dependencies;
            }
            else if constexpr (requires { value->lhs; })
            {
                return collect_binary_dependencies(*value);
            }
            else
            {
                return dependency_list{};
            }
        },
        condition);
}

void annotate_dependencies(conditional_expression & condition)
{
    // A valueless variant has no alternative to visit.
    if (condition.valueless_by_exception()) unreachable_alternative(condition.index());
    // The result is discarded because the walk fills each unary node's own dependencies list in
    // place.
    dependency_visitation(condition);
}

} // namespace kvn::query
