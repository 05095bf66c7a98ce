/*
 * Maps a file extension to the MIME type sent for it by a linear search of a fixed table.
 * Extensions that are empty or not in the table give text/plain.
 */
#include "kvn/www/http/mime_types.hpp"

#include <string_view>

namespace http::server3::mime_types {

namespace {

struct mapping
{
    std::string_view extension;
    std::string_view type;
};

constexpr mapping mappings[] = {
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    // The console's icon: as text, a browser would not take it for an image.
    {"ico", "image/x-icon"},
};

constexpr std::string_view default_type = "text/plain";

} // namespace

std::string extension_to_type(const std::string & extension)
{
    if (extension.empty()) return std::string(default_type);

    std::string lowered = extension;
    for (char & c : lowered)
    {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view wanted = lowered;
    // The empty case returned above, so front() has a character to read. Matching ignores ASCII
    // case and one leading dot: ".PNG" lowers to ".png", drops the dot, matches "png", and gives
    // image/png.
    if (wanted.front() == '.') wanted.remove_prefix(1);

    // The first matching entry wins.
    for (const mapping & m : mappings)
    {
        if (m.extension == wanted) return std::string(m.type);
    }
    return std::string(default_type);
}

} // namespace http::server3::mime_types
