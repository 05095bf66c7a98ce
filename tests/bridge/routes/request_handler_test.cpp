/*
 * Tests for the console's HTTP request handler, which checks Basic authorization, URL-decodes the
 * target, maps it to a route and sends that route to a dispatcher, then turns the route's reply
 * into an HTTP reply, gzipped when allowed. Each handler gets its dispatcher from a fake_routes
 * member of the fixture, which records every route and credential set it receives and answers with
 * a reply the test can change. The tests cover authorization, decoding, document-root containment,
 * the begin_request/finish_request split for cluster routes, gzip choice and per-thread
 * compression state, stock pages for other statuses, and failing handlers. Log lines are read back
 * through lines_about from the logged_test base as "level|message" strings.
 */
#include "kvn/www/routes/request_handler.hpp"

#include "../../foundation/log_capture.hpp"

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using http::server3::header;
using http::server3::reply;
using http::server3::request;
using http::server3::request_handler;
namespace www = kvn::www;

const kvn::network::endpoint loopback_node{boost::asio::ip::make_address("127.0.0.1"), 2836};

// What the fake route handlers saw and what they answer.
struct fake_routes
{
    // Every dispatched route, in order; tests clear it between cases so that a size of 0 or 1
    // shows whether this request reached the dispatcher.
    std::vector<www::route> routes;
    // Kept in step with routes: the credentials handed over with each route.
    std::vector<www::credentials> credentials;
    // The reply for every route except unknown; tests replace it before a request to vary the
    // status, body or content type.
    www::route_reply answer{200, "{}", "application/json"};
    // When set, the dispatcher still records the route and credentials first and only then throws.
    bool throws = false;

    // The lambda captures this, so fake must outlive every handler built from it; as a fixture
    // member it outlives the handlers made in each test body.
    www::route_dispatch dispatch()
    {
        return [this](const www::route & r, const www::credentials & c) {
            routes.push_back(r);
            credentials.push_back(c);
            if (throws) throw std::runtime_error("route handler failed");
            // An unknown route always gets 400 with no body, whatever answer holds.
            if (std::holds_alternative<www::unknown>(r)) return www::route_reply{400, {}, {}};
            // Built from answer on every call, so a change to answer between requests takes effect
            // on the next one.
            return www::route_reply{answer.status, answer.content, answer.content_type};
        };
    }
};

// Always a GET over HTTP/1.0; only the target and the headers change between tests.
request make_request(const std::string & uri, std::vector<header> headers = {})
{
    request req;
    req.method = "GET";
    req.uri = uri;
    req.http_version_major = 1;
    req.http_version_minor = 0;
    req.headers = std::move(headers);
    return req;
}

// Joins headers in order as "name: value\n" lines, so comparisons check the order and exact
// values; e.g. {Content-Length, 10}, {Content-Type, x} gives "Content-Length: 10\nContent-Type:
// x\n".
std::string headers_of(const reply & r)
{
    std::string out;
    for (const auto & h : r.headers) out += h.name + ": " + h.value + "\n";
    return out;
}

std::string gunzip(const std::string & in)
{
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 16 + MAX_WBITS), Z_OK); // gzip wrapper only
    // One-shot buffer of 20 times the input plus 1024 bytes, e.g. 3024 bytes for 100 bytes in; a
    // body that inflates past this cannot reach Z_STREAM_END, and the expectation below fails.
    std::string out(in.size() * 20 + 1024, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH must end the stream in this single call, so a truncated gzip stream fails here.
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    // No input left over shows the reply holds exactly one gzip stream with no trailing bytes.
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return out;
}

class request_handler_test : public kvn::test::logged_test
{
protected:
    // Runs before each test body, so the log line a handler writes while it is built can be read
    // back.
    void SetUp() override { start(); }

    // The default empty token authorizes every request (see
    // empty_token_lets_every_request_through); the default root is only a path, since file routes
    // go to the fake dispatcher and never touch the disk.
    request_handler make_handler(std::string token = {}, std::string doc_root = "/srv/console")
    {
        return request_handler(std::move(doc_root), loopback_node, std::move(token),
                               www::credentials{"cluster-key", "alice", "secret-key"}, fake.dispatch());
    }

    fake_routes fake;
};

