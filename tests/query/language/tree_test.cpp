/*
 * Tests the condition tree, a variant whose alternatives sit at fixed indexes. Leaves come first,
 * then one owning node type per operator. Building a node moves its operands in, copying is deep,
 * moving hands over the same nodes, and a copy or build that runs out of memory leaves its target
 * and operands unchanged. Each node records its depth. The same file covers identifier hashing and
 * ordering, regex literals and whole-string matching, truth values of constants, in-place
 * nanosecond arithmetic on timespec, negated find terms, the empty select_statement and
 * select-expression nodes.
 */
#include "kvn/query/language/condition.hpp"
#include "kvn/query/language/describe.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/query/language/duration.hpp"

#include "kvn/alias.hpp"

#include "../allocation_failure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace kvn::query;

// Wraps a name as a conditional_expression so it can stand as an operand of make_binary and
// make_unary.
conditional_expression id(const char * name)
{
    return identifier(name);
}

TEST(condition_tree, alternatives_keep_their_fixed_index)
{
    // A default-built tree holds the int64 alternative, with value 0.
    EXPECT_EQ(conditional_expression().index(), 0u);
    EXPECT_EQ(std::get<std::int64_t>(conditional_expression()), 0);

    const struct
    {
        conditional_expression value;
        std::size_t expected;
    } rows[] = {
        {std::int64_t{5}, 0},
        {1.5, 1},
        {true, 2},
        {kvn::timespec{1, 2}, 3},
        {std::string("text"), 4},
        {identifier("x"), 5},
        {regex(1, "a"), 6},
        {make_binary<and_>(id("a"), id("b")), 7},
        {make_binary<or_>(id("a"), id("b")), 8},
        {make_binary<equal>(id("a"), id("b")), 9},
        {make_binary<not_equal>(id("a"), id("b")), 10},
        {make_binary<less>(id("a"), id("b")), 11},
        {make_binary<less_equal>(id("a"), id("b")), 12},
        {make_binary<greater>(id("a"), id("b")), 13},
        {make_binary<greater_equal>(id("a"), id("b")), 14},
        {make_unary<not_>(id("a")), 15},
        {make_unary<negation>(id("a")), 16},
        {make_binary<plus>(id("a"), id("b")), 17},
        {make_binary<minus>(id("a"), id("b")), 18},
        {make_binary<times>(id("a"), id("b")), 19},
        {make_binary<divide>(id("a"), id("b")), 20},
        {make_binary<bitwise_and>(id("a"), id("b")), 21},
        {make_binary<match>(id("a"), regex(1, "b")), 22},
        {make_binary<no_match>(id("a"), regex(1, "b")), 23},
        {make_binary<insensitive_match>(id("a"), regex(0, "b")), 24},
        {make_binary<no_insensitive_match>(id("a"), regex(0, "b")), 25},
        // Building from a node selects the node's own alternative.
        {binary_conditional_expression_operation<minus>(1.0, 2.0), 18},
        {unary_conditional_expression_operation<not_>(true), 15},
    };
    // describe gives the failing row a readable text in the test output.
    for (const auto & row : rows) EXPECT_EQ(row.value.index(), row.expected) << describe(row.value);

    // index_of_operator gives, at compile time, the same index that a node built for that operator
    // reports at run time.
    EXPECT_EQ(index_of_operator<and_>, 7u);
    EXPECT_EQ(index_of_operator<not_>, 15u);
    EXPECT_EQ(index_of_operator<negation>, 16u);
    EXPECT_EQ(index_of_operator<no_insensitive_match>, 25u);
}

TEST(condition_tree, new_nodes_have_empty_dependency_lists)
{
    const conditional_expression node = make_binary<or_>(make_binary<equal>(id("a"), std::int64_t{1}), id("b"));
    // Building a node never fills its dependency list, neither at the top nor in a nested operand.
    EXPECT_TRUE(get_binary<or_>(node)->dependencies.empty());
    EXPECT_TRUE(get_binary<equal>(get_binary<or_>(node)->lhs)->dependencies.empty());
}

