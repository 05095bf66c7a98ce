// The request handler as a whole: bytes parsed into a request, answered through fake route
// handlers that serve files from a temporary document root. The reply is always complete and
// consistent, a gzip body inflates back to what the route gave, and no static file is asked
// for outside the root.
//
// Input: byte 0 picks the route status (and whether authentication is on), byte 1 the content
// type, bytes 2-3 the body size; the rest is the raw request.

#include "fuzz_check.hpp"
#include "kvn/www/http/mime_types.hpp"
#include "kvn/www/http/request_parser.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace {

namespace fs = boost::filesystem;
using http::server3::reply;
using http::server3::request;
using http::server3::request_handler;
using http::server3::request_parser;

// Set once in LLVMFuzzerInitialize and read by every run. fake_dispatch checks each served path
// against it, and remove_doc_root deletes it at exit.
fs::path doc_root;

// Parent directories are created first so nested files such as js/app.js can be written. The
// temporary stream is flushed and closed at the end of the statement.
void write_file(const fs::path & p, const std::string & content)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p.string(), std::ios::binary) << content;
}

// Registered with atexit, so it takes no arguments. The error_code overload keeps a failed removal
// from throwing during shutdown.
void remove_doc_root()
{
    boost::system::error_code ec;
    fs::remove_all(doc_root, ec);
}

// Repeats {"n":<length so far>}, fragments and cuts the last one, giving exactly size bytes of
// compressible text. For example, size 10 gives {"n":0},{" and size 0 gives an empty string.
std::string json_like(std::size_t size)
{
    std::string s;
    while (s.size() < size) s += "{\"n\":" + std::to_string(s.size()) + "},";
    s.resize(size);
    return s;
}

// What the fake handlers answer for the next request, and what they did answer.
struct scenario
{
    // -1 makes the fallback route throw instead of answering. Any other value, including 0, is
    // passed on as the route status.
    int status = 200;
    std::string content;
    std::string content_type;
    bool throws = false;
};

// Filled from the input before each request. Only the fallback branch of fake_dispatch reads it.
scenario next;
// Reset before each request and set on every branch of fake_dispatch that returns. If it is still
// empty afterwards, no route handler completed.
std::optional<kvn::www::route_reply> answered;

