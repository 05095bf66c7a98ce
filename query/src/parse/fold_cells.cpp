/*
 * Decides and computes constant folds for pairs of literal operands. Each binary operator has a
 * fold_table whose six-by-six cells, indexed by the kinds of the left and right literal, name a
 * cell_rule. tables maps an operator's alternative index to its table, and fold_table_of returns
 * that table. compute_cell turns a computing rule, plus the table's relation for comparisons, into
 * the literal that replaces the node. It reads operands through integer_of, real_of, time_of and
 * text_of, which rely on the tables sending only matching kinds to each rule.
 */
#include "fold_cells.hpp"

#include "kvn/query/parse/fold.hpp"
#include "kvn/query/language/regex.hpp"
#include "kvn/query/language/wrapping_arithmetic.hpp"
#include "kvn/query/language/duration.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <compare>
#include <limits>
#include <string_view>
#include <utility>

namespace kvn::query {

// NaN equals only NaN, and an infinity equals only the infinity of the same sign. Finite values
// are equal when their relative difference is at most DBL_EPSILON. For example, 1.0 and 1.0 +
// DBL_EPSILON have a difference of DBL_EPSILON, divided by 1.0 at most, so they are equal.
bool double_equal(double a, double b) noexcept
{
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    if (a_nan || b_nan) return a_nan && b_nan;
    // Here b is infinite and a is not NaN, so a must be the infinity of b's sign.
    if (std::isinf(b)) return std::isinf(a) && (a < 0) == (b < 0);
    if (std::isinf(a)) return false;
    // Nonzero values of opposite signs are never equal. A zero still reaches the relative test, so
    // 0.0 equals a negative subnormal, because both raise to DBL_MIN.
    if ((a < 0) != (b < 0) && a != 0.0 && b != 0.0) return false;
    // Relative difference against both magnitudes, each raised to the least normal double so that
    // the zeros and the subnormals count as one value.
    const double larger_a = std::fmax(std::fabs(a), DBL_MIN);
    const double larger_b = std::fmax(std::fabs(b), DBL_MIN);
    const double difference = larger_a - larger_b;
    // Taking the larger of the two quotients makes the test symmetric in a and b.
    return std::fmax(std::fabs(difference / larger_b), std::fabs(difference / larger_a)) <= DBL_EPSILON;
}

} // namespace kvn::query

