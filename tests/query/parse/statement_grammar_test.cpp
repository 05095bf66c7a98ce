/*
 * Tests the query parser in five areas: the select-expression grammar, whole select statements,
 * the grammar for time points, durations and ranges, find statements, and the dependency lists
 * attached to where conditions. Most checks render a parsed tree with describe and compare the
 * text, so one table row covers one grammar rule. Statements are parsed against the fixed clock
 * fixed_now, which makes now, today, yesterday and tomorrow reproducible. Failing parses are
 * checked for their exact error code, and a separate test injects allocation failures to check
 * that each one is reported as out of memory.
 */
#include "kvn/query/parse/dependencies.hpp"
#include "kvn/query/language/describe.hpp"
#include "kvn/query/parse/parser.hpp"

#include "kvn/time/clock.hpp"

#include "../../shared/error_codes.hpp"
#include "../allocation_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::kernel::aggregation_type;
using kvn::kernel::entry_type;

using kvn::testing::malformed;
// The generic codes the find parser and the allocation tests are compared against; select
// statements report grammar errors as malformed instead.
const kvn::error_code invalid_argument = kvn::make_generic_error(22);
const kvn::error_code out_of_memory = kvn::make_generic_error(12);

// 2017-07-14T02:40:00Z and a few nanoseconds.
const kvn::timespec fixed_now{1'500'000'000, 123};

// Parses a comma-separated expression list and renders it as one string, so a single table row can
// state a whole result: describe of each item joined by "; ", or "error N" when the parse fails.
std::string expressions_of(const std::string & text)
{
    std::list<expression> expressions;
    const kvn::error_code result = detail::parse_select_expressions(text, expressions);
    // Only the numeric value is kept, so "error 1" in the table matches any error whose value is
    // 1, whatever its category.
    if (result) return "error " + std::to_string(result.value());
    std::string out;
    // The separator is added only before the second and later items, so "x, y" renders as "x; y".
    for (const expression & e : expressions) out += (out.empty() ? "" : "; ") + describe(e);
    return out;
}

// Each row checks precedence and associativity through the rendered tree, e.g. "a - b - c" nests
// to the left as minus(minus(a, b), c), "*" binds tighter than "+", and "&" binds looser than "+".
// A lone unary "+" leaves no node. Quoted names lose their quotes. An empty list, a dangling
// comma, a trailing "&" or an unclosed call all fail.
TEST(select_expression_grammar, items_and_their_trees)
{
    const struct
    {
        const char * text;
        const char * expected;
    } rows[] = {
        {"count(x) + 1", "plus(count(x), 1)"},
        {"x", "x"},
        {"min", "min"},
        {"min(x)", "min(x)"},
        {"count(*)", "count(*)"},
        {"*", "*"},
        {"'my column'", "my column"},
        {"sum(\"a b\")", "sum(a b)"},
        {"a + b * c", "plus(a, times(b, c))"},
        {"a - b - c", "minus(minus(a, b), c)"},
        {"(a + b) * c", "times(plus(a, b), c)"},
        {"a & b + c", "bitwise_and(a, plus(b, c))"},
        {"a & b & c", "bitwise_and(bitwise_and(a, b), c)"},
        {"-x", "negation(x)"},
        {"- -x", "negation(negation(x))"},
        {"+x", "x"},
        {"1.5 * 2", "times(1.5, 2)"},
        {"18446744073709551615", "18446744073709551615"},
        {"x, y", "x; y"},
        {"arithmetic_mean(x), kurtosis(y) / 2", "arithmetic_mean(x); divide(kurtosis(y), 2)"},
        {"abs_min(x) - abs_max(x)", "minus(abs_min(x), abs_max(x))"},
        {"", "error 1"},
        {"x,", "error 1"},
        {", x", "error 1"},
        // Nothing is expected after "&": it is left unparsed.
        {"x &", "error 1"},
        {"count(x", "error 1"},
    };
    // The row text is streamed after each failed expectation so the failing row can be found.
    for (const auto & row : rows) EXPECT_EQ(expressions_of(row.text), row.expected) << row.text;

    std::list<expression> expressions;
    // Checks the typed tree behind the rendered strings, for the same three items as the first,
    // second and fifth rows.
    ASSERT_FALSE(detail::parse_select_expressions("count(x) + 1, min, count(*)", expressions));
    ASSERT_EQ(expressions.size(), 3u);
    // The fifth variant alternative holds the binary plus node behind a pointer, so it is
    // dereferenced before its operands are read.
    const auto & sum = *std::get<4>(expressions.front());
    const auto & count = std::get<native_function>(sum.lhs);
    EXPECT_EQ(count.function, aggregation_type::count);
    EXPECT_EQ(count.column.name, "x");
    EXPECT_EQ(count.column.id, identifier("x").id);
    EXPECT_EQ(std::get<std::uint64_t>(sum.rhs), 1u);
    // A bare aggregation name with no parentheses is a plain column, so its function is none.
    EXPECT_EQ(std::get<native_function>(*std::next(expressions.begin())).function, aggregation_type::none);
    const auto & star = std::get<native_function>(expressions.back());
    EXPECT_EQ(star.column.name, "*");
    EXPECT_EQ(star.column.id, identifier("*").id);
}

// The name list is in the order of aggregation_type: the i-th name must parse to the enumerator
// whose underlying value is i. With "count" at index 8, for example, count(c) must give value 8.
TEST(select_expression_grammar, every_aggregation_name)
{
    const char * names[] = {"first", "last", "min", "max", "arithmetic_mean", "harmonic_mean", "geometric_mean",
                            "quadratic_mean", "count", "sum", "sum_of_squares", "spread", "sample_variance",
                            "sample_stddev", "population_variance", "population_stddev", "abs_min", "abs_max",
                            "product", "skewness", "kurtosis"};
    for (std::size_t i = 0; i < std::size(names); ++i)
    {
        std::list<expression> expressions;
        ASSERT_FALSE(detail::parse_select_expressions(std::string(names[i]) + "(c)", expressions)) << names[i];
        // Reordering either this list or the enumeration breaks the test.
        EXPECT_EQ(static_cast<std::size_t>(std::get<native_function>(expressions.front()).function), i) << names[i];
    }
}

// Checks the two separate limits. Parentheses and prefix signs count against max_nesting_depth.
// Binary chains count against max_tree_depth on the resulting tree.
TEST(select_expression_grammar, nesting_and_depth_caps)
{
    std::list<expression> expressions;
    // groups(2) builds "((x))": n opening parentheses, the column, n closing ones.
    const auto groups = [](std::uint32_t n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
    EXPECT_FALSE(detail::parse_select_expressions(groups(max_nesting_depth), expressions));
    // One level over the cap is refused as malformed instead of being parsed.
    EXPECT_EQ(detail::parse_select_expressions(groups(max_nesting_depth + 1), expressions), malformed);
    // Prefix minus signs share the nesting cap with parentheses: max_nesting_depth + 1 of them
    // fail.
    EXPECT_EQ(detail::parse_select_expressions(std::string(max_nesting_depth + 1, '-') + "x", expressions), malformed);
    // n + 1 columns joined by "+" are n nodes deep.
    std::string chain = "x";
    // The loop runs max_tree_depth + 1 times, so the chain has max_tree_depth + 2 columns and is
    // one node too deep.
    for (std::uint32_t i = 0; i <= max_tree_depth; ++i) chain += " + x";
    EXPECT_EQ(detail::parse_select_expressions(chain, expressions), malformed);
    // Dropping the last four characters, " + x", leaves a chain exactly at the cap. This one must
    // parse, and its depth is checked next.
    chain.resize(chain.size() - 4);
    expressions.clear();
    EXPECT_FALSE(detail::parse_select_expressions(chain, expressions));
    // The list is cleared first, so front() is the chain and not an item left from an earlier
    // call.
    EXPECT_EQ(depth_of(expressions.front()), max_tree_depth);
}

// Parses a statement with the fixed clock and checks the result code. The statement is returned
// even on failure, so callers can inspect what was filled before the error.
select_statement grammar_statement(const std::string & text, kvn::error_code expected = {})
{
    select_statement statement;
    EXPECT_EQ(parse_select_query(text, statement, fixed_now), expected) << text;
    return statement;
}

// Shows the defaults a statement gets when no optional clause is given: a where of true, a zero
// group_by, an empty asof name, and a limit and offset of 0.
TEST(select_statement_grammar, the_smallest_statement)
{
    const select_statement s = grammar_statement("select count(x) from t in range(2017, +1d)");
    ASSERT_EQ(s.expressions.size(), 1u);
    EXPECT_EQ(describe(s.expressions.front()), "count(x)");
    ASSERT_EQ(s.tables.size(), 1u);
    EXPECT_EQ(std::get<identifier>(s.tables.front()).name, "t");
    ASSERT_EQ(s.ranges.size(), 1u);
    // "2017" alone is midnight on 2017-01-01, and +1d puts the end exactly 86'400 seconds later.
    EXPECT_EQ(s.ranges[0].begin, (kvn::timespec{1'483'228'800, 0}));
    EXPECT_EQ(s.ranges[0].end, (kvn::timespec{1'483'315'200, 0}));
    EXPECT_EQ(describe(s.where), "true");
    EXPECT_TRUE(s.group_by.is_zero());
    EXPECT_TRUE(s.asof.name.empty());
    EXPECT_EQ(s.limit, 0u);
    EXPECT_EQ(s.offset, 0u);
}

// A single semicolon and surrounding whitespace are accepted after a statement. Any other leftover
// text, including a second semicolon, makes the parse malformed.
TEST(select_statement_grammar, trailing_text)
{
    // The result code defaults to success, so these calls only check that the parse succeeds.
    grammar_statement("select count(x) from t in range(2017, +1d);");
    grammar_statement("  select count(x) from t in range(2017, +1d) ; \t\n");
    // Left-over text fails, the statement being filled all the same.
    const select_statement s = grammar_statement("select count(x) from t in range(2017, +1d) x", malformed);
    // The clauses read before the leftover text stay in the statement even though the call
    // returned malformed.
    EXPECT_EQ(s.expressions.size(), 1u);
    EXPECT_EQ(s.ranges.size(), 1u);
    grammar_statement("select count(x) from t in range(2017, +1d);;", malformed);
}

// Keywords are matched regardless of case, and all optional clauses are given in the order where,
// group by, asof, limit, offset.
TEST(select_statement_grammar, every_clause_in_any_case)
{
    const select_statement s = grammar_statement(
        "SELECT x FROM t IN range(2016, 2017) WHERE y > 1 GROUP BY 1h ASOF(z) LIMIT 10 OFFSET 5");
    EXPECT_EQ(describe(s.where), "greater(y, 1)");
    // A group by of 1h is held as 3'600 seconds, not as a count of hours.
    EXPECT_EQ(s.group_by.seconds, 3600);
    EXPECT_EQ(s.asof.name, "z");
    EXPECT_EQ(s.asof.id, identifier("z").id);
    EXPECT_EQ(s.limit, 10u);
    EXPECT_EQ(s.offset, 5u);
    EXPECT_EQ(s.ranges[0].begin, (kvn::timespec{1'451'606'400, 0}));
    EXPECT_EQ(s.ranges[0].end, (kvn::timespec{1'483'228'800, 0}));

    const select_statement max = grammar_statement(
        "select x from t in range(2017, +1d) limit 18446744073709551615 offset 18446744073709551615");
    EXPECT_EQ(max.limit, 18'446'744'073'709'551'615u);
    grammar_statement("select x from t in range(2017, +1d) limit 18446744073709551616", malformed);
}

// Each row is one grammar mistake: clauses out of order, a keyword without its operand, a missing
// range, an empty or dangling list, or a condition cut short. An invalid regular expression is the
// only case here that reports a query-category code other than malformed.
TEST(select_statement_grammar, statements_that_fail)
{
    const struct
    {
        const char * text;
        kvn::error_code expected;
    } rows[] = {
        {"select x from t in range(2017, +1d) limit 10 where y > 1", malformed},
        {"select x from t in range(2017, +1d) group 1h", malformed},
        {"select x from t in range(2017, +1d) group by", malformed},
        {"select x from t in range(2017, +1d) asof z", malformed},
        {"select x from t in range(2017, +1d) limit", malformed},
        {"select x from t in range(2017, +1d) limit -1", malformed},
        {"select x from t", malformed},
        {"select x from t in", malformed},
        {"select from t in range(2017, +1d)", malformed},
        {"select x, from t in range(2017, +1d)", malformed},
        {"select x from t in range(2017, +1d) where", malformed},
        {"select x from t in range(2017, +1d) where y >", malformed},
        {"select x from t in range(2017, +1d) where y or", malformed},
        {"select x from finder in range(2017, +1d)", malformed},
        {"select x from t in range(2017, +1d) where x ~ '('", kvn::error_code(4, query_category())},
        {"", malformed},
    };
    // grammar_statement does the checking, and the returned statements are discarded.
    for (const auto & row : rows) grammar_statement(row.text, row.expected);
}

// A table list may mix find requests with plain names. A "not" term is held through a pointer, so
// its name is read through "->term".
TEST(select_statement_grammar, tables_by_name_and_by_find)
{
    const select_statement s =
        grammar_statement("select x from find(tag='a' and not tag='b' and type=ts), u in range(2017, +1d)");
    ASSERT_EQ(s.tables.size(), 2u);
    const auto & request = std::get<find_request>(s.tables.front());
    ASSERT_EQ(request.terms.size(), 3u);
    EXPECT_EQ(std::get<find_request::tag>(request.terms[0]).name, "a");
    // The negated tag is the second variant alternative, a pointer to the wrapped term.
    EXPECT_EQ(std::get<1>(request.terms[1])->term.name, "b");
    EXPECT_EQ(std::get<find_request::entry_type>(request.terms[2]).type, entry_type::ts);
    EXPECT_EQ(std::get<identifier>(s.tables.back()).name, "u");

    // Quoting lets a table name that is refused bare, finder, be used, and lets a name contain a
    // space.
    const select_statement quoted = grammar_statement("select x from 'finder', \"my table\" in range(2017, +1d)");
    ASSERT_EQ(quoted.tables.size(), 2u);
    EXPECT_EQ(std::get<identifier>(quoted.tables.front()).name, "finder");
    EXPECT_EQ(std::get<identifier>(quoted.tables.back()).name, "my table");
}

// The full parse annotates each binary node with the columns it reads. At the top, or_ lists a
// before b although b is written first, since lists are in name order.
TEST(select_statement_grammar, the_where_condition_is_annotated)
{
    const select_statement s = grammar_statement("select x from t in range(2017, +1d) where b > 1 or a < 2");
    const auto & top = *get_binary<or_>(s.where);
    ASSERT_EQ(top.dependencies.size(), 2u);
    EXPECT_EQ(top.dependencies.front().name, "a");
    EXPECT_EQ(top.dependencies.back().name, "b");
    ASSERT_EQ(get_binary<greater>(top.lhs)->dependencies.size(), 1u);
    EXPECT_EQ(get_binary<greater>(top.lhs)->dependencies.front().name, "b");

    // The grammar alone leaves the lists empty.
    select_statement syntax;
    // parse_select_syntax stops after the grammar, so no dependency lists are built;
    // parse_select_query adds the annotation step.
    ASSERT_FALSE(detail::parse_select_syntax("select x from t in range(2017, +1d) where b > 1 or a < 2", syntax, fixed_now));
    EXPECT_TRUE(get_binary<or_>(syntax.where)->dependencies.empty());
}

// Folding and annotation walk the where condition recursively: at the depth cap they finish, past
// it the parse refuses the text before either runs.
TEST(select_statement_grammar, a_where_condition_at_the_depth_cap_is_folded_and_annotated)
{
    // Builds a where condition with the given number of comparisons: "a = 0" followed by "or"
    // comparisons that alternate between b for odd i and a for even i.
    const auto statement_of = [](std::uint32_t comparisons) {
        std::string text = "select x from t in range(2017, +1d) where a = 0";
        // i starts at 1, so the first added comparison uses b and the condition always names both
        // columns once there are two or more comparisons.
        for (std::uint32_t i = 1; i < comparisons; ++i) text += (i % 2 == 0 ? " or a = " : " or b = ") + std::to_string(i);
        return text;
    };
    // At exactly max_tree_depth the condition must still be folded and annotated without failing.
    const select_statement s = grammar_statement(statement_of(max_tree_depth));
    EXPECT_EQ(depth_of(s.where), max_tree_depth);
    ASSERT_NE(get_binary<or_>(s.where), nullptr);
    // However many comparisons there are, only a and b appear, and duplicates are merged, so the
    // top list has two entries.
    EXPECT_EQ(get_binary<or_>(s.where)->dependencies.size(), 2u);
    // One comparison more exceeds the tree cap, and the parse fails as malformed.
    grammar_statement(statement_of(max_tree_depth + 1), malformed);
}

// ---- time points, durations and ranges ---------------------------------------------------------

kvn::time::interval_vector ranges_of(const std::string & ranges, kvn::error_code expected = {},
                                     const kvn::timespec & now = fixed_now)
{
    // Wraps a range text in a minimal select statement and returns only the parsed intervals. By
    // default it checks for success against the fixed clock.
    select_statement statement;
    EXPECT_EQ(parse_select_query("select x from t in " + ranges, statement, now), expected) << ranges;
    return statement.ranges;
}

// The time point a text stands for, as the range from it to itself.
kvn::timespec point(const std::string & text)
{
    // A range from a point to itself has an empty interval whose begin and end are both that
    // point.
    const auto ranges = ranges_of("range(" + text + ", " + text + ")");
    // Returns a value none of the table rows use, so a failed parse shows up as a mismatch instead
    // of an out-of-range access.
    if (ranges.size() != 1) return kvn::timespec{-1, -1};
    EXPECT_EQ(ranges[0].begin, ranges[0].end);
    return ranges[0].begin;
}

// Fraction digits are kept as a nanosecond count without scaling: ".5" gives 5 and ".500" gives
// 500. Hours and minutes are added unchecked, so 25:61 is 1'483'228'800 + 90'000 + 3'660. today is
// now rounded down to a day: 1'500'000'000 minus its remainder of 9'600 gives 1'499'990'400.
// yesterday and tomorrow are one day before and after that.
TEST(time_grammar, time_points)
{
    const struct
    {
        const char * text;
        kvn::timespec expected;
    } rows[] = {
        {"2017-01-01", {1'483'228'800, 0}},
        {"2017", {1'483'228'800, 0}},
        {"2017-1-1T10:00", {1'483'264'800, 0}},
        {"2017-01-01t10:00:30.5z", {1'483'264'830, 5}},
        {"2017-01-01T10:00:30.500", {1'483'264'830, 500}},
        {"2017-01-01T10:00:30.500000000Z", {1'483'264'830, 500'000'000}},
        {"2017-01-01T10:00:30", {1'483'264'830, 0}},
        // Not range-checked: hours and minutes are added.
        {"2017-01-01T25:61", {1'483'228'800 + 25 * 3600 + 61 * 60, 0}},
        // Month and day roll over.
        {"2017-02-30", {1'488'412'800, 0}},
        {"2017-13-01", {1'514'764'800, 0}},
        {"2017-03-00", {1'488'240'000, 0}},
        {"1970-01-01", {0, 0}},
        {"1969-12-31", {-86'400, 0}},
        // The predefined points come from the clock of the parse.
        {"now", {1'500'000'000, 0}},
        {"today", {1'499'990'400, 0}},
        {"yesterday", {1'499'904'000, 0}},
        {"tomorrow", {1'500'076'800, 0}},
    };
    // point parses each text as both ends of a range.
    for (const auto & row : rows) EXPECT_EQ(point(row.text), row.expected) << row.text;

    // Rejected forms include a two-digit year, a space in place of T, a fraction of ten digits, a
    // bare trailing T, a capitalised "Now", and a three-digit month.
    for (const char * bad : {"17-01-01", "2017-01-01 10:00", "20170", "2017-01-01T10:00:30.1234567891", "2017-01-01T",
                             "Now", "2017-001-01", "nan"})
    {
        ranges_of(std::string("range(") + bad + ", +1d)", malformed);
    }
}

TEST(time_grammar, predefined_points_before_1970)
{
    // The clock value here is one second and five nanoseconds before the epoch. today rounds down
    // to -86'400, not up to 0, and now drops the nanoseconds to give -1.
    const auto ranges = ranges_of("range(today, now)", {}, kvn::timespec{-1, 5});
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].begin, (kvn::timespec{-86'400, 0}));
    EXPECT_EQ(ranges[0].end, (kvn::timespec{-1, 0}));
}

// Without a clock argument the parse reads the system clock. The point must fall between the two
// readings taken around it, and now is truncated to whole seconds.
TEST(time_grammar, the_system_clock_by_default)
{
    const kvn::timespec before = kvn::sys::precise_clock_now();
    select_statement statement;
    ASSERT_FALSE(parse_select_query("select x from t in range(now, +0s)", statement));
    const kvn::timespec after = kvn::sys::precise_clock_now();
    EXPECT_GE(statement.ranges[0].begin.tv_sec, before.tv_sec);
    EXPECT_LE(statement.ranges[0].begin.tv_sec, after.tv_sec);
    // +0s gives an empty range, so only its begin is checked.
    EXPECT_EQ(statement.ranges[0].begin.tv_nsec, 0);
}

// Parses a group-by duration inside a fixed statement and returns it, even when the parse fails.
kvn::time::duration group_by(const std::string & text, kvn::error_code expected = {})
{
    select_statement statement;
    EXPECT_EQ(parse_select_query("select x from t in range(2017, +1d) group by " + text, statement, fixed_now),
              expected)
        << text;
    return statement.group_by;
}

// A unit with no count means one, so "d" is a day. Each part carries its own sign, as in "1d-2h".
// Hours, minutes and smaller units fold into seconds and nanoseconds, while years, months, weeks
// and days stay separate. The worked rows show this: "2hours" is 2·3600 + 1 = 7'201 because the
// trailing s is another second, and "4294967297d" keeps only the low 32 bits, 1.
TEST(time_grammar, durations)
{
    const auto fields = [](const kvn::time::duration & d) {
        return std::vector<std::int64_t>{d.years.as_number(), d.months.as_number(), d.weeks.as_number(),
                                         d.days.as_number(), d.seconds, d.nanoseconds};
    };
    using v = std::vector<std::int64_t>;
    const struct
    {
        const char * text;
        v expected;
    } rows[] = {
        {"1d12h", {0, 0, 0, 1, 43'200, 0}},
        {"2h30min", {0, 0, 0, 0, 9'000, 0}},
        {"d", {0, 0, 0, 1, 0, 0}},
        {"1mon", {0, 1, 0, 0, 0, 0}},
        {"1min", {0, 0, 0, 0, 60, 0}},
        {"3D", {0, 0, 0, 3, 0, 0}},
        {"3days", {0, 0, 0, 3, 0, 0}},
        {"3Days", {0, 0, 0, 3, 0, 0}},
        // No plurals for units of time: the trailing s is one more second.
        {"2hours", {0, 0, 0, 0, 7'201, 0}},
        {"2mins", {0, 0, 0, 0, 121, 0}},
        {"1w", {0, 0, 7, 0, 0, 0}},
        {"2weeks", {0, 0, 14, 0, 0, 0}},
        {"1y2mon3w4d", {1, 2, 21, 4, 0, 0}},
        {"2Years1MONTH", {2, 1, 0, 0, 0, 0}},
        {"1ms", {0, 0, 0, 0, 0, 1'000'000}},
        {"5us", {0, 0, 0, 0, 0, 5'000}},
        {"7ns", {0, 0, 0, 0, 0, 7}},
        {"1s1ms1us1ns", {0, 0, 0, 0, 1, 1'001'001}},
        {"-1d", {0, 0, 0, -1, 0, 0}},
        {"1d-2h", {0, 0, 0, 1, -7'200, 0}},
        {"+2h", {0, 0, 0, 0, 7'200, 0}},
        {"1hour", {0, 0, 0, 0, 3'600, 0}},
        {"1minute1second", {0, 0, 0, 0, 61, 0}},
        {"1millisecond1microsecond1nanosecond", {0, 0, 0, 0, 0, 1'001'001}},
        // A count is 32 bits for the calendar: the high half is dropped.
        {"4294967297d", {0, 0, 0, 1, 0, 0}},
        // Seconds wrap modulo 2^64 instead of overflowing.
        {"9223372036854775807h", {0, 0, 0, 0, static_cast<std::int64_t>(9'223'372'036'854'775'807ull * 3600ull), 0}},
    };
    // fields flattens a duration so a row compares all six parts at once.
    for (const auto & row : rows) EXPECT_EQ(fields(group_by(row.text)), row.expected) << row.text;

    // Spaces inside a duration, an uppercase H, an empty text and an unknown unit are all
    // malformed.
    for (const char * bad : {"3 d", "3H", "1h 1d", "", "x"}) group_by(bad, malformed);
    // 12h1d stops after 12h, leaving text.
    group_by("12h1d", malformed);

    // The extreme counts are the calendar's special values.
    EXPECT_TRUE(group_by("2147483647y").years.is_pos_infinity());
    // The largest positive count and the smallest negative count map to the calendar's infinities.
    // An infinite duration is still not zero.
    EXPECT_TRUE(group_by("-2147483648mon").months.is_neg_infinity());
    EXPECT_FALSE(group_by("2147483647y").is_zero());
}

// A negative duration ends the range at the given point. Two points given in reverse order are
// swapped. A list of ranges comes out sorted with exact duplicates removed, e.g. [2017, 2016,
// 2017] becomes the 2016 interval then one 2017 interval. Month and year steps keep a last day of
// month as the last day, and otherwise cut the day to the shorter month.
TEST(time_grammar, ranges)
{
    using interval = kvn::time::interval;
    const struct
    {
        const char * text;
        std::vector<interval> expected;
    } rows[] = {
        {"range(2017-01-31, +1mon)", {{{1'485'820'800, 0}, {1'488'240'000, 0}}}},
        {"range(2017-03-31, -1mon)", {{{1'488'240'000, 0}, {1'490'918'400, 0}}}},
        // A last day of month stays one; a shorter month cuts the day.
        {"range(2017-02-28, +1mon)", {{{1'488'240'000, 0}, {1'490'918'400, 0}}}},
        {"range(2017-01-30, +1mon)", {{{1'485'734'400, 0}, {1'488'240'000, 0}}}},
        {"range(2016-02-29, +1y)", {{{1'456'704'000, 0}, {1'488'240'000, 0}}}},
        {"range(2016-02-29, +1y1d)", {{{1'456'704'000, 0}, {1'488'326'400, 0}}}},
        {"range(2017-01-02, 2017-01-01)", {{{1'483'228'800, 0}, {1'483'315'200, 0}}}},
        {"range(1970-01-01, -1d)", {{{-86'400, 0}, {0, 0}}}},
        {"range(1970-01-01T00:00:05, -10s)", {{{0, 0}, {5, 0}}}},
        {"range(2017, +1d12h)", {{{1'483'228'800, 0}, {1'483'358'400, 0}}}},
        {"range(2017-01-01T00:00:00.999999999, +1ns)", {{{1'483'228'800, 999'999'999}, {1'483'228'801, 0}}}},
        {"RANGE ( 2017 , + 1d )", {{{1'483'228'800, 0}, {1'483'315'200, 0}}}},
        {"range(today, tomorrow)", {{{1'499'990'400, 0}, {1'500'076'800, 0}}}},
        {"[range(2017, +1d), range(2016, +1d), range(2017, +1d)]",
         {{{1'451'606'400, 0}, {1'451'692'800, 0}}, {{1'483'228'800, 0}, {1'483'315'200, 0}}}},
        // Overlapping intervals stay.
        {"[range(2017, +2d), range(2017, +1d)]",
         {{{1'483'228'800, 0}, {1'483'315'200, 0}}, {{1'483'228'800, 0}, {1'483'401'600, 0}}}},
    };
    // The interval vector is copied into a std::vector so it compares with the expected rows.
    for (const auto & row : rows)
    {
        const auto ranges = ranges_of(row.text);
        EXPECT_EQ(std::vector<interval>(ranges.begin(), ranges.end()), row.expected) << row.text;
    }

    // Dates outside the calendar's years, and infinite calendar counts, are malformed queries.
    for (const char * bad : {"range(1300, +1d)", "range(9999-12-31, +1d)", "range(2017, +100000y)",
                             "range(2017, -2147483647mon)", "range(2017, +2147483647y)", "range(2017, +2147483647d)",
                             "range(2017 +1d)", "range(2017, +1d", "ranges(2017, +1d)", "[range(2017, +1d),]", "[]"})
    {
        // Years outside the calendar, infinite or overflowing counts, a missing comma or
        // parenthesis, a wrong keyword, a trailing comma in a list and an empty list are all
        // malformed.
        ranges_of(bad, malformed);
    }
}

// ---- find statements ---------------------------------------------------------------------------

TEST(find_grammar, statements_that_parse)
{
    // The same request is reused across parses, so the size checks show that each parse replaces
    // the earlier terms rather than appending to them.
    find_request request;
    ASSERT_FALSE(parse_find_query("find(tag='a')", request));
    ASSERT_EQ(request.terms.size(), 1u);
    EXPECT_EQ(std::get<find_request::tag>(request.terms[0]).name, "a");

    // Spaces are allowed around the parentheses and around "=", and terms are joined with "and".
    ASSERT_FALSE(parse_find_query(" find( tag = 'a' and type = blob ) ", request));
    ASSERT_EQ(request.terms.size(), 2u);
    EXPECT_EQ(std::get<find_request::entry_type>(request.terms[1]).type, entry_type::blob);

    // Keywords are case-insensitive and tags may use double quotes. The not wrapper is reached
    // through the second variant alternative, as in the select tests.
    ASSERT_FALSE(parse_find_query("FIND(NOT TAG=\"x y\" And Tag='b')", request));
    ASSERT_EQ(request.terms.size(), 2u);
    EXPECT_EQ(std::get<1>(request.terms[0])->term.name, "x y");
    EXPECT_EQ(std::get<find_request::tag>(request.terms[1]).name, "b");

    const struct
    {
        const char * name;
        entry_type type;
    } types[] = {{"blob", entry_type::blob},   {"int", entry_type::integer}, {"integer", entry_type::integer},
                 {"hset", entry_type::hset},   {"tag", entry_type::tag},     {"deque", entry_type::deque},
                 {"stream", entry_type::stream}, {"ts", entry_type::ts}};
    // Checks every accepted type name, including "int" and "integer" as two spellings of one type.
    for (const auto & t : types)
    {
        ASSERT_FALSE(parse_find_query(std::string("find(type=") + t.name + ")", request)) << t.name;
        EXPECT_EQ(std::get<find_request::entry_type>(request.terms[0]).type, t.type) << t.name;
    }
}

// Each case fails with invalid_argument. Rejected forms include not on a type, or between terms,
// an empty or unquoted tag, an uppercase type name, trailing text, and a misspelled keyword.
TEST(find_grammar, statements_that_fail_leave_the_request_empty)
{
    for (const char * bad :
         {"find(not type=blob)", "find(tag='a' or tag='b')", "find()", "find(tag='a') more", "find(type=BLOB)",
          "find(tag='')", "find tag='a'", "", "find(tag='a'", "find(tag=a)", "find(type=ts and)", "finder(tag='a')"})
    {
        find_request request;
        // The request is pre-filled so the check below shows that a failed parse clears it instead
        // of leaving earlier terms.
        request.terms.emplace_back(find_request::tag{"left over"});
        EXPECT_EQ(parse_find_query(bad, request), invalid_argument) << bad;
        EXPECT_TRUE(request.terms.empty()) << bad;
    }
}

// ---- running out of memory ---------------------------------------------------------------------

TEST(parsers, out_of_memory_is_reported_as_such)
{
    // Counts the runs in which an injected allocation failure was reported.
    std::size_t failures = 0;
    find_request request;
    kvn::error_code result;
    // The first callback parses. The second checks, after each run with an injected failure, that
    // the result is out of memory and that no partial terms remain.
    kvn::test::for_each_failing_allocation(
        [&] { result = parse_find_query("find(tag='a' and not tag='b' and type=ts)", request); },
        [&] {
            ++failures;
            EXPECT_EQ(result, out_of_memory);
            EXPECT_TRUE(request.terms.empty());
        });
    // After the loop the last parse succeeded with all three terms, and more than ten failure
    // points were reached along the way.
    EXPECT_FALSE(result);
    EXPECT_EQ(request.terms.size(), 3u);
    EXPECT_GT(failures, 10u);

    // The regular-expression library sets up its character tables once per process and copes with
    // an allocation failure there itself; a first parse does that, so that every failure injected
    // below reaches code of ours.
    const char * const statement_text = "select count(x) + 1 from t, find(tag='a') in [range(2017, +1d), "
                                        "range(2016, +1mon)] where x ~ 'a.*b' and y > -1.5 group by 1h asof(z) limit 3";
    {
        select_statement warm_up;
        ASSERT_FALSE(parse_select_query(statement_text, warm_up, fixed_now));
    }
    // A fresh statement per run keeps each injected failure apart from the partial results of
    // earlier runs.
    kvn::test::for_each_failing_allocation(
        [&] {
            select_statement statement;
            result = parse_select_query(statement_text, statement, fixed_now);
        },
        [&] { EXPECT_EQ(result, out_of_memory); });
    // The final uninjected run must succeed.
    EXPECT_FALSE(result);
}

// ---- dependency annotation ---------------------------------------------------------------------

std::string dependencies_of(const dependency_list & list)
{
    // Joins the names of a dependency list with commas so that order and duplicates show in a
    // single string.
    std::string out;
    for (const identifier & i : list) out += (out.empty() ? "" : ",") + i.name;
    return out;
}

// Parses a bare condition and then annotates it in place, so the tests can look at dependency
// lists on any node.
conditional_expression annotated(const std::string & text)
{
    conditional_expression condition;
    EXPECT_FALSE(detail::parse_condition(text, condition)) << text;
    // Annotation is a separate step from parse_condition; without it the lists stay empty.
    annotate_dependencies(condition);
    return condition;
}

// Lists are sorted by name with case kept, so uppercase comes first: "B,a,ab,b". A name read twice
// appears once, as for "a" in "a = 1 and a < 5". Unary nodes such as not_ and negation carry a
// list too, equal to that of their operand.
TEST(dependency_annotation, lists_hold_each_name_once_in_name_order)
{
    const auto c = annotated("b > 1 or a < 2");
    EXPECT_EQ(dependencies_of(get_binary<or_>(c)->dependencies), "a,b");
    EXPECT_EQ(dependencies_of(get_binary<greater>(get_binary<or_>(c)->lhs)->dependencies), "b");
    EXPECT_EQ(dependencies_of(get_binary<less>(get_binary<or_>(c)->rhs)->dependencies), "a");

    EXPECT_EQ(dependencies_of(get_binary<and_>(annotated("a = 1 and a < 5"))->dependencies), "a");
    EXPECT_EQ(dependencies_of(get_binary<or_>(annotated("(a = 1 or ab = 2) or (B = 3 or b = 4)"))->dependencies),
              "B,a,ab,b");
    EXPECT_EQ(dependencies_of(get_binary<match>(annotated("name ~ 'x'"))->dependencies), "name");

    const auto negated = annotated("not (a < 1 or b > 2)");
    EXPECT_EQ(dependencies_of(get_unary<not_>(negated)->dependencies), "a,b");
    EXPECT_EQ(dependencies_of(get_binary<or_>(get_unary<not_>(negated)->operand)->dependencies), "a,b");
    EXPECT_EQ(dependencies_of(get_unary<negation>(annotated("-x"))->dependencies), "x");

    // Each element is a whole copy of the identifier.
    EXPECT_EQ(get_binary<less>(get_binary<or_>(c)->rhs)->dependencies.front().id, identifier("a").id);
}

TEST(dependency_annotation, leaves_and_literal_nodes)
{
    for (const char * text : {"1", "x", "'s'", "true"})
    {
        auto c = annotated(text);
        // Annotating a leaf or a literal must not change how it renders, compared against a
        // second, separate parse.
        EXPECT_EQ(describe(c), describe(annotated(text)));
    }
    // A binary node whose operands are only literals reads no column, so its list stays empty.
    conditional_expression literal_pair = make_binary<plus>(std::string("s"), std::int64_t{1});
    annotate_dependencies(literal_pair);
    EXPECT_TRUE(get_binary<plus>(literal_pair)->dependencies.empty());
    // A match against a string literal instead of a column also leaves the list empty.
    conditional_expression literal_regex = make_match(std::string("s"), "a");
    annotate_dependencies(literal_regex);
    EXPECT_TRUE(get_binary<match>(literal_regex)->dependencies.empty());
}

// Annotating an already annotated tree must give the same lists rather than duplicates. The inner
// not_ reads w, x and z, and the top and_ adds y to them.
TEST(dependency_annotation, annotating_again_changes_nothing)
{
    auto c = annotated("x + y > 1 and not (z < x or w = 2)");
    const std::string first = dependencies_of(get_binary<and_>(c)->dependencies);
    annotate_dependencies(c);
    EXPECT_EQ(dependencies_of(get_binary<and_>(c)->dependencies), first);
    EXPECT_EQ(first, "w,x,y,z");
    EXPECT_EQ(dependencies_of(get_unary<not_>(get_binary<and_>(c)->rhs)->dependencies), "w,x,z");
}

// The two "a" identifiers differ only in their id's w0 field, which shows which copy survives a
// merge.
TEST(dependency_annotation, merge_keeps_the_incoming_copy_first)
{
    identifier tagged_incoming("a");
    tagged_incoming.id.w0 = 1;
    identifier tagged_own("a");
    tagged_own.id.w0 = 2;
    dependency_list own{identifier("c"), tagged_own};
    dependency_list incoming{tagged_incoming, identifier("b")};
    // A merge moves the incoming entries into own in name order, leaving incoming empty, and keeps
    // incoming's copy when a name appears in both.
    merge_dependencies(own, incoming);
    EXPECT_TRUE(incoming.empty());
    EXPECT_EQ(dependencies_of(own), "a,b,c");
    // w0 of 1 is the incoming tag, so the incoming copy replaced own's.
    EXPECT_EQ(own.front().id.w0, 1u);
    // Merging a list with itself must leave it unchanged rather than emptying it or doubling its
    // entries.
    merge_dependencies(own, own);
    EXPECT_EQ(dependencies_of(own), "a,b,c");
}

} // namespace