// Building the handler must write exactly one matching line, at info level.
TEST_F(request_handler_test, logs_the_remote_node_once_built)
{
    auto handler = make_handler();
    EXPECT_EQ(lines_about("will connect to daemon"), std::vector<std::string>{"info|will connect to daemon 127.0.0.1:2836"});
}

// The token is the base64 of "user:password", e.g. "a" and "b" give "a:b" and so "YTpi"; an empty
// user or an empty password gives an empty token.
TEST(basic_auth_token, base64_of_user_colon_password_or_nothing)
{
    EXPECT_EQ(http::server3::make_basic_auth_token("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    EXPECT_EQ(http::server3::make_basic_auth_token("admin", "s3cret"), "YWYupZ89ylIgqfR0");
    EXPECT_EQ(http::server3::make_basic_auth_token("a", "b"), "YTpi");
    EXPECT_EQ(http::server3::make_basic_auth_token("admin", ""), "");
    EXPECT_EQ(http::server3::make_basic_auth_token("", "s3cret"), "");
    EXPECT_EQ(http::server3::make_basic_auth_token("", ""), "");
}

// The cases show the rules: the header name matches in any case; only the first Authorization
// header counts; "Basic " is case-sensitive and may come after other text; the rest of the value
// must equal the token exactly, with no added spaces, missing or extra bytes.
TEST_F(request_handler_test, authorization_headers)
{
    const std::string token = "YWYupZ89ylIgqfR0"; // admin:s3cret
    struct auth_case
    {
        const char * what;
        std::vector<header> headers;
        bool authorized;
    };
    const std::vector<auth_case> cases = {
        {"no header", {}, false},
        {"the token", {{"Authorization", "Basic " + token}}, true},
        {"header name in any case", {{"aUTHORIZATION", "Basic " + token}}, true},
        {"anything before the scheme is ignored", {{"Authorization", "xx Basic " + token}}, true},
        {"scheme in lower case", {{"Authorization", "basic " + token}}, false},
        {"two spaces after the scheme", {{"Authorization", "Basic  " + token}}, false},
        {"trailing space", {{"Authorization", "Basic " + token + " "}}, false},
        {"token cut short", {{"Authorization", "Basic " + token.substr(0, token.size() - 1)}}, false},
        {"token one byte longer", {{"Authorization", "Basic " + token + "="}}, false},
        {"last byte differs", {{"Authorization", "Basic " + token.substr(0, token.size() - 1) + "1"}}, false},
        {"another password", {{"Authorization", "Basic YWRtaW46czNjcmV1"}}, false},
        {"scheme alone", {{"Authorization", "Basic "}}, false},
        {"value too short", {{"Authorization", "Basic"}}, false},
        {"bare token", {{"Authorization", token}}, false},
        {"only the first header counts", {{"Authorization", "Basic x"}, {"Authorization", "Basic " + token}}, false},
        {"other headers do not count", {{"X-Authorization", "Basic " + token}}, false},
    };

    // For each case, is_authorized and handle_request must agree: an authorized request is
    // dispatched once and answered 200, a refused one never reaches the dispatcher.
    auto handler = make_handler(token);
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.what);
        const request req = make_request("/cluster_status", c.headers);
        EXPECT_EQ(handler.is_authorized(req), c.authorized);

        fake.routes.clear();
        reply rep;
        handler.handle_request(req, rep);
        if (c.authorized)
        {
            EXPECT_EQ(rep.status, 200);
            EXPECT_EQ(fake.routes.size(), 1u);
            continue;
        }
        // A refusal is the stock 401 with one extra header after the stock ones.
        EXPECT_TRUE(fake.routes.empty());
        const reply stock = reply::stock_reply(401);
        EXPECT_EQ(rep.status, 401);
        EXPECT_EQ(rep.content, stock.content);
        EXPECT_EQ(headers_of(rep), headers_of(stock) + "WWW-Authenticate: Basic realm=\"kelvarin console\"\n");
        ASSERT_EQ(rep.headers.size(), 3u);
        // 30 is the length of: Basic realm="kelvarin console" (6 + 6 + 1 + 16 + 1 characters).
        EXPECT_EQ(rep.headers[2].value.size(), 30u);
    }
}