TEST(condition_tree, copies_are_deep_and_survive_their_source)
{
    auto source = std::make_unique<conditional_expression>(
        make_binary<and_>(make_unary<not_>(make_binary<less>(id("x"), std::int64_t{3})), std::string("s")));
    // Deep copy: every node of the copy is newly allocated, so the node pointers below differ
    // between source and copy.
    conditional_expression copy = *source;

    // No node is shared.
    const auto * source_top = get_binary<and_>(*source);
    const auto * copy_top = get_binary<and_>(copy);
    ASSERT_NE(source_top, nullptr);
    ASSERT_NE(copy_top, nullptr);
    EXPECT_NE(source_top, copy_top);
    EXPECT_NE(get_unary<not_>(source_top->lhs), get_unary<not_>(copy_top->lhs));

    // A dependency added to the source after the copy is not seen in the copy, which shows that
    // the two trees hold separate nodes.
    std::get<binary_node<and_>>(*source)->dependencies.push_back(identifier("changed"));
    EXPECT_TRUE(copy_top->dependencies.empty());

    // Destroying the source leaves the copy whole; describe still walks it down to the string
    // leaf.
    source.reset();
    EXPECT_EQ(describe(copy), "and_(not_(less(x, 3)), 's')");
}

TEST(condition_tree, moving_hands_the_nodes_over)
{
    conditional_expression source = make_binary<plus>(id("a"), make_binary<times>(id("b"), id("c")));
    const auto * top = get_binary<plus>(source);
    const auto * inner = get_binary<times>(top->rhs);

    // A move keeps node addresses: both the top node and the nested times node are the same
    // objects in the target.
    conditional_expression moved = std::move(source);
    EXPECT_EQ(get_binary<plus>(moved), top);
    EXPECT_EQ(get_binary<times>(get_binary<plus>(moved)->rhs), inner);

    // Building a node moves its operands in: the subtree is not copied.
    conditional_expression bigger = make_binary<minus>(std::move(moved), std::int64_t{1});
    EXPECT_EQ(get_binary<plus>(get_binary<minus>(bigger)->lhs), top);
}

TEST(condition_tree, a_failed_copy_leaves_the_target_as_it_was)
{
    const conditional_expression source =
        make_binary<or_>(make_binary<equal>(id("alpha"), std::string(100, 'v')), make_unary<negation>(id("beta")));
    conditional_expression target = make_binary<less>(id("t"), std::int64_t{1});
    const std::string before = describe(target);

    // The first lambda attempts the assignment while allocations fail. The second requires that
    // the target then still describe as before, so a failed copy never leaves a half-assigned
    // tree.
    kvn::test::for_each_failing_allocation([&] { target = source; },
                                           [&] { EXPECT_EQ(describe(target), before); });
    // After the failing runs an assignment has gone through, and the target now matches the
    // source.
    EXPECT_EQ(describe(target), describe(source));
}

TEST(condition_tree, building_a_node_moves_its_operands_only_once_it_has_memory)
{
    conditional_expression left = make_binary<plus>(id("a"), std::string(64, 's'));
    conditional_expression right = id("b");
    conditional_expression built;
    // Each failing run must leave left and right with their full contents. The operands are only
    // moved once the new node's memory has been obtained, so a failure loses neither of them.
    kvn::test::for_each_failing_allocation(
        [&] { built = make_binary<less>(std::move(left), std::move(right)); },
        [&] {
            EXPECT_EQ(describe(left), "plus(a, '" + std::string(64, 's') + "')");
            EXPECT_EQ(describe(right), "b");
        });
    EXPECT_EQ(describe(built), "less(plus(a, '" + std::string(64, 's') + "'), b)");
}

TEST(condition_tree, nodes_record_their_depth)
{
    // Leaves have depth 0, and a node is one deeper than its deepest operand.
    EXPECT_EQ(depth_of(id("x")), 0u);
    EXPECT_EQ(depth_of(conditional_expression(std::int64_t{1})), 0u);
    conditional_expression chain = id("x");
    // Worked example: equal(y, 1.0) has depth 1, so the first or_ over x is 2. Each of the
    // remaining nine wraps adds one, which gives 11.
    for (int i = 0; i < 10; ++i) chain = make_binary<or_>(std::move(chain), make_binary<equal>(id("y"), 1.0));
    EXPECT_EQ(depth_of(chain), 11u);
    const conditional_expression negated = make_unary<negation>(make_unary<negation>(std::int64_t{5}));
    // Two negations over a literal give depth 2.
    EXPECT_EQ(depth_of(negated), 2u);
    // A copy keeps it.
    const conditional_expression copy = chain;
    EXPECT_EQ(depth_of(copy), 11u);
}

