#include "kvn/query/language/describe.hpp"
#include "kvn/query/parse/parser.hpp"

#include "../../shared/error_codes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kvn::query;

using kvn::testing::malformed;
const kvn::error_code invalid_regex(4, query_category());

std::string parsed(const std::string & text)
{
    conditional_expression condition;
    const kvn::error_code result = detail::parse_condition(text, condition);
    if (result) return "error " + std::to_string(result.value());
    return describe(condition);
}

TEST(condition_grammar, precedence_and_associativity)
{
    const struct
    {
        const char * text;
        const char * expected;
    } rows[] = {
        {"a + b * c", "plus(a, times(b, c))"},
        {"a - b - c", "minus(minus(a, b), c)"},
        {"(a + b) * c", "times(plus(a, b), c)"},
        {"a / b / c", "divide(divide(a, b), c)"},
        {"a * b - c / d", "minus(times(a, b), divide(c, d))"},
        {"not a = 1 and b = 2", "and_(not_(equal(a, 1)), equal(b, 2))"},
        {"not a and b", "and_(not_(a), b)"},
        {"not (not a)", "not_(not_(a))"},
        {"a = 1 or b = 2 and c = 3", "or_(equal(a, 1), and_(equal(b, 2), equal(c, 3)))"},
        {"a or b or c", "or_(or_(a, b), c)"},
        {"a and b and c", "and_(and_(a, b), c)"},
        {"a & b = c", "bitwise_and(a, equal(b, c))"},
        {"a & b & c", "bitwise_and(bitwise_and(a, b), c)"},
        {"not a & b", "not_(bitwise_and(a, b))"},
        {"a + 1 >= b * 2", "greater_equal(plus(a, 1), times(b, 2))"},
        {"x <= 1", "less_equal(x, 1)"},
        {"x != 1", "not_equal(x, 1)"},
        {"x < 1", "less(x, 1)"},
        {"x = 1", "equal(x, 1)"},
        {"x > 1", "greater(x, 1)"},
        {"x = -y", "equal(x, negation(y))"},
        {"a * -b", "times(a, negation(b))"},
        {"(x)", "x"},
        {"((x = 1) or (y = 2))", "or_(equal(x, 1), equal(y, 2))"},
        {"a = 1 AND b = 2 Or c = 3", "or_(and_(equal(a, 1), equal(b, 2)), equal(c, 3))"},
        {" \t\na\r\v=\f1 ", "equal(a, 1)"},
    };
    for (const auto & row : rows) EXPECT_EQ(parsed(row.text), row.expected) << row.text;
}

TEST(condition_grammar, literals_and_identifiers)
{
    const struct
    {
        const char * text;
        const char * expected;
    } rows[] = {
        {"-5", "negation(5)"},
        {"- - 5", "negation(negation(5))"},
        {"+5", "5"},
        {"+ + -5", "negation(5)"},
        {"15", "15"},
        {"1.5", "1.5"},
        {"1e3", "1000.0"},
        {"1.", "1.0"},
        {".5", "0.5"},
        {"2.5E-3", "0.0025"},
        {"1.5e+2", "150.0"},
        {"18446744073709551615", "-1"},
        {"9223372036854775808", "-9223372036854775808"},
        // Too large for 64 bits: not a number, so a column name.
        {"18446744073709551616 = 1", "equal(18446744073709551616, 1)"},
        {"true", "true"},
        {"false", "false"},
        {"x = true", "equal(x, true)"},
        // Only lower-case booleans.
        {"TRUE = x", "equal(TRUE, x)"},
        {"x = 'abc'", "equal(x, 'abc')"},
        {"'a' = x", "equal('a', x)"},
        {"\"it's\" = x", "equal('it's', x)"},
        {"x = ' spaced  out '", "equal(x, ' spaced  out ')"},
        {"a.b = 1", "equal(a.b, 1)"},
        {"a-b", "minus(a, b)"},
        {"a:b@c#$%[]{}?`\\;\"'_ = 1", "equal(a:b@c#$%[]{}?`\\;\"'_, 1)"},
        // Keywords are identifiers wherever an identifier is tried.
        {"select = and", "equal(select, and)"},
        {"not = 1", "equal(not, 1)"},
        // Keywords match as prefixes.
        {"nothing = 1", "not_(equal(hing, 1))"},
        {"x = 1 order = 2", "or_(equal(x, 1), equal(der, 2))"},
        {"x = 1 andy = 2", "and_(equal(x, 1), equal(y, 2))"},
    };
    for (const auto & row : rows) EXPECT_EQ(parsed(row.text), row.expected) << row.text;
}

TEST(condition_grammar, match_operators_take_a_quoted_pattern)
{
    const struct
    {
        const char * text;
        const char * expected;
    } rows[] = {
        {"x ~ 'ab.*'", "match(x, /ab.*/)"},
        {"x !~ 'ab'", "no_match(x, /ab/)"},
        {"x ~* 'ab'", "insensitive_match(x, /ab/i)"},
        {"x !~* 'ab'", "no_insensitive_match(x, /ab/i)"},
        {"x + 1 ~ \"[0-9]+\"", "match(plus(x, 1), /[0-9]+/)"},
        {"x ~ 'a' and y !~* 'b'", "and_(match(x, /a/), no_insensitive_match(y, /b/i))"},
    };
    for (const auto & row : rows) EXPECT_EQ(parsed(row.text), row.expected) << row.text;

    conditional_expression condition;
    ASSERT_FALSE(detail::parse_condition("x ~ 'a.c'", condition));
    const regex & literal = std::get<regex>(get_binary<match>(condition)->rhs);
    EXPECT_EQ(literal.case_sensitive, 1);
    EXPECT_TRUE(regex_full_match(literal, "abc"));
    ASSERT_FALSE(detail::parse_condition("x !~* 'a.c'", condition));
    const regex & insensitive = std::get<regex>(get_binary<no_insensitive_match>(condition)->rhs);
    EXPECT_EQ(insensitive.case_sensitive, 0);
    EXPECT_TRUE(regex_full_match(insensitive, "AbC"));
}

