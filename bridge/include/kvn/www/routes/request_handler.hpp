#pragma once

// Answers one parsed request: basic authentication, URL decoding of the target, its route, the
// route's handler, and the reply (stock pages, redirects, gzip for large bodies).

#include "kvn/network/endpoint.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/www/http/reply.hpp"
#include "kvn/www/http/request.hpp"
#include "kvn/www/routes/route.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::www {

// What every client handle of the bridge connects with; all empty when no key files are
// configured.
struct credentials
{
    std::string cluster_public_key;
    std::string user_name;
    std::string user_secret_key;
};

// Runs the handler of a route and gives its result. Called concurrently from every worker
// thread; it may throw std::exception, which the request handler turns into a 500 reply.
using route_dispatch = std::function<route_reply(const route &, const credentials &)>;

class node_admission;

} // namespace kvn::www

namespace http::server3 {

// Bodies shorter than this are sent as they are.
inline constexpr std::size_t gzip_threshold = 1024;
// Bodies from this size on are compressed by the faster engine, smaller ones by zlib at level 9: on
// every kind of body the bridge sends, the faster engine's stream is then no larger. It runs at one
// level up to large_body_threshold and at a faster one from there on, where the bodies are find,
// query and blob documents only (past-status documents are sampled down to some hundred kilobytes).
inline constexpr std::size_t fast_engine_threshold = 8 * 1024;
inline constexpr int fast_engine_level = 6;
inline constexpr std::size_t large_body_threshold = 1024 * 1024;
inline constexpr int large_body_level = 5;

// The expected basic-authentication credentials: Base64 of "user:password", or empty (no
// authentication) when either is empty.
std::string make_basic_auth_token(std::string_view user, std::string_view password);

// The first header whose name, lower-cased, equals `lower_name`; null when there is none.
const header * find_header(const std::vector<header> & headers, std::string_view lower_name) noexcept;

// A request whose route waits on the cluster, parked between the two halves of its answer: all that
// finishing it needs, so that it may finish on another thread while the connection's own request
// and reply stay untouched.
struct pending_request
{
    kvn::www::route route;
    bool accepts_gzip = false;
    // The node the route names is not known to belong to the configured cluster yet: the request
    // waits on the configured cluster, which a cluster thread connects to learn its ring, and not on
    // a cluster of the node's own.
    bool ring_check = false;
};

class request_handler
{
public:
    // `admission` says which nodes a route may name; the server shares it with the dispatch, which
    // learns the ring into it. Without one, an admission of remote_node alone: every other node is
    // then left to the dispatch to check on the cluster threads.
    // `replies`, when given, is the budget every reply body is counted on until its reply goes.
    request_handler(std::string doc_root, kvn::network::endpoint remote_node, std::string token,
                    kvn::www::credentials credentials, kvn::www::route_dispatch dispatch,
                    std::shared_ptr<const kvn::www::node_admission> admission = {},
                    std::shared_ptr<kvn::sys::memory_budget> replies = {});
    ~request_handler();

    request_handler(const request_handler &) = delete;
    request_handler & operator=(const request_handler &) = delete;

    // Fills `rep` completely; no std::exception leaves it. Safe from any number of threads.
    // The same as begin_request, then finish_request when the request is pending.
    void handle_request(const request & req, reply & rep) const;

    // The first half: authentication, decoding and routing. A request whose route needs no cluster
    // (static files, redirects, resolve, unknown targets, 400 and 401 answers, 403 for a node the
    // admission refuses) is answered in `rep` and nothing is returned; one whose route talks to the
    // cluster comes back pending, `rep` untouched, for finish_request. No std::exception leaves it.
    std::optional<pending_request> begin_request(const request & req, reply & rep) const;

    // The second half: runs the route's handler and makes the reply (stock pages, gzip). Safe on any
    // thread; no std::exception leaves it.
    void finish_request(const pending_request & pending, reply & rep) const;

    bool is_authorized(const request & req) const noexcept;

    // The configured node: routes that name none ask it.
    const kvn::network::endpoint & remote_node() const noexcept { return _remote_node; }

    // Whether "Accept-Encoding" lists gzip with a quality other than zero.
    static bool accepts_gzip(const request & req) noexcept;

    // Decodes %XX escapes and '+' over the whole target; false when an escape is malformed.
    static bool url_decode(const std::string & in, std::string & out);

    // The 200 reply of a route result: its content (moved), length and content type.
    static void fill_reply(kvn::www::route_reply & result, reply & rep);

    // Whether a static file path lies under the document root; an empty root holds nothing.
    static bool inside_document_root(const boost::filesystem::path & doc_root,
                                     const boost::filesystem::path & path);

private:
    std::optional<pending_request> route_request(const request & req, reply & rep) const;
    void finish(kvn::www::route_reply & result, bool gzip, reply & rep) const;

    std::string _doc_root;
    kvn::network::endpoint _remote_node;
    std::string _token;
    kvn::www::credentials _credentials;
    kvn::www::route_dispatch _dispatch;
    std::shared_ptr<const kvn::www::node_admission> _admission;
    std::shared_ptr<kvn::sys::memory_budget> _replies;
};

} // namespace http::server3
