/*
 * Tests fold_constants, which returns a new tree in which operators over literal operands become
 * computed literals and every other operator node is rebuilt over its folded operands. Small
 * builders make literals, identifiers, regex literals and nodes, and parts_of and identical look
 * inside any node, so checks can compare trees bit for bit, NaN signs and zero signs included. A
 * kind grid drives each binary and unary operator through every pair of sample operand kinds, and
 * value tables then pin the computed results through describe(). Later tests check that the result
 * shares no node with its input, that a failed allocation leaves the argument and the caller's
 * target unchanged, and that deep trees fold on a small stack.
 */
#include "kvn/query/language/condition.hpp"
#include "kvn/query/language/describe.hpp"
#include "kvn/query/parse/fold.hpp"

#include "../../shared/numbers.hpp"
#include "../allocation_failure.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace kvn::query;
using condition = conditional_expression;

using kvn::testing::int64_max;
using kvn::testing::int64_min;
// A quiet NaN used as an operand. Results are often compared by bits through identical, so the
// sign of a NaN result matters, as when negation turns it into -nan.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Each literal builder picks its alternative of the condition variant through std::in_place_type,
// so I(6) and D(6.0) stay distinct kinds even where the fold compares them as equal.
condition I(std::int64_t value)
{
    return condition(std::in_place_type<std::int64_t>, value);
}
condition D(double value)
{
    return condition(std::in_place_type<double>, value);
}
condition B(bool value)
{
    return condition(std::in_place_type<bool>, value);
}
// Builds a kvn::timespec literal from whole seconds and nanoseconds; describe prints it as
// {seconds, nanoseconds}.
condition T(std::int64_t seconds, std::int64_t nanoseconds)
{
    return condition(std::in_place_type<kvn::timespec>, kvn::timespec{seconds, nanoseconds});
}
condition S(std::string text)
{
    return condition(std::in_place_type<std::string>, std::move(text));
}
// An identifier literal; identical compares both its name and its id.
condition X(const char * name)
{
    return identifier(name);
}
// Regex literals as the grammar builds them: compiled, case-sensitive or not.
condition RE(const char * pattern)
{
    // make_match is called only to obtain its right operand. The placeholder left side is dropped
    // together with the rest of the node, and the regex keeps whatever compiled state make_match
    // gave it.
    return std::get<regex>(make_match(X("_"), pattern).rhs);
}
condition REI(const char * pattern)
{
    // Case-insensitive counterpart of RE; describe prints its literal with a trailing /i.
    return std::get<regex>(make_insensitive_match(X("_"), pattern).rhs);
}
template <typename Op>
condition op(condition lhs, condition rhs)
{
    // The two op overloads differ only in arity, so op<plus>(a, b) builds a binary node and
    // op<negation>(a) builds a unary one.
    return make_binary<Op>(std::move(lhs), std::move(rhs));
}
template <typename Op>
condition op(condition operand)
{
    return make_unary<Op>(std::move(operand));
}

// The parts of any operator node, for checks that do not care which operator it is.
struct node_parts
{
    // Points at the node's own dependency list; it stays null for literals and identifiers.
    const dependency_list * dependencies = nullptr;
    // Holds lhs then rhs for a binary node and the single operand for a unary one; it is empty for
    // a leaf.
    std::vector<const condition *> operands;
    // The node object's address, which collect_nodes uses as its identity. A null address is how
    // callers tell a leaf from a node.
    const void * address = nullptr;
};

// Visits the variant and classifies each alternative at compile time: a held value whose get() has
// lhs is binary, one with operand is unary. Every other alternative leaves the default parts, so a
// literal, identifier or regex reports a null address.
node_parts parts_of(const condition & tree)
{
    node_parts parts;
    std::visit(
        [&parts](const auto & value) {
            // The requires-expression is checked per alternative at compile time, so the lhs and
            // operand accesses below are only compiled for alternatives that have them.
            if constexpr (requires { value.get().lhs; })
            {
                parts = {&value->dependencies, {&value->lhs, &value->rhs}, &value.get()};
            }
            else if constexpr (requires { value.get().operand; })
            {
                parts = {&value->dependencies, {&value->operand}, &value.get()};
            }
        },
        tree);
    return parts;
}

