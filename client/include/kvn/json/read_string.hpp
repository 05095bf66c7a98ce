#pragma once

#include "kvn/util/error_category.hpp"

#include <rapidjson/document.h>

#include <string>

namespace kvn::json {

// Copies a JSON string value, all of its bytes (embedded NULs included). Any other kind of value is
// an invalid argument and leaves out unchanged.
error_code read_string(const rapidjson::Value & value, std::string & out);

} // namespace kvn::json
