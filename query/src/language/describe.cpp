/*
 * Renders condition and expression trees as nested prefix text; for example, a less node over
 * column a and the integer 3 becomes less(a, 3). Each public describe starts an empty string and
 * hands it to the recursive append overloads. These visit the variant, write literals directly and
 * pass operator nodes to append_node, which writes the operator's name and recurses into the
 * operand or into lhs and rhs. All output goes into one shared buffer rather than into a string
 * per subtree.
 */
#include "kvn/query/language/describe.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace kvn::query {

namespace {

// Each operator tag maps to its own identifier text; any tag not listed falls through to the last
// branch, so a new operator must be added here or it prints as no_insensitive_match.
template <typename Op>
constexpr const char * operator_name() noexcept
{
    if constexpr (std::is_same_v<Op, and_>) return "and_";
    else if constexpr (std::is_same_v<Op, or_>) return "or_";
    else if constexpr (std::is_same_v<Op, equal>) return "equal";
    else if constexpr (std::is_same_v<Op, not_equal>) return "not_equal";
    else if constexpr (std::is_same_v<Op, less>) return "less";
    else if constexpr (std::is_same_v<Op, less_equal>) return "less_equal";
    else if constexpr (std::is_same_v<Op, greater>) return "greater";
    else if constexpr (std::is_same_v<Op, greater_equal>) return "greater_equal";
    else if constexpr (std::is_same_v<Op, not_>) return "not_";
    else if constexpr (std::is_same_v<Op, negation>) return "negation";
    else if constexpr (std::is_same_v<Op, plus>) return "plus";
    else if constexpr (std::is_same_v<Op, minus>) return "minus";
    else if constexpr (std::is_same_v<Op, times>) return "times";
    else if constexpr (std::is_same_v<Op, divide>) return "divide";
    else if constexpr (std::is_same_v<Op, bitwise_and>) return "bitwise_and";
    else if constexpr (std::is_same_v<Op, match>) return "match";
    else if constexpr (std::is_same_v<Op, no_match>) return "no_match";
    else if constexpr (std::is_same_v<Op, insensitive_match>) return "insensitive_match";
    else return "no_insensitive_match";
}

// Keeps doubles distinguishable from integers: fmt prints 2.0 as "2", which becomes "2.0", while
// text holding a point, an exponent such as 1e+20, or inf or nan is left as is.
std::string double_text(double value)
{
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".ein") == std::string::npos) text += ".0";
    return text;
}

// Forward declarations, needed because the two overloads and append_node call each other
// recursively.
void append(std::string & out, const conditional_expression & condition);
void append(std::string & out, const expression & value);

template <template <typename> class Node, typename Op>
void append_node(std::string & out, const Node<Op> & node)
{
    out += operator_name<Op>();
    out += '(';
    // Unary nodes expose operand, binary ones lhs and rhs; the requires-expression picks the
    // layout at compile time, giving not_(x) versus and_(x, y).
    if constexpr (requires { node.operand; })
    {
        append(out, node.operand);
    }
    else
    {
        append(out, node.lhs);
        out += ", ";
        append(out, node.rhs);
    }
    out += ')';
}

void append(std::string & out, const conditional_expression & condition)
{
    std::visit(
        [&out](const auto & value) {
            using value_type = std::remove_cvref_t<decltype(value)>;
            // Each literal type has its own spelling so its type stays visible: a time point as
            // {seconds, nanoseconds}, a string in single quotes, and a regex as /pattern/ with a
            // trailing i when case-insensitive.
            if constexpr (std::is_same_v<value_type, std::int64_t>) out += fmt::format("{}", value);
            else if constexpr (std::is_same_v<value_type, double>) out += double_text(value);
            else if constexpr (std::is_same_v<value_type, bool>) out += value ? "true" : "false";
            else if constexpr (std::is_same_v<value_type, kvn::timespec>)
                out += fmt::format("{{{}, {}}}", value.tv_sec, value.tv_nsec);
            else if constexpr (std::is_same_v<value_type, std::string>) out += "'" + value + "'";
            else if constexpr (std::is_same_v<value_type, identifier>) out += value.name;
            else if constexpr (std::is_same_v<value_type, regex>)
                out += "/" + value.pattern + (value.case_sensitive != 0 ? "/" : "/i");
            else append_node(out, value.get());
        },
        condition);
}

void append(std::string & out, const expression & value)
{
    std::visit(
        [&out](const auto & alternative) {
            using value_type = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (std::is_same_v<value_type, std::uint64_t>) out += fmt::format("{}", alternative);
            else if constexpr (std::is_same_v<value_type, double>) out += double_text(alternative);
            else if constexpr (std::is_same_v<value_type, native_function>)
            {
                // With no aggregation only the column name is written; otherwise the aggregation's
                // name wraps the column as name(column).
                if (alternative.function == kvn::kernel::aggregation_type::none)
                    out += alternative.column.name;
                else
                    out += fmt::format("{}({})", kvn::kernel::aggregation_name(alternative.function), alternative.column.name);
            }
            else append_node(out, alternative.get());
        },
        value);
}

} // namespace

// Both entry points build the whole text in a single buffer that the recursion appends to.
std::string describe(const conditional_expression & condition)
{
    std::string out;
    append(out, condition);
    return out;
}

std::string describe(const expression & value)
{
    std::string out;
    append(out, value);
    return out;
}

} // namespace kvn::query