namespace kvn::query::folding {

namespace {

using enum cell_rule;

// The rows in the order int64, double, bool, timespec, string, regex; so are the columns. An
// identifier or an operator node on either side is always rebuilt and has no cell.
constexpr cell_row all_rebuilt = {rebuilt, rebuilt, rebuilt, rebuilt, rebuilt, rebuilt};

// A row with the same rule in all six columns, used for the bool row, where any pair with a bool
// computes.
template <cell_rule Rule>
constexpr cell_row all_of = {Rule, Rule, Rule, Rule, Rule, Rule};

// For and_, a bool on either side computes, and so do any two of the number and time kinds and two
// strings. A string against a number or time, and a regex against anything but a bool, are
// rebuilt.
constexpr fold_table logical_and = {relation::none,
                                    {{
                                        {both_strict_truths, both_strict_truths, both_strict_truths, both_strict_truths, rebuilt, rebuilt},
                                        {both_strict_truths, both_strict_truths, both_strict_truths, both_strict_truths, rebuilt, rebuilt},
                                        all_of<both_strict_truths>,
                                        {both_strict_truths, both_strict_truths, both_strict_truths, both_strict_truths, rebuilt, rebuilt},
                                        {rebuilt, rebuilt, both_strict_truths, rebuilt, both_strict_truths, rebuilt},
                                        all_rebuilt,
                                    }}};

// The same shape as logical_and, with the strict truth of either operand.
constexpr fold_table logical_or = {relation::none,
                                   {{
                                       {either_strict_truth, either_strict_truth, either_strict_truth, either_strict_truth, rebuilt, rebuilt},
                                       {either_strict_truth, either_strict_truth, either_strict_truth, either_strict_truth, rebuilt, rebuilt},
                                       all_of<either_strict_truth>,
                                       {either_strict_truth, either_strict_truth, either_strict_truth, either_strict_truth, rebuilt, rebuilt},
                                       {rebuilt, rebuilt, either_strict_truth, rebuilt, either_strict_truth, rebuilt},
                                       all_rebuilt,
                                   }}};

// The six comparisons share their cells; only the relation differs.
constexpr std::array<cell_row, literal_kinds> comparison_cells = {{
    {compare_integers, compare_reals, compare_truths, compare_times, rebuilt, rebuilt},
    {compare_reals, compare_reals, compare_truths, compare_times, rebuilt, rebuilt},
    all_of<compare_truths>,
    {compare_times, compare_times, compare_truths, compare_times, rebuilt, rebuilt},
    {rebuilt, rebuilt, compare_truths, rebuilt, compare_bytes, rebuilt},
    all_rebuilt,
}};

// Each comparison table pairs the shared cells with its own relation, which compute_cell passes to
// holds or holds_for_reals.
constexpr fold_table equal_table = {relation::equal, comparison_cells};
constexpr fold_table not_equal_table = {relation::not_equal, comparison_cells};
constexpr fold_table less_table = {relation::less, comparison_cells};
constexpr fold_table less_equal_table = {relation::less_equal, comparison_cells};
constexpr fold_table greater_table = {relation::greater, comparison_cells};
constexpr fold_table greater_equal_table = {relation::greater_equal, comparison_cells};

// Two int64 wrap, a double on either side makes a double sum, and any number or time with a time
// point adds as time points. A bool on either side gives a bool, and two strings concatenate.
constexpr fold_table plus_table = {relation::none,
                                   {{
                                       {add_integers, add_reals, either_truth, add_times, rebuilt, rebuilt},
                                       {add_reals, add_reals, either_truth, add_times, rebuilt, rebuilt},
                                       all_of<either_truth>,
                                       {add_times, add_times, either_truth, add_times, rebuilt, rebuilt},
                                       {rebuilt, rebuilt, either_truth, rebuilt, concatenate, rebuilt},
                                       all_rebuilt,
                                   }}};

// A bool on either side gives left truth or not right truth. Two strings give the empty string.
constexpr fold_table minus_table = {relation::none,
                                    {{
                                        {subtract_integers, subtract_reals, truth_or_not_truth, subtract_times, rebuilt, rebuilt},
                                        {subtract_reals, subtract_reals, truth_or_not_truth, subtract_times, rebuilt, rebuilt},
                                        all_of<truth_or_not_truth>,
                                        {subtract_times, subtract_times, truth_or_not_truth, subtract_times, rebuilt, rebuilt},
                                        {rebuilt, rebuilt, truth_or_not_truth, rebuilt, empty_string, rebuilt},
                                        all_rebuilt,
                                    }}};

// A time point with any number or time gives the zero time point, and two strings give the empty
// string.
constexpr fold_table times_table = {relation::none,
                                    {{
                                        {multiply_integers, multiply_reals, both_truths, zero_time, rebuilt, rebuilt},
                                        {multiply_reals, multiply_reals, both_truths, zero_time, rebuilt, rebuilt},
                                        all_of<both_truths>,
                                        {zero_time, zero_time, both_truths, zero_time, rebuilt, rebuilt},
                                        {rebuilt, rebuilt, both_truths, rebuilt, empty_string, rebuilt},
                                        all_rebuilt,
                                    }}};

// Any pair with a bool folds to false, and a time point with a number or time gives the zero time.
constexpr fold_table divide_table = {relation::none,
                                     {{
                                         {divide_integers, divide_reals, false_value, zero_time, rebuilt, rebuilt},
                                         {divide_reals, divide_reals, false_value, zero_time, rebuilt, rebuilt},
                                         all_of<false_value>,
                                         {zero_time, zero_time, false_value, zero_time, rebuilt, rebuilt},
                                         {rebuilt, rebuilt, false_value, rebuilt, empty_string, rebuilt},
                                         all_rebuilt,
                                     }}};

// Only two int64 AND their bits; a double with an int64 or double gives NaN.
constexpr fold_table bitwise_and_table = {relation::none,
                                          {{
                                              {and_bits, not_a_number, both_truths, zero_time, rebuilt, rebuilt},
                                              {not_a_number, not_a_number, both_truths, zero_time, rebuilt, rebuilt},
                                              all_of<both_truths>,
                                              {zero_time, zero_time, both_truths, zero_time, rebuilt, rebuilt},
                                              {rebuilt, rebuilt, both_truths, rebuilt, empty_string, rebuilt},
                                              all_rebuilt,
                                          }}};

// The four match operators share their cells but for the sense of the string-against-regex cell:
// the case rule is in the regex literal's compiled expression, not in the operator. A string is
// matched only against a regex literal; numbers and time points are never turned into text.
constexpr std::array<cell_row, literal_kinds> match_cells(cell_rule string_against_regex)
{
    // A bool, number or time paired with a number, time or bool folds to false. Every pair
    // involving a string or regex is rebuilt, except the string-against-regex cell.
    return {{
        {false_value, false_value, false_value, false_value, rebuilt, rebuilt},
        {false_value, false_value, false_value, false_value, rebuilt, rebuilt},
        all_of<false_value>,
        {false_value, false_value, false_value, false_value, rebuilt, rebuilt},
        {rebuilt, rebuilt, rebuilt, rebuilt, rebuilt, string_against_regex},
        all_rebuilt,
    }};
}

constexpr fold_table positive_match_table = {relation::none, match_cells(whole_match)};
// no_match and no_insensitive_match both use this table: the same cells with the negated whole
// match.
constexpr fold_table negative_match_table = {relation::none, match_cells(no_whole_match)};

// By alternative index; the leaves and the unary operators have no table.
constexpr std::array<const fold_table *, condition_alternatives> tables = [] {
    // Alternatives without a table stay nullptr, which fold_table_of rejects. The insensitive
    // match operators reuse the plain tables because the case rule lives in the compiled regex.
    std::array<const fold_table *, condition_alternatives> by_alternative{};
    by_alternative[which::and_] = &logical_and;
    by_alternative[which::or_] = &logical_or;
    by_alternative[which::equal] = &equal_table;
    by_alternative[which::not_equal] = &not_equal_table;
    by_alternative[which::less] = &less_table;
    by_alternative[which::less_equal] = &less_equal_table;
    by_alternative[which::greater] = &greater_table;
    by_alternative[which::greater_equal] = &greater_equal_table;
    by_alternative[which::plus] = &plus_table;
    by_alternative[which::minus] = &minus_table;
    by_alternative[which::times] = &times_table;
    by_alternative[which::divide] = &divide_table;
    by_alternative[which::bitwise_and] = &bitwise_and_table;
    by_alternative[which::match] = &positive_match_table;
    by_alternative[which::no_match] = &negative_match_table;
    by_alternative[which::insensitive_match] = &positive_match_table;
    by_alternative[which::no_insensitive_match] = &negative_match_table;
    return by_alternative;
}();

// The standard quiet NaN: sign clear, every exponent bit and only the top fraction bit set.
constexpr double quiet_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0000});

