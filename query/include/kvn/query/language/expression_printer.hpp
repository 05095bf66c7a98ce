#pragma once

// The texts that name a select's result columns: deterministic and fully parenthesised, so equal
// expressions get equal names.

#include "kvn/query/language/statement.hpp"

#include <string>
#include <string_view>

namespace kvn::kernel {

// The keyword of an aggregation code (its low 8 bits): the empty text for 21, a plain column, and
// "unknown" past it.
std::string_view aggregation_type_name(unsigned code) noexcept;

} // namespace kvn::kernel

namespace kvn::query {

// A plain column as its bare name, an aggregation as kind(column).
std::string native_function_to_string(const native_function & function);

// Integers in decimal, doubles with six digits after the point, every binary operation in
// parentheses of its own, a negation as -(operand); no blanks.
std::string expression_printer(const expression & value);

} // namespace kvn::query
