/*
 * Checks the select-expression printer in three ways: against fixed texts, through the aggregation
 * name table used for native_function, and by a round trip in which a parsed expression is printed
 * and parsed again. Binary nodes print fully parenthesized and negation wraps its operand in -( ).
 * Unsigned integers print in full and doubles with six fixed decimals.
 */
#include "kvn/query/language/expression_printer.hpp"
#include "kvn/query/parse/parser.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace kvn::query;
using kvn::kernel::aggregation_type;

expression column(const char * name, aggregation_type kind = aggregation_type::none)
{
    // The default kind, aggregation_type::none, prints as the bare column name, as the first row's
    // "a" shows.
    return native_function{kind, identifier(name)};
}

TEST(expression_printer, texts_of_select_expressions)
{
    const struct
    {
        expression value;
        const char * text;
    } rows[] = {
        {column("a"), "a"},
        {column("a", aggregation_type::sum), "sum(a)"},
        {make_binary_expression<plus>(column("a", aggregation_type::sum), std::uint64_t{1}), "(sum(a)+1)"},
        {make_binary_expression<times>(2.5, column("b", aggregation_type::count)), "(2.500000*count(b))"},
        {make_negation_expression(column("a", aggregation_type::max)), "-(max(a))"},
        {make_binary_expression<minus>(column("a"), make_binary_expression<divide>(column("b"), std::uint64_t{2})),
         "(a-(b/2))"},
        {make_binary_expression<bitwise_and>(column("a"), std::uint64_t{255}), "(a&255)"},
        {make_negation_expression(make_negation_expression(column("x"))), "-(-(x))"},
        {std::uint64_t{0}, "0"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {-3.0, "-3.000000"},
        {native_function{static_cast<aggregation_type>(22), identifier("a")}, "unknown(a)"},
    };
    // Six fixed decimals lose small doubles: 1e-7 prints as 0.000000. Code 22 is past the name
    // table, so it prints as unknown(a).
    for (const auto & row : rows) EXPECT_EQ(expression_printer(row.value), row.text);
}

TEST(expression_printer, aggregation_names)
{
    const char * const names[] = {"first",
                                  "last",
                                  "min",
                                  "max",
                                  "arithmetic_mean",
                                  "harmonic_mean",
                                  "geometric_mean",
                                  "quadratic_mean",
                                  "count",
                                  "sum",
                                  "sum_of_squares",
                                  "spread",
                                  "sample_variance",
                                  "sample_stddev",
                                  "population_variance",
                                  "population_stddev",
                                  "abs_min",
                                  "abs_max",
                                  "product",
                                  "skewness",
                                  "kurtosis",
                                  ""};
    // Codes 0 to 21 index the table in order, and code 21 has an empty name. Codes 22 and 255 are
    // past it and name as unknown, while 0x100 + 9 names as code 9, sum.
    for (unsigned code = 0; code <= 21; ++code) EXPECT_EQ(kvn::kernel::aggregation_type_name(code), names[code]) << code;
    EXPECT_EQ(kvn::kernel::aggregation_type_name(22), "unknown");
    EXPECT_EQ(kvn::kernel::aggregation_type_name(255), "unknown");
    EXPECT_EQ(kvn::kernel::aggregation_type_name(0x100 + 9), "sum");
}

// The printed text of a parsed item reads back as the same tree.
TEST(expression_printer, printed_items_parse_back_to_the_same_trees)
{
    // Only integer constants appear here, since a double printed with six decimals need not read
    // back as the same value.
    for (const char * text : {"(sum(a)+1)", "-(max(a))", "(a-(b/2))", "((a*b)&c)", "count(x)", "abs_min(v)"})
    {
        std::list<expression> parsed;
        // A parse returns an error code that converts to false on success. The list gets one tree
        // per comma-separated item, so each text here must give exactly one.
        ASSERT_FALSE(detail::parse_select_expressions(text, parsed)) << text;
        ASSERT_EQ(parsed.size(), 1u);
        const std::string printed = expression_printer(parsed.front());
        std::list<expression> reparsed;
        ASSERT_FALSE(detail::parse_select_expressions(printed, reparsed)) << printed;
        EXPECT_EQ(reparsed.front(), parsed.front()) << text << " printed as " << printed;
    }
}

} // namespace