// The literal must hold an int64. Only the int64-against-int64 cells call this directly.
std::int64_t integer_of(const conditional_expression & literal) noexcept
{
    return *std::get_if<std::int64_t>(&literal);
}

// An int64 becomes the nearest double, ties to even.
double real_of(const conditional_expression & literal) noexcept
{
    // The literal must hold an int64 or a double. The compare_reals and *_reals cells meet only
    // those kinds.
    if (const auto * integer = std::get_if<std::int64_t>(&literal)) return static_cast<double>(*integer);
    return *std::get_if<double>(&literal);
}

// An int64 counts whole seconds; a double its whole seconds, the fraction dropped.
kvn::timespec time_of(const conditional_expression & literal) noexcept
{
    // A double goes through whole_seconds, so 2.9 gives {2, 0} and -2.9 gives {-2, 0}. Anything
    // else must already be a time point.
    switch (literal.index())
    {
    case which::int64:
        return kvn::timespec{integer_of(literal), 0};
    case which::real:
        return kvn::timespec{whole_seconds(*std::get_if<double>(&literal)), 0};
    default:
        return *std::get_if<kvn::timespec>(&literal);
    }
}

// The literal must hold a string. Only the cells with a string on that side call this.
const std::string & text_of(const conditional_expression & literal) noexcept
{
    return *std::get_if<std::string>(&literal);
}

// Builders that wrap one computed value as the literal that replaces a folded node.
conditional_expression boolean(bool value) noexcept
{
    return conditional_expression(std::in_place_type<bool>, value);
}

conditional_expression integer(std::int64_t value) noexcept
{
    return conditional_expression(std::in_place_type<std::int64_t>, value);
}

conditional_expression real(double value) noexcept
{
    return conditional_expression(std::in_place_type<double>, value);
}

conditional_expression time_point(const kvn::timespec & value) noexcept
{
    return conditional_expression(std::in_place_type<kvn::timespec>, value);
}