TEST(identifier_type, id_is_the_alias_hash_of_the_name)
{
    const identifier a("column one");
    // The id is alias_hash of the name, so equal names give equal ids.
    EXPECT_EQ(a.id, kvn::alias_hash(std::string("column one")));
    EXPECT_EQ(identifier("column one").id, a.id);
    EXPECT_EQ(identifier("*").id, kvn::alias_hash(std::string("*")));
    // A default identifier has an empty name and a value-initialized id.
    EXPECT_EQ(identifier().id, kvn::id{});
    EXPECT_TRUE(identifier().name.empty());
}

TEST(identifier_type, order_is_bytewise_unsigned_with_prefixes_first)
{
    // Bytes compare as unsigned and a prefix sorts first. 'B' (0x42) is below 'a' (0x61), "a" is
    // below "ab", and "ab" is below "b".
    EXPECT_LT(identifier("B"), identifier("a"));
    EXPECT_LT(identifier("a"), identifier("ab"));
    EXPECT_LT(identifier("ab"), identifier("b"));
    // The first byte, 0xC3, is above 'z' (0x7A) only when bytes compare unsigned; a signed char
    // would put it below.
    EXPECT_LT(identifier("z"), identifier("\xC3\xA9"));
    EXPECT_EQ(identifier("x"), identifier("x"));
}

TEST(regex_literal, builders_set_the_case_flag_and_compile_once)
{
    const auto m = make_match(id("x"), "ab.*");
    // make_match and make_no_match set case_sensitive to 1, and the two insensitive builders set
    // it to 0.
    EXPECT_EQ(std::get<regex>(m.rhs).case_sensitive, 1);
    const auto nm = make_no_match(id("x"), "ab");
    EXPECT_EQ(std::get<regex>(nm.rhs).case_sensitive, 1);
    const auto im = make_insensitive_match(id("x"), "ab");
    EXPECT_EQ(std::get<regex>(im.rhs).case_sensitive, 0);
    const auto nim = make_no_insensitive_match(id("x"), "ab");
    EXPECT_EQ(std::get<regex>(nim.rhs).case_sensitive, 0);
    EXPECT_TRUE(m.dependencies.empty());
    // describe shows a regex between slashes and adds i when the case flag is 0.
    EXPECT_EQ(describe(conditional_expression(nim)), "no_insensitive_match(x, /ab/i)");

    EXPECT_TRUE(regex_full_match(std::get<regex>(m.rhs), "abc"));
    EXPECT_FALSE(regex_full_match(std::get<regex>(m.rhs), "ABc"));
    EXPECT_TRUE(regex_full_match(std::get<regex>(im.rhs), "AB"));
    // The match is against the whole string, so the pattern "ab" fails on "xAB" even without
    // regard to case.
    EXPECT_FALSE(regex_full_match(std::get<regex>(im.rhs), "xAB"));
}

TEST(regex_literal, invalid_patterns_raise_code_4_of_the_query_category)
{
    // Each malformed pattern makes the builder throw kvn::error_code 4 of query_category.
    for (const char * pattern : {"(", "[", "a{2,1}", "*a"})
    {
        try
        {
            (void)make_match(id("x"), pattern);
            ADD_FAILURE() << pattern;
        }
        catch (const kvn::error_code & failure)
        {
            EXPECT_EQ(failure, kvn::error_code(4, query_category())) << pattern;
            EXPECT_EQ(failure.message(), "the regular expression is invalid");
        }
    }
    // Constructing a regex does not compile it, so a bad pattern does not fail here. compile()
    // returns the error instead of throwing and leaves compiled empty.
    regex literal(1, "(");
    EXPECT_EQ(literal.compile(), kvn::error_code(4, query_category()));
    EXPECT_FALSE(literal.compiled);
}

