/*
 * Builds HTTP/1.0 replies from a fixed table that pairs each supported status with its status line
 * and a stock HTML page. Status-line and page look-ups fall back to the 500 entry for any status
 * not in the table. stock_reply fills a reply with that page and its Content-Length and
 * Content-Type headers. to_buffers lays out the status line, headers, blank line and body as a
 * list of buffers for one gathered write, without copying the bytes.
 */
#include "kvn/www/http/reply.hpp"

#include <string>

namespace http::server3 {

namespace {

// line carries its own trailing CRLF. page is the body of a stock reply, and it is empty for 200.
struct stock_entry
{
    int status;
    std::string_view line;
    std::string_view page;
};

// Constant for the life of the process, so that a write may point into them.
constexpr stock_entry stock_entries[] = {
    {200, "HTTP/1.0 200 OK\r\n", ""},
    {201, "HTTP/1.0 201 Created\r\n",
     "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
    {202, "HTTP/1.0 202 Accepted\r\n",
     "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
    {204, "HTTP/1.0 204 No Content\r\n",
     "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
    {300, "HTTP/1.0 300 Multiple Choices\r\n",
     "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"},
    {301, "HTTP/1.0 301 Moved Permanently\r\n",
     "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
    {302, "HTTP/1.0 302 Moved Temporarily\r\n",
     "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
    {304, "HTTP/1.0 304 Not Modified\r\n",
     "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
    {400, "HTTP/1.0 400 Bad Request\r\n",
     "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
    {401, "HTTP/1.0 401 Unauthorized\r\n",
     "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
    {403, "HTTP/1.0 403 Forbidden\r\n",
     "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
    {404, "HTTP/1.0 404 Not Found\r\n",
     "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"},
    {500, "HTTP/1.0 500 Internal Server Error\r\n",
     "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
    {501, "HTTP/1.0 501 Not Implemented\r\n",
     "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
    {502, "HTTP/1.0 502 Bad Gateway\r\n",
     "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
    {503, "HTTP/1.0 503 Service Unavailable\r\n",
     "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
};

// Scans the table once and notes the 500 entry on the way. For an unknown status such as 418, no
// entry matches and the 500 entry is returned, so the table must keep a 500 entry.
const stock_entry & entry_of(int status) noexcept
{
    const stock_entry * internal_error = nullptr;
    for (const stock_entry & e : stock_entries)
    {
        if (e.status == status) return e;
        if (e.status == 500) internal_error = &e;
    }
    return *internal_error;
}

// These live in static storage, so the buffers that point at them stay valid for as long as a
// write needs them.
constexpr std::string_view name_value_separator = ": ";
constexpr std::string_view crlf = "\r\n";

} // namespace

// The view points into the static table and stays valid for the life of the process.
std::string_view status_line(int status) noexcept
{
    return entry_of(status).line;
}

std::string_view stock_page(int status) noexcept
{
    return entry_of(status).page;
}

// The buffers point into this reply's headers and content, so the reply must outlive the write and
// stay unchanged until it ends. Capacity is one status line, four buffers per header (name, ": ",
// value, CRLF), the blank line and the body: with 2 headers that is 2*4+3 = 11.
std::vector<boost::asio::const_buffer> reply::to_buffers() const
{
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(headers.size() * 4 + 3);
    buffers.push_back(boost::asio::buffer(status_line(status)));
    for (const header & h : headers)
    {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(name_value_separator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    // This empty line ends the header block, and the body follows as is.
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

// For an unknown status, status keeps the given value, but the body is the 500 page and to_buffers
// writes the 500 status line.
reply reply::stock_reply(int status)
{
    reply r;
    r.status = status;
    r.content = std::string(stock_page(status));
    r.headers.reserve(3); // room for the header that redirects and refusals add
    // The length counts the stock page's bytes, so a 200 stock reply gets "Content-Length: 0".
    r.headers.push_back(header{"Content-Length", std::to_string(r.content.size())});
    r.headers.push_back(header{"Content-Type", "text/html"});
    return r;
}

} // namespace http::server3
