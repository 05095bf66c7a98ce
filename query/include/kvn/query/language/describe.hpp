#pragma once

#include "kvn/query/language/condition.hpp"
#include "kvn/query/language/statement.hpp"

#include <string>

namespace kvn::query {

// A compact text of a tree for diagnostics and tests (not the printing of select expressions):
// integers as written, doubles always with a dot or an exponent (1000.0, nan, -inf), bools,
// time points {seconds, nanoseconds}, strings in apostrophes, identifiers bare, regex literals as
// /pattern/ (with i when case-insensitive), nodes as operator(operands) with the operator tag's
// name (and_, equal, negation, ...). Dependency lists are not shown.
std::string describe(const conditional_expression & condition);

// The same for a select expression: native functions as name(column), a plain column bare.
std::string describe(const expression & value);

} // namespace kvn::query
