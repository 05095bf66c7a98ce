/*
 * Checks the bytes a reply puts on the wire and the extension-to-type lookup. stock_reply builds a
 * reply for a status, and to_buffers splits it into buffers that the wire helper joins into one
 * string. Each test compares that string exactly with the text it expects: stock pages, statuses
 * missing from the table, hand-built headers, and buffer addresses. The last test runs
 * mime_types::extension_to_type over known, odd and malformed extensions.
 */
#include "kvn/www/http/mime_types.hpp"
#include "kvn/www/http/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::server3::reply;

// Joins every buffer from to_buffers in order, so a test sees exactly the bytes a gather write of
// those buffers would send.
std::string wire(const reply & r)
{
    std::string out;
    for (const auto & b : r.to_buffers()) out.append(static_cast<const char *>(b.data()), b.size());
    return out;
}

// Every stock reply as it goes on the wire, byte for byte.
const struct
{
    int status;
    const char * wire;
} stock_wire[] = {
    {200, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n"},
    {201, "HTTP/1.0 201 Created\r\nContent-Length: 81\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
    {202, "HTTP/1.0 202 Accepted\r\nContent-Length: 83\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
    {204, "HTTP/1.0 204 No Content\r\nContent-Length: 84\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
    {300, "HTTP/1.0 300 Multiple Choices\r\nContent-Length: 99\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"},
    {301, "HTTP/1.0 301 Moved Permanently\r\nContent-Length: 101\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
    {302, "HTTP/1.0 302 Moved Temporarily\r\nContent-Length: 101\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
    {304, "HTTP/1.0 304 Not Modified\r\nContent-Length: 91\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
    {400, "HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
    {401, "HTTP/1.0 401 Unauthorized\r\nContent-Length: 91\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
    {403, "HTTP/1.0 403 Forbidden\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
    {404, "HTTP/1.0 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"},
    {500, "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
    {501, "HTTP/1.0 501 Not Implemented\r\nContent-Length: 97\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
    {502, "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
    {503, "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 105\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
};

// Every status missing from the stock table writes this page, which is the same text as the
// table's 500 entry.
const char * const internal_error_wire =
    "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 109\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>";

TEST(reply, stock_replies_byte_for_byte)
{
    for (const auto & c : stock_wire)
    {
        SCOPED_TRACE(c.status);
        // The test checks the status field and the written bytes separately, because they can
        // differ for statuses outside the table.
        const reply r = reply::stock_reply(c.status);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(wire(r), c.wire);
    }
}

TEST(reply, status_outside_the_table_is_kept_but_written_as_500)
{
    // None of these statuses is in the stock table, including 0 and -1, so each one must keep its
    // number but write the 500 page.
    for (int status : {0, 100, 203, 418, 599, -1})
    {
        SCOPED_TRACE(status);
        const reply r = reply::stock_reply(status);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(wire(r), internal_error_wire);
    }
}

TEST(reply, headers_in_order_then_content)
{
    reply r;
    r.status = 302;
    // A header with an empty value is still written as its name, a colon and a space, then CRLF,
    // as the expected text shows.
    r.headers = {{"Location", "/view/"}, {"X-Empty", ""}};
    r.content = "/view/";
    // A hand-built reply gets no Content-Length or Content-Type: only the given headers are
    // written, in the order they were given.
    EXPECT_EQ(wire(r), "HTTP/1.0 302 Moved Temporarily\r\nLocation: /view/\r\nX-Empty: \r\n\r\n/view/");

    reply bare;
    bare.status = 200;
    // The length argument keeps the embedded NUL, which a plain literal would cut off. The
    // expected wire is 17 bytes of status line, 2 bytes of blank line and 3 bytes of content,
    // which makes 22.
    bare.content = std::string("a\0b", 3);
    EXPECT_EQ(wire(bare), std::string("HTTP/1.0 200 OK\r\n\r\na\0b", 22));
}

TEST(reply, buffers_point_into_the_reply_without_copying)
{
    reply r;
    r.status = 200;
    r.headers = {{"Content-Type", "application/json"}};
    r.content = std::string(100000, 'x');
    const auto buffers = r.to_buffers();
    // Seven buffers are the status line, then four per header (name, ": ", value, CRLF), then the
    // blank line and the content. Here there is one header, so 1 + 4 + 1 + 1 = 7.
    ASSERT_EQ(buffers.size(), 7u);
    // Equal addresses show the buffers point into the reply's own strings, so the reply must
    // outlive them and must not change until the write ends.
    EXPECT_EQ(buffers[1].data(), r.headers[0].name.data());
    EXPECT_EQ(buffers[3].data(), r.headers[0].value.data());
    EXPECT_EQ(buffers.back().data(), r.content.data());
    EXPECT_EQ(buffers.back().size(), r.content.size());
}

TEST(mime_types, extension_to_type)
{
    struct mime_case
    {
        std::string extension;
        std::string type;
    };
    // One leading dot is dropped and case is ignored, so ".PnG" gives image/png. The rest must
    // then match a known extension in full, so "..png", "pngx", "pn", "tar.gz" and the NUL-padded
    // name all give text/plain.
    const std::vector<mime_case> cases = {
        {"gif", "image/gif"},       {"htm", "text/html"},        {"html", "text/html"},
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"png", "image/png"},
        {"js", "text/javascript"},  {"css", "text/css"},         {".png", "image/png"},
        {"PNG", "image/png"},       {".PnG", "image/png"},       {"HTM", "text/html"},
        {"..png", "text/plain"},    {"tar.gz", "text/plain"},    {"", "text/plain"},
        {".", "text/plain"},        {"pngx", "text/plain"},      {"pn", "text/plain"},
        {"json", "text/plain"},     {std::string("png\0", 4), "text/plain"},
        {"p\xc3\xa9", "text/plain"},
        {"ico", "image/x-icon"},    {".ICO", "image/x-icon"},
    };
    for (const mime_case & c : cases)
    {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(http::server3::mime_types::extension_to_type(c.extension), c.type);
    }
}

} // namespace
