#pragma once

#include "kvn/id.hpp"
#include "kvn/util/error_category.hpp"

#include <cstdint>
#include <string_view>

namespace kvn {

// Parses the whole text as one of: the word "random" (the zero id), a position "i/n" in decimal
// (positional_id(i, n)), or the printed form w3-w2-w1-w0 in hexadecimal of either case with any
// leading zeros. Success is the default error code; anything else, text left after a form included,
// is generic invalid_argument and leaves out untouched.
error_code parse_id(std::string_view text, id & out);

// The id of position i of n: w3 holds the fraction (i - 1) / n of the ring in its upper 32 bits,
// w0 is 1. i of 0, n of 0 or i > n give the zero id. Computed exactly for every 64-bit i and n.
id positional_id(std::uint64_t i, std::uint64_t n) noexcept;

} // namespace kvn
