#include "kvn/query/language/describe.hpp"
#include "kvn/query/plan/select_plan.hpp"

#include "../plan_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::test::describe_top;
using kvn::test::parsed_statement;

// Every column's condition as "column: condition", in name order.
std::vector<std::string> conditions_of(const select_plan & plan)
{
    std::vector<std::string> texts;
    for (const auto & [column, condition] : plan.column_conditions) texts.push_back(column.name + ": " + describe(condition));
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::vector<std::string> plain_columns_of(const select_plan & plan)
{
    std::vector<std::string> names;
    for (const auto & [function, column] : plan.functions)
        if (function.function == kvn::kernel::aggregation_type::none) names.push_back(function.column.name);
    std::sort(names.begin(), names.end());
    return names;
}

const table_entries where_tables{kvn::test::table_with("t", {{"a", 0, 0}, {"b", 0, 1}, {"c", 2, 2}, {"d", 0, 3}})};

// Prepared through the whole plan preparation, as a query runs it: the condition is parsed,
// folded and annotated first.
TEST(split_where, conditions_split_by_column)
{
    const struct
    {
        const char * select;
        const char * where;
        kvn_error_t code;
        const char * top;
        std::vector<std::string> conditions;
        std::vector<std::string> plain_columns;
    } rows[] = {
        {"a", "a > 1", kvn_e_ok, "a", {"a: greater(a, 1)"}, {"a"}},
        {"a, b", "a > 1", kvn_e_ok, "and_(a, b)", {"a: greater(a, 1)", "b: true"}, {"a", "b"}},
        {"a, b, c", "(a > 1 and b < 2) or not (c = 3)", kvn_e_ok, "or_(and_(a, b), c)",
         {"a: greater(a, 1)", "b: less(b, 2)", "c: not_(equal(c, 3))"}, {"a", "b", "c"}},
        // One column read throughout: the whole node is that column's condition.
        {"a", "a > 1 and a < 5", kvn_e_ok, "a", {"a: and_(greater(a, 1), less(a, 5))"}, {"a"}},
        // A column only the condition reads is fetched as a plain column.
        {"a", "b > 1", kvn_e_ok, "and_(b, a)", {"a: true", "b: greater(b, 1)"}, {"a", "b"}},
        {"sum(a)", "b > 1", kvn_e_ok, "and_(b, a)", {"a: true", "b: greater(b, 1)"}, {"b"}},
        {"a", "z > 1", kvn_e_column_not_found, "", {}, {"a"}},
        // Two columns compared, or a column standing alone: not available.
        {"a, b", "a < b", kvn_e_not_implemented, "", {}, {"a", "b"}},
        {"a, b", "a + b > 3", kvn_e_not_implemented, "", {}, {"a", "b"}},
        {"a", "a", kvn_e_not_implemented, "", {}, {"a"}},
        // Written wrongly: a logical result compared with a constant, a string as the condition,
        // operands that cannot combine. The query's fault, not an internal error.
        {"a, b", "(a > 1 and b < 2) = true", kvn_e_invalid_query, "", {}, {"a", "b"}},
        {"a", "'text'", kvn_e_invalid_query, "", {}, {"a"}},
        {"a", "'abc' = 1", kvn_e_invalid_query, "", {}, {"a"}},
        {"a", "not ('abc' = 1)", kvn_e_invalid_query, "", {}, {"a"}},
        {"a", "0.0 / 0.0", kvn_e_invalid_query, "", {}, {"a"}},
        // Splits; the local evaluation refuses the equal node later.
        {"a, b", "(a > 1) = (b > 2)", kvn_e_ok, "equal(a, b)", {"a: greater(a, 1)", "b: greater(b, 2)"}, {"a", "b"}},
        // One column with two different conditions in two branches: one result cannot stand for
        // both, so the query is refused rather than answered with the first condition for both.
        {"a, b", "(a > 1 and b < 2) or a < 0", kvn_e_not_implemented, "", {}, {"a", "b"}},
        {"a, b, c", "(a > 1 and b < 2) or (c < 3 and not (a > 1))", kvn_e_not_implemented, "", {}, {"a", "b", "c"}},
        // The same condition twice is one result for both leaves, rightly.
        {"a, b, c", "(a > 1 and b < 2) or (a > 1 and c < 3)", kvn_e_ok, "or_(and_(a, b), and_(a, c))",
         {"a: greater(a, 1)", "b: less(b, 2)", "c: less(c, 3)"}, {"a", "b", "c"}},
        // Constants are settled at once and leave the top alone.
        {"a, sum(b)", "1 > 2", kvn_e_ok, "", {"a: false", "b: false"}, {"a"}},
        {"a, b", "1 < 2", kvn_e_ok, "", {}, {"a", "b"}},
    };
    for (const auto & row : rows)
    {
        const std::string text =
            std::string("select ") + row.select + " from t in range(2017, +1d) where " + row.where;
        const select_statement statement = parsed_statement(text);
        select_plan plan;
        EXPECT_EQ(plan.prepare(statement, kvn::test::descriptions_of({"t"}), where_tables), row.code) << text;
        if (row.code != kvn_e_ok && row.code != kvn_e_column_not_found)
        {
            // Refused in the walk: nothing of the plan's where part is touched.
            EXPECT_EQ(describe_top(plan.where_top), "") << text;
            EXPECT_TRUE(plan.column_conditions.empty()) << text;
        }
        if (row.code != kvn_e_ok) continue;
        EXPECT_EQ(describe_top(plan.where_top), row.top) << text;
        EXPECT_EQ(conditions_of(plan), row.conditions) << text;
        EXPECT_EQ(plain_columns_of(plan), row.plain_columns) << text;
    }
}

TEST(split_where, a_column_bound_to_a_selected_aggregation_keeps_its_native_function)
{
    const select_statement statement = parsed_statement("select sum(a), max(a) from t in range(2017, +1d) where a > 1");
    select_plan plan;
    ASSERT_EQ(plan.prepare(statement, kvn::test::descriptions_of({"t"}), where_tables), kvn_e_ok);
    EXPECT_EQ(plan.functions.size(), 2u);
    EXPECT_EQ(conditions_of(plan), (std::vector<std::string>{"a: greater(a, 1)"}));
    EXPECT_EQ(describe_top(plan.where_top), "a");
}

} // namespace