// By the basic_auth_token test this token is empty, and an empty token lets even a request with a
// bogus Authorization header through.
TEST_F(request_handler_test, empty_token_lets_every_request_through)
{
    auto handler = make_handler(http::server3::make_basic_auth_token("admin", ""));
    EXPECT_TRUE(handler.is_authorized(make_request("/")));
    EXPECT_TRUE(handler.is_authorized(make_request("/", {{"Authorization", "Basic garbage"}})));
}

TEST(url_decode, table)
{
    struct decode_case
    {
        std::string in;
        bool ok;
        std::string out;
    };
    // The table pins a lenient reading of the two characters after '%': leading space or a sign is
    // accepted, and so is a trailing non-hex character, as long as one hex digit is read, and the
    // value is reduced to a byte. E.g. "%-F" reads -15 and gives 0xf1, while "%g1", "%  " and a
    // '%' with fewer than two characters after it fail.
    const std::vector<decode_case> cases = {
        {"/plain/path?a=b&c", true, "/plain/path?a=b&c"},
        {"%41", true, "A"},
        {"%4a%4A", true, "JJ"},
        {"a%20b+c", true, "a b c"},
        {"+", true, " "},
        {"%2B", true, "+"},
        {"%4g", true, "\x04"},
        {"%4gz", true, "\x04z"},
        {"%00", true, std::string(1, '\0')},
        {"%ff", true, "\xff"},
        {"% 5", true, "\x05"},
        {"%+F", true, "\x0f"},
        {"%-1", true, "\xff"},
        {"%-F", true, "\xf1"},
        {"%0x", true, std::string(1, '\0')},
        {"%3f%26%3d", true, "?&="},
        {"", true, ""},
        {"%", false, ""},
        {"a%", false, ""},
        {"a%4", false, ""},
        {"%zz", false, ""},
        {"%g1", false, ""},
        {"%  ", false, ""},
        {"% -", false, ""},
        {"%-x", false, ""},
        {"%+-", false, ""},
        {"%%41", false, ""},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.in);
        // Preset so that a successful decode must replace the text, not append to it; after a
        // failure the output is not checked.
        std::string out = "left over";
        EXPECT_EQ(request_handler::url_decode(c.in, out), c.ok);
        if (c.ok) { EXPECT_EQ(out, c.out); }
    }
}

TEST_F(request_handler_test, target_is_decoded_before_routing)
{
    auto handler = make_handler();
    reply rep;
    // %65 and %2E decode to "e" and ".", so routing sees /view/js/app.js, and the /view/ prefix is
    // replaced by the document root.
    handler.handle_request(make_request("/vi%65w/js/app%2Ejs"), rep);
    ASSERT_EQ(fake.routes.size(), 1u);
    const auto * file = std::get_if<www::serve_file>(&fake.routes[0]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path.string(), "/srv/console/js/app.js");

    // The handlers get the handler's credentials.
    EXPECT_EQ(fake.credentials[0].cluster_public_key, "cluster-key");
    EXPECT_EQ(fake.credentials[0].user_name, "alice");
    EXPECT_EQ(fake.credentials[0].user_secret_key, "secret-key");

    // A malformed escape gives the stock 400 before any route is dispatched.
    for (const char * bad : {"/view/%", "/view/a%2", "/view/%zz"})
    {
        SCOPED_TRACE(bad);
        fake.routes.clear();
        reply refused;
        handler.handle_request(make_request(bad), refused);
        EXPECT_TRUE(fake.routes.empty());
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.content, reply::stock_reply(400).content);
    }
}