// Equality that also tells NaNs and zeros apart by their bits, identifiers by their words and
// nodes by their dependency lists.
bool identical(const condition & a, const condition & b)
{
    // Different alternatives are never identical, even where fold semantics call them equal, as
    // with int64 6 against double 6.0.
    if (a.index() != b.index()) return false;
    if (const auto * x = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    if (const auto * x = std::get_if<identifier>(&a))
        return x->name == std::get<identifier>(b).name && x->id == std::get<identifier>(b).id;
    if (const auto * x = std::get_if<regex>(&a))
        return *x == std::get<regex>(b) && (x->compiled == nullptr) == (std::get<regex>(b).compiled == nullptr);
    // Alternatives numbered at or below which::regex are treated as leaves and compared with ==;
    // everything after is handled as an operator node.
    if (a.index() <= which::regex) return a == b;
    const node_parts pa = parts_of(a);
    const node_parts pb = parts_of(b);
    // Dependency lists are compared by value before the operand count and then each operand pair
    // recursively, in order, so swapped operands are not identical.
    if (*pa.dependencies != *pb.dependencies || pa.operands.size() != pb.operands.size()) return false;
    for (std::size_t i = 0; i < pa.operands.size(); ++i)
        if (!identical(*pa.operands[i], *pb.operands[i])) return false;
    return true;
}

// Gathers the address of every node in the tree, depth first; leaves add nothing, so two trees
// built from the same literals share no entries unless they share nodes.
void collect_nodes(const condition & tree, std::set<const void *> & nodes)
{
    const node_parts parts = parts_of(tree);
    if (parts.address == nullptr) return;
    nodes.insert(parts.address);
    for (const condition * operand : parts.operands) collect_nodes(*operand, nodes);
}

// Returns true only if the root and every node below it have empty dependency lists; a leaf counts
// as empty.
bool every_dependency_list_empty(const condition & tree)
{
    const node_parts parts = parts_of(tree);
    if (parts.address == nullptr) return true;
    if (!parts.dependencies->empty()) return false;
    for (const condition * operand : parts.operands)
        if (!every_dependency_list_empty(*operand)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The kind grid: every binary operator with every kind of folded operand on either side.

// The sample operands, in the order of the grid's rows and columns. The constants are all true, so
// that and_ and or_ show their truth decisions; plus(y, 1) stays a node after folding.
enum sample_kind : std::size_t
{
    // The enumerators double as row and column indexes into each grid string and as the argument
    // to sample, with sample_kinds giving the count of eight.
    k_int64,
    k_double,
    k_bool,
    k_timespec,
    k_string,
    k_identifier,
    k_regex,
    k_node,
    sample_kinds
};

// Builds a fresh operand of the given kind on each call, so every grid input owns its own nodes.
// Any value past k_regex, k_node included, yields the plus(y, 1) node.
condition sample(std::size_t kind)
{
    switch (kind)
    {
    case k_int64:
        // Every literal chosen here is nonzero or nonempty: 6, 2.5, true, {3, 5}, 'ab' and /a./.
        return I(6);
    case k_double:
        return D(2.5);
    case k_bool:
        return B(true);
    case k_timespec:
        return T(3, 5);
    case k_string:
        return S("ab");
    case k_identifier:
        return X("x");
    case k_regex:
        return RE("a.");
    default:
        // The identifier y keeps this plus from computing, so it folds to a node again and
        // exercises the N cells.
        return op<plus>(X("y"), I(1));
    }
}

// A cell of the grid: N a new node of the operator over the two operands as they folded; L or R
// the left or right operand itself; i, d, b, t, s, r a computed literal of that kind.
using grid = std::array<const char *, sample_kinds>;

//                                       right: i d b t s x r n
constexpr grid and_grid = {"bbbbRRRR", // int64
                           "bbbbRRRR", // double
                           "bbbbRRRR", // bool
                           "bbbbRRRR", // timespec
                           "LLLLbNNN", // string
                           "LLLLNNNN", // identifier
                           "LLLLNNNN", // regex
                           "LLLLNNNN"}; // node
// Rows are left kinds and columns right kinds, as in and_grid. Under and_, a constant number, bool
// or time point on the left gives b against another such constant and returns the right operand
// otherwise; a string on the left computes only with a string. Under or_, a true number, bool or
// time point on either side decides the result outright, while a string decides it only beside a
// literal, and identifier, regex and node columns stay N.
constexpr grid or_grid = {"bbbbbbbb", "bbbbbbbb", "bbbbbbbb", "bbbbbbbb",
                          "bbbbbNNN", "bbbbNNNN", "bbbbNNNN", "bbbbNNNN"};
// Numbers, bools and time points compare among themselves; a bool on the left also compares with a
// string or regex literal; a string compares only with a bool or a string. Identifier, regex and
// node rows never compute.
constexpr grid comparison_grid = {"bbbbNNNN", "bbbbNNNN", "bbbbbNbN", "bbbbNNNN",
                                  "NNbNbNNN", "NNNNNNNN", "NNNNNNNN", "NNNNNNNN"};
// Numbers meeting numbers or time points keep a numeric or time kind (times, divide and
// bitwise_and give the zero time point or NaN where they have no meaningful value); a bool on
// either side gives a bool; two strings give a string.
constexpr grid arithmetic_grid = {"idbtNNNN", "ddbtNNNN", "bbbbbNbN", "ttbtNNNN",
                                  "NNbNsNNN", "NNNNNNNN", "NNNNNNNN", "NNNNNNNN"};
// A string is matched only against a regex literal; numbers and time points are never text.
constexpr grid match_grid = {"bbbbNNNN", "bbbbNNNN", "bbbbbNbN", "bbbbNNNN",
                             "NNNNNNbN", "NNNNNNNN", "NNNNNNNN", "NNNNNNNN"};

// One row of the binary operator table: the display name, the node alternative the operator
// builds, the builder, and the grid of expected cells.
struct operator_case
{
    const char * name;
    // Index of this operator's node alternative in the variant, which an N cell checks the folded
    // result against.
    std::size_t alternative;
    condition (*build)(condition, condition);
    // Held by reference; every grid it points at is a namespace-scope constexpr array, so the
    // reference outlives the table.
    const grid & cells;
};

template <typename Op>
operator_case case_of(const char * name, const grid & cells)
{
    // Takes the address of the binary op<Op> instantiation, whose signature matches build exactly.
    return {name, index_of_operator<Op>, &op<Op>, cells};
}

const std::vector<operator_case> & binary_operators()
{
    // Built once on first call and reused; the table lists 17 binary operators, each sharing one
    // of the five grids with the others of its family.
    static const std::vector<operator_case> all = {
        case_of<and_>("and_", and_grid),
        case_of<or_>("or_", or_grid),
        case_of<equal>("equal", comparison_grid),
        case_of<not_equal>("not_equal", comparison_grid),
        case_of<less>("less", comparison_grid),
        case_of<less_equal>("less_equal", comparison_grid),
        case_of<greater>("greater", comparison_grid),
        case_of<greater_equal>("greater_equal", comparison_grid),
        case_of<plus>("plus", arithmetic_grid),
        case_of<minus>("minus", arithmetic_grid),
        case_of<times>("times", arithmetic_grid),
        case_of<divide>("divide", arithmetic_grid),
        case_of<bitwise_and>("bitwise_and", arithmetic_grid),
        case_of<match>("match", match_grid),
        case_of<no_match>("no_match", match_grid),
        case_of<insensitive_match>("insensitive_match", match_grid),
        case_of<no_insensitive_match>("no_insensitive_match", match_grid),
    };
    return all;
}

// Maps a computed-literal letter to the alternative it must fold to. The letter r, and any letter
// not listed, maps to which::regex.
std::size_t literal_alternative(char cell)
{
    switch (cell)
    {
    case 'i':
        return which::int64;
    case 'd':
        return which::real;
    case 'b':
        return which::boolean;
    case 't':
        return which::time_point;
    case 's':
        return which::string;
    default:
        return which::regex;
    }
}

// Checks a folded result against its expected cell: a rebuilt node is of the given alternative,
// has an empty dependency list and holds the operands as they folded, in their places.
void expect_cell(char cell, std::size_t alternative, const condition & folded, const std::vector<condition> & operands,
                 const std::string & where)
{
    // The trace names the operator and cell and is attached to every failure raised inside this
    // call.
    SCOPED_TRACE(where + " folded to " + describe(folded));
    switch (cell)
    {
    case 'N':
    {
        // ASSERT in a void helper returns from the helper only, so one bad cell is reported and
        // the grid loop goes on to the next.
        ASSERT_EQ(folded.index(), alternative);
        const node_parts parts = parts_of(folded);
        EXPECT_TRUE(parts.dependencies->empty());
        ASSERT_EQ(parts.operands.size(), operands.size());
        for (std::size_t i = 0; i < operands.size(); ++i)
            EXPECT_TRUE(identical(*parts.operands[i], fold_constants(operands[i])));
        break;
    }
    case 'L':
        // An L cell means the fold returned the left operand as it folds by itself, with no node
        // around it.
        EXPECT_TRUE(identical(folded, fold_constants(operands.front())));
        break;
    case 'R':
        EXPECT_TRUE(identical(folded, fold_constants(operands.back())));
        break;
    default:
        // Computed cells check only the resulting kind here; the value tables below pin the actual
        // values.
        EXPECT_EQ(folded.index(), literal_alternative(cell));
    }
}

// Walks all 17 operators over the 8 by 8 grid, 1088 cells in all, rebuilding both operands from
// sample for the input and for the expected operands.
TEST(fold_kind_grid, every_operator_with_every_pair_of_operand_kinds)
{
    for (const operator_case & binary : binary_operators())
        for (std::size_t left = 0; left < sample_kinds; ++left)
            for (std::size_t right = 0; right < sample_kinds; ++right)
            {
                const condition input = binary.build(sample(left), sample(right));
                expect_cell(binary.cells[left][right], binary.alternative, fold_constants(input),
                            {sample(left), sample(right)},
                            std::string(binary.name) + " row " + std::to_string(left) + " column " +
                                std::to_string(right));
            }
}

TEST(fold_kind_grid, unary_operators_with_every_operand_kind)
{
    // A node is rebuilt whatever its operator, its own included: negation(negation(x)) keeps both.
    //                               i d b t s x r n
    constexpr const char * negation_row = "idbtsNrN";
    // Under negation each literal keeps its kind; under not_ an int64 stays an int64 and every
    // other literal turns into a bool. Identifiers and nodes stay nodes under both.
    constexpr const char * not_row = "ibbbbNbN";
    std::vector<condition> samples;
    for (std::size_t kind = 0; kind < sample_kinds; ++kind) samples.push_back(sample(kind));
    // The two extra samples are nodes of the operators under test, showing that a node under its
    // own operator is rebuilt rather than collapsed.
    samples.push_back(op<negation>(X("x")));
    samples.push_back(op<not_>(X("x")));
    for (std::size_t kind = 0; kind < samples.size(); ++kind)
    {
        // Indexes 8 and 9 are the two extra nodes and read the k_node column.
        const std::size_t cell = kind < sample_kinds ? kind : k_node;
        expect_cell(negation_row[cell], which::negation, fold_constants(op<negation>(samples[kind])), {samples[kind]},
                    "negation of kind " + std::to_string(kind));
        expect_cell(not_row[cell], which::not_, fold_constants(op<not_>(samples[kind])), {samples[kind]},
                    "not of kind " + std::to_string(kind));
    }
}

// ---------------------------------------------------------------------------------------------
// Value tables: what the computed cells compute, in the compact text of describe().

struct value_case
{
    // The tree handed to fold_constants.
    condition input;
    // The expected describe() text of the fold. Since describe prints a double with a fractional
    // part, as in 3.0 against 3, the text pins the kind as well as the value.
    std::string folded;
};

// Checks every row even after a failure, printing the input's own describe text beside the
// mismatch.
void expect_values(const std::vector<value_case> & cases)
{
    for (const value_case & row : cases)
        EXPECT_EQ(describe(fold_constants(row.input)), row.folded) << "input: " << describe(row.input);
}

// Integer arithmetic wraps in two's complement: int64_max + 1 gives int64_min, and 2^62 * 2 wraps
// to int64_min. Division truncates toward zero (-7 / 2 is -3), dividing by zero gives 0, and
// int64_min / -1 gives int64_min. A double on either side makes the result a double.
TEST(fold_values, integer_and_double_arithmetic_wraps_and_converts)
{
    expect_values({
        {op<plus>(D(1.5), I(2)), "3.5"},
        {op<plus>(D(1.5), D(2.25)), "3.75"},
        {op<plus>(I(1), D(2.5)), "3.5"},
        {op<minus>(I(7), D(0.5)), "6.5"},
        {op<times>(I(7), D(0.5)), "3.5"},
        {op<times>(D(2.5), I(2)), "5.0"},
        {op<minus>(D(5.0), I(2)), "3.0"},
        {op<plus>(I(int64_max), I(1)), "-9223372036854775808"},
        {op<minus>(I(int64_max), I(-1)), "-9223372036854775808"},
        {op<minus>(I(int64_min), I(1)), "9223372036854775807"},
        {op<times>(I(4611686018427387904), I(2)), "-9223372036854775808"},
        {op<times>(I(int64_min), I(-1)), "-9223372036854775808"},
        {op<divide>(D(1.0), I(4)), "0.25"},
        {op<divide>(I(1), D(4.0)), "0.25"},
        {op<divide>(I(7), I(0)), "0"},
        {op<divide>(I(-7), I(2)), "-3"},
        {op<divide>(I(7), I(-2)), "-3"},
        {op<divide>(I(int64_min), I(-1)), "-9223372036854775808"},
        {op<divide>(D(1.0), D(infinity)), "0.0"},
        {op<bitwise_and>(I(12), I(10)), "8"},
        {op<bitwise_and>(I(-1), I(77)), "77"},
        // Nested literals collapse from the bottom.
        {op<less>(op<plus>(I(1), I(2)), I(4)), "true"},
        {op<less>(op<plus>(I(1), I(2)), X("x")), "less(3, x)"},
        {op<greater>(X("x"), op<plus>(I(1), I(2))), "greater(x, 3)"},
        {op<plus>(X("x"), I(1)), "plus(x, 1)"},
    });
}

// Each of the nine inputs must fold to a double with exactly the expected NaN bits, whether it
// comes from a zero divisor of either sign, a NaN divisor, or bitwise_and with a double on either
// side.
TEST(fold_values, division_by_zero_and_bitwise_and_of_doubles_give_the_positive_quiet_nan)
{
    // Compared as raw bits, so a NaN with the sign bit set or a different payload fails even
    // though it would print as NaN.
    const std::uint64_t quiet_nan_bits = 0x7ff8'0000'0000'0000;
    for (const condition & input : {op<divide>(D(1.0), I(0)), op<divide>(D(-1.0), D(0.0)), op<divide>(D(1.0), D(-0.0)),
                                    op<divide>(D(0.0), D(0.0)), op<divide>(I(7), D(-0.0)), op<divide>(D(1.0), D(nan_value)),
                                    op<bitwise_and>(I(3), D(2.0)), op<bitwise_and>(D(3.0), I(2)),
                                    op<bitwise_and>(D(3.0), D(2.0))})
    {
        const condition folded = fold_constants(input);
        ASSERT_EQ(folded.index(), which::real) << describe(input);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(folded)), quiet_nan_bits) << describe(input);
    }
}

// In these rows, plus combines the two truths like or, minus like equality, and times and
// bitwise_and like and, while every computed divide row is false. NaN counts as true here, as do a
// nonempty string and a nonzero time point. A bool against an identifier stays a node.
TEST(fold_values, a_bool_on_either_side_combines_truths)
{
    expect_values({
        {op<plus>(D(0.0), B(true)), "true"},
        {op<plus>(D(0.0), B(false)), "false"},
        {op<plus>(D(nan_value), B(false)), "true"},
        {op<plus>(I(0), B(false)), "false"},
        {op<plus>(B(true), S("")), "true"},
        {op<plus>(B(false), S("")), "false"},
        {op<plus>(B(false), RE("")), "false"},
        {op<minus>(I(5), B(true)), "true"},
        {op<minus>(I(0), B(true)), "false"},
        {op<minus>(I(0), B(false)), "true"},
        {op<minus>(S(""), B(true)), "false"},
        {op<minus>(S(""), B(false)), "true"},
        {op<minus>(D(nan_value), B(true)), "true"},
        {op<minus>(B(false), I(0)), "true"},
        {op<minus>(B(false), I(7)), "false"},
        {op<minus>(B(false), T(0, 0)), "true"},
        {op<minus>(B(false), D(nan_value)), "false"},
        {op<times>(I(3), B(true)), "true"},
        {op<times>(I(0), B(true)), "false"},
        {op<times>(B(true), D(0.0)), "false"},
        {op<times>(B(true), D(nan_value)), "true"},
        {op<times>(B(true), S("")), "false"},
        {op<times>(B(false), I(5)), "false"},
        {op<times>(S("a"), B(true)), "true"},
        {op<times>(T(0, 0), B(true)), "false"},
        {op<bitwise_and>(T(0, 0), B(true)), "false"},
        {op<bitwise_and>(T(0, 1), B(true)), "true"},
        {op<bitwise_and>(B(true), S("x")), "true"},
        {op<bitwise_and>(B(true), RE("")), "false"},
        {op<divide>(B(true), I(2)), "false"},
        {op<divide>(B(true), B(true)), "false"},
        {op<divide>(B(true), S("x")), "false"},
        {op<divide>(D(2.0), B(true)), "false"},
        {op<divide>(S("x"), B(true)), "false"},
        {op<divide>(T(1, 0), B(true)), "false"},
        {op<divide>(B(true), X("x")), "divide(true, x)"},
    });
}

// Two strings under plus concatenate; under minus, times, divide and bitwise_and they give the
// empty string. A string beside a number, time point or regex stays a node of its operator.
TEST(fold_values, strings_combine_only_with_strings_and_bools)
{
    expect_values({
        {op<plus>(S("ab"), S("cd")), "'abcd'"},
        {op<plus>(S(""), S("cd")), "'cd'"},
        {op<minus>(S("ab"), S("cd")), "''"},
        {op<times>(S("ab"), S("cd")), "''"},
        {op<divide>(S("ab"), S("cd")), "''"},
        {op<bitwise_and>(S("ab"), S("cd")), "''"},
        {op<plus>(S("a"), I(1)), "plus('a', 1)"},
        {op<plus>(I(1), S("a")), "plus(1, 'a')"},
        {op<minus>(S("a"), D(1.0)), "minus('a', 1.0)"},
        {op<times>(S("a"), I(2)), "times('a', 2)"},
        {op<less>(S("abc"), I(5)), "less('abc', 5)"},
        {op<less>(T(0, 0), S("2020")), "less({0, 0}, '2020')"},
        {op<equal>(I(1), S("1")), "equal(1, '1')"},
        {op<equal>(S("a"), RE("a")), "equal('a', /a/)"},
        {op<plus>(D(1.0), RE("a")), "plus(1.0, /a/)"},
    });
}

// A number added to a time point counts whole seconds, a double truncated toward zero (5.9 adds 5,
// -2.9 adds -2), and nanoseconds carry, so {1, 6e8} plus {2, 7e8} gives {4, 300000000}. Plus is
// not clamped, so -20 seconds gives {-10, 500000000}, while minus rows that would fall below zero,
// such as 10.5 s less 11 s, give {0, 0}. Times, divide, bitwise_and and negation over a time point
// always give {0, 0}.
TEST(fold_values, time_arithmetic_carries_nanoseconds_and_clamps_differences)
{
    expect_values({
        {op<plus>(T(10, 500'000'000), I(5)), "{15, 500000000}"},
        {op<plus>(T(10, 500'000'000), D(5.9)), "{15, 500000000}"},
        {op<plus>(T(10, 500'000'000), I(-20)), "{-10, 500000000}"},
        {op<plus>(I(1), T(2, 700'000'000)), "{3, 700000000}"},
        {op<plus>(T(1, 600'000'000), T(2, 700'000'000)), "{4, 300000000}"},
        {op<plus>(D(2.9), T(10, 500'000'000)), "{12, 500000000}"},
        {op<plus>(D(-2.9), T(10, 0)), "{8, 0}"},
        {op<plus>(D(-20.0), T(10, 5)), "{-10, 5}"},
        {op<minus>(T(10, 500'000'000), I(3)), "{7, 500000000}"},
        {op<minus>(T(10, 500'000'000), D(3.99)), "{7, 500000000}"},
        {op<minus>(T(10, 500'000'000), I(11)), "{0, 0}"},
        {op<minus>(T(10, 500'000'000), I(-2)), "{12, 500000000}"},
        {op<minus>(T(10, 200'000'000), T(4, 500'000'000)), "{5, 700000000}"},
        {op<minus>(T(0, 200'000'000), T(0, 500'000'000)), "{0, 0}"},
        {op<minus>(T(-10, 0), I(3)), "{0, 0}"},
        {op<minus>(T(-10, 0), I(-3)), "{3, 0}"},
        {op<minus>(I(3), T(1, 500'000'000)), "{1, 500000000}"},
        {op<minus>(D(2.9), T(1, 500'000'000)), "{0, 500000000}"},
        {op<minus>(D(2.5), T(1, 0)), "{1, 0}"},
        {op<minus>(T(5, 0), T(5, 1)), "{0, 0}"},
        {op<minus>(T(7, 100), T(2, 200)), "{4, 999999900}"},
        {op<minus>(T(7, 100), T(7, 100)), "{0, 0}"},
        {op<minus>(I(-1), T(0, 0)), "{0, 0}"},
        {op<minus>(D(-0.5), T(0, 0)), "{0, 0}"},
        {op<minus>(D(-1.5), T(3, 0)), "{0, 0}"},
        {op<times>(I(3), T(1, 0)), "{0, 0}"},
        {op<times>(T(1, 0), D(2.5)), "{0, 0}"},
        {op<divide>(D(2.0), T(1, 0)), "{0, 0}"},
        {op<divide>(T(1, 0), I(2)), "{0, 0}"},
        {op<bitwise_and>(T(1, 0), T(2, 0)), "{0, 0}"},
        {op<negation>(T(10, 5)), "{0, 0}"},
        {op<negation>(T(0, 0)), "{0, 0}"},
    });
}

// Edge values whose arithmetic has a defined result here (the suites run under the undefined-
// behaviour sanitizer): seconds that wrap, doubles outside the range of a count of seconds, and
// time points whose seconds in nanoseconds leave the 64-bit range.
TEST(fold_values, edge_values_have_defined_results)
{
    // Negating int64_min wraps back to int64_min, and seconds wrap past int64_max, including a
    // nanosecond carry that pushes int64_max up by one. Worked from the rule above: NaN counts
    // -2^63 seconds, so adding {1, 0} gives -9223372036854775807.
    expect_values({
        {op<negation>(I(int64_min)), "-9223372036854775808"},
        {op<negation>(I(5)), "-5"},
        {op<plus>(T(int64_max, 0), T(1, 0)), "{-9223372036854775808, 0}"},
        {op<plus>(T(int64_max, 999'999'999), T(0, 1)), "{-9223372036854775808, 0}"},
        {op<plus>(T(0, 0), I(int64_min)), "{-9223372036854775808, 0}"},
        // A double from 2^63 up to 2^64 counts its truncation less 2^64 seconds; NaN, the
        // infinities and the rest of the out-of-range doubles count -2^63.
        {op<plus>(D(13835058055282163712.0), T(0, 0)), "{-4611686018427387904, 0}"},
        {op<plus>(D(nan_value), T(1, 0)), "{-9223372036854775807, 0}"},
        {op<plus>(D(infinity), T(0, 0)), "{-9223372036854775808, 0}"},
        {op<plus>(D(-infinity), T(0, 0)), "{-9223372036854775808, 0}"},
        {op<plus>(D(1e300), T(0, 0)), "{-9223372036854775808, 0}"},
        {op<plus>(D(-1e300), T(0, 0)), "{-9223372036854775808, 0}"},
        {op<minus>(D(1e300), T(1, 0)), "{0, 0}"},
        {op<less>(D(nan_value), T(0, 0)), "true"},
        {op<greater>(D(nan_value), T(0, 0)), "false"},
        {op<equal>(T(int64_min, 0), D(-infinity)), "true"},
        {op<minus>(I(int64_max), T(-1, 0)), "{-9223372036854775808, 0}"},
    });
    // Right seconds whose count of nanoseconds leaves the 64-bit range: some time point, without
    // a trap.
    for (const condition & input : {op<minus>(T(5, 0), T(int64_min, 0)), op<minus>(T(5, 0), T(int64_max, 999'999'999)),
                                    op<minus>(I(3), T(-9'300'000'000, 0)), op<negation>(T(int64_max, 0))})
        EXPECT_EQ(fold_constants(input).index(), which::time_point) << describe(input);
}

// Mixed comparisons cover int64 against double, numbers against time points, NaN, bools against
// any literal, and strings, with the rows that never compute at the end.
TEST(fold_values, comparisons)
{
    // An int64 compared with a double is converted to double first: 2^53 + 1 rounds to 2^53, so it
    // compares equal to two_to_53 and is not greater than it.
    const double two_to_53 = 9007199254740992.0;
    expect_values({
        {op<less>(I(-1), I(1)), "true"},
        {op<less_equal>(I(4), I(4)), "true"},
        {op<greater>(I(4), I(4)), "false"},
        {op<greater_equal>(I(4), I(4)), "true"},
        {op<less>(I(1), D(1.5)), "true"},
        {op<greater_equal>(I(2), D(2.0)), "true"},
        {op<equal>(I(9007199254740993), D(two_to_53)), "true"},
        {op<less>(I(9007199254740993), D(two_to_53)), "false"},
        {op<less_equal>(I(9007199254740993), D(two_to_53)), "true"},
        {op<greater>(I(9007199254740993), D(two_to_53)), "false"},
        // A NaN orders with nothing, equals only a NaN.
        {op<less>(D(nan_value), I(1)), "false"},
        {op<less>(op<divide>(I(1), D(0.0)), I(2)), "false"},
        {op<less_equal>(op<divide>(I(1), D(0.0)), D(2.0)), "false"},
        {op<greater>(D(nan_value), I(2)), "false"},
        {op<greater_equal>(D(nan_value), D(nan_value)), "false"},
        {op<less_equal>(D(nan_value), D(nan_value)), "false"},
        {op<equal>(D(nan_value), D(nan_value)), "true"},
        {op<not_equal>(D(nan_value), D(nan_value)), "false"},
        {op<equal>(I(1), D(nan_value)), "false"},
        {op<not_equal>(I(1), D(nan_value)), "true"},
        {op<equal>(D(0.30000000000000004), D(0.3)), "true"},
        {op<equal>(D(1.0), D(1.0000000000000004)), "false"},
        {op<equal>(D(1.0), D(1.0000000000000002)), "true"},
        // A number against a time point compares whole seconds.
        {op<equal>(I(5), T(5, 0)), "true"},
        {op<equal>(I(5), T(5, 1)), "false"},
        {op<less>(I(5), T(5, 1)), "true"},
        {op<less_equal>(I(5), T(4, 999'999'999)), "false"},
        {op<equal>(D(5.9), T(5, 0)), "true"},
        {op<less>(D(5.9), T(5, 1)), "true"},
        {op<less>(D(5.5), T(5, 400'000'000)), "true"},
        {op<greater_equal>(D(-0.5), T(0, 0)), "true"},
        {op<greater_equal>(D(-1.5), T(0, 0)), "false"},
        {op<equal>(T(5, 0), D(5.9)), "true"},
        {op<less>(T(5, 0), D(5.9)), "false"},
        {op<greater>(T(5, 1), I(5)), "true"},
        {op<less_equal>(T(5, 0), I(5)), "true"},
        {op<less_equal>(D(1.9), T(1, 0)), "true"},
        {op<greater>(D(1.9), T(1, 0)), "false"},
        {op<less>(T(1, 5), T(1, 6)), "true"},
        {op<less>(T(-1, 999'999'999), T(0, 0)), "true"},
        {op<not_equal>(T(5, 0), I(5)), "false"},
        {op<not_equal>(T(5, 1), I(5)), "true"},
        {op<not_equal>(T(5, 0), D(5.9)), "false"},
        {op<not_equal>(T(0, 0), D(-0.7)), "false"},
        {op<not_equal>(T(5, 1), T(5, 2)), "true"},
        // A bool against any literal compares truths, false first.
        {op<equal>(B(true), D(nan_value)), "true"},
        {op<equal>(B(false), S("")), "true"},
        {op<equal>(S("x"), B(true)), "true"},
        {op<equal>(S("x"), B(false)), "false"},
        {op<not_equal>(S("x"), B(true)), "false"},
        {op<greater>(B(true), RE("")), "true"},
        {op<less_equal>(B(true), T(0, 0)), "false"},
        {op<not_equal>(B(true), I(2)), "false"},
        {op<not_equal>(B(true), D(0.0)), "true"},
        {op<not_equal>(B(true), D(nan_value)), "false"},
        {op<not_equal>(B(false), D(-0.0)), "false"},
        {op<not_equal>(B(false), T(0, 0)), "false"},
        {op<not_equal>(B(true), RE("")), "true"},
        {op<greater>(B(true), I(0)), "true"},
        {op<greater>(B(true), I(5)), "false"},
        {op<less>(B(false), D(-0.0)), "false"},
        {op<less>(B(false), S("")), "false"},
        {op<less>(B(false), S("x")), "true"},
        {op<greater_equal>(B(true), RE("")), "true"},
        {op<less>(B(false), T(0, 1)), "true"},
        {op<less>(B(false), D(nan_value)), "true"},
        {op<greater>(B(true), D(nan_value)), "false"},
        {op<less>(S(""), B(true)), "true"},
        {op<greater>(S("a"), B(false)), "true"},
        {op<greater_equal>(S(""), B(false)), "true"},
        {op<less_equal>(S("x"), B(false)), "false"},
        // Strings compare as unsigned bytes over their whole length.
        {op<less_equal>(S("abc"), S("abd")), "true"},
        {op<greater_equal>(S("B"), S("a")), "false"},
        {op<less_equal>(S("ab"), S("abc")), "true"},
        {op<greater>(S("\xC3"), S("z")), "true"},
        {op<equal>(S("ab"), S("ab")), "true"},
        {op<equal>(S("ab"), S("AB")), "false"},
        {op<equal>(S("a"), S("a ")), "false"},
        {op<equal>(S(""), S("")), "true"},
        {op<equal>(S(std::string("a\0b", 3)), S(std::string("a\0c", 3))), "false"},
        {op<not_equal>(S("a"), S("b")), "true"},
        // Never computed: a regex on the left, a number or time point against a string or regex.
        {op<not_equal>(RE("a"), B(true)), "not_equal(/a/, true)"},
        {op<greater_equal>(RE("a"), RE("a")), "greater_equal(/a/, /a/)"},
        {op<less>(S("a"), RE("a")), "less('a', /a/)"},
        {op<less>(I(1), X("x")), "less(1, x)"},
    });
}

// Runs each pair in both orders, so double_equal must also be symmetric. NaN equals only NaN,
// infinity equals only the same infinity, and values within about one unit in the last place of
// 1.0 count as equal.
TEST(fold_values, double_equal_is_relative_with_nan_and_infinity_rules)
{
    // The smallest positive normal double. It counts as equal to 0.0, as does the subnormal
    // 1e-310, yet 1e-310 and -1e-310 differ.
    const double least_normal = std::numeric_limits<double>::min();
    const struct
    {
        double a;
        double b;
        bool equal;
    } cases[] = {
        {nan_value, nan_value, true},
        {nan_value, 1.0, false},
        {1.0, nan_value, false},
        {infinity, infinity, true},
        {infinity, -infinity, false},
        {infinity, 1.7976931348623157e308, false},
        {1.7976931348623157e308, infinity, false},
        {0.0, -0.0, true},
        {1e-310, 0.0, true},
        {1e-310, -1e-310, false},
        {least_normal, 0.0, true},
        {-5.0, 0.0, false},
        {1.0, 1.0000000000000002, true},
        {1.0, 1.0000000000000004, false},
        {1.0, 0.9999999999999999, true},
        {1.0, 0.9999999999999998, false},
        {0.30000000000000004, 0.3, true},
    };
    for (const auto & row : cases)
    {
        // Streams both operands so a failing row names its values.
        EXPECT_EQ(double_equal(row.a, row.b), row.equal) << row.a << " " << row.b;
        EXPECT_EQ(double_equal(row.b, row.a), row.equal) << row.b << " " << row.a;
    }
}

// A false constant on either side makes and_ false even beside an identifier, and a true one
// yields the other operand. A string beside an identifier stays a node, while a string beside a
// bool gives the string or false. NaN beside true gives nan, and an infinite product counts as
// true, so and_ with x gives x.
TEST(fold_values, logical_operators_decide_by_truth_first)
{
    // Shared identifier operands used across the rows below.
    const condition x = X("x");
    const condition y = X("y");
    expect_values({
        {op<or_>(S("a"), S("b")), "true"},
        {op<and_>(S("a"), S("b")), "true"},
        {op<or_>(S(""), S("")), "false"},
        {op<and_>(S("a"), S("")), "false"},
        {op<or_>(S(""), S("b")), "true"},
        {op<and_>(B(false), x), "false"},
        {op<and_>(x, B(false)), "false"},
        {op<and_>(I(0), x), "false"},
        {op<and_>(x, D(0.0)), "false"},
        {op<and_>(x, D(-0.0)), "false"},
        {op<and_>(B(true), x), "x"},
        {op<and_>(I(5), x), "x"},
        {op<and_>(x, I(5)), "x"},
        {op<and_>(I(1), D(2.5)), "true"},
        {op<and_>(x, op<less>(I(1), I(2))), "x"},
        {op<and_>(op<less>(I(1), I(2)), op<less>(I(2), I(1))), "false"},
        {op<and_>(T(0, 0), x), "false"},
        {op<and_>(T(0, 1), x), "x"},
        {op<and_>(x, y), "and_(x, y)"},
        {op<and_>(op<less>(x, I(1)), op<greater>(y, I(2))), "and_(less(x, 1), greater(y, 2))"},
        {op<and_>(S(""), x), "and_('', x)"},
        {op<and_>(S("a"), B(true)), "'a'"},
        {op<and_>(B(true), S("a")), "'a'"},
        {op<and_>(S("a"), B(false)), "false"},
        {op<and_>(D(nan_value), B(true)), "nan"},
        {op<and_>(D(nan_value), D(nan_value)), "false"},
        {op<and_>(D(nan_value), x), "and_(nan, x)"},
        {op<and_>(D(nan_value), S("a")), "and_(nan, 'a')"},
        {op<and_>(D(nan_value), I(0)), "false"},
        {op<and_>(op<divide>(I(0), D(0.0)), RE("a")), "and_(nan, /a/)"},
        {op<and_>(op<times>(D(1e300), D(1e300)), x), "x"},
        {op<and_>(RE("a"), RE("b")), "and_(/a/, /b/)"},
        {op<or_>(x, B(true)), "true"},
        {op<or_>(B(true), x), "true"},
        {op<or_>(I(0), x), "x"},
        {op<or_>(x, I(0)), "x"},
        {op<or_>(I(0), D(0.0)), "false"},
        {op<or_>(I(0), I(2)), "true"},
        {op<or_>(D(nan_value), B(false)), "nan"},
        {op<or_>(D(nan_value), D(nan_value)), "false"},
        {op<or_>(x, y), "or_(x, y)"},
        {op<or_>(S("a"), D(nan_value)), "or_('a', nan)"},
        {op<or_>(RE("a"), S("a")), "or_(/a/, 'a')"},
        // An identifier or a literal beside an identifier is never simplified by the other operand.
        {op<times>(x, I(0)), "times(x, 0)"},
        {op<times>(I(0), x), "times(0, x)"},
    });
}

// Negation flips an int64 with wrapping and flips the sign of a double, zero and NaN included,
// shown as -0.0 and -nan. It flips a bool and empties a string or regex. not_ of an int64 gives 1
// or 0, of other literals a bool, while nested unary nodes over identifiers are all kept.
// not_(negation(1 + 1)) folds through -2 to 0.
TEST(fold_values, unary_folds)
{
    expect_values({
        {op<negation>(I(5)), "-5"},
        {op<negation>(D(0.0)), "-0.0"},
        {op<negation>(D(-2.5)), "2.5"},
        {op<negation>(D(nan_value)), "-nan"},
        {op<negation>(B(true)), "false"},
        {op<negation>(S("abc")), "''"},
        {op<negation>(RE("abc")), "//"},
        {op<not_>(I(0)), "1"},
        {op<not_>(I(7)), "0"},
        {op<not_>(D(0.0)), "true"},
        {op<not_>(D(-0.0)), "true"},
        {op<not_>(D(nan_value)), "true"},
        {op<not_>(D(2.5)), "false"},
        {op<not_>(T(0, 0)), "true"},
        {op<not_>(T(0, 1)), "false"},
        {op<not_>(S("")), "true"},
        {op<not_>(S("a")), "false"},
        {op<not_>(RE("")), "true"},
        {op<not_>(RE("a")), "false"},
        {op<negation>(X("x")), "negation(x)"},
        {op<not_>(X("x")), "not_(x)"},
        {op<negation>(op<negation>(X("x"))), "negation(negation(x))"},
        {op<not_>(op<not_>(op<greater>(X("x"), I(1)))), "not_(not_(greater(x, 1)))"},
        {op<negation>(op<not_>(X("x"))), "negation(not_(x))"},
        {op<not_>(op<negation>(op<plus>(I(1), I(1)))), "0"},
    });
}

// The negated literal is case-sensitive, has an empty pattern and has no compiled automaton, and
// it matches no string, even the empty one.
TEST(fold_values, a_negated_regex_literal_matches_no_string)
{
    // Folding the negation here is only for inspecting the resulting regex literal's fields.
    const condition negated = fold_constants(op<negation>(RE("abc")));
    const regex & literal = std::get<regex>(negated);
    EXPECT_EQ(literal.case_sensitive, 1);
    EXPECT_TRUE(literal.pattern.empty());
    EXPECT_EQ(literal.compiled, nullptr);
    expect_values({
        {op<match>(S("abc"), op<negation>(RE("abc"))), "false"},
        {op<match>(S(""), op<negation>(RE("abc"))), "false"},
        {op<no_match>(S("abc"), op<negation>(RE("abc"))), "true"},
    });
}

// A match must cover the whole string, so b or ab fail against abc while .*b.* succeeds. Case
// sensitivity comes from the literal: REI ignores case, RE does not. Two computed literals with no
// string on the left give false; a number or time point against a regex stays a node.
TEST(fold_values, matches_are_whole_string_under_the_case_rule_of_the_literal)
{
    expect_values({
        {op<match>(S("abc"), RE("abc")), "true"},
        {op<match>(S("abc"), RE("b")), "false"},
        {op<match>(S("abc"), RE("ab")), "false"},
        {op<match>(S("abc"), RE("bc")), "false"},
        {op<match>(S("abc"), RE(".*b.*")), "true"},
        {op<no_match>(S("abc"), RE("b")), "true"},
        {op<insensitive_match>(S("abc"), REI("B")), "false"},
        {op<no_insensitive_match>(S("abc"), REI("B")), "true"},
        {op<match>(S("ABC"), RE("abc")), "false"},
        {op<no_match>(S("ABC"), RE("abc")), "true"},
        {op<insensitive_match>(S("ABC"), REI("abc")), "true"},
        {op<no_insensitive_match>(S("ABC"), REI("abc")), "false"},
        {op<no_match>(S("abc"), RE("a.c")), "false"},
        {op<no_match>(S("abd"), RE("a.c")), "true"},
        {op<match>(S(""), RE("a*")), "true"},
        {op<match>(S(""), RE("a+")), "false"},
        // Only a string is matched; a bool against a pattern is false under all four.
        {op<match>(B(true), RE("x")), "false"},
        {op<no_match>(B(true), RE("x")), "false"},
        {op<insensitive_match>(B(false), REI("x")), "false"},
        {op<no_insensitive_match>(B(true), REI("x")), "false"},
        {op<no_match>(I(5), RE("x")), "no_match(5, /x/)"},
        {op<no_match>(D(2.5), RE("x")), "no_match(2.5, /x/)"},
        {op<no_match>(T(1, 0), RE("x")), "no_match({1, 0}, /x/)"},
        {op<insensitive_match>(T(1, 0), REI("x")), "insensitive_match({1, 0}, /x/i)"},
        {op<no_match>(I(5), I(3)), "false"},
        {op<no_match>(I(5), T(1, 0)), "false"},
        {op<insensitive_match>(T(1, 0), D(2.5)), "false"},
        {op<match>(RE("a"), RE("a")), "match(/a/, /a/)"},
        {op<match>(RE("a"), S("a")), "match(/a/, 'a')"},
        {op<no_insensitive_match>(RE("a"), B(true)), "no_insensitive_match(/a/, true)"},
        // A string against anything but a regex literal stays a node of its own operator.
        {op<match>(S("a"), S("a")), "match('a', 'a')"},
        {op<insensitive_match>(S("a"), S("a")), "insensitive_match('a', 'a')"},
        {op<no_insensitive_match>(S("a"), B(true)), "no_insensitive_match('a', true)"},
        {op<match>(X("x"), RE("a")), "match(x, /a/)"},
    });
    // A match past the matcher's bounds leaves the fold with the matcher's error, not a crash.
    EXPECT_THROW((void)fold_constants(op<match>(S(std::string(40, 'x')), RE("(x+x+)+y"))), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// The folded tree stands on its own.

condition mixed_tree()
{
    // Forty characters per string, so the concatenated fold is an 80-character string, as the
    // expected describe text of the independence test spells out.
    const std::string long_text(40, 'q');
    // The tree mixes a foldable sum, a foldable string concatenation and a regex match under not_,
    // with and_ and or_ that cannot decide because each side involves an identifier.
    return op<and_>(
        op<or_>(op<greater>(X("a column name long enough for the heap"), op<plus>(I(1), I(2))),
                op<equal>(op<plus>(S(long_text), S(long_text)), X("other"))),
        op<not_>(op<insensitive_match>(X("y"), REI("a+b"))));
}

// Checks that the fold only reads its argument, builds every node anew, and leaves a result that
// still describes and matches after the source is destroyed.
TEST(fold_independence, the_result_shares_no_node_and_survives_its_source)
{
    // Held through unique_ptr so the source tree can be destroyed partway through the test.
    auto source = std::make_unique<condition>(mixed_tree());
    // A snapshot of the input, against which the argument is compared after folding.
    const condition original = *source;
    const condition folded = fold_constants(*source);
    EXPECT_TRUE(identical(*source, original)) << "the argument is only read";
    EXPECT_TRUE(every_dependency_list_empty(folded));

    std::set<const void *> input_nodes;
    std::set<const void *> output_nodes;
    collect_nodes(*source, input_nodes);
    collect_nodes(folded, output_nodes);
    // No node address in the folded tree may also appear in the source tree.
    for (const void * node : output_nodes) EXPECT_EQ(input_nodes.count(node), 0u);

    // The regex literal is a copy that shares the compiled automaton, and matches after the
    // source is gone.
    const auto & source_pattern =
        std::get<regex>(get_binary<insensitive_match>(get_unary<not_>(get_binary<and_>(*source)->rhs)->operand)->rhs);
    const auto & folded_pattern =
        std::get<regex>(get_binary<insensitive_match>(get_unary<not_>(get_binary<and_>(folded)->rhs)->operand)->rhs);
    // The regex literal objects live at different addresses while sharing one compiled automaton.
    EXPECT_NE(&source_pattern, &folded_pattern);
    EXPECT_EQ(source_pattern.compiled.get(), folded_pattern.compiled.get());

    const std::string before = describe(folded);
    // Destroys the source; the folded tree's describe text and regex matching must not change
    // afterwards.
    source.reset();
    EXPECT_EQ(describe(folded), before);
    EXPECT_EQ(before, "and_(or_(greater(a column name long enough for the heap, 3), equal('" + std::string(80, 'q') +
                          "', other)), not_(insensitive_match(y, /a+b/i)))");
    // The insensitive /a+b/ accepts AAB over the whole string and rejects AABC, whose trailing C
    // is left over.
    EXPECT_TRUE(regex_full_match(folded_pattern, "AAB"));
    EXPECT_FALSE(regex_full_match(folded_pattern, "AABC"));
}

// Drives the fold through each injected allocation failure and checks, after each one, that both
// the input and the caller's target are as they were.
TEST(fold_independence, a_failed_allocation_leaves_the_argument_unchanged_and_nothing_built)
{
    const condition input = mixed_tree();
    const condition original = input;
    // The result of a plain successful fold, which the final assignment must reproduce.
    const condition expected = fold_constants(input);
    // I(0) is a marker value: it must still be there after any failed fold.
    condition result = I(0);
    const std::size_t allocations = kvn::test::for_each_failing_allocation(
        [&] { result = fold_constants(input); },
        [&] {
            EXPECT_TRUE(identical(input, original));
            EXPECT_TRUE(identical(result, I(0))) << "the caller's target is assigned only on success";
        });
    // More than ten allocation points must have been exercised, so the failure checks cover a
    // nontrivial part of the fold.
    EXPECT_GT(allocations, 10u);
    // The final assignment comes from a fold that completed, and it must equal the plain result.
    EXPECT_TRUE(identical(result, expected));
}

// ---------------------------------------------------------------------------------------------
// Depth: the walk keeps its pending work on the heap, so a deep tree costs no stack.

// Runs the work on a thread with a small stack, where a walk that recursed per level would
// overflow long before the depth of the trees below.
void on_small_stack(const std::function<void()> & work)
{
    // Gives the worker thread a 256 KiB stack.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // A captureless lambda converts to the plain function pointer that pthread_create needs; it
    // casts the argument back to the std::function and calls it.
    auto trampoline = [](void * argument) -> void * {
        (*static_cast<const std::function<void()> *>(argument))();
        return nullptr;
    };
    // pthread_create takes a non-const void pointer, and the trampoline restores const before
    // using it.
    ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()> *>(&work)), 0);
    // Joining before returning keeps the work's by-reference captures alive for the whole run on
    // the thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Builds three trees 3,000 levels deep and folds each of them on the small stack.
TEST(fold_depth, deep_trees_fold_without_recursion)
{
    // Three thousand levels here, and 6,000 for the doubled not_ chain.
    constexpr std::int64_t depth = 3'000;
    condition literals = I(0);
    condition open = X("x");
    condition negations = X("x");
    for (std::int64_t level = 0; level < depth; ++level)
    {
        // A left-leaning chain over the literal 0, which folds from the bottom up to I(3000).
        literals = op<plus>(std::move(literals), I(1));
        // The identifier at the bottom keeps every level a node, so the fold must rebuild all
        // 3,000 plus nodes.
        open = op<plus>(std::move(open), I(1));
        // Two not_ nodes per level; nested not_ over an identifier is never collapsed, so the fold
        // keeps all 6,000.
        negations = op<not_>(op<not_>(std::move(negations)));
    }
    // Left at their default values and assigned on the worker thread.
    condition folded_literals;
    condition folded_open;
    condition folded_negations;
    on_small_stack([&] {
        folded_literals = fold_constants(literals);
        folded_open = fold_constants(open);
        folded_negations = fold_constants(negations);
    });
    // The literal chain folds to exactly 3,000 and nothing else.
    EXPECT_TRUE(identical(folded_literals, I(depth)));
    EXPECT_EQ(folded_open.index(), which::plus);
    // Each plus level adds one to depth_of, so the rebuilt chain must report 3,000.
    EXPECT_EQ(depth_of(folded_open), static_cast<std::uint32_t>(depth));
    EXPECT_EQ(folded_negations.index(), which::not_);
    // Each level adds two not_ nodes, so the folded chain reports twice the loop depth.
    EXPECT_EQ(depth_of(folded_negations), static_cast<std::uint32_t>(2 * depth));
}

} // namespace
