#include "kvn/www/routes/request_handler.hpp"

#include "kvn/buffer.hpp"
#include "kvn/sys/memory.hpp"
#include "kvn/sys/turn_gate.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/www/routes/node_admission.hpp"

#include <libdeflate.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

namespace http::server3 {

namespace {

char to_lower_ascii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) noexcept
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A quality value of zero: "0", "0." or "0." followed by zeros only.
bool is_zero_quality(std::string_view q) noexcept
{
    if (q.empty() || q.front() != '0') return false;
    q.remove_prefix(1);
    if (q.empty()) return true;
    if (q.front() != '.') return false;
    q.remove_prefix(1);
    for (char c : q)
    {
        if (c != '0') return false;
    }
    return true;
}

// Whether one element of an Accept-Encoding list ("coding;param;...") refuses itself with q=0.
bool refused_by_quality(std::string_view parameters) noexcept
{
    while (!parameters.empty())
    {
        const std::size_t semicolon = parameters.find(';');
        std::string_view parameter = trim_blanks(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = trim_blanks(parameter.substr(0, equals));
        if (name.size() == 1 && to_lower_ascii(name.front()) == 'q')
        {
            return is_zero_quality(trim_blanks(parameter.substr(equals + 1)));
        }
    }
    return false;
}

bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two bytes after a '%' read as a hexadecimal integer the way formatted stream input
// reads one: blanks skipped, an optional sign, then digits until the first other byte.
bool read_escape(char first, char second, unsigned char & out) noexcept
{
    const char window[2] = {first, second};
    std::size_t i = 0;
    while (i < 2 && is_space(window[i])) ++i;
    bool negative = false;
    if (i < 2 && (window[i] == '+' || window[i] == '-'))
    {
        negative = window[i] == '-';
        ++i;
    }
    int value = 0;
    std::size_t digits = 0;
    for (; i < 2 && hex_value(window[i]) >= 0; ++i, ++digits) value = value * 16 + hex_value(window[i]);
    if (digits == 0) return false;
    if (negative) value = -value;
    out = static_cast<unsigned char>(value & 0xff);
    return true;
}

// Wipes a secret before its memory goes back to the heap.
void wipe(std::string & secret) noexcept
{
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

// The gzip engines of a thread. zlib at level 9 is the size every reply is held to; libdeflate
// writes a smaller stream several times faster on every kind of body the bridge sends from some
// kilobytes up (the console page, status and history documents, find, query and blob documents,
// measured from 1 KiB to 55 MB: bench/gzip_bench), but a few bytes larger on the smallest ones. So a
// body under fast_engine_threshold goes through zlib 9, a larger one through libdeflate at
// fast_engine_level, or large_body_level from large_body_threshold on; each body once.
//
// zlib: the states are set up once and reset for every reply. Setting up a level-9 state allocates
// and clears some 270 KiB and giving it back makes the heap trim, which costs far more than
// compressing a small body; a reset state writes the very bytes a new one would. A reset still
// clears the state's hash table, and a full-sized one is larger than a small body: a body that fits
// a smaller window gets a state sized to it, with room for as many symbols as the body has bytes,
// so that no match lies out of reach and no block ends early -- the stream is byte for byte the one
// a full-sized state writes.
//
// libdeflate: a compressor per level, made on the thread's first body for it; it keeps no state
// from one body to the next.
//
// The output block is kept for the next reply only while it is small: a large one (a million-row
// select's, some megabytes) goes back as soon as its bytes are in the reply, so that no thread
// holds it between selects, on top of the next one's peak.
class thread_gzip
{
public:
    thread_gzip() = default;
    ~thread_gzip()
    {
        for (z_stream & stream : _streams)
        {
            if (stream.state != nullptr) deflateEnd(&stream);
        }
        for (libdeflate_compressor * compressor : _fast)
        {
            if (compressor != nullptr) libdeflate_free_compressor(compressor);
        }
    }
    thread_gzip(const thread_gzip &) = delete;
    thread_gzip & operator=(const thread_gzip &) = delete;

    // The whole body as one gzip stream, into `out`. Nothing when the engine fails (logged; the
    // body then goes out as it is); false when the output cannot be allocated.
    std::optional<bool> compress(const std::string & content, std::string & out)
    {
        const std::optional<std::span<const std::uint8_t>> compressed =
            content.size() < http::server3::fast_engine_threshold ? compress_zlib(content) : compress_fast(content);
        if (!compressed) return std::nullopt;
        bool copied = !compressed->empty();
        if (copied)
        {
            try
            {
                // A large copy goes to fresh memory: mapped a huge page at a fault, as it is filled.
                out.reserve(compressed->size());
                kvn::sys::advise_huge_pages(out.data(), out.capacity());
                out.append(reinterpret_cast<const char *>(compressed->data()), compressed->size());
            }
            catch (const std::bad_alloc &)
            {
                copied = false;
            }
        }
        if (_output.size() > kept_output) _output.release();
        return copied;
    }

private:
    static constexpr std::size_t kept_output = 4u << 20;
    static constexpr int smallest_window_bits = 9;
    static constexpr int largest_window_bits = 15;
    // zlib keeps this much of the window for the look-ahead: a match starts no farther back.
    static constexpr std::size_t min_lookahead = 262;

    static void log_failure(int code) { kvn::log::write(kvn::log::level::error, "could not compress buffer: {}", code); }

    // Room for `bound` bytes of output; false when it cannot be had.
    bool make_room(std::size_t bound) noexcept
    {
        _output.resize(bound);
        return _output.size() == bound;
    }

    std::optional<std::span<const std::uint8_t>> compress_zlib(const std::string & content)
    {
        const int window_bits = window_bits_for(content.size());
        z_stream & stream = _streams[static_cast<std::size_t>(window_bits - smallest_window_bits)];
        if (stream.state == nullptr && !set_up(stream, window_bits)) return std::nullopt;
        int rc = deflateReset(&stream);
        if (rc != Z_OK)
        {
            log_failure(rc);
            return std::nullopt;
        }
        // The stream's own bound counts its gzip wrapper and its settings, so that one deflate
        // call always completes the stream, even over a body that does not compress.
        const uLong bound = deflateBound(&stream, static_cast<uLong>(content.size()));
        if (bound > std::numeric_limits<uInt>::max()) return std::nullopt;
        if (!make_room(bound)) return std::span<const std::uint8_t>();

        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = _output.data();
        stream.avail_out = static_cast<uInt>(bound);
        rc = deflate(&stream, Z_FINISH);
        // The body belongs to the caller: the state must not point at it once it is gone.
        stream.next_in = nullptr;
        stream.avail_in = 0;
        if (rc != Z_STREAM_END)
        {
            log_failure(rc);
            return std::nullopt;
        }
        return std::span<const std::uint8_t>(_output.data(), stream.total_out);
    }

    // libdeflate has no result codes: its failures are logged with zlib's codes for the same
    // conditions (no memory for the compressor, no room for the output).
    std::optional<std::span<const std::uint8_t>> compress_fast(const std::string & content)
    {
        const bool large = content.size() >= http::server3::large_body_threshold;
        libdeflate_compressor *& compressor = _fast[large ? 1 : 0];
        if (compressor == nullptr)
            compressor = libdeflate_alloc_compressor(large ? http::server3::large_body_level
                                                           : http::server3::fast_engine_level);
        if (compressor == nullptr)
        {
            log_failure(Z_MEM_ERROR);
            return std::nullopt;
        }
        // The bound holds the gzip wrapper and stored blocks: a body that does not compress fits.
        const std::size_t bound = libdeflate_gzip_compress_bound(compressor, content.size());
        if (!make_room(bound)) return std::span<const std::uint8_t>();
        const std::size_t written =
            libdeflate_gzip_compress(compressor, content.data(), content.size(), _output.data(), bound);
        if (written == 0)
        {
            log_failure(Z_BUF_ERROR);
            return std::nullopt;
        }
        return std::span<const std::uint8_t>(_output.data(), written);
    }

    static int window_bits_for(std::size_t size) noexcept
    {
        int bits = smallest_window_bits;
        while (bits < largest_window_bits && size >= (std::size_t{1} << bits) - min_lookahead) ++bits;
        return bits;
    }

    static bool set_up(z_stream & stream, int window_bits) noexcept
    {
        stream = z_stream{};
        // The symbol buffer holds 2^(memLevel + 6) symbols: at least as many as the window
        // holds bytes. Larger windows keep zlib's usual memory level.
        const int memory_level = std::min(8, window_bits - 6);
        const int rc = deflateInit2(&stream, 9, Z_DEFLATED, 16 + window_bits, memory_level, Z_DEFAULT_STRATEGY);
        if (rc == Z_OK) return true;
        stream = z_stream{};
        log_failure(rc);
        return false;
    }

    std::array<z_stream, largest_window_bits - smallest_window_bits + 1> _streams{};
    // At fast_engine_level, at large_body_level.
    std::array<libdeflate_compressor *, 2> _fast{};
    kvn::byte_buffer _output;
};

std::optional<bool> gzip_body(const std::string & content, std::string & out)
{
    thread_local thread_gzip gzip;
    return gzip.compress(content, out);
}

} // namespace

std::string make_basic_auth_token(std::string_view user, std::string_view password)
{
    if (user.empty() || password.empty()) return {};

    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(1, ':').append(password);

    const std::size_t encoded_size = sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string token(encoded_size, '\0');
    sodium_bin2base64(token.data(), token.size(), reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    wipe(plain);
    token.resize(encoded_size - 1); // the encoder's terminating NUL
    return token;
}

const header * find_header(const std::vector<header> & headers, std::string_view lower_name) noexcept
{
    for (const header & h : headers)
    {
        if (h.name.size() != lower_name.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < lower_name.size() && equal; ++i) equal = to_lower_ascii(h.name[i]) == lower_name[i];
        if (equal) return &h;
    }
    return nullptr;
}

request_handler::request_handler(std::string doc_root, kvn::network::endpoint remote_node, std::string token,
                                 kvn::www::credentials credentials, kvn::www::route_dispatch dispatch,
                                 std::shared_ptr<const kvn::www::node_admission> admission,
                                 std::shared_ptr<kvn::sys::memory_budget> replies)
    : _doc_root(std::move(doc_root))
    , _remote_node(std::move(remote_node))
    , _token(std::move(token))
    , _credentials(std::move(credentials))
    , _dispatch(std::move(dispatch))
    , _admission(admission ? std::move(admission)
                           : std::make_shared<const kvn::www::node_admission>(_remote_node, std::vector<kvn::network::endpoint>{}))
    , _replies(std::move(replies))
{
    kvn::log::write(kvn::log::level::info, "will connect to daemon {}", kvn::network::endpoint_to_string(_remote_node));
}

request_handler::~request_handler()
{
    wipe(_credentials.user_secret_key);
    wipe(_token);
}

bool request_handler::is_authorized(const request & req) const noexcept
{
    if (_token.empty()) return true;

    const header * authorization = find_header(req.headers, "authorization");
    if (authorization == nullptr) return false;
    const std::string_view value = authorization->value;
    if (value.size() < 6) return false;

    constexpr std::string_view scheme = "Basic ";
    const std::size_t at = value.find(scheme);
    if (at == std::string_view::npos) return false;
    const std::string_view given = value.substr(at + scheme.size());

    // Only the length may show in the time taken, never how many leading bytes matched.
    if (given.size() != _token.size()) return false;
    return sodium_memcmp(given.data(), _token.data(), _token.size()) == 0;
}

bool request_handler::accepts_gzip(const request & req) noexcept
{
    const header * encodings = find_header(req.headers, "accept-encoding");
    if (encodings == nullptr || encodings->value.size() < 4) return false;

    std::string_view list = encodings->value;
    while (!list.empty())
    {
        const std::size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);

        const std::size_t semicolon = element.find(';');
        const std::string_view coding = element.substr(0, semicolon);
        if (coding.find("gzip") == std::string_view::npos) continue;
        if (semicolon == std::string_view::npos || !refused_by_quality(element.substr(semicolon + 1))) return true;
    }
    return false;
}

bool request_handler::url_decode(const std::string & in, std::string & out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        const char c = in[i];
        if (c == '%')
        {
            if (in.size() - i < 3) return false;
            unsigned char byte = 0;
            if (!read_escape(in[i + 1], in[i + 2], byte)) return false;
            out.push_back(static_cast<char>(byte));
            i += 2;
        }
        else if (c == '+')
        {
            out.push_back(' ');
        }
        else
        {
            out.push_back(c);
        }
    }
    return true;
}

void request_handler::fill_reply(kvn::www::route_reply & result, reply & rep)
{
    rep.status = 200;
    rep.content = std::move(result.content);
    rep.memory = std::move(result.memory);
    rep.headers.clear();
    rep.headers.push_back(header{"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back(header{"Content-Type", result.content_type});
}

bool request_handler::inside_document_root(const boost::filesystem::path & doc_root,
                                           const boost::filesystem::path & path)
{
    const std::string & root = doc_root.string();
    const std::string & full = path.string();
    if (root.empty()) return false;
    if (full.size() < root.size() || full.compare(0, root.size(), root) != 0) return false;

    std::string_view rest(full);
    rest.remove_prefix(root.size());
    // "/srv/www" must not admit "/srv/www-private/...".
    if (!rest.empty() && root.back() != '/' && rest.front() != '/') return false;

    while (!rest.empty())
    {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

namespace {

// Runs one half of an answer under a translator scope: a std::exception, a translated hardware
// fault included, becomes the 500 page and a log line, and `fallback` is given instead.
template <typename Half>
auto guarded(reply & rep, Half && half, decltype(half()) fallback) -> decltype(half())
{
    const kvn::sys::seh_translator_guard guard;
    try
    {
        return half();
    }
    catch (const std::exception & e)
    {
        kvn::log::write(kvn::log::level::error, "cannot serve request: {}", e.what());
        rep = reply::stock_reply(500);
        return fallback;
    }
}

} // namespace

void request_handler::handle_request(const request & req, reply & rep) const
{
    if (const std::optional<pending_request> pending = begin_request(req, rep)) finish_request(*pending, rep);
}

std::optional<pending_request> request_handler::begin_request(const request & req, reply & rep) const
{
    return guarded(rep, [&] { return route_request(req, rep); }, std::nullopt);
}

void request_handler::finish_request(const pending_request & pending, reply & rep) const
{
    guarded(rep, [&] {
        kvn::www::route_reply result = _dispatch(pending.route, _credentials);
        finish(result, pending.accepts_gzip, rep);
        return true;
    }, false);
}

std::optional<pending_request> request_handler::route_request(const request & req, reply & rep) const
{
    if (!is_authorized(req))
    {
        rep = reply::stock_reply(401);
        rep.headers.push_back(header{"WWW-Authenticate", "Basic realm=\"kelvarin console\""});
        return std::nullopt;
    }

    std::string target;
    if (!url_decode(req.uri, target))
    {
        rep = reply::stock_reply(400);
        return std::nullopt;
    }

    pending_request pending{kvn::www::parse_route(_remote_node, boost::filesystem::path(_doc_root), target),
                            accepts_gzip(req)};
    if (kvn::www::talks_to_cluster(pending.route))
    {
        // Refused here, the request costs no thread and opens no connection.
        const kvn::www::endpoint * node = kvn::www::cluster_node_of(pending.route);
        switch (node != nullptr ? _admission->check(*node) : kvn::www::node_verdict::admitted)
        {
        case kvn::www::node_verdict::admitted: break;
        case kvn::www::node_verdict::ring_unknown: pending.ring_check = true; break;
        case kvn::www::node_verdict::refused:
            kvn::www::node_admission::log_refusal(*node);
            rep = reply::stock_reply(403);
            return std::nullopt;
        }
        return pending;
    }

    kvn::www::route_reply result;
    const auto * file = std::get_if<kvn::www::serve_file>(&pending.route);
    if (file != nullptr && !inside_document_root(_doc_root, file->path))
        result.status = 404;
    else
        result = _dispatch(pending.route, _credentials);

    finish(result, pending.accepts_gzip, rep);
    return std::nullopt;
}

void request_handler::finish(kvn::www::route_reply & result, bool gzip, reply & rep) const
{
    // A body that no limit held before (a node's document, a blob) is counted with the others
    // while its reply waits for the client, never refused: it is made already.
    if (result.status == 200 && !result.memory.budget() && _replies)
        result.memory = kvn::sys::memory_charge::forced(_replies, result.content.size());
    if (result.status != 200)
    {
        rep = reply::stock_reply(result.status);
        if (result.status == 301 || result.status == 302) rep.headers.push_back(header{"Location", result.content});
        return;
    }

    const std::string & content = result.content;
    // Deflate runs once over the whole body, and zlib counts in 32 bits.
    if (result.content_type.starts_with("image/") || content.size() < gzip_threshold || !gzip
        || content.size() > std::numeric_limits<uInt>::max())
    {
        fill_reply(result, rep);
        return;
    }

    // Compressing a large document is a heavy step too (a free pass for the status routes).
    const kvn::sys::turn turn = kvn::sys::take_compute_turn();
    if (!turn)
    {
        kvn::log::write(kvn::log::level::error,
                        "a reply of {} bytes could not be compressed before the request's deadline: answered 500",
                        content.size());
        rep = reply::stock_reply(500);
        return;
    }
    std::string compressed;
    const std::optional<bool> made = gzip_body(content, compressed);
    if (!made)
    {
        fill_reply(result, rep);
        return;
    }
    if (!*made)
    {
        kvn::log::write(kvn::log::level::error, "cannot allocate response buffer");
        rep = reply::stock_reply(500);
        return;
    }

    rep.status = 200;
    rep.content = std::move(compressed);
    rep.memory = std::move(result.memory);
    rep.memory.resize(std::min(rep.memory.bytes(), rep.content.size()));
    rep.headers.clear();
    rep.headers.push_back(header{"Content-Length", std::to_string(rep.content.size())});
    rep.headers.push_back(header{"Content-Type", result.content_type});
    rep.headers.push_back(header{"Content-Encoding", "gzip"});
}

} // namespace http::server3
