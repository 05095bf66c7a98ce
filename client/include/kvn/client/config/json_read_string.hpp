#pragma once

#include "kvn/util/error_category.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kvn::json {

// Copies a JSON string value, all of its bytes (embedded NULs included). Any other kind of value is
// an invalid argument and leaves out unchanged.
error_code read_string(const rapidjson::Value & value, std::string & out);

// The first member of that name (names compare byte for byte), or null.
const rapidjson::Value * find_member(const rapidjson::Value & object, std::string_view key);

// A non-negative integer as it is; any other non-negative number truncated toward zero, keeping the
// low 64 bits of a result too large for them (where a plain conversion is undefined). A negative
// number, or a value that is not a number, is an invalid argument.
error_code read_unsigned(const rapidjson::Value & value, std::uint64_t & out);

// true or false; any other value is an invalid argument.
error_code read_bool(const rapidjson::Value & value, bool & out);

} // namespace kvn::json
