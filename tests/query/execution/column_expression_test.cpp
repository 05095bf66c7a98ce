/*
 * Tests expression evaluation over a fixture of native_function results stored per table.
 * evaluate_expression turns an expression into one column: literals fold into a constant, an
 * aggregate stays a single point, and series are combined row by row by timestamp.
 * evaluate_column_expression first makes the table's entry in a select_result and then fills one
 * of its columns. Failures come back as error codes, and a passed request deadline comes back as
 * kvn_e_timeout. The fixture's results are only read.
 */
#include "../column_builders.hpp"

#include "kvn/query/execution/column_expression.hpp"
#include "kvn/query/execution/column_kernels.hpp"
#include "kvn/sys/request_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::kernel::aggregation_type;
using kvn::test::at;
using kvn::test::column_of;
using kvn::test::describe;
using kvn::test::series;

native_function plain(const char * column)
{
    // aggregation_type::none stands for the column's raw values, with no function applied.
    return native_function{aggregation_type::none, identifier(column)};
}

native_function sum_of(const char * column)
{
    return native_function{aggregation_type::sum, identifier(column)};
}

table_description table(const char * name)
{
    return table_description{identifier(name)};
}

// Table "t": a = {1: 1, 2: 2}, b = {2: 20.0, 3: 30.0}, blobs = {1: "x"}, sum(a) = 3 at (0, 0) as an
// aggregate, and an empty column e. Table "u" has only a.
class column_expression : public ::testing::Test
{
protected:
    column_expression()
    {
        results.column(plain("a"), identifier("t")) = series({{at(1), int64_point(1)}, {at(2), int64_point(2)}});
        results.column(plain("a"), identifier("u")) = series({{at(9), int64_point(9)}});
        results.column(plain("b"), identifier("t")) = series({{at(2), double_point(20)}, {at(3), double_point(30)}});
        results.column(plain("blobs"), identifier("t")) = series({{at(1), blob_point("x", 1)}});
        results.column(sum_of("a"), identifier("t")) = column_of(column_shape::aggregate, {{at(0), int64_point(3)}});
        // Calling column() without assigning makes an entry for e with no rows, which evaluates to
        // an empty column instead of kvn_e_column_not_found.
        results.column(plain("e"), identifier("t"));
    }

    std::vector<std::string> column_text(const expression & expr, const char * table_name = "t")
    {
        // The context pairs the table name with the shared results, so one fixture serves tables
        // "t" and "u".
        const column_values column = evaluate_expression(evaluation_context{identifier(table_name), results}, expr);
        return kvn::test::rows_of(column);
    }

    static std::vector<std::string> cells_of(const table_result & entry, std::size_t k)
    {
        std::vector<std::string> cells;
        // Gives one "seconds=point" string per row of the entry, taken from column k.
        for (std::size_t r = 0; r < entry.columns.row_count(); ++r)
            cells.push_back(std::to_string(entry.columns.row(r).timestamp.tv_sec) + "=" + describe(entry.columns.cell(r, k)));
        return cells;
    }

    native_function_results results;
};

TEST_F(column_expression, literals_and_negation)
{
    using kvn::test::rows_of;
    struct case_
    {
        const char * name;
        expression expr;
        kvn_point_result_t expected;
    };
    const std::vector<case_> cases = {
        {"5", expression(std::uint64_t{5}), int64_point(5)},
        {"-5", make_negation_expression(expression(std::uint64_t{5})), int64_point(-5)},
        {"2^64 - 1 is the int64 -1", expression(std::uint64_t{18'446'744'073'709'551'615u}), int64_point(-1)},
        {"2.5", expression(2.5), double_point(2.5)},
        {"-2.5", make_negation_expression(expression(2.5)), double_point(-2.5)},
        {"7 / 2", make_binary_expression<divide>(expression(std::uint64_t{7}), expression(std::uint64_t{2})),
         int64_point(3)},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const column_values column = evaluate_expression(evaluation_context{identifier("t"), results}, c.expr);
        // An expression made only of literals gives one row at (0, 0) with the constant shape.
        EXPECT_EQ(column.shape, column_shape::constant);
        EXPECT_EQ(rows_of(column), rows_of(column_shape::constant, {{at(0), c.expected}}));
    }
}

