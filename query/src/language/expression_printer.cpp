/*
 * Renders arithmetic expressions as infix text; a plus node over 1 and 2 prints as (1+2). It also
 * turns aggregation codes into names. expression_printer switches on the variant index and
 * recurses through print_binary, which parenthesises every binary node, so the output needs no
 * precedence rules.
 */
#include "kvn/query/language/expression_printer.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace kvn::kernel {

std::string_view aggregation_type_name(unsigned code) noexcept
{
    // Only the low byte selects the kind and higher bits are ignored; a kind past
    // aggregation_type::none reads as unknown.
    const unsigned kind = code & 0xffu;
    if (kind > static_cast<unsigned>(aggregation_type::none)) return "unknown";
    return aggregation_name(static_cast<aggregation_type>(kind));
}

} // namespace kvn::kernel

namespace kvn::query {

namespace {

template <typename Op>
constexpr char operator_symbol() noexcept
{
    // '&' is the fallback branch, so bitwise_and and any unlisted tag print as &.
    if constexpr (std::is_same_v<Op, plus>) return '+';
    else if constexpr (std::is_same_v<Op, minus>) return '-';
    else if constexpr (std::is_same_v<Op, times>) return '*';
    else if constexpr (std::is_same_v<Op, divide>) return '/';
    else return '&';
}

template <typename Op>
std::string print_binary(const binary_expression_operation<Op> & node)
{
    return fmt::format("({}{}{})", expression_printer(node.lhs), operator_symbol<Op>(), expression_printer(node.rhs));
}

} // namespace

std::string native_function_to_string(const native_function & function)
{
    // The name goes through aggregation_type_name, so an out-of-range function value prints as
    // unknown.
    if (function.function == kvn::kernel::aggregation_type::none) return function.column.name;
    return fmt::format("{}({})", kvn::kernel::aggregation_type_name(static_cast<unsigned>(function.function)),
                       function.column.name);
}

std::string expression_printer(const expression & value)
{
    // Cases follow the variant's alternative order: reordering the alternatives silently changes
    // what each case prints.
    switch (value.index())
    {
    case 0: return fmt::format("{}", std::get<0>(value));
    // {:f} prints fixed notation with six decimals, unlike describe's shortest form; 2.5 prints as
    // 2.500000.
    case 1: return fmt::format("{:f}", std::get<1>(value));
    case 2: return native_function_to_string(std::get<2>(value));
    // Index 3 is a unary node, written as a minus before its parenthesised operand.
    case 3: return fmt::format("-({})", expression_printer(std::get<3>(value)->operand));
    case 4: return print_binary(std::get<4>(value).get());
    case 5: return print_binary(std::get<5>(value).get());
    case 6: return print_binary(std::get<6>(value).get());
    case 7: return print_binary(std::get<7>(value).get());
    case 8: return print_binary(std::get<8>(value).get());
    default: unreachable_alternative(value.index());
    }
}

} // namespace kvn::query
