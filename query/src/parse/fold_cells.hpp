#pragma once

// The cells of constant folding: for every binary operator, what a pair of folded literal operands
// becomes, as one table per operator (rows: the kind of the left literal, columns: the kind of the
// right one), and the rules that compute the cells. The walk over the tree and the folds of and_,
// or_, not_ and negation are in fold_constants.cpp.

#include "kvn/query/language/condition.hpp"
#include "kvn/timespec.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn::query::folding {

// What a cell does with the two literals. `rebuilt` keeps the node (over the two literals) for
// evaluation; every other rule computes the literal that replaces it.
enum class cell_rule : std::uint8_t
{
    rebuilt,

    // and_, or_: the truths of the two literals, a NaN counting as false.
    both_strict_truths,
    either_strict_truth,

    // The six comparisons, in the relation of the operator: two int64; two numbers as doubles;
    // two truths (false before true); two time points (a number as its whole seconds); two byte
    // strings (unsigned bytes, a proper prefix first).
    compare_integers,
    compare_reals,
    compare_truths,
    compare_times,
    compare_bytes,

    // Arithmetic: int64 wraps modulo 2^64; an int64 meeting a double becomes the nearest double.
    add_integers,
    add_reals,
    add_times,
    concatenate,
    subtract_integers,
    subtract_reals,
    subtract_times,
    multiply_integers,
    multiply_reals,
    divide_integers,
    divide_reals,
    and_bits,

    // A bool on either side: a bool from the truths of both literals (a NaN counting as true).
    either_truth,
    truth_or_not_truth,
    both_truths,

    // Fixed results.
    zero_time,
    empty_string,
    false_value,
    not_a_number,

    // A string matched whole against a regex literal's compiled expression, or the negation.
    whole_match,
    no_whole_match,
};

// The comparison a table's compare_* cells make; `none` for the other operators.
enum class relation : std::uint8_t
{
    none,
    equal,
    not_equal,
    less,
    less_equal,
    greater,
    greater_equal,
};

// The literal kinds in the order of the rows and columns: int64, double, bool, timespec, string,
// regex.
inline constexpr std::size_t literal_kinds = 6;

using cell_row = std::array<cell_rule, literal_kinds>;

struct fold_table
{
    relation compares;
    std::array<cell_row, literal_kinds> cells;
};

// The row or column of a condition's alternative, or literal_kinds for an identifier or an operator
// node, which no cell computes with.
constexpr std::size_t literal_column(std::size_t alternative) noexcept
{
    if (alternative < which::identifier) return alternative;
    if (alternative == which::regex) return literal_kinds - 1;
    return literal_kinds;
}

// The table of a binary operator, by its alternative index.
const fold_table & fold_table_of(std::size_t operator_alternative) noexcept;

// The literal that a computing cell makes of the two literals (which are only read). Allocates only
// for a string result; a whole match may throw what the matcher throws past its bounds.
conditional_expression compute_cell(cell_rule rule, relation compares, const conditional_expression & lhs,
                                    const conditional_expression & rhs);

// The truth of a literal: an int64, a double (a NaN is true), a time point not zero; a bool itself;
// a string not empty; a regex literal whose pattern is not empty.
bool truth_of_literal(const conditional_expression & literal) noexcept;

// The same, but a NaN is false.
bool strict_truth_of_literal(const conditional_expression & literal) noexcept;

// The double truncated toward zero to a count of seconds: a double from 2^63 up to (not including)
// 2^64 gives its truncation less 2^64; NaN, the infinities and every other double outside the
// signed 64-bit range give -2^63.
std::int64_t whole_seconds(double value) noexcept;

// -t: {0, 0} - t.
kvn::timespec fold_negation(const kvn::timespec & t) noexcept;

} // namespace kvn::query::folding
