#pragma once

#include "kvn/util/error_category.hpp"

#include <rapidjson/document.h>

#include <string>

namespace kvn::json {

// Compact UTF-8 text of a value (no blanks or line breaks).
std::string document_to_string(const rapidjson::Value & value);

// UTF-8 text of a value indented by four spaces per level, one member per line.
std::string document_to_pretty_string(const rapidjson::Value & value);

// Parses the NUL-terminated text in place: the document's strings point into the text, which must
// outlive the document. A syntax error is logged at warning level and gives invalid argument.
error_code parse_document(char * text, rapidjson::Document & document);

} // namespace kvn::json