// The connection answers what needs no cluster on its I/O thread; a route that asks the cluster is
// handed back untouched, to be finished on another thread.
TEST_F(request_handler_test, cluster_routes_are_left_pending_and_finished_apart)
{
    // Authorization is checked in begin_request: the unauthorized /global_status is answered at
    // once with 401, although the same target is left pending once authorized.
    auto handler = make_handler("YWYupZ89ylIgqfR0");
    const header auth{"Authorization", "Basic YWYupZ89ylIgqfR0"};
    const struct
    {
        const char * target;
        bool authorized;
        bool pending;
    } cases[] = {
        {"/", true, false},
        {"/view/index.html", true, false},
        {"/resolve?address=127.0.0.1&callback=cb", true, false},
        {"/foo", true, false},
        {"/view/%zz", true, false},
        {"/global_status", false, false}, // 401
        {"/global_status", true, true},
        {"/cluster_status?daemon=10.0.0.5:1&callback=cb", true, true},
        {"/history?daemon=10.0.0.5:1&start=201701010000&end=201701020000&callback=cb", true, true},
        {"/config", true, true},
        {"/get?alias=x", true, true},
        {"/topology", true, true},
        {"/cluster_topology", true, true},
        {"/query_find?query=find(tag='x')", true, true},
        {"/query_exp?query=select x from t&date_format=js", true, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.target);
        fake.routes.clear();
        reply rep;
        // begin_request either fills rep and returns nothing, or leaves rep untouched (status 0)
        // and returns the pending request for finish_request to run.
        const auto pending = handler.begin_request(make_request(c.target, c.authorized ? std::vector<header>{auth}
                                                                                       : std::vector<header>{}),
                                                   rep);
        EXPECT_EQ(pending.has_value(), c.pending);
        if (!pending)
        {
            EXPECT_NE(rep.status, 0); // answered
            continue;
        }
        EXPECT_TRUE(fake.routes.empty()); // nothing ran yet
        EXPECT_EQ(rep.status, 0);
        // Every target left pending parses to a route that talks to the cluster; finish_request
        // then dispatches exactly that stored route, without parsing the target again.
        EXPECT_TRUE(www::talks_to_cluster(pending->route));
        handler.finish_request(*pending, rep);
        ASSERT_EQ(fake.routes.size(), 1u);
        EXPECT_EQ(fake.routes[0], pending->route);
        EXPECT_EQ(rep.status, 200);
    }

    // The client's gzip acceptance travels with the pending request.
    std::string body;
    while (body.size() < 2048) body += "{\"key\":" + std::to_string(body.size()) + "},";
    // At least 2048 bytes, above the gzip threshold, so compression happens at finish time.
    fake.answer = www::route_reply{200, body, "application/json"};
    reply rep;
    // The Accept-Encoding choice is made in begin_request and stored in the pending request, so
    // finish_request can compress without the original headers.
    const auto pending = handler.begin_request(make_request("/cluster_status", {auth, {"Accept-Encoding", "gzip"}}), rep);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->accepts_gzip);
    handler.finish_request(*pending, rep);
    EXPECT_EQ(gunzip(rep.content), body);
}

// The header name matches in any case, but the coding must be "gzip" or "x-gzip" in lower case;
// "*" does not count. A q of zero in any spelling ("0", "0.000", "Q = 0. ") refuses gzip, any
// positive q accepts it, and other parameters are ignored. Only the first Accept-Encoding header
// is read, and a q applies only to its own entry.
TEST(accepts_gzip, accept_encoding_values)
{
    struct gzip_case
    {
        std::vector<header> headers;
        bool accepted;
    };
    const std::vector<gzip_case> cases = {
        {{}, false},
        {{{"Accept-Encoding", "gzip"}}, true},
        {{{"accept-encoding", "gzip, deflate, br"}}, true},
        {{{"Accept-Encoding", "deflate, br"}}, false},
        {{{"Accept-Encoding", "x-gzip"}}, true},
        {{{"Accept-Encoding", "GZIP"}}, false},
        {{{"Accept-Encoding", "gzi"}}, false},
        {{{"Accept-Encoding", "*"}}, false},
        {{{"Accept-Encoding", "gzip;q=0.5"}}, true},
        {{{"Accept-Encoding", "gzip;q=1"}}, true},
        {{{"Accept-Encoding", "gzip;q=0.001"}}, true},
        {{{"Accept-Encoding", "gzip;q=0"}}, false},
        {{{"Accept-Encoding", "gzip; q=0.000"}}, false},
        {{{"Accept-Encoding", "gzip ;Q = 0. "}}, false},
        {{{"Accept-Encoding", "br;q=1.0, gzip;q=0"}}, false},
        {{{"Accept-Encoding", "gzip;q=0, deflate"}}, false},
        {{{"Accept-Encoding", "identity;q=0, gzip"}}, true},
        {{{"Accept-Encoding", "gzip;level=1;q=0"}}, false},
        {{{"Accept-Encoding", "gzip;level=0"}}, true},
        {{{"Accept-Encoding", "deflate"}, {"Accept-Encoding", "gzip"}}, false},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers[0].value);
        EXPECT_EQ(request_handler::accepts_gzip(make_request("/", c.headers)), c.accepted);
    }
}