// A missing path or a directory such as dir becomes a 404 with no content. Otherwise the whole
// file is read as binary and typed by its extension.
kvn::www::route_reply serve(const fs::path & path)
{
    boost::system::error_code ec;
    if (!fs::is_regular_file(path, ec)) return kvn::www::route_reply{404, {}, {}};
    std::ifstream in(path.string(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return kvn::www::route_reply{200, std::move(content),
                                 http::server3::mime_types::extension_to_type(path.extension().string())};
}

kvn::www::route_reply fake_dispatch(const kvn::www::route & route, const kvn::www::credentials &)
{
    kvn::www::route_reply r;
    if (const auto * file = std::get_if<kvn::www::serve_file>(&route))
    {
        // Every static file the handler asks for must lie inside the temporary root.
        KVN_FUZZ_CHECK(request_handler::inside_document_root(doc_root, file->path));
        r = serve(file->path);
    }
    else if (std::holds_alternative<kvn::www::unknown>(route))
    {
        r = kvn::www::route_reply{400, {}, {}};
    }
    else
    {
        // Throwing here skips the line that sets answered, so the test sees an empty answered and
        // expects a 500.
        if (next.throws) throw std::runtime_error("route handler failed");
        r = kvn::www::route_reply{next.status, next.content, next.content_type};
    }
    // A copy is kept so the checks after handle_request can compare the final reply with what the
    // route gave, even if the handler compresses it.
    answered = kvn::www::route_reply{r.status, r.content, r.content_type};
    return r;
}

// Window bits of 16 + MAX_WBITS make inflate expect a gzip wrapper. The spare output byte lets a
// body one byte too long appear as a mismatch in the caller's comparison. A longer body fails the
// Z_STREAM_END check.
std::string gunzip(const std::string & in, std::size_t expected_size)
{
    z_stream s{};
    KVN_FUZZ_CHECK(inflateInit2(&s, 16 + MAX_WBITS) == Z_OK);
    std::string out(expected_size + 1, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    KVN_FUZZ_CHECK(rc == Z_STREAM_END);
    out.resize(s.total_out);
    return out;
}

// Returns the first header whose name matches exactly, case included, or null if there is none.
const std::string * header_value(const reply & rep, const std::string & name)
{
    for (const auto & h : rep.headers)
    {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

// Indexed by the low four bits of byte 0, so all 16 entries are reachable. 200 fills five slots so
// many runs reach the content and gzip checks.
constexpr int statuses[] = {200, 200, 200, 200, 302, 301, 404, 400, 500, 503, 501, 418, 204, -1, 0, 200};
// The gzip checks treat any type starting with "image/" as never compressed, and both the empty
// type and a bare "image/" prefix can be chosen.
const char * const content_types[] = {"application/json", "text/javascript", "image/png", "", "text/html",
                                      "image/", "application/octet-stream", "text/plain"};

} // namespace

// Runs once before any input. The files cover large text (app.js), an image type, an empty body,
// and a directory that serve rejects.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    doc_root = fs::temp_directory_path() / fs::unique_path("kvn-fuzz-root-%%%%-%%%%-%%%%");
    write_file(doc_root / "index.html", "<html><body>console</body></html>");
    write_file(doc_root / "js" / "app.js", json_like(70000));
    write_file(doc_root / "img" / "logo.png", std::string(4096, '\x89'));
    write_file(doc_root / "favicon.ico", std::string(2000, 'i'));
    write_file(doc_root / "empty.css", "");
    fs::create_directories(doc_root / "dir");
    std::atexit(remove_doc_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    if (size < 4) return 0;
    const std::uint8_t control = data[0];
    // For example, control byte 0x1d picks index 13, which is -1, so the route throws. Bit 0x10 is
    // also set in that byte, so authentication is on.
    next.status = statuses[control & 0x0f];
    next.throws = next.status == -1;
    next.content_type = content_types[data[1] % std::size(content_types)];
    // Bytes 2 and 3 form a little-endian count modulo 8192. For example, 0x10 0x27 is 10000,
    // giving a 1808-byte body.
    next.content = json_like((data[2] | (data[3] << 8)) % 8192);
    const bool with_auth = (control & 0x10) != 0;

    // Built on the first run, after LLVMFuzzerInitialize has set doc_root. The closed handler
    // requires the basic token made from the fixed credentials.
    static const kvn::www::endpoint remote_node{boost::asio::ip::make_address("10.0.0.5"), 2836};
    static const std::string token = http::server3::make_basic_auth_token("admin", "s3cret");
    static request_handler open_handler(doc_root.string(), remote_node, {}, {}, fake_dispatch);
    static request_handler closed_handler(doc_root.string(), remote_node, token, {}, fake_dispatch);
    const request_handler & handler = with_auth ? closed_handler : open_handler;

    const char * const begin = reinterpret_cast<const char *>(data + 4);
    request req;
    request_parser parser;
    // Only a request that parses completely reaches the handler.
    if (parser.parse(req, begin, begin + (size - 4)).first != request_parser::result_type::complete) return 0;

    answered.reset();
    reply rep;
    handler.handle_request(req, rep);

    // Every reply carries its length, and the wire form starts with a status line.
    const std::string * length = header_value(rep, "Content-Length");
    KVN_FUZZ_CHECK(length != nullptr && *length == std::to_string(rep.content.size()));
    const auto buffers = rep.to_buffers();
    KVN_FUZZ_CHECK(!buffers.empty());
    const std::string status_line(static_cast<const char *>(buffers[0].data()), buffers[0].size());
    // "HTTP/1.0 " is 9 characters, so a three-digit status code and the space after it bring the
    // line above 11.
    KVN_FUZZ_CHECK(status_line.rfind("HTTP/1.0 ", 0) == 0 && status_line.size() > 11);

    // A request without valid credentials gets a 401, and no route runs.
    if (!handler.is_authorized(req))
    {
        KVN_FUZZ_CHECK(rep.status == 401 && !answered.has_value());
        return 0;
    }
    if (!answered.has_value())
    {
        // Refused before any handler ran: a target that does not decode, a file outside the root,
        // or a handler that threw.
        KVN_FUZZ_CHECK(rep.status == 400 || rep.status == 404 || rep.status == 500);
        return 0;
    }
    KVN_FUZZ_CHECK(rep.status == answered->status);
    if (rep.status != 200)
    {
        // Any non-200 status has its content replaced by the stock page for that status.
        KVN_FUZZ_CHECK(rep.content == http::server3::stock_page(rep.status));
        return 0;
    }
    const std::string * encoding = header_value(rep, "Content-Encoding");
    if (encoding != nullptr)
    {
        KVN_FUZZ_CHECK(*encoding == "gzip");
        // Compression is applied only to bodies at or above the threshold, never to image types,
        // and only when the request accepts gzip.
        KVN_FUZZ_CHECK(answered->content.size() >= http::server3::gzip_threshold);
        KVN_FUZZ_CHECK(answered->content_type.rfind("image/", 0) != 0);
        KVN_FUZZ_CHECK(request_handler::accepts_gzip(req));
        KVN_FUZZ_CHECK(gunzip(rep.content, answered->content.size()) == answered->content);
    }
    else
    {
        // Without an encoding header the body passes through exactly as the route gave it.
        KVN_FUZZ_CHECK(rep.content == answered->content);
    }
    return 0;
}