TEST_F(column_expression, native_functions_and_operators_over_columns)
{
    using kvn::test::rows_of;
    // a + b: paired at 2; 1 from a; 3 from b, truncated to the int64 of a's first row.
    EXPECT_EQ(column_text(make_binary_expression<plus>(expression(plain("a")), expression(plain("b")))),
              rows_of(column_shape::series, {{at(1), int64_point(1)}, {at(2), double_point(22)}, {at(3), int64_point(30)}}));
    // sum(a) * 2 + a: an aggregate and a literal stay one point, then meet the series.
    const expression doubled_sum = make_binary_expression<times>(expression(sum_of("a")), expression(std::uint64_t{2}));
    // Multiplying the aggregate 3 by the literal 2 gives 6, and the shape stays aggregate.
    EXPECT_EQ(column_text(doubled_sum), rows_of(column_shape::aggregate, {{at(0), int64_point(6)}}));
    // The single point 6 is added to each row of a: 6 + 1 = 7 at 1 and 6 + 2 = 8 at 2.
    EXPECT_EQ(column_text(make_binary_expression<plus>(doubled_sum, expression(plain("a")))),
              rows_of(column_shape::series, {{at(1), int64_point(7)}, {at(2), int64_point(8)}}));
    // The empty column: no rows, also when negated.
    EXPECT_TRUE(column_text(expression(plain("e"))).empty());
    EXPECT_TRUE(column_text(make_negation_expression(expression(plain("e")))).empty());
    // Each table reads its own results.
    EXPECT_EQ(column_text(make_negation_expression(expression(plain("a"))), "u"),
              rows_of(column_shape::series, {{at(9), int64_point(-9)}}));
}

TEST_F(column_expression, failures_are_returned_as_codes)
{
    struct case_
    {
        const char * name;
        expression expr;
        const char * table;
        kvn_error_t expected;
    };
    const std::vector<case_> cases = {
        {"a function the results do not hold", expression(sum_of("b")), "t", kvn_e_column_not_found},
        {"a column without a result for the table", expression(plain("b")), "u", kvn_e_column_not_found},
        {"a table sorting after every one with a result", expression(plain("a")), "v", kvn_e_column_not_found},
        {"a table that prefixes one with a result", expression(plain("a")), "", kvn_e_column_not_found},
        {"negated blobs", make_negation_expression(expression(plain("blobs"))), "t", kvn_e_incompatible_type},
        {"blobs plus a literal", make_binary_expression<plus>(expression(plain("blobs")), expression(1.0)), "t",
         kvn_e_incompatible_type},
        // The right operand is evaluated first, so its failure is the one reported.
        {"right operand first", make_binary_expression<plus>(expression(plain("missing")),
                                                             make_negation_expression(expression(plain("blobs")))),
         "t", kvn_e_incompatible_type},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        select_result result;
        // The arguments 0 and 1 place the expression in column 0 of a one-column result.
        EXPECT_EQ(evaluate_column_expression(table(c.table), c.expr, results, 0, 1, result), c.expected);
        // The table's entry was made before the evaluation and stays, without rows.
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].identifier.name, c.table);
        EXPECT_EQ(result[0].columns.row_count(), 0u);
    }
}

