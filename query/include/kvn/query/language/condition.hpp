#pragma once

// The where condition of a select statement: a tagged union of 26 alternatives in a fixed order,
// whose operator nodes hold their operands through an owning indirection.

#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/node_holder.hpp"
#include "kvn/query/language/regex.hpp"
#include "kvn/timespec.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kvn::query {

// Operator tags. not_ and negation are unary, the others binary.
struct and_ {};
struct or_ {};
struct equal {};
struct not_equal {};
struct less {};
struct less_equal {};
struct greater {};
struct greater_equal {};
struct not_ {};
struct negation {};
struct plus {};
struct minus {};
struct times {};
struct divide {};
struct bitwise_and {};
struct match {};
struct no_match {};
struct insensitive_match {};
struct no_insensitive_match {};

// The identifiers an operator node's subtree reads: empty when the node is built; once filled by
// annotate_dependencies, sorted by name without two entries of the same name.
using dependency_list = std::list<identifier>;

template <typename Op>
struct binary_conditional_expression_operation;
template <typename Op>
struct unary_conditional_expression_operation;

template <typename Op>
using binary_node = node_holder<binary_conditional_expression_operation<Op>>;
template <typename Op>
using unary_node = node_holder<unary_conditional_expression_operation<Op>>;

// The index of an alternative (which) is part of the contract: folding, splitting and execution
// switch on it. A default condition is the integer 0.
using conditional_expression = std::variant<std::int64_t,               // 0  integer literal
                                            double,                     // 1  real literal
                                            bool,                       // 2  true / false
                                            kvn::timespec,              // 3  time point
                                            std::string,                // 4  quoted string
                                            identifier,                 // 5  column reference
                                            regex,                      // 6  right operand of a match
                                            binary_node<and_>,          // 7  "and"
                                            binary_node<or_>,           // 8  "or"
                                            binary_node<equal>,         // 9  "="
                                            binary_node<not_equal>,     // 10 "!="
                                            binary_node<less>,          // 11 "<"
                                            binary_node<less_equal>,    // 12 "<="
                                            binary_node<greater>,       // 13 ">"
                                            binary_node<greater_equal>, // 14 ">="
                                            unary_node<not_>,           // 15 "not"
                                            unary_node<negation>,       // 16 prefix "-"
                                            binary_node<plus>,          // 17 "+"
                                            binary_node<minus>,         // 18 "-"
                                            binary_node<times>,         // 19 "*"
                                            binary_node<divide>,        // 20 "/"
                                            binary_node<bitwise_and>,   // 21 "&"
                                            binary_node<match>,         // 22 "~"
                                            binary_node<no_match>,      // 23 "!~"
                                            binary_node<insensitive_match>,     // 24 "~*"
                                            binary_node<no_insensitive_match>>; // 25 "!~*"

inline constexpr std::size_t condition_alternatives = std::variant_size_v<conditional_expression>;
static_assert(condition_alternatives == 26);

// The alternative indexes by name, for switches over `index()`.
namespace which {
inline constexpr std::size_t int64 = 0;
inline constexpr std::size_t real = 1;
inline constexpr std::size_t boolean = 2;
inline constexpr std::size_t time_point = 3;
inline constexpr std::size_t string = 4;
inline constexpr std::size_t identifier = 5;
inline constexpr std::size_t regex = 6;
inline constexpr std::size_t and_ = 7;
inline constexpr std::size_t or_ = 8;
inline constexpr std::size_t equal = 9;
inline constexpr std::size_t not_equal = 10;
inline constexpr std::size_t less = 11;
inline constexpr std::size_t less_equal = 12;
inline constexpr std::size_t greater = 13;
inline constexpr std::size_t greater_equal = 14;
inline constexpr std::size_t not_ = 15;
inline constexpr std::size_t negation = 16;
inline constexpr std::size_t plus = 17;
inline constexpr std::size_t minus = 18;
inline constexpr std::size_t times = 19;
inline constexpr std::size_t divide = 20;
inline constexpr std::size_t bitwise_and = 21;
inline constexpr std::size_t match = 22;
inline constexpr std::size_t no_match = 23;
inline constexpr std::size_t insensitive_match = 24;
inline constexpr std::size_t no_insensitive_match = 25;
} // namespace which

// A binary operator node. Built from its two operands (copied, or moved in), with an empty list.
template <typename Op>
struct binary_conditional_expression_operation
{
    dependency_list dependencies;
    conditional_expression lhs;
    conditional_expression rhs;

    binary_conditional_expression_operation() = default;
    binary_conditional_expression_operation(conditional_expression left, conditional_expression right)
        : lhs(std::move(left)), rhs(std::move(right))
    {
    }

    friend bool operator==(const binary_conditional_expression_operation &,
                           const binary_conditional_expression_operation &) = default;
};

// A unary operator node (not_ or negation).
template <typename Op>
struct unary_conditional_expression_operation
{
    static_assert(std::is_same_v<Op, not_> || std::is_same_v<Op, negation>);

    dependency_list dependencies;
    conditional_expression operand;

    unary_conditional_expression_operation() = default;
    explicit unary_conditional_expression_operation(conditional_expression value) : operand(std::move(value)) {}

