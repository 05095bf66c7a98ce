/*
 * Tests select_plan::prepare and make_time_windows on statements built by the shared parse
 * helpers, against a fixed table t of three columns. Each table-driven test prepares a fresh plan
 * for each row and compares the returned code. Only on success does it inspect the plan's
 * contents: expression names, the functions map (flattened to sorted "function type index"
 * strings), limit, offset, tables and time windows. Several refusing cases also check that the
 * plan keeps no intervals or functions. The as-of cases add a second table, a_ref, to show that
 * the statement's columns resolve against the statement's own table.
 */
#include "kvn/query/language/expression_printer.hpp"
#include "kvn/query/plan/select_plan.hpp"

#include "../plan_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::test::descriptions_of;
using kvn::test::parsed_statement;
using kvn::time::interval;

// Columns are given as {name, type code, index}, and table_with sorts them by name. The expected
// strings read these fields back, so column a appears as "a 0 2" and b as "b 2 0".
const table_entries tables{kvn::test::table_with("t", {{"a", 0, 2}, {"b", 2, 0}, {"c", 3, 1}})};

// Returns the expression names in plan order. For each one it also checks that the stored id
// equals the id that a fresh identifier of the same name computes.
std::vector<std::string> names_of(const select_plan & plan)
{
    std::vector<std::string> names;
    for (const identifier & name : plan.expression_names)
    {
        EXPECT_EQ(name.id, identifier(name.name).id);
        names.push_back(name.name);
    }
    return names;
}