TEST_F(column_expression, past_the_request_deadline_evaluation_ends_with_the_time_out_code)
{
    // More rows than one batch between two looks at the deadline.
    column_values large;
    large.shape = column_shape::series;
    // Ten rows past deadline_check_rows ensure the operation reaches at least one deadline check
    // partway through.
    for (std::int64_t s = 0; s < static_cast<std::int64_t>(deadline_check_rows) + 10; ++s)
        large.points.insert(at(s), int64_point(s));
    results.column(plain("large"), identifier("t")) = large;
    const expression minus_one = make_binary_expression<minus>(expression(plain("large")), expression(std::uint64_t{1}));

    {
        // For this block, the deadline lies one second in the past, so every deadline check fails.
        const kvn::sys::deadline_scope passed(kvn::sys::deadline_clock::now() - std::chrono::seconds(1));
        // Before the first operation of an expression ...
        select_result result;
        EXPECT_EQ(evaluate_column_expression(table("t"), minus_one, results, 0, 1, result), kvn_e_timeout);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].columns.row_count(), 0u);
        // ... and within an operation, after a batch of rows; a small operation may finish.
        EXPECT_THROW(combine_columns<minus>(large, constant_column(int64_point(1))), kvn_error_t);
        // One row stays within the first batch, so no deadline check is reached.
        EXPECT_NO_THROW(combine_columns<minus>(series({{at(1), int64_point(1)}}), constant_column(int64_point(1))));
        // Storing a plain column is no operation, but work over its rows all the same: a select of
        // many plain columns must not outlive its request either.
        EXPECT_EQ(evaluate_column_expression(table("t"), expression(plain("a")), results, 0, 1, result), kvn_e_timeout);
    }

    // With time left the same expression is evaluated whole.
    const kvn::sys::deadline_scope ahead(kvn::sys::deadline_clock::now() + std::chrono::hours(1));
    select_result result;
    ASSERT_EQ(evaluate_column_expression(table("t"), minus_one, results, 0, 1, result), kvn_e_ok);
    // Every row of large is present in the result, shifted by the minus of the literal 1.
    EXPECT_EQ(result[0].columns.row_count(), deadline_check_rows + 10);
}

TEST_F(column_expression, expressions_fill_the_columns_of_each_table_entry)
{
    select_result result;
    const std::vector<expression> select_list = {
        expression(plain("a")),
        make_binary_expression<minus>(expression(std::uint64_t{10}), expression(plain("a"))),
        expression(std::uint64_t{5}),
    };
    // For each column, "u" is evaluated before "t", so the entries can be checked for order
    // independently of the order of evaluation.
    for (std::size_t k = 0; k < select_list.size(); ++k)
        for (const char * name : {"u", "t"})
            ASSERT_EQ(evaluate_column_expression(table(name), select_list[k], results, k, select_list.size(), result),
                      kvn_e_ok);

    ASSERT_EQ(result.size(), 2u);
    const table_result & t = result[0];
    EXPECT_EQ(t.identifier.name, "t");
    // The column count is the select_list size of 3 that was passed with every call.
    EXPECT_EQ(t.columns.column_count(), 3u);
    // A row an expression gives no point holds the untyped cell there.
    const auto none = describe(null_point(kvn_query_result_none));
    EXPECT_EQ(cells_of(t, 0), (std::vector<std::string>{"0=" + none, "1=" + describe(int64_point(1)),
                                                        "2=" + describe(int64_point(2))}));
    EXPECT_EQ(cells_of(t, 1), (std::vector<std::string>{"0=" + none, "1=" + describe(int64_point(9)),
                                                        "2=" + describe(int64_point(8))}));
    // The literal 5 lands on its own row at second 0, which the series columns leave untyped,
    // while rows 1 and 2 hold nothing for it.
    EXPECT_EQ(cells_of(t, 2), (std::vector<std::string>{"0=" + describe(int64_point(5)), "1=" + none,
                                                        "2=" + none}));
    EXPECT_EQ(result[1].identifier.name, "u");
    // For table u, 10 - 9 = 1 at second 9, next to the literal's row at 0.
    EXPECT_EQ(cells_of(result[1], 1), (std::vector<std::string>{"0=" + none, "9=" + describe(int64_point(1))}));

    // The function results are only read.
    EXPECT_EQ(results.find(plain("a"), identifier("t"))->points.size(), 2u);
}

} // namespace