    friend bool operator==(const unary_conditional_expression_operation &,
                           const unary_conditional_expression_operation &) = default;
};

// The holder type of an operator's node, and its alternative index.
template <typename Op>
using node_of = std::conditional_t<std::is_same_v<Op, not_> || std::is_same_v<Op, negation>, unary_node<Op>,
                                   binary_node<Op>>;

namespace detail {
template <typename T, typename Variant>
struct alternative_index;
template <typename T, typename... Ts>
struct alternative_index<T, std::variant<Ts...>>
{
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (same[i]) return i;
        return sizeof...(Ts);
    }();
};
} // namespace detail

template <typename Op>
inline constexpr std::size_t index_of_operator = detail::alternative_index<node_of<Op>, conditional_expression>::value;

// A new node of operator Op over the operands, with an empty list, as a condition of Op's own
// alternative. Operands passed as rvalues are moved in, and only once the node's memory is had:
// when allocation fails they are left as they were. Others are copied.
template <typename Op, typename Left, typename Right>
conditional_expression make_binary(Left && lhs, Right && rhs)
{
    return conditional_expression(std::in_place_type<binary_node<Op>>, std::in_place, std::forward<Left>(lhs),
                                  std::forward<Right>(rhs));
}

template <typename Op, typename Operand>
conditional_expression make_unary(Operand && operand)
{
    return conditional_expression(std::in_place_type<unary_node<Op>>, std::in_place, std::forward<Operand>(operand));
}

// The node behind an operator alternative, or null when the condition holds another alternative.
template <typename Op>
const binary_conditional_expression_operation<Op> * get_binary(const conditional_expression & condition) noexcept
{
    const auto * holder = std::get_if<binary_node<Op>>(&condition);
    return holder != nullptr ? &holder->get() : nullptr;
}

template <typename Op>
const unary_conditional_expression_operation<Op> * get_unary(const conditional_expression & condition) noexcept
{
    const auto * holder = std::get_if<unary_node<Op>>(&condition);
    return holder != nullptr ? &holder->get() : nullptr;
}

// A regex literal of a match operator's kind, compiled: flag 1 for match and no_match, 0 for the
// insensitive ones. A pattern that does not compile throws the compile step's error code (a
// kvn::error_code, code 4 of the query category) as such.
template <typename Op>
regex compiled_literal(std::string pattern);

extern template regex compiled_literal<match>(std::string);
extern template regex compiled_literal<no_match>(std::string);
extern template regex compiled_literal<insensitive_match>(std::string);
extern template regex compiled_literal<no_insensitive_match>(std::string);

// The match builders: a node over lhs and a regex literal made from the pattern, compiled once
// (flag 1 for match and no_match, 0 for the insensitive ones). A pattern that does not compile
// throws the compile step's error code (a kvn::error_code, code 4 of the query category) as such;
// the pattern is compiled first, so a moved-in lhs is left whole when it throws.
template <typename Op>
binary_conditional_expression_operation<Op> make_regex_operation(conditional_expression && lhs, std::string pattern);

extern template binary_conditional_expression_operation<match> make_regex_operation<match>(conditional_expression &&,
                                                                                           std::string);
extern template binary_conditional_expression_operation<no_match>
make_regex_operation<no_match>(conditional_expression &&, std::string);
extern template binary_conditional_expression_operation<insensitive_match>
make_regex_operation<insensitive_match>(conditional_expression &&, std::string);
extern template binary_conditional_expression_operation<no_insensitive_match>
make_regex_operation<no_insensitive_match>(conditional_expression &&, std::string);

inline binary_conditional_expression_operation<match> make_match(conditional_expression lhs, std::string pattern)
{
    return make_regex_operation<match>(std::move(lhs), std::move(pattern));
}

inline binary_conditional_expression_operation<no_match> make_no_match(conditional_expression lhs, std::string pattern)
{
    return make_regex_operation<no_match>(std::move(lhs), std::move(pattern));
}

inline binary_conditional_expression_operation<insensitive_match> make_insensitive_match(conditional_expression lhs,
                                                                                         std::string pattern)
{
    return make_regex_operation<insensitive_match>(std::move(lhs), std::move(pattern));
}

inline binary_conditional_expression_operation<no_insensitive_match>
make_no_insensitive_match(conditional_expression lhs, std::string pattern)
{
    return make_regex_operation<no_insensitive_match>(std::move(lhs), std::move(pattern));
}

// The tri-state truth of a constant condition.
enum class truth_value : std::uint8_t
{
    is_true = 1,
    is_false = 2,
    not_constant = 3,
};

// int64, bool: non-zero is true. double: NaN is not constant, either zero is false, anything else
// (infinities included) true. timespec: both fields zero is false. Strings, identifiers, regex
// literals and every operator node are not constant.
truth_value truth_value_of(const conditional_expression & condition) noexcept;

// A broken invariant of a tagged union (an index past its last alternative, or a union left
// without a value): there is no sound way on, so the process ends.
[[noreturn]] void unreachable_alternative(std::size_t index) noexcept;

} // namespace kvn::query
