/*
 * Builds regex-match condition nodes and folds a constant conditional expression to a truth value.
 * The four make_ functions all go through make_regex_node and differ only in the operation type
 * and the case flag, which is 1 for the case-sensitive pair and 0 for the insensitive pair. A
 * pattern that fails to compile is thrown as its error code, so no node is made. truth_value_of
 * counts each literal as true when it is nonzero, and it aborts through unreachable_alternative on
 * an index that names no alternative.
 */
#include "kvn/query/condition.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvn::query {

namespace {

// The pattern is compiled while the tree is built, so a bad pattern fails here and is thrown as
// its kvn::error_code; no node is built that holds a pattern that failed to compile.
template <typename Op>
binary_conditional_expression_operation<Op> make_regex_node(conditional_expression lhs, std::uint8_t case_sensitive,
                                                            std::string pattern)
{
    regex literal(case_sensitive, std::move(pattern));
    if (const kvn::error_code failure = literal.compile()) throw failure;
    return binary_conditional_expression_operation<Op>(std::move(lhs), std::move(literal));
}

} // namespace

binary_conditional_expression_operation<match> make_match(conditional_expression lhs, std::string pattern)
{
    return make_regex_node<match>(std::move(lhs), 1, std::move(pattern));
}

binary_conditional_expression_operation<no_match> make_no_match(conditional_expression lhs, std::string pattern)
{
    return make_regex_node<no_match>(std::move(lhs), 1, std::move(pattern));
}

binary_conditional_expression_operation<insensitive_match> make_insensitive_match(conditional_expression lhs,
                                                                                  std::string pattern)
{
    return make_regex_node<insensitive_match>(std::move(lhs), 0, std::move(pattern));
}

binary_conditional_expression_operation<no_insensitive_match> make_no_insensitive_match(conditional_expression lhs,
                                                                                        std::string pattern)
{
    return make_regex_node<no_insensitive_match>(std::move(lhs), 0, std::move(pattern));
}

truth_value truth_value_of(const conditional_expression & condition) noexcept
{
    switch (condition.index())
    {
    case which::int64:
        return *std::get_if<std::int64_t>(&condition) != 0 ? truth_value::is_true : truth_value::is_false;
    case which::real:
    {
        const double value = *std::get_if<double>(&condition);
        // A NaN compares unequal to 0.0 and would count as true on the next line, so it is
        // answered as not_constant instead.
        if (std::isnan(value)) return truth_value::not_constant;
        return value == 0.0 ? truth_value::is_false : truth_value::is_true;
    }
    case which::boolean:
        return *std::get_if<bool>(&condition) ? truth_value::is_true : truth_value::is_false;
    case which::time_point:
    {
        const kvn::timespec & t = *std::get_if<kvn::timespec>(&condition);
        // Only the epoch {0, 0} is false; any other time point, even one before the epoch, is
        // true.
        return t.tv_sec == 0 && t.tv_nsec == 0 ? truth_value::is_false : truth_value::is_true;
    }
    default:
        // A valid alternative that is not a literal, such as a column or an operation, is not
        // constant; an index at or past condition_alternatives aborts.
        if (condition.index() >= condition_alternatives) unreachable_alternative(condition.index());
        return truth_value::not_constant;
    }
}

// Writes the bad index to stderr and aborts without returning, so a switch that ends in this call
// needs no return after it.
void unreachable_alternative(std::size_t index) noexcept
{
    std::fprintf(stderr, "query tree: alternative %zu does not exist\n", index);
    std::abort();
}

} // namespace kvn::query
