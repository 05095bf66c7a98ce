#pragma once

// A request as the connection reads it: the request line and the header lines, no body.

#include <string>
#include <vector>

namespace http::server3 {

// One header line; the name keeps the case it was sent in.
struct header
{
    std::string name;
    std::string value;
};

struct request
{
    std::string method;
    // Still URL-encoded: the request handler decodes it.
    std::string uri;
    int http_version_major = 0;
    int http_version_minor = 0;
    // In arrival order.
    std::vector<header> headers;
};

} // namespace http::server3
