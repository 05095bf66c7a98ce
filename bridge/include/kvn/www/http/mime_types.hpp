#pragma once

#include <string>

namespace http::server3::mime_types {

// The content type of a file extension, with or without one leading dot, in any case;
// "text/plain" for anything unknown.
std::string extension_to_type(const std::string & extension);

} // namespace http::server3::mime_types