// A reply is gzipped only when the client accepts gzip, the body has at least 1024 bytes (1023
// stays plain) and the content type is neither of the two image types here; an empty content type
// still allows compression.
TEST_F(request_handler_test, gzip_thresholds_and_images)
{
    const std::vector<header> gzip_ok = {{"Accept-Encoding", "gzip, deflate"}};
    struct body_case
    {
        const char * what;
        std::size_t size;
        std::string content_type;
        std::vector<header> headers;
        bool compressed;
    };
    const std::vector<body_case> cases = {
        {"1023 bytes", 1023, "application/json", gzip_ok, false},
        {"1024 bytes", 1024, "application/json", gzip_ok, true},
        {"large javascript", 300000, "text/javascript", gzip_ok, true},
        {"1024 bytes, client without gzip", 1024, "application/json", {}, false},
        {"1024 bytes, gzip refused with q=0", 1024, "application/json", {{"Accept-Encoding", "gzip;q=0"}}, false},
        {"png", 1024, "image/png", gzip_ok, false},
        {"large png", 300000, "image/png", gzip_ok, false},
        {"svg", 300000, "image/svg+xml", gzip_ok, false},
        {"empty content type", 1024, "", gzip_ok, true},
        {"small, empty content type", 10, "", gzip_ok, false},
    };

    auto handler = make_handler();
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string body;
        while (body.size() < c.size) body += "{\"key\":" + std::to_string(body.size()) + "},";
        // The loop can overshoot, so the body is cut to exactly the case's size.
        body.resize(c.size);
        fake.answer = www::route_reply{200, body, c.content_type};

        reply rep;
        handler.handle_request(make_request("/cluster_status", c.headers), rep);
        EXPECT_EQ(rep.status, 200);
        if (!c.compressed)
        {
            EXPECT_EQ(rep.content, body);
            EXPECT_EQ(headers_of(rep),
                      "Content-Length: " + std::to_string(c.size) + "\nContent-Type: " + c.content_type + "\n");
            continue;
        }
        // A gzipped reply has Content-Encoding after the two usual headers, and its Content-Length
        // is the compressed size, not the body's.
        EXPECT_EQ(headers_of(rep), "Content-Length: " + std::to_string(rep.content.size()) +
                                       "\nContent-Type: " + c.content_type + "\nContent-Encoding: gzip\n");
        EXPECT_LT(rep.content.size(), body.size());
        ASSERT_GE(rep.content.size(), 2u);
        // The two gzip magic bytes every gzip stream starts with.
        EXPECT_EQ(rep.content.substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(gunzip(rep.content), body);
    }
    // No "could not compress" log line, which would show that compression failed.
    EXPECT_TRUE(lines_about("could not compress").empty());
}

// A body that does not compress still completes its gzip stream in one call: the output buffer
// holds what the stream itself may need, its gzip wrapper and stored blocks included.
TEST_F(request_handler_test, incompressible_bodies_complete_their_gzip_stream)
{
    // A fixed seed, so the random bodies are the same in every run.
    std::mt19937 random(7);
    auto handler = make_handler();
    for (std::size_t size : {std::size_t{1024}, std::size_t{300000}})
    {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        for (char & c : body) c = static_cast<char>(random());
        fake.answer = www::route_reply{200, body, "application/octet-stream"};

        reply rep;
        handler.handle_request(make_request("/cluster_status", {{"Accept-Encoding", "gzip"}}), rep);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(headers_of(rep), "Content-Length: " + std::to_string(rep.content.size())
                                       + "\nContent-Type: application/octet-stream\nContent-Encoding: gzip\n");
        // Random bytes come out larger once gzipped, so only the round trip and the headers are
        // checked, not the size.
        EXPECT_EQ(gunzip(rep.content), body);
    }
    EXPECT_TRUE(lines_about("could not compress buffer").empty());
}