// Flattens the functions map into "function type index" strings. Each selected column must name
// the same native function as its key. The strings are sorted so the comparison does not depend on
// the map's iteration order.
std::vector<std::string> functions_of(const select_plan & plan)
{
    std::vector<std::string> texts;
    for (const auto & [function, column] : plan.functions)
    {
        EXPECT_EQ(column.function, function);
        // A plain column prints as its name, for example "a 0 2". An aggregate prints wrapped, for
        // example "sum(a) 0 2".
        texts.push_back(native_function_to_string(function) + " " + std::to_string(column.type) + " " +
                        std::to_string(column.index));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(prepare_plan, expressions_names_and_functions)
{
    // select * expands in column index order: b (0), c (1), a (2). That is why the names read b,
    // c, a while the sorted functions read a, b, c. Repeated aggregates such as sum(a), sum(a)
    // keep one name each but share a single function entry. A nested expression contributes each
    // of its leaf functions once.
    const struct
    {
        const char * statement;
        kvn_error_t code;
        std::vector<std::string> names;
        std::vector<std::string> functions;
    } rows[] = {
        // The plain column "*" alone: one plain column a column, in index order.
        {"select * from t in range(2017, +1d)", kvn_e_ok, {"b", "c", "a"}, {"a 0 2", "b 2 0", "c 3 1"}},
        {"select count(*) from t in range(2017, +1d)", kvn_e_ok, {"count(b)", "count(c)", "count(a)"},
         {"count(a) 0 2", "count(b) 2 0", "count(c) 3 1"}},
        {"select * from t in range(2017, +1d) group by 1h", kvn_e_not_implemented, {}, {}},
        {"select a, * from t in range(2017, +1d)", kvn_e_not_implemented, {}, {}},
        {"select count(*), sum(a) from t in range(2017, +1d)", kvn_e_not_implemented, {}, {}},
        {"select sum(a), sum(a), max(a) from t in range(2017, +1d)", kvn_e_ok, {"sum(a)", "sum(a)", "max(a)"},
         {"max(a) 0 2", "sum(a) 0 2"}},
        {"select (sum(a)+count(b))*2, -c from t in range(2017, +1d)", kvn_e_ok, {"((sum(a)+count(b))*2)", "-(c)"},
         {"c 3 1", "count(b) 2 0", "sum(a) 0 2"}},
        {"select a, z from t in range(2017, +1d)", kvn_e_column_not_found, {}, {}},
        {"select a from t in range(2017, +1d) group by 1h", kvn_e_not_implemented, {}, {}},
        {"select sum(a) from t in range(2017, +1d) group by 1h", kvn_e_ok, {"sum(a)"}, {"sum(a) 0 2"}},
        {"select sum(a) from t in range(2017, +1d) asof(t)", kvn_e_not_implemented, {}, {}},
        {"select a from t in range(2017, +1d) asof(t)", kvn_e_ok, {"a"}, {"a 0 2"}},
    };
    for (const auto & row : rows)
    {
        // A fresh plan for every row, so no state from an earlier prepare carries over.
        select_plan plan;
        EXPECT_EQ(plan.prepare(parsed_statement(row.statement), descriptions_of({"t"}), tables), row.code)
            << row.statement;
        // On a refusal only the code is compared.
        if (row.code != kvn_e_ok) continue;
        EXPECT_EQ(names_of(plan), row.names) << row.statement;
        EXPECT_EQ(functions_of(plan), row.functions) << row.statement;
        // Every named expression has exactly one compiled expression beside it.
        EXPECT_EQ(plan.expressions.size(), row.names.size()) << row.statement;
    }
}

TEST(prepare_plan, row_window_tables_and_refusal_without_tables)
{
    const select_statement statement = parsed_statement("select a from t in range(2017, +1d) limit 10 offset 5");
    select_plan plan;
    // With an empty table list, prepare refuses with kvn_e_invalid_argument. Limit stays 0 and no
    // window is made, so the row window is never taken from the statement.
    EXPECT_EQ(plan.prepare(statement, descriptions_of({"t"}), {}), kvn_e_invalid_argument);
    EXPECT_EQ(plan.limit, 0u);
    EXPECT_TRUE(plan.intervals.empty());

    // The same plan object is prepared again, this time with tables. It takes limit 10, offset 5
    // and the statement's table descriptions.
    ASSERT_EQ(plan.prepare(statement, descriptions_of({"t"}), tables), kvn_e_ok);
    EXPECT_EQ(plan.limit, 10u);
    EXPECT_EQ(plan.offset, 5u);
    EXPECT_EQ(plan.tables, descriptions_of({"t"}));
}

// The as-of table is read beside the statement's own; when its name sorts first, the statement's
// columns must still resolve against the statement's table.
TEST(prepare_plan, columns_resolve_against_the_statements_tables_not_the_asof_table)
{
    // a_ref sorts before t. t's columns have type and index values that differ from a_ref's, so a
    // column taken from the wrong table would show up in the function strings.
    const table_entries with_asof{kvn::test::table_with("a_ref", {{"x", 0, 0}, {"y", 0, 1}}),
                                  kvn::test::table_with("t", {{"a", 1, 4}, {"b", 2, 5}})};
    {
        select_plan plan;
        ASSERT_EQ(plan.prepare(parsed_statement("select a from t in range(2017, +1d) where b > 1 asof(a_ref)"),
                               descriptions_of({"t"}), with_asof),
                  kvn_e_ok);
        // Both the selected a and the where column b carry t's type and index.
        EXPECT_EQ(functions_of(plan), (std::vector<std::string>{"a 1 4", "b 2 5"}));
    }
    {
        select_plan plan;
        ASSERT_EQ(plan.prepare(parsed_statement("select * from t in range(2017, +1d) asof(a_ref)"),
                               descriptions_of({"t"}), with_asof),
                  kvn_e_ok);
        // * expands to t's columns only, in index order: a (4), then b (5).
        EXPECT_EQ(names_of(plan), (std::vector<std::string>{"a", "b"}));
    }
    {
        // A column of the as-of table alone is not one of the statement's.
        select_plan plan;
        EXPECT_EQ(plan.prepare(parsed_statement("select x from t in range(2017, +1d) asof(a_ref)"),
                               descriptions_of({"t"}), with_asof),
                  kvn_e_column_not_found);
    }
    {
        // The statement reads the as-of table itself.
        select_plan plan;
        EXPECT_EQ(plan.prepare(parsed_statement("select x from a_ref in range(2017, +1d) asof(a_ref)"),
                               descriptions_of({"a_ref"}), with_asof),
                  kvn_e_ok);
    }
    {
        // Without descriptions, any table but the as-of table.
        select_plan plan;
        EXPECT_EQ(plan.prepare(parsed_statement("select a from t in range(2017, +1d) asof(a_ref)"), {}, with_asof),
                  kvn_e_ok);
    }
    {
        // Only the as-of table was read: the statement has no table of its own to resolve against.
        select_plan plan;
        EXPECT_EQ(plan.prepare(parsed_statement("select x from t in range(2017, +1d) asof(a_ref)"),
                               descriptions_of({"t"}), {with_asof.front()}),
                  kvn_e_invalid_argument);
    }
}

const kvn::timespec day{1'483'228'800, 0}; // 2017-01-01

// `seconds` after the start of that day.
kvn::timespec day_at(std::int64_t seconds)
{
    // Nanoseconds stay zero, so every window in these tests starts and ends on a whole second.
    return kvn::timespec{day.tv_sec + seconds, 0};
}

TEST(prepare_plan, time_windows)
{
    // Parses a group by suffix just to obtain the duration exactly as the parser builds it. Only
    // group_by is kept.
    const auto d = [](const char * text) { return parsed_statement(std::string("select sum(a) from t in range(2017, +1d) group by ") + text).group_by; };
    // A zero duration means no grouping: each range becomes one window.
    const kvn::time::duration none{};
    const struct
    {
        const char * name;
        std::vector<interval> ranges;
        kvn::time::duration step;
        std::vector<interval> expected;
    } rows[] = {
        {"an empty range adds no window", {{day_at(0), day_at(0)}}, d("1h"), {}},
        {"an empty range without grouping adds none either", {{day_at(5), day_at(5)}}, none, {}},
        {"each range one window without grouping", {{day_at(3600), day_at(7200)}, {day_at(0), day_at(60)}}, none,
         {{day_at(0), day_at(60)}, {day_at(3600), day_at(7200)}}},
        {"equal windows once", {{day_at(0), day_at(60)}, {day_at(0), day_at(60)}}, none, {{day_at(0), day_at(60)}}},
        {"2 h 30 min by 1 h", {{day_at(0), day_at(9000)}}, d("1h"), {{day_at(0), day_at(3600)}, {day_at(3600), day_at(7200)}, {day_at(7200), day_at(9000)}}},
        {"overlapping ranges give their windows once", {{day_at(0), day_at(7200)}, {day_at(3600), day_at(7200)}}, d("1h"),
         {{day_at(0), day_at(3600)}, {day_at(3600), day_at(7200)}}},
        {"by calendar month", {{day_at(0), day_at(86'400 * 59)}}, kvn::time::make_months(1),
         {{day_at(0), day_at(86'400 * 31)}, {day_at(86'400 * 31), day_at(86'400 * 59)}}},
    };
    for (const auto & row : rows)
    {
        // Ranges and the step are set directly on a default statement, so make_time_windows is
        // tested without the parser or prepare.
        select_statement statement;
        statement.ranges.assign(row.ranges.begin(), row.ranges.end());
        statement.group_by = row.step;
        select_plan plan;
        ASSERT_EQ(plan.make_time_windows(statement), kvn_e_ok) << row.name;
        // intervals is copied into a vector so it can be compared with the expected list.
        EXPECT_EQ(std::vector<interval>(plan.intervals.begin(), plan.intervals.end()), row.expected) << row.name;
    }
}

// A group-by step that does not move time forward would never reach a range's end, and a small one
// over long ranges would make windows without bound: both are refused before a window is made.
TEST(prepare_plan, group_by_steps_that_are_refused)
{
    // Builds a duration by letting the lambda set fields on a default one. This allows
    // hand-written field combinations such as one day minus 86,400 seconds.
    const auto step = [](auto make) {
        kvn::time::duration d;
        make(d);
        return d;
    };
    // Every row must be refused with kvn_e_invalid_argument. For the cap rows: 0.1 s steps over
    // two days make 1,728,000 windows. 1 s steps over two ranges of 600,000 s each make 1,200,000
    // windows together, though each range alone stays under the cap.
    const struct
    {
        const char * name;
        kvn::time::duration group_by;
        std::vector<interval> ranges;
    } rows[] = {
        {"negative days", kvn::time::make_days(-1), {{day_at(0), day_at(86'400 * 3)}}},
        {"negative seconds", step([](auto & d) { d.seconds = -3600; }), {{day_at(0), day_at(86'400)}}},
        {"negative nanoseconds", step([](auto & d) { d.nanoseconds = -1; }), {{day_at(0), day_at(1)}}},
        {"a day less a day of seconds", step([](auto & d) { d.days = 1; d.seconds = -86'400; }), {{day_at(0), day_at(86'400)}}},
        {"infinite months", step([](auto & d) { d.months = kvn::time::calendar_count::pos_infinity(); }),
         {{day_at(0), day_at(86'400)}}},
        {"more windows than the cap", step([](auto & d) { d.nanoseconds = 100'000'000; }), {{day_at(0), day_at(2 * 86'400)}}},
        {"the cap over several ranges", step([](auto & d) { d.seconds = 1; }),
         {{day_at(0), day_at(600'000)}, {day_at(1'000'000), day_at(1'600'000)}}},
    };
    for (const auto & row : rows)
    {
        // Parsed for its select list and table; the ranges and step are then overwritten.
        select_statement statement = parsed_statement("select sum(a) from t in range(2017, +1d)");
        statement.ranges.assign(row.ranges.begin(), row.ranges.end());
        statement.group_by = row.group_by;
        select_plan plan;
        EXPECT_EQ(plan.prepare(statement, descriptions_of({"t"}), tables), kvn_e_invalid_argument) << row.name;
        // A refused prepare leaves neither windows nor functions behind.
        EXPECT_TRUE(plan.intervals.empty()) << row.name;
        EXPECT_TRUE(plan.functions.empty()) << row.name;
    }

    // Up to the cap and past it by one window, whole or a part of a step.
    const struct
    {
        // With 1 s steps, 999,999 s make 999,999 windows and 1,000,000 s make exactly the cap. A
        // range ending half a second into second 999,999 adds a partial window, giving 1,000,000.
        // Ending one nanosecond past 1,000,000 s needs a 1,000,001st window, so it is refused.
        interval range;
        std::size_t windows; // 0: refused
    } counts[] = {
        {{day_at(0), day_at(999'999)}, 999'999},
        {{day_at(0), day_at(1'000'000)}, 1'000'000},
        {{day_at(0), kvn::timespec{day_at(999'999).tv_sec, 500'000'000}}, 1'000'000},
        {{day_at(0), kvn::timespec{day_at(1'000'000).tv_sec, 1}}, 0},
        {{day_at(0), day_at(1'000'001)}, 0},
    };
    for (const auto & c : counts)
    {
        select_statement statement = parsed_statement("select sum(a) from t in range(2017, +1d)");
        statement.ranges = {c.range};
        statement.group_by.seconds = 1;
        select_plan plan;
        // Labels each failure by the range's whole seconds and its end's nanoseconds, the two
        // values the rows vary.
        const auto shown = ::testing::PrintToString(c.range.end.tv_sec - c.range.begin.tv_sec) + " s and " +
                           ::testing::PrintToString(c.range.end.tv_nsec) + " ns";
        EXPECT_EQ(plan.prepare(statement, descriptions_of({"t"}), tables), c.windows ? kvn_e_ok : kvn_e_invalid_argument)
            << shown;
        // On a refusal the count must be 0, matching the row's 0.
        EXPECT_EQ(plan.intervals.size(), c.windows) << shown;
    }
}

TEST(prepare_plan, constant_conditions_leave_the_top_alone)
{
    select_plan plan;
    plan.asof_points.push_back(kvn::timespec{1, 0});
    // Not constant while as-of points are loaded: not available.
    EXPECT_EQ(plan.prepare(parsed_statement("select a from t in range(2017, +1d) where a > 1"), descriptions_of({"t"}),
                           tables),
              kvn_e_not_implemented);
    // Constant conditions are accepted even with as-of points loaded.
    for (const char * where : {"true", "false"})
    {
        select_plan constant;
        constant.asof_points.push_back(kvn::timespec{1, 0});
        ASSERT_EQ(constant.prepare(parsed_statement(std::string("select a, sum(b) from t in range(2017, +1d) where ") + where),
                                   descriptions_of({"t"}), tables),
                  kvn_e_ok);
        EXPECT_EQ(constant.where_top.index(), 0u);
        EXPECT_EQ(std::get<identifier>(constant.where_top).name, "");
        // The top stays the default empty identifier in both cases. true records no column
        // condition, while false records one for each read column, a and b.
        EXPECT_EQ(constant.column_conditions.size(), where == std::string("true") ? 0u : 2u);
    }
}

} // namespace
