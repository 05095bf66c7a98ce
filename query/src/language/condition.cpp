/*
 * Builds regex match nodes for conditions and decides whether a literal condition has a fixed
 * truth value. compiled_literal sets the case flag from the operation type, compiles the pattern
 * and throws on failure, so make_regex_operation only ever stores a compiled regex in a node.
 * truth_value_of inspects the variant's active alternative, and unreachable_alternative is the
 * shared abort path for an alternative index that does not exist.
 */
#include "kvn/query/language/condition.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvn::query {

template <typename Op>
regex compiled_literal(std::string pattern)
{
    // Only match and no_match compare case-sensitively; the two insensitive operations get 0.
    constexpr std::uint8_t case_sensitive = std::is_same_v<Op, match> || std::is_same_v<Op, no_match> ? 1 : 0;
    regex literal(case_sensitive, std::move(pattern));
    // A compile failure is thrown as the error_code value itself, so callers must catch that type
    // rather than a std::exception.
    if (const kvn::error_code failure = literal.compile()) throw failure;
    return literal;
}

// Explicit instantiations for the four regex operations; other translation units can link only
// against these.
template regex compiled_literal<match>(std::string);
template regex compiled_literal<no_match>(std::string);
template regex compiled_literal<insensitive_match>(std::string);
template regex compiled_literal<no_insensitive_match>(std::string);

template <typename Op>
binary_conditional_expression_operation<Op> make_regex_operation(conditional_expression && lhs, std::string pattern)
{
    regex literal = compiled_literal<Op>(std::move(pattern));
    return binary_conditional_expression_operation<Op>(std::move(lhs), std::move(literal));
}

template binary_conditional_expression_operation<match> make_regex_operation<match>(conditional_expression &&,
                                                                                    std::string);
template binary_conditional_expression_operation<no_match> make_regex_operation<no_match>(conditional_expression &&,
                                                                                          std::string);
template binary_conditional_expression_operation<insensitive_match>
make_regex_operation<insensitive_match>(conditional_expression &&, std::string);
template binary_conditional_expression_operation<no_insensitive_match>
make_regex_operation<no_insensitive_match>(conditional_expression &&, std::string);

truth_value truth_value_of(const conditional_expression & condition) noexcept
{
    switch (condition.index())
    {
    case which::int64:
        return *std::get_if<std::int64_t>(&condition) != 0 ? truth_value::is_true : truth_value::is_false;
    case which::real:
    {
        const double value = *std::get_if<double>(&condition);
        // NaN would compare unequal to 0.0 and count as true below, so it is caught first and
        // reported as not a constant.
        if (std::isnan(value)) return truth_value::not_constant;
        return value == 0.0 ? truth_value::is_false : truth_value::is_true;
    }
    case which::boolean:
        return *std::get_if<bool>(&condition) ? truth_value::is_true : truth_value::is_false;
    case which::time_point:
    {
        const kvn::timespec & t = *std::get_if<kvn::timespec>(&condition);
        // Only the exact zero time point {0, 0} is false; any nonzero second or nanosecond,
        // negative ones included, is true.
        return t.tv_sec == 0 && t.tv_nsec == 0 ? truth_value::is_false : truth_value::is_true;
    }
    default:
        // An index at or past condition_alternatives means a corrupt variant and aborts; every
        // other valid alternative has no constant truth value here.
        if (condition.index() >= condition_alternatives) unreachable_alternative(condition.index());
        return truth_value::not_constant;
    }
}

// Prints the index to stderr and aborts, never returning, so a switch default can call it in place
// of a return.
void unreachable_alternative(std::size_t index) noexcept
{
    std::fprintf(stderr, "query tree: alternative %zu does not exist\n", index);
    std::abort();
}

} // namespace kvn::query
