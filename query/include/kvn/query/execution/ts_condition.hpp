/*
 * Adapts the where-condition variant to the client's time-series condition traits, so the encoder
 * can walk the tree. The encoder reads a node's alternative index, takes literal values or text
 * from leaves, and descends through operand, lhs and rhs. Each accessor expects the caller to have
 * already switched on index(); a mismatched alternative throws std::bad_variant_access from
 * std::get or from binary().
 */
#pragma once

// How the time-series evaluation request (message 124) reads a where condition and the column it
// is evaluated on: the condition tree's alternatives as the encoder walks them.

#include "kvn/client/timeseries/requests.hpp"
#include "kvn/query/language/condition.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kvn::query::detail {

// True only for binary_node holders, so binary() can tell operator nodes apart from leaves and
// unary nodes.
template <typename T>
struct operator_node_of : std::false_type
{
};
template <typename Op>
struct operator_node_of<binary_node<Op>> : std::true_type
{
};

} // namespace kvn::query::detail

template <>
struct kvn::client::ts_condition_traits<kvn::query::conditional_expression>
{
    using node = kvn::query::conditional_expression;
    using identifier = kvn::query::identifier;

    static std::string_view name(const identifier & column) noexcept { return column.name; }

    // The 26 alternatives fit in one byte, so the cast keeps every index.
    static std::uint8_t index(const node & n) noexcept { return static_cast<std::uint8_t>(n.index()); }
    static std::int64_t int64_value(const node & n) { return std::get<std::int64_t>(n); }
    static double double_value(const node & n) { return std::get<double>(n); }
    static bool bool_value(const node & n) { return std::get<bool>(n); }
    static kvn::timespec time_value(const node & n) { return std::get<kvn::timespec>(n); }

    static std::string_view text(const node & n)
    {
        switch (n.index())
        {
        case kvn::query::which::string: return std::get<std::string>(n);
        case kvn::query::which::identifier: return std::get<kvn::query::identifier>(n).name;
        // Every index except string and identifier is read as a regex literal; std::get throws
        // when it is not one.
        default: return std::get<kvn::query::regex>(n).pattern;
        }
    }

    static const node & operand(const node & n)
    {
        // A not_ node is tried first; any other alternative goes through negation's std::get,
        // which throws unless it holds a negation node.
        if (const auto * u = kvn::query::get_unary<kvn::query::not_>(n)) return u->operand;
        return std::get<kvn::query::unary_node<kvn::query::negation>>(n).get().operand;
    }

    static const node & lhs(const node & n) { return binary(n).first; }
    static const node & rhs(const node & n) { return binary(n).second; }

private:
    // The operands of a binary operator node; any other alternative is the caller's mistake.
    static std::pair<const node &, const node &> binary(const node & n)
    {
        return std::visit(
            [&](const auto & alternative) -> std::pair<const node &, const node &> {
                using held = std::decay_t<decltype(alternative)>;
                // Only the binary holders reach the lhs/rhs branch; leaves and unary nodes throw
                // at run time instead of failing to compile.
                if constexpr (kvn::query::detail::operator_node_of<held>::value)
                    return {alternative.get().lhs, alternative.get().rhs};
                else
                    throw std::bad_variant_access();
            },
            n);
    }
};
