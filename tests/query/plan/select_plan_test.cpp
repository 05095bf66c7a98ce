/*
 * Checks select_plan's containers and helper types by hand, with no parsing or preparation.
 * Covered are: a plan's default state, keys that match by name whatever their id words,
 * columns_by_identifier, range_bitmap's row times and whole-segment rule, deep copies of sub
 * conditional expressions, and name-ordered storage in sub_expression_map. Each test builds its
 * objects directly and checks one rule.
 */
#include "kvn/query/language/describe.hpp"
#include "kvn/query/plan/select_plan.hpp"
#include "kvn/query/plan/sub_condition.hpp"

#include "../plan_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::kernel::aggregation_type;

TEST(select_plan, a_new_plan_is_empty)
{
    // A default plan has every container empty, offset, limit and scanned_rows at zero, and a
    // where_top holding an empty identifier with a default id.
    const select_plan plan;
    EXPECT_TRUE(plan.expressions.empty());
    EXPECT_TRUE(plan.expression_names.empty());
    EXPECT_TRUE(plan.intervals.empty());
    EXPECT_TRUE(plan.asof_points.empty());
    EXPECT_EQ(plan.offset, 0u);
    EXPECT_EQ(plan.limit, 0u);
    EXPECT_TRUE(plan.tables.empty());
    EXPECT_TRUE(plan.functions.empty());
    EXPECT_TRUE(plan.column_conditions.empty());
    EXPECT_TRUE(plan.column_results.empty());
    EXPECT_EQ(plan.scanned_rows, 0u);
    // ASSERT first, because std::get on another alternative would throw.
    ASSERT_EQ(plan.where_top.index(), 0u);
    EXPECT_EQ(std::get<identifier>(plan.where_top).name, "");
    EXPECT_EQ(std::get<identifier>(plan.where_top).id, kvn::id{});
}

// A key built with other words than its name's hash (decoded, or built field by field) is still
// the same key: the maps would otherwise keep two entries, or miss the one they hold.
TEST(select_plan, keys_of_one_name_are_one_key_whatever_their_words)
{
    identifier plain("price");
    identifier other_words = plain;
    other_words.id = kvn::id{1, 2, 3, 4};

    // The hashes match although the id words differ, so here the hash follows the name alone.
    EXPECT_EQ(identifier_hash{}(plain), identifier_hash{}(other_words));
    EXPECT_EQ(native_function_hash{}(native_function{aggregation_type::sum, plain}),
              native_function_hash{}(native_function{aggregation_type::sum, other_words}));

    select_plan plan;
    plan.column_conditions.emplace(plain, true);
    // emplace finds the existing key and leaves its value true.
    EXPECT_FALSE(plan.column_conditions.emplace(other_words, false).second);
    ASSERT_EQ(plan.column_conditions.size(), 1u);
    EXPECT_EQ(plan.column_conditions.count(other_words), 1u);
    EXPECT_EQ(std::get<bool>(plan.column_conditions.at(other_words)), true);

    // operator[] inserts a default entry; the second call finds the first entry instead of adding
    // one.
    plan.column_results[plain];
    plan.column_results[other_words];
    EXPECT_EQ(plan.column_results.size(), 1u);

    const native_function sum{aggregation_type::sum, plain};
    plan.add_function(sum, selected_column{sum, 0, 7});
    // add_function keeps the first entry for a key: this call's index 9 is dropped and 7 stays.
    plan.add_function(native_function{aggregation_type::sum, other_words}, selected_column{sum, 2, 9});
    ASSERT_EQ(plan.functions.size(), 1u);
    EXPECT_EQ(plan.functions.begin()->second.index, 7u);
}

TEST(select_plan, columns_by_identifier_has_one_entry_a_column)
{
    select_plan plan;
    for (const native_function & f : {native_function{aggregation_type::sum, identifier("a")},
                                      native_function{aggregation_type::max, identifier("a")},
                                      native_function{aggregation_type::none, identifier("b")}})
        plan.add_function(f, selected_column{f, 0, 0});
    // sum(a) and max(a) collapse into one entry for a, and b keeps its none function: two entries
    // in name order.
    const auto columns = plan.columns_by_identifier();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns.begin()->first.name, "a");
    // Only the column of a's entry is checked; which of a's two functions remains is not asserted.
    EXPECT_EQ(columns.begin()->second.column.name, "a");
    EXPECT_EQ(columns.nth(1)->first.name, "b");
    EXPECT_EQ(columns.nth(1)->second, (native_function{aggregation_type::none, identifier("b")}));
}