TEST(regex_literal, copies_share_the_compiled_automaton_and_outlive_the_source)
{
    auto source = std::make_unique<conditional_expression>(make_match(id("x"), "a+b"));
    const regex & literal = std::get<regex>(get_binary<match>(*source)->rhs);
    // The builder has already compiled the pattern, so the automaton exists before any match.
    const auto * automaton = literal.compiled.get();
    ASSERT_NE(automaton, nullptr);

    const conditional_expression copy = *source;
    const regex & copied = std::get<regex>(get_binary<match>(copy)->rhs);
    // A copy holds the same automaton, not a recompiled one. Matching still works after the source
    // is destroyed, so the automaton's lifetime is shared between the copies.
    EXPECT_EQ(copied.compiled.get(), automaton);
    source.reset();
    EXPECT_TRUE(regex_full_match(copied, "aaab"));
    EXPECT_FALSE(regex_full_match(copied, "aaabc"));
}

TEST(regex_literal, matching_is_whole_string_and_the_default_literal_matches_nothing)
{
    const regex abc = std::get<regex>(make_match(id("x"), "abc").rhs);
    EXPECT_TRUE(regex_full_match(abc, "abc"));
    EXPECT_FALSE(regex_full_match(std::get<regex>(make_match(id("x"), "b").rhs), "abc"));
    EXPECT_TRUE(regex_full_match(std::get<regex>(make_match(id("x"), ".*b.*").rhs), "abc"));
    // A default regex has no compiled automaton and matches nothing, not even the empty string.
    EXPECT_FALSE(regex_full_match(regex(), "abc"));
    EXPECT_FALSE(regex_full_match(regex(), ""));
}