// Reads the result of <=> under the table's relation. For example, less with 3 <=> 5 gives true.
// Only comparison tables carry a relation other than none, so none means a misrouted call.
bool holds(relation compares, std::partial_ordering order) noexcept
{
    switch (compares)
    {
    case relation::equal:
        return order == 0;
    case relation::not_equal:
        return order != 0;
    case relation::less:
        return order < 0;
    case relation::less_equal:
        return order <= 0;
    case relation::greater:
        return order > 0;
    case relation::greater_equal:
        return order >= 0;
    case relation::none:
        break;
    }
    unreachable_alternative(static_cast<std::size_t>(compares));
}

// Doubles order as IEEE numbers (false whenever a NaN takes part) and are equal by double_equal.
bool holds_for_reals(relation compares, double a, double b) noexcept
{
    switch (compares)
    {
    case relation::equal:
        return double_equal(a, b);
    case relation::not_equal:
        return !double_equal(a, b);
    case relation::less:
        return a < b;
    case relation::less_equal:
        return a <= b;
    case relation::greater:
        return a > b;
    case relation::greater_equal:
        return a >= b;
    case relation::none:
        break;
    }
    unreachable_alternative(static_cast<std::size_t>(compares));
}

// The sum of two time points: the seconds wrap modulo 2^64, the right nanoseconds are carried in,
// and nothing is clamped.
// The left text followed by the right one, in one allocation.
conditional_expression fold_plus(const std::string & left, const std::string & right)
{
    // Reserving the combined size first means the two appends do not reallocate.
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined.append(left).append(right);
    return conditional_expression(std::in_place_type<std::string>, std::move(joined));
}

// The whole string against the literal's compiled expression, which carries the case rule; a
// literal with nothing compiled matches no string.
conditional_expression fold_regex_match(const std::string & subject, const regex & literal)
{
    // Only the string-against-regex cell of the positive match table reaches this.
    return boolean(regex_full_match(literal, subject));
}

conditional_expression fold_regex_no_match(const std::string & subject, const regex & literal)
{
    // A regex that failed to compile matches nothing, so this gives true for every subject.
    return boolean(!regex_full_match(literal, subject));
}

} // namespace

// The index must name a binary operator that has a table; any other index ends in
// unreachable_alternative.
const fold_table & fold_table_of(std::size_t operator_alternative) noexcept
{
    if (operator_alternative >= tables.size() || tables[operator_alternative] == nullptr)
        unreachable_alternative(operator_alternative);
    return *tables[operator_alternative];
}

bool truth_of_literal(const conditional_expression & literal) noexcept
{
    // A NaN is not equal to 0.0, so it counts as true here. A time point is true unless both of
    // its fields are zero.
    switch (literal.index())
    {
    case which::int64:
        return integer_of(literal) != 0;
    case which::real:
        return *std::get_if<double>(&literal) != 0.0;
    case which::boolean:
        return *std::get_if<bool>(&literal);
    case which::time_point:
    {
        const kvn::timespec & t = *std::get_if<kvn::timespec>(&literal);
        return t.tv_sec != 0 || t.tv_nsec != 0;
    }
    case which::string:
        return !text_of(literal).empty();
    case which::regex:
        // A regex literal's truth depends only on its pattern text, not on whether it compiled.
        return !std::get_if<regex>(&literal)->pattern.empty();
    default:
        unreachable_alternative(literal.index());
    }
}

bool strict_truth_of_literal(const conditional_expression & literal) noexcept
{
    // Only a double can be NaN, so every other kind falls back to the plain truth.
    if (const auto * value = std::get_if<double>(&literal)) return !std::isnan(*value) && *value != 0.0;
    return truth_of_literal(literal);
}

// For example, 2.9 gives 2 and -2.9 gives -2. 2^63 gives -2^63, and 1.5e19 gives 1.5e19 - 2^64 =
// -3446744073709551616. NaN fails every comparison and so gives the minimum.
std::int64_t whole_seconds(double value) noexcept
{
    constexpr double two_to_63 = 9223372036854775808.0;
    constexpr double two_to_64 = 18446744073709551616.0;
    // -2^63 and every double below 2^63 in this range truncate to a value that fits, so the cast
    // is defined.
    if (value >= -two_to_63 && value < two_to_63) return static_cast<std::int64_t>(value);
    // Through an unsigned count, read back as signed: modulo 2^64.
    if (value >= two_to_63 && value < two_to_64)
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(value));
    // Reached by NaN, the infinities, doubles below -2^63 and doubles from 2^64 up.
    return std::numeric_limits<std::int64_t>::min();
}