TEST(condition_grammar, texts_that_do_not_parse)
{
    const struct
    {
        const char * text;
        kvn::error_code expected;
    } rows[] = {
        {"", malformed},
        {"a = b = c", malformed},
        {"not not a", malformed},
        {"x ~ y", malformed},
        {"'a' + x", malformed},
        {"(a", malformed},
        {"a )", malformed},
        {"1.5e", malformed},
        // An operand is expected after "or", "and" and "&".
        {"a or", malformed},
        {"a and", malformed},
        {"a &", malformed},
        {"a or )", malformed},
        // Quoted strings are never empty and must be closed.
        {"x = ''", malformed},
        {"x = \"\"", malformed},
        {"x = 'abc", malformed},
        {"x = '", malformed},
        // Patterns must compile.
        {"x ~ '('", invalid_regex},
        {"x !~* '['", invalid_regex},
        {"x ~ 'a{2,1}'", invalid_regex},
    };
    for (const auto & row : rows)
    {
        conditional_expression condition;
        EXPECT_EQ(detail::parse_condition(row.text, condition), row.expected) << row.text;
    }
}

// Nesting (groups and prefix signs inside one another) and tree depth (nodes on a path) each have
// a cap; text past either is a malformed query, so neither the parse nor a walk over a parsed tree
// recurses deeper than the caps allow.
TEST(condition_grammar, nesting_and_depth_past_their_caps_are_a_malformed_query)
{
    const std::uint32_t nesting = max_nesting_depth;
    const std::uint32_t depth = max_tree_depth;
    const auto groups = [](std::uint32_t n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
    const auto signs = [](std::uint32_t n) { return std::string(n, '-') + "5"; };
    const auto chain = [](std::uint32_t comparisons) {
        std::string text = "x = 0";
        for (std::uint32_t i = 1; i < comparisons; ++i) text += " or x = " + std::to_string(i);
        return text;
    };

    conditional_expression condition;
    EXPECT_FALSE(detail::parse_condition(groups(nesting), condition));
    EXPECT_EQ(describe(condition), "x");
    EXPECT_EQ(detail::parse_condition(groups(nesting + 1), condition), malformed);
    EXPECT_EQ(detail::parse_condition(groups(1'000'000), condition), malformed);
    EXPECT_EQ(detail::parse_condition(std::string(nesting + 1, '(') + "x", condition), malformed);

    EXPECT_FALSE(detail::parse_condition(signs(nesting), condition));
    EXPECT_EQ(depth_of(condition), nesting);
    EXPECT_EQ(detail::parse_condition(signs(nesting + 1), condition), malformed);
    EXPECT_EQ(detail::parse_condition("+" + signs(nesting), condition), malformed);
    EXPECT_FALSE(detail::parse_condition("(" + signs(nesting - 1) + ")", condition));
    EXPECT_EQ(detail::parse_condition("(" + signs(nesting) + ")", condition), malformed);
    EXPECT_EQ(detail::parse_condition(std::string(1'000'000, '+') + "5", condition), malformed);

    // n comparisons joined by "or" are n nodes deep (n - 1 or_ nodes above one comparison).
    EXPECT_FALSE(detail::parse_condition(chain(depth), condition));
    EXPECT_EQ(depth_of(condition), depth);
    EXPECT_EQ(detail::parse_condition(chain(depth + 1), condition), malformed);
    EXPECT_EQ(detail::parse_condition("(" + chain(depth) + ") and y", condition), malformed);
    EXPECT_EQ(detail::parse_condition(chain(100'000), condition), malformed);

    // A tree at the depth cap is walked, copied and destroyed whole.
    ASSERT_FALSE(detail::parse_condition(chain(depth), condition));
    {
        const conditional_expression copy = condition;
        EXPECT_EQ(describe(copy).size(), describe(condition).size());
    }
}

// A node refused for its depth leaves the tree built so far whole: the statement a failed parse
// leaves behind holds no emptied node.
TEST(condition_grammar, a_refused_node_leaves_its_operands_whole)
{
    std::string text = "x = 0";
    for (std::uint32_t i = 1; i <= max_tree_depth; ++i) text += " or x = 1";
    conditional_expression condition;
    EXPECT_EQ(detail::parse_condition(text, condition), malformed);
    EXPECT_EQ(depth_of(condition), max_tree_depth);
    EXPECT_EQ(describe(condition).substr(0, 4), "or_(");
}

// "not" followed by a sign and a group that fails is read twice, once as not_ over the group and
// once as the identifier "not" minus the group; a failed group is not parsed again, so the work
// stays linear where it would double at every level.
TEST(condition_grammar, a_failed_group_is_not_parsed_twice)
{
    for (const std::uint32_t levels : {5u, 20u})
    {
        std::string text;
        for (std::uint32_t i = 0; i < levels; ++i) text += "not-(";
        text += "x";
        conditional_expression condition;
        detail::parse_statistics statistics;
        EXPECT_EQ(detail::parse_condition(text, condition, &statistics), malformed);
        EXPECT_LE(statistics.groups_entered, std::size_t{levels}) << levels;
    }
}

} // namespace