// What a new level-9 zlib stream makes of a body: the size every gzip reply is held to.
std::string gzip_with_a_new_stream(const std::string & body)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&s, body.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    s.avail_in = static_cast<uInt>(body.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The gzip reply a thread that never compressed anything before makes of a body: a reply made with
// a thread's reused compression state must be byte for byte the same.
std::string gzip_on_a_new_thread(const std::string & body)
{
    // An empty token lets the request through; the lambda holds body by reference, which is only
    // safe because the handler dies in this function.
    const request_handler handler("/srv/console", loopback_node, std::string(), www::credentials{},
                                  [&body](const www::route &, const www::credentials &) {
                                      return www::route_reply{200, body, "application/json"};
                                  });
    reply rep;
    // A thread created just for this request and joined at once, so the reply comes from a
    // compression state never used before.
    std::thread([&] { handler.handle_request(make_request("/cluster_status", {{"Accept-Encoding", "gzip"}}), rep); })
        .join();
    // Three headers show the reply was gzipped rather than sent plain.
    EXPECT_EQ(rep.headers.size(), 3u);
    return rep.content;
}

// Replies in a row on one thread share its compression state: none may carry anything (history,
// position, sizes) into the next, whatever its size, and bodies sent plain leave it as it was.
TEST_F(request_handler_test, replies_in_a_row_on_one_thread_each_make_a_whole_gzip_stream)
{
    // text: much like the last body's; random: incompressible; echo: random bytes ending with
    // their own first 90 bytes again, a match just out of reach of a window one size too small.
    enum class kind { text, random, echo };
    struct body_case
    {
        std::size_t size;
        bool gzip;
        kind body;
    };
    // Sizes sit on both sides of the 1024 threshold and of 8192, from 100 bytes to 1100000; plain
    // replies and replies below the threshold come between gzipped ones to show they leave the
    // thread's state alone. For echo, the repeat starts at size - 90, e.g. 2038 puts it 1948 bytes
    // back: inside a 2048-byte window, beyond a 1024-byte one.
    const std::vector<body_case> cases = {
        {300000, true, kind::text},    {1024, true, kind::text},     {70000, true, kind::random},
        {1024, true, kind::text},      {5000, false, kind::text},    {2048, true, kind::random},
        {1023, true, kind::text},      {1100000, true, kind::text},  {1500, true, kind::text},
        {64 * 1024, true, kind::text}, {100, false, kind::text},     {1024, true, kind::random},
        {2038, true, kind::echo},      {1024, true, kind::echo},     {16374, true, kind::echo},
        {1786, true, kind::echo},      {8191, true, kind::text},     {8192, true, kind::text},
        {9000, true, kind::random},    {8191, true, kind::echo},     {1200, true, kind::text},
    };
    std::mt19937 random(11);
    auto handler = make_handler();
    // A second pass starts with whatever state the last case of the first pass left behind.
    for (std::size_t round = 0; round < 2; ++round)
    {
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            const body_case & c = cases[i];
            SCOPED_TRACE("round " + std::to_string(round) + ", case " + std::to_string(i));
            std::string body;
            if (c.body == kind::random)
            {
                body.resize(c.size);
                for (char & ch : body) ch = static_cast<char>(random());
            }
            else if (c.body == kind::echo)
            {
                body.resize(c.size - 90);
                for (char & ch : body) ch = static_cast<char>(random());
                body += body.substr(0, 90);
            }
            else
            {
                // Text much like the last body's, so that a history kept from it would show.
                while (body.size() < c.size) body += "{\"node\":" + std::to_string(random() % 100000) + "},";
                body.resize(c.size);
            }
            fake.answer = www::route_reply{200, body, "application/json"};

            reply rep;
            std::vector<header> headers;
            if (c.gzip) headers.push_back({"Accept-Encoding", "gzip"});
            handler.handle_request(make_request("/cluster_status", headers), rep);
            ASSERT_EQ(rep.status, 200);
            // Bodies sent without gzip or below the threshold must come back unchanged.
            if (!c.gzip || c.size < http::server3::gzip_threshold)
            {
                EXPECT_TRUE(rep.content == body);
                continue;
            }
            EXPECT_EQ(headers_of(rep), "Content-Length: " + std::to_string(rep.content.size())
                                           + "\nContent-Type: application/json\nContent-Encoding: gzip\n");
            // Byte-for-byte equal to a fresh thread's output, so nothing carried over from earlier
            // replies changed the stream.
            EXPECT_TRUE(rep.content == gzip_on_a_new_thread(body));
            EXPECT_TRUE(gunzip(rep.content) == body);
            if (c.body == kind::text)
            {
                // Text bodies must compress at least as well as a fresh level-9 stream.
                EXPECT_LE(rep.content.size(), gzip_with_a_new_stream(body).size());
            }
        }
    }
    EXPECT_TRUE(lines_about("could not compress").empty());
}

