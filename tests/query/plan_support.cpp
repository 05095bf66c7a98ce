/*
 * Builds the inputs shared by the plan suites: a parsed select statement, a table entry with its
 * columns sorted by identifier, table descriptions built from names, and a compact text of a split
 * where top. describe_top recurses through the variant, printing identifier leaves by name and
 * nodes by a name picked from the variant's index.
 */
#include "plan_support.hpp"

#include "kvn/query/parse/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kvn::test {

using namespace kvn::query;

select_statement parsed_statement(const std::string & text)
{
    select_statement statement;
    const kvn::error_code result = parse_select_query(text, statement, kvn::timespec{1'500'000'000, 0});
    // A failed parse is recorded as a test failure, but the statement is still returned, so the
    // caller goes on with whatever was filled.
    EXPECT_FALSE(result) << text;
    return statement;
}

table_entry table_with(const char * name,
                       std::initializer_list<std::tuple<const char *, std::uint8_t, std::uint64_t>> columns)
{
    table_entry table{identifier(name), {}};
    for (const auto & [column, type, index] : columns) table.columns.push_back({identifier(column), type, index});
    // Sorts with identifier's operator<, so a list given as b, a comes back as a, b.
    std::sort(table.columns.begin(), table.columns.end(),
              [](const column_entry & a, const column_entry & b) { return a.identifier < b.identifier; });
    return table;
}

std::vector<table_description> descriptions_of(std::initializer_list<const char *> names)
{
    std::vector<table_description> descriptions;
    // Each description carries the name's identifier, with both other fields zero.
    for (const char * name : names) descriptions.push_back({identifier(name), 0, 0});
    return descriptions;
}

std::string describe_top(const sub_conditional_expression & top)
{
    // Indexed by top.index(), so the order must follow the variant's alternatives. Slot 0 is the
    // identifier leaf, which prints its own name instead.
    static const char * const names[] = {"",         "and_",       "or_",   "equal",  "not_equal",
                                         "less",     "less_equal", "greater", "greater_equal", "not_",
                                         "negation", "plus",       "minus", "times",  "divide",
                                         "bitwise_and", "match",   "no_match", "insensitive_match",
                                         "no_insensitive_match"};
    return std::visit(
        [&](const auto & value) -> std::string {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, identifier>)
                return value.name;
            else if constexpr (requires { value->operand; })
                return std::string(names[top.index()]) + "(" + describe_top(value->operand) + ")";
            else
                return std::string(names[top.index()]) + "(" + describe_top(value->lhs) + ", " +
                       describe_top(value->rhs) + ")";
        },
        top);
}

} // namespace kvn::test
