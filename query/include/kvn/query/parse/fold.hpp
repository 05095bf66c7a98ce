#pragma once

#include "kvn/query/language/condition.hpp"

namespace kvn::query {

// Constant folding of a where condition: a new condition in which every operator whose operands
// fold to literals is replaced by the literal result and the other nodes are rebuilt over their
// folded operands; the argument is not changed. The select-statement parse assigns the result back
// to the statement's where condition right after a successful parse. It reports no error of its
// own; an error code thrown inside passes to the caller unchanged.
//
// The result shares no node with the argument (only the compiled automata of regex literals), and
// every node in it has an empty dependency list. Running out of memory throws std::bad_alloc; a
// match that passes the matcher's bounds throws std::runtime_error; the argument is unchanged then
// too. The walk keeps its pending nodes on the heap, so the depth of the argument costs no stack,
// and its time grows linearly with the number of nodes.
conditional_expression fold_constants(const conditional_expression & condition);

// Whether two doubles count as equal where the folding compares them: two NaNs are equal and a NaN
// equals nothing else; an infinity equals only an infinity of the same sign; two non-zero values of
// opposite signs differ; otherwise the relative difference against either magnitude (each raised to
// at least the least normal double) is at most 2^-52.
bool double_equal(double a, double b) noexcept;

} // namespace kvn::query