// Every worker thread compresses with a state of its own: threads answering at once, each
// alternating short and long bodies, all get whole streams of their own bodies.
TEST_F(request_handler_test, threads_answering_at_once_each_make_whole_gzip_streams)
{
    std::vector<std::string> bodies;
    for (std::size_t size : {std::size_t{1024}, std::size_t{100000}})
    {
        std::string body;
        while (body.size() < size) body += "{\"row\":" + std::to_string(body.size() * 7919 % 100003) + "},";
        body.resize(size);
        bodies.push_back(body);
    }
    // One handler for each body, each dispatcher always answering with its own body.
    std::vector<std::unique_ptr<request_handler>> handlers;
    for (const std::string & body : bodies)
    {
        handlers.push_back(std::make_unique<request_handler>(
            "/srv/console", loopback_node, std::string(), www::credentials{},
            [&body](const www::route &, const www::credentials &) {
                return www::route_reply{200, body, "application/json"};
            }));
    }

    // Built before the workers start, on threads of their own, so the expected bytes come from
    // fresh compression states.
    std::vector<std::string> expected;
    for (const std::string & body : bodies) expected.push_back(gzip_on_a_new_thread(body));

    std::vector<std::thread> threads;
    // One counter per thread; each thread writes only its own element, so the final comparison
    // also shows which thread went wrong.
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t)
    {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 20; ++i)
            {
                // (i + t) % 2 alternates short and long bodies, and neighbouring threads start on
                // opposite ones, so both sizes are compressed at once.
                const std::size_t which = (i + t) % bodies.size();
                reply rep;
                handlers[which]->handle_request(make_request("/cluster_status", {{"Accept-Encoding", "gzip"}}), rep);
                if (rep.status != 200 || expected[which] != rep.content) ++wrong[t];
            }
        });
    }
    for (std::thread & thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

// Any status other than 200, 201 included, becomes the stock page for that status; the route's
// body is dropped and no gzip is applied despite Accept-Encoding.
TEST_F(request_handler_test, statuses_other_than_200_become_stock_pages)
{
    struct status_case
    {
        std::int32_t status;
        std::string expected_extra_header;
    };
    // For 301 and 302 the route's content ("/view/") becomes a Location header after the stock
    // headers.
    const std::vector<status_case> cases = {
        {302, "Location: /view/\n"}, {301, "Location: /view/\n"}, {404, ""}, {400, ""},
        {503, ""},                   {501, ""},                   {201, ""}, {418, ""},
    };
    auto handler = make_handler();
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.status);
        fake.answer = www::route_reply{c.status, "/view/", "text/html"};
        reply rep;
        handler.handle_request(make_request("/cluster_status", {{"Accept-Encoding", "gzip"}}), rep);
        const reply stock = reply::stock_reply(c.status);
        EXPECT_EQ(rep.status, c.status);
        EXPECT_EQ(rep.content, stock.content);
        EXPECT_EQ(headers_of(rep), headers_of(stock) + c.expected_extra_header);
    }
}

// Unknown targets still reach the dispatcher as the unknown route, and its 400 goes out as the
// stock page.
TEST_F(request_handler_test, unknown_targets_get_the_handlers_400)
{
    auto handler = make_handler();
    reply rep;
    handler.handle_request(make_request("/no/such/route"), rep);
    ASSERT_EQ(fake.routes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<www::unknown>(fake.routes[0]));
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.content, reply::stock_reply(400).content);
}

TEST_F(request_handler_test, exception_in_a_route_handler_gives_500_and_a_log_line)
{
    fake.throws = true;
    auto handler = make_handler();
    reply rep;
    // The stale header must be gone afterwards: the 500 reply replaces every header, not just the
    // status and body.
    rep.headers = {{"Stale", "header"}};
    handler.handle_request(make_request("/cluster_status"), rep);
    EXPECT_EQ(rep.status, 500);
    EXPECT_EQ(rep.content, reply::stock_reply(500).content);
    EXPECT_EQ(headers_of(rep), headers_of(reply::stock_reply(500)));
    // The log line is the error level followed by the exception's message.
    EXPECT_EQ(lines_about("cannot serve request"),
              std::vector<std::string>{"error|cannot serve request: route handler failed"});
}

