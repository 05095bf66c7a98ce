#pragma once

#include "kvn/query/condition.hpp"

namespace kvn::query {

// Constant folding of a where condition: a new condition in which every operator whose operands
// fold to literals is replaced by the literal result and the other nodes are rebuilt over their
// folded operands; the argument is not changed. The select-statement parse assigns the result back
// to the statement's where condition right after a successful parse. It reports no error of its
// own; an error code thrown inside passes to the caller unchanged.
conditional_expression fold_constants(const conditional_expression & condition);

} // namespace kvn::query