kvn::timespec fold_negation(const kvn::timespec & t) noexcept
{
    // Negating a time point subtracts it from the zero time point, so the result follows
    // subtract_time_points.
    return kvn::subtract_time_points(kvn::timespec{}, t);
}

conditional_expression compute_cell(cell_rule rule, relation compares, const conditional_expression & lhs,
                                    const conditional_expression & rhs)
{
    // Each case reads the operands only as the kinds its table cells allow. Only the compare_*
    // cases use the relation.
    switch (rule)
    {
    case both_strict_truths:
        return boolean(strict_truth_of_literal(lhs) && strict_truth_of_literal(rhs));
    case either_strict_truth:
        return boolean(strict_truth_of_literal(lhs) || strict_truth_of_literal(rhs));

    case compare_integers:
        // For example, equal on 7 and 7 gives true, and greater on -1 and 0 gives false.
        return boolean(holds(compares, integer_of(lhs) <=> integer_of(rhs)));
    case compare_reals:
        return boolean(holds_for_reals(compares, real_of(lhs), real_of(rhs)));
    case compare_truths:
        return boolean(holds(compares, truth_of_literal(lhs) <=> truth_of_literal(rhs)));
    case compare_times:
        return boolean(holds(compares, time_of(lhs) <=> time_of(rhs)));
    case compare_bytes:
        // The character traits of char compare the bytes as unsigned values.
        return boolean(holds(compares, std::string_view(text_of(lhs)) <=> std::string_view(text_of(rhs))));

    case add_integers:
        // The sum wraps modulo 2^64 instead of overflowing.
        return integer(wrapping_add(integer_of(lhs), integer_of(rhs)));
    case add_reals:
        return real(real_of(lhs) + real_of(rhs));
    case add_times:
        return time_point(kvn::add_time_points(time_of(lhs), time_of(rhs)));
    case concatenate:
        return fold_plus(text_of(lhs), text_of(rhs));
    case subtract_integers:
        return integer(wrapping_sub(integer_of(lhs), integer_of(rhs)));
    case subtract_reals:
        return real(real_of(lhs) - real_of(rhs));
    case subtract_times:
        return time_point(kvn::subtract_time_points(time_of(lhs), time_of(rhs)));
    case multiply_integers:
        return integer(wrapping_mul(integer_of(lhs), integer_of(rhs)));
    case multiply_reals:
        return real(real_of(lhs) * real_of(rhs));
    case divide_integers:
        return integer(wrapping_div(integer_of(lhs), integer_of(rhs)));
    case divide_reals:
    {
        // A zero divisor of either sign gives NaN, never an infinity.
        const double divisor = real_of(rhs);
        // For example, 1.0 / 0.0 and 1.0 / -0.0 both fold to NaN, while 1.0 / 4 gives 0.25.
        return real(divisor == 0.0 ? quiet_nan : real_of(lhs) / divisor);
    }
    case and_bits:
        // A plain bitwise AND of the two int64 values, which cannot overflow.
        return integer(integer_of(lhs) & integer_of(rhs));

    case either_truth:
        return boolean(truth_of_literal(lhs) || truth_of_literal(rhs));
    case truth_or_not_truth:
        // For example, false - true gives false, and false - false gives true.
        return boolean(truth_of_literal(lhs) || !truth_of_literal(rhs));
    case both_truths:
        return boolean(truth_of_literal(lhs) && truth_of_literal(rhs));

    case zero_time:
        // The value-initialized time point, zero seconds and zero nanoseconds.
        return time_point(kvn::timespec{});
    case empty_string:
        return conditional_expression(std::in_place_type<std::string>);
    case false_value:
        return boolean(false);
    case not_a_number:
        return real(quiet_nan);

    case whole_match:
        // The right operand must hold a regex; only the string-against-regex cell uses this rule.
        return fold_regex_match(text_of(lhs), *std::get_if<regex>(&rhs));
    case no_whole_match:
        return fold_regex_no_match(text_of(lhs), *std::get_if<regex>(&rhs));

    case rebuilt:
        break;
    }
    // rebuilt keeps the node and is filtered out before compute_cell is called, so reaching this
    // line means a misrouted call.
    unreachable_alternative(static_cast<std::size_t>(rule));
}

} // namespace kvn::query::folding