TEST(regex_literal, long_subjects_and_patterns_do_not_exhaust_the_stack)
{
    // A matcher that recursed per character would overflow the stack on these.
    const std::string long_subject(2'000'000, 'a');
    EXPECT_TRUE(regex_full_match(std::get<regex>(make_match(id("x"), ".*").rhs), long_subject));
    EXPECT_TRUE(regex_full_match(std::get<regex>(make_match(id("x"), "[ab]*").rhs), long_subject));
    EXPECT_TRUE(regex_full_match(std::get<regex>(make_match(id("x"), "(a|b)*").rhs), std::string(20'000, 'b')));
    const std::string long_pattern(200'000, 'a');
    EXPECT_TRUE(regex_full_match(std::get<regex>(make_match(id("x"), long_pattern).rhs), long_pattern));
    // Deep nesting in a pattern is refused as invalid, and a repetition count is not unrolled.
    EXPECT_THROW((void)make_match(id("x"), std::string(50'000, '(') + std::string(50'000, ')')), kvn::error_code);
    // A repetition count of 30000 nested twice would mean 900 million copies if unrolled, yet the
    // match finishes and reports false.
    EXPECT_FALSE(regex_full_match(std::get<regex>(make_match(id("x"), "((a?){30000}){30000}").rhs), "b"));
    // A match past the matcher's bounds is reported, not a crash.
    EXPECT_THROW((void)regex_full_match(std::get<regex>(make_match(id("x"), "(x+x+)+y").rhs), std::string(40, 'x')),
                 std::runtime_error);
}

TEST(truth_values, of_each_kind)
{
    const struct
    {
        conditional_expression value;
        truth_value expected;
    } rows[] = {
        {std::int64_t{0}, truth_value::is_false},
        {std::int64_t{-7}, truth_value::is_true},
        {0.0, truth_value::is_false},
        {-0.0, truth_value::is_false},
        {std::numeric_limits<double>::quiet_NaN(), truth_value::not_constant},
        {std::numeric_limits<double>::infinity(), truth_value::is_true},
        {-std::numeric_limits<double>::infinity(), truth_value::is_true},
        {1e-300, truth_value::is_true},
        {true, truth_value::is_true},
        {false, truth_value::is_false},
        {kvn::timespec{0, 0}, truth_value::is_false},
        {kvn::timespec{0, 1}, truth_value::is_true},
        {kvn::timespec{-1, 0}, truth_value::is_true},
        {std::string(), truth_value::not_constant},
        {std::string("x"), truth_value::not_constant},
        {id("x"), truth_value::not_constant},
        {regex(), truth_value::not_constant},
        {make_binary<and_>(true, true), truth_value::not_constant},
        {make_unary<not_>(false), truth_value::not_constant},
    };
    for (const auto & row : rows) EXPECT_EQ(truth_value_of(row.value), row.expected) << describe(row.value);
}

TEST(nanosecond_arithmetic, carries_and_clamps)
{
    const struct
    {
        kvn::timespec start;
        bool add;
        std::int64_t n;
        kvn::timespec expected;
    } rows[] = {
        {{5, 0}, false, 5'000'000'000, {0, 0}},
        {{5, 0}, false, 5'000'000'001, {0, 0}},
        {{5, 0}, false, 1, {4, 999'999'999}},
        {{0, 10}, false, 20, {0, 0}},
        {{0, 10}, false, 10, {0, 0}},
        {{7, 100}, false, 5'000'000'200, {1, 999'999'900}},
        {{-3, 0}, false, 0, {0, 0}},
        {{1, 999'999'999}, true, 1, {2, 0}},
        {{3, 0}, true, -1, {2, 999'999'999}},
        {{3, 0}, false, -1'500'000'000, {4, 500'000'000}},
        {{-10, 0}, true, 2'500'000'000, {-8, 500'000'000}},
        // Nothing clamps an addition, and seconds wrap instead of overflowing.
        {{std::numeric_limits<std::int64_t>::max(), 999'999'999}, true, 1, {std::numeric_limits<std::int64_t>::min(), 0}},
        {{0, 999'999'999}, true, std::numeric_limits<std::int64_t>::max(), {9'223'372'037, 854'775'806}},
        // The magnitude of -2^63 is 2^63.
        {{10'000'000'000, 0}, true, std::numeric_limits<std::int64_t>::min(), {776'627'963, 145'224'192}},
        {{0, 0}, false, std::numeric_limits<std::int64_t>::min(), {9'223'372'036, 854'775'808}},
    };
    for (const auto & row : rows)
    {
        kvn::timespec t = row.start;
        const kvn::timespec & result = row.add ? kvn::add_nanoseconds(t, row.n) : kvn::subtract_nanoseconds(t, row.n);
        // Both functions change the timespec in place and return a reference to that same object.
        EXPECT_EQ(&result, &t);
        EXPECT_EQ(t.tv_sec, row.expected.tv_sec) << row.start.tv_sec << " " << row.n;
        EXPECT_EQ(t.tv_nsec, row.expected.tv_nsec) << row.start.tv_sec << " " << row.n;
    }
}

TEST(find_terms, a_negated_tag_is_held_apart)
{
    find_request request;
    request.terms.emplace_back(find_request::tag{"a"});
    // make_tag_negation puts the tag in alternative 1 behind an owning wrapper, reached through ->
    // and get().
    request.terms.push_back(make_tag_negation(find_request::tag{"b"}));
    request.terms.emplace_back(find_request::entry_type{kvn::kernel::entry_type::ts});
    ASSERT_EQ(request.terms.size(), 3u);
    EXPECT_EQ(request.terms[1].index(), 1u);
    EXPECT_EQ(std::get<1>(request.terms[1])->term.name, "b");
    const find_request copy = request;
    EXPECT_EQ(copy, request);
    // Copies compare equal by content, but the negated tag sits at a new address, so the copy is
    // deep.
    EXPECT_NE(&std::get<1>(copy.terms[1]).get(), &std::get<1>(request.terms[1]).get());
}

TEST(select_statement_type, is_empty_when_built)
{
    const select_statement statement;
    EXPECT_TRUE(statement.expressions.empty());
    EXPECT_TRUE(statement.tables.empty());
    EXPECT_TRUE(statement.ranges.empty());
    // The where condition starts at alternative index 0.
    EXPECT_EQ(statement.where.index(), 0u);
    EXPECT_TRUE(statement.group_by.is_zero());
    EXPECT_TRUE(statement.asof.name.empty());
    EXPECT_EQ(statement.limit, 0u);
    EXPECT_EQ(statement.offset, 0u);
}

TEST(select_expressions, nodes_and_describe)
{
    const expression value = make_binary_expression<plus>(
        native_function{kvn::kernel::aggregation_type::count, identifier("x")},
        make_negation_expression(std::uint64_t{1}));
    // In the expression variant a plus node is at index 4, not at 17 as in conditional_expression.
    EXPECT_EQ(value.index(), 4u);
    EXPECT_EQ(describe(value), "plus(count(x), negation(1))");
    // plus over negation over the constant 1 gives depth 2; the native_function operand does not
    // raise it.
    EXPECT_EQ(depth_of(value), 2u);
    // Kind none prints just the name, even when that name is an aggregation's name such as min.
    EXPECT_EQ(describe(expression(native_function{kvn::kernel::aggregation_type::none, identifier("min")})), "min");
}

} // namespace