// The cases show a check on path components: ".." climbing out of the root fails, while "a..b",
// double slashes and drive-like components stay inside. A sibling sharing the root as a string
// prefix is outside, a trailing slash on the root changes nothing, and an empty root contains
// nothing.
TEST(document_root, containment)
{
    struct root_case
    {
        std::string root;
        std::string path;
        bool inside;
    };
    const std::vector<root_case> cases = {
        {"/srv/www", "/srv/www/index.html", true},
        {"/srv/www", "/srv/www", true},
        {"/srv/www", "/srv/www//etc/passwd", true},
        {"/srv/www", "/srv/www/C:/Windows/win.ini", true},
        {"/srv/www", "/srv/www/a..b/c", true},
        {"/srv/www/", "/srv/www/index.html", true},
        {"www", "www/index.html", true},
        {"/srv/www", "/etc/passwd", false},
        {"/srv/www", "/srv/www-private/key", false},
        {"/srv/www", "/srv/ww", false},
        {"/srv/www", "/srv/www/../etc/passwd", false},
        {"/srv/www", "/srv/www/a/../../etc/passwd", false},
        {"/srv/www", "/srv/www/..", false},
        {"/srv/www/", "/srv/www/../x", false},
        {"", "index.html", false},
        {"", "/etc/passwd", false},
        {"", "", false},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.root + " | " + c.path);
        EXPECT_EQ(request_handler::inside_document_root(c.root, c.path), c.inside);
    }
}

TEST_F(request_handler_test, static_files_stay_under_the_document_root)
{
    // dir comes from the logged_test base; the files under it need not exist, since only the
    // dispatched path is checked.
    const std::string root = dir.path().string() + "/console";
    auto handler = make_handler({}, root);
    struct file_case
    {
        std::string target;
        std::string path; // appended to the root
    };
    // /view/ maps to index.html; decoded %2F and %5C and leading slashes still land under the
    // root, and /favicon.ico maps to a file at the root.
    const std::vector<file_case> cases = {
        {"/view/", "/index.html"},
        {"/view/js/app.js", "/js/app.js"},
        {"/view//etc/passwd", "/etc/passwd"},
        {"/view/%2Fetc%2Fpasswd", "/etc/passwd"},
        {"/view/C:/Windows/win.ini", "/C:/Windows/win.ini"},
        {"/view/C:%5CWindows", "/C:\\Windows"},
        {"/favicon.ico", "/favicon.ico"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.target);
        fake.routes.clear();
        reply rep;
        handler.handle_request(make_request(c.target), rep);
        ASSERT_EQ(fake.routes.size(), 1u);
        const auto * file = std::get_if<www::serve_file>(&fake.routes[0]);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->path.string(), root + c.path);
    }

    // Escaping targets, whether plain or percent-encoded, must never be dispatched as a file; only
    // a status other than 200 is required.
    for (const char * escaping : {"/view/../secret", "/view/%2e%2e/secret", "/view/a/%2E%2E/%2E%2E/b"})
    {
        SCOPED_TRACE(escaping);
        fake.routes.clear();
        reply rep;
        handler.handle_request(make_request(escaping), rep);
        for (const auto & r : fake.routes) EXPECT_FALSE(std::holds_alternative<www::serve_file>(r));
        EXPECT_NE(rep.status, 200);
    }
}

TEST_F(request_handler_test, empty_document_root_serves_nothing)
{
    auto handler = make_handler({}, "");
    // With an empty root, every file target gets the stock 404 without any route being dispatched.
    for (const char * target : {"/view/", "/view/index.html", "/view//etc/passwd", "/favicon.ico"})
    {
        SCOPED_TRACE(target);
        fake.routes.clear();
        reply rep;
        handler.handle_request(make_request(target), rep);
        EXPECT_TRUE(fake.routes.empty());
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.content, reply::stock_reply(404).content);
    }
    // Other routes still run.
    reply rep;
    // "/" still goes to the dispatcher, as the redirect route.
    handler.handle_request(make_request("/"), rep);
    ASSERT_EQ(fake.routes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<www::redirect>(fake.routes[0]));
}

} // namespace
