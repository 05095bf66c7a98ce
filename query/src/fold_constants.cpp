// The entry of constant folding, as the select-statement parse calls it. Until the folding pass
// lands, the condition passes through as a copy.

#include "kvn/query/fold.hpp"

namespace kvn::query {

conditional_expression fold_constants(const conditional_expression & condition)
{
    return condition;
}

} // namespace kvn::query