// row_time adds the base in milliseconds to the row's offset in nanoseconds, then normalizes so
// tv_nsec lies in [0, 1e9). For example, 500 ms + 1.1e9 ns = 1.6 s gives {1, 600000000}. -1500 ms
// - 0.6e9 ns = -2.1 s gives {-3, 900000000}. -999 ms - 999999999 ns gives {-2, 1000001}.
TEST(range_bitmap, row_times)
{
    const struct
    {
        std::int64_t base;
        std::int64_t offset;
        kvn::timespec expected;
    } rows[] = {
        {500, 1'100'000'000, {1, 600'000'000}},
        {1'500, 100'000'000, {1, 600'000'000}},
        {900, 900'000'000, {1, 800'000'000}},
        {1'800, 0, {1, 800'000'000}},
        {0, 0, {0, 0}},
        {-1, 0, {-1, 999'000'000}},
        {0, -1, {-1, 999'999'999}},
        {-1'500, -600'000'000, {-3, 900'000'000}},
        {999, 999'999'999, {1, 998'999'999}},
        {-999, -999'999'999, {-2, 1'000'001}},
    };
    for (const auto & row : rows)
    {
        range_bitmap segment;
        segment.base = row.base;
        segment.offsets = {row.offset};
        EXPECT_EQ(range_bitmap::row_time(segment, 0), row.expected) << row.base << " ms + " << row.offset << " ns";
        // An index past the single offset yields {0, 0}.
        EXPECT_EQ(range_bitmap::row_time(segment, 1), (kvn::timespec{0, 0}));
    }
}

TEST(range_bitmap, a_segment_is_whole_with_one_bit_a_row)
{
    // Builds a segment with the given numbers of bitmap words, rows and offsets, all zero.
    const auto segment = [](std::size_t words, std::uint64_t row_count, std::size_t offsets) {
        range_bitmap s;
        s.bitmap.assign(words, 0);
        s.row_count = row_count;
        s.offsets.assign(offsets, 0);
        return s;
    };
    // Whole means ceil(row_count / 64) words and exactly row_count offsets. For example, 65 rows
    // need 2 words and 65 offsets.
    EXPECT_TRUE(segment(0, 0, 0).is_whole());
    EXPECT_TRUE(segment(1, 1, 1).is_whole());
    EXPECT_TRUE(segment(1, 64, 64).is_whole());
    EXPECT_TRUE(segment(2, 65, 65).is_whole());
    EXPECT_FALSE(segment(1, 65, 65).is_whole());  // a word short
    EXPECT_FALSE(segment(3, 65, 65).is_whole());  // a word too many
    EXPECT_FALSE(segment(2, 70, 65).is_whole());  // more bits than rows
    EXPECT_FALSE(segment(0, 0, 3).is_whole());    // rows without bits
}

TEST(sub_conditional_expression, a_copy_is_deep)
{
    auto original = std::make_unique<sub_conditional_expression>(
        make_sub_binary<and_>(sub_conditional_expression(identifier("a")), sub_conditional_expression(identifier("b"))));
    // The copy must own its own node: its address differs from the original's, and it still reads
    // and_(a, b) after the original is destroyed.
    const sub_conditional_expression copy = *original;
    const auto & node = std::get<binary_sub_node<and_>>(*original);
    EXPECT_NE(&std::get<binary_sub_node<and_>>(copy).get(), &node.get());
    original.reset();
    // Index 1 is the and_ alternative, matching describe_top's name table.
    ASSERT_EQ(copy.index(), 1u);
    EXPECT_EQ(kvn::test::describe_top(copy), "and_(a, b)");
    // The copied leaf keeps the id that identifier("a") computes.
    EXPECT_EQ(std::get<identifier>(std::get<1>(copy)->lhs).id, identifier("a").id);
}

TEST(sub_expression_map, entries_keep_name_order_and_the_first_condition_of_a_name)
{
    sub_expression_map map;
    // Each node is a greater comparison whose dependency list names its own column, which the loop
    // below checks.
    const auto node = [](const char * column, std::int64_t value) {
        binary_conditional_expression_operation<greater> n(identifier(column), value);
        n.dependencies.push_back(identifier(column));
        return n;
    };
    EXPECT_TRUE(store_sub_expression(map, identifier("m"), node("m", 1)).second);
    EXPECT_TRUE(store_sub_expression(map, identifier("a"), node("a", 2)).second);
    EXPECT_TRUE(store_sub_expression(map, identifier("z"), node("z", 3)).second);
    EXPECT_TRUE(store_sub_expression(map, identifier("B"), node("B", 4)).second);
    EXPECT_TRUE(store_sub_expression(map, identifier("b"), node("b", 5)).second);

    // A second store under m is rejected, and the returned position points at the first condition,
    // greater(m, 1), not the one with 99.
    const auto [position, inserted] = store_sub_expression(map, identifier("m"), node("m", 99));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(describe(position->second), "greater(m, 1)");

    std::vector<std::string> names;
    for (const auto & [column, condition] : map)
    {
        names.push_back(column.name);
        EXPECT_EQ(condition.index(), which::greater);
        EXPECT_EQ(std::get<which::greater>(condition)->dependencies.front(), column);
    }
    // Iteration follows name order, with uppercase B before lowercase a, as a byte-wise comparison
    // orders them.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "m", "z"}));
}

} // namespace
