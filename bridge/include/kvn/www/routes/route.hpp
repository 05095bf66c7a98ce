#pragma once

// What a request target asks the bridge for. The alternatives of `route` are in a fixed order:
// their index is how the request handler and the route handlers dispatch.

#include "kvn/client/core/api_error.hpp"
#include "kvn/sys/memory_budget.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kvn::www {

using endpoint = boost::asio::ip::tcp::endpoint;

// Signed count of 100-ns ticks since 1970-01-01T00:00:00Z, as the administration records keep it.
using time_point = std::int64_t;

// How the query-expression document prints timestamps: "native" as {tv_sec, tv_nsec}, "js" as
// ISO 8601 text with milliseconds.
enum class query_date_format : std::int32_t
{
    native = 0,
    js = 1,
};

struct redirect
{
    std::string target;
    friend bool operator==(const redirect &, const redirect &) = default;
};

struct serve_file
{
    // Spelled out for compilers without parenthesised aggregate initialisation (clang before 16),
    // which the grammar's construction from a path relies on.
    serve_file() = default;
    explicit serve_file(boost::filesystem::path p) : path(std::move(p)) {}

    boost::filesystem::path path;
    friend bool operator==(const serve_file &, const serve_file &) = default;
};

// In every alternative, `callback` is the JSONP function name; empty asks for plain JSON.
struct status
{
    endpoint daemon;
    std::string callback;
    friend bool operator==(const status &, const status &) = default;
};

struct cluster_status
{
    endpoint daemon;
    std::string callback;
    friend bool operator==(const cluster_status &, const cluster_status &) = default;
};

struct past_statuses
{
    endpoint daemon;
    time_point start{0};
    time_point end{0};
    std::string callback;
    friend bool operator==(const past_statuses &, const past_statuses &) = default;
};

struct cluster_past_statuses
{
    endpoint daemon;
    time_point start{0};
    time_point end{0};
    std::string callback;
    friend bool operator==(const cluster_past_statuses &, const cluster_past_statuses &) = default;
};

struct config
{
    endpoint daemon;
    std::string callback;
    friend bool operator==(const config &, const config &) = default;
};

struct get
{
    endpoint daemon;
    std::string alias;
    std::string callback;
    friend bool operator==(const get &, const get &) = default;
};

struct topology
{
    endpoint daemon;
    std::string callback;
    friend bool operator==(const topology &, const topology &) = default;
};

struct cluster_topology
{
    endpoint daemon;
    std::string callback;
    friend bool operator==(const cluster_topology &, const cluster_topology &) = default;
};

struct resolve
{
    boost::asio::ip::address address;
    std::string callback;
    friend bool operator==(const resolve &, const resolve &) = default;
};

// A target the bridge does not serve; answered with 400.
struct unknown
{
    friend bool operator==(const unknown &, const unknown &) = default;
};

struct query_find
{
    endpoint daemon;
    std::string query;
    std::string callback;
    friend bool operator==(const query_find &, const query_find &) = default;
};

struct query_exp
{
    endpoint daemon;
    std::string query;
    query_date_format date_format{query_date_format::native};
    std::string callback;
    friend bool operator==(const query_exp &, const query_exp &) = default;
};

// A default-constructed route is a redirect with an empty target.
using route = std::variant<redirect,              // 0
                           serve_file,            // 1
                           status,                // 2
                           cluster_status,        // 3
                           past_statuses,         // 4
                           cluster_past_statuses, // 5
                           config,                // 6
                           get,                   // 7
                           topology,              // 8
                           cluster_topology,      // 9
                           resolve,               // 10
                           unknown,               // 11
                           query_find,            // 12
                           query_exp>;            // 13

static_assert(std::variant_size_v<route> == 14);

// Whether the route's handler asks the cluster (and so may wait up to a session time-out): every
// route but static files, redirects, address resolution and unknown targets.
inline bool talks_to_cluster(const route & r) noexcept
{
    return !(std::holds_alternative<redirect>(r) || std::holds_alternative<serve_file>(r)
             || std::holds_alternative<resolve>(r) || std::holds_alternative<unknown>(r));
}

// Whether the route asks for one of the nodes' own documents: status, topology, configuration and
// past statuses, of one node or of the cluster. Their answers are small and made as soon as the
// nodes have answered; the other cluster routes (selects, finds, entry gets) may build large results
// for seconds after that.
inline bool is_status_route(const route & r) noexcept
{
    return std::holds_alternative<status>(r) || std::holds_alternative<cluster_status>(r)
        || std::holds_alternative<past_statuses>(r) || std::holds_alternative<cluster_past_statuses>(r)
        || std::holds_alternative<config>(r) || std::holds_alternative<topology>(r)
        || std::holds_alternative<cluster_topology>(r);
}

// The node a cluster route asks; null for the routes that ask none.
inline const endpoint * cluster_node_of(const route & r) noexcept
{
    return std::visit(
        [](const auto & alternative) -> const endpoint * {
            if constexpr (requires { alternative.daemon; })
                return &alternative.daemon;
            else
                return nullptr;
        },
        r);
}

// What a route handler answers: the HTTP status, the body and its content type; with a failure of
// the client library, its code; and the body's memory where it is counted against the bridge's
// budget (it goes with the body to the reply).
struct route_reply
{
    std::int32_t status{0};
    std::string content;
    std::string content_type;
    kvn_error_t error{kvn_e_ok};
    kvn::sys::memory_charge memory{};
    friend bool operator==(const route_reply &, const route_reply &) = default;
};

// The route of a URL-decoded request target. `remote_node` is the node asked when the target names
// none; static files are served from under `document_root`. A target the grammar refuses, or
// whose parse throws, gives `unknown` (the failure is logged at error level); nothing is thrown.
route parse_route(const endpoint & remote_node, boost::filesystem::path document_root, const std::string & target) noexcept;

} // namespace kvn::www
