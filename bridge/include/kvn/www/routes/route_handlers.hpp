#pragma once

// The handlers of the routes: each turns its route into a route result (status, body, content
// type). JSON routes take a connected handle from the client pool, call one library entry, hand
// every buffer the library gave back through the handle, and map library errors to HTTP statuses:
//
//     kvn::www::client_pool pool;
//     kvn::www::route_visitor visitor{&pool, &creds};
//     kvn::www::route_reply r = visitor.dispatch(kvn::www::parse_route(node, root, target));
//
// Handlers keep nothing between requests and run on every worker at once.

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/www/routes/client_pool.hpp"
#include "kvn/www/routes/request_handler.hpp"
#include "kvn/www/routes/route.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kvn::www {

// The memory of queries: what one query may hold at once (the rows it builds, its C result and its
// document), and the budget that all queries and replies share, the parent of each query's own.
struct query_memory
{
    std::size_t query_bytes{0};
    std::shared_ptr<kvn::sys::memory_budget> shared;
};

// A library entry that writes one node's document into a handle-tracked buffer.
using node_document_getter = kvn_error_t (*)(kvn_handle_t, const kvn::network::endpoint &, const char **,
                                             std::size_t *);

// Whether the dates of a history route can be asked of the cluster: the end not before the start,
// both within the nanoseconds since 1970 that a signed 64-bit count holds (1677 to 2262).
bool history_range_valid(time_point start, time_point end) noexcept;

// "kvn://" and the endpoint text.
std::string cluster_uri_of(const endpoint & daemon);

// Logs the code with its message under the context and gives the status it maps to, with no body:
// 404 alias not found, 400 invalid argument or query, 503 when the cluster cannot be reached, 501
// for what is not yet available, 500 otherwise. The reply carries the code. A failure of a
// connection names the node whose exchange failed on this thread (kvn::client::failed_node) as
// "with node <address:port>".
route_reply error_reply(kvn_error_t code, std::string_view context);

// While one lives, the failure lines of error_reply on its thread are about a node that a client
// named from allowed_nodes, outside the configured cluster: kinds of their own for the log's repeat
// limit, so that a flood of requests to a failing node of the one cannot hide the first lines of
// the other failing. Without one they are the configured cluster's.
class named_node_scope
{
public:
    named_node_scope() noexcept;
    ~named_node_scope();

    named_node_scope(const named_node_scope &) = delete;
    named_node_scope & operator=(const named_node_scope &) = delete;

private:
    bool _outer;
};

// error_reply of a connection to the node that failed, under the context "connect to client", the
// line naming the node.
route_reply connection_error_reply(kvn_error_t code, const endpoint & node);
// The 503 of a pool with no place for another cluster (kvn_e_try_again): a warning that says the
// pool is full and names its bound, and the error line, naming no node.
route_reply pool_full_reply(const client_pool & pool);

route_reply node_json_reply(client_pool & pool, const credentials & creds, const endpoint & node,
                            const std::string & callback, node_document_getter getter);

route_reply on_redirect(const redirect & r);
// The file is held whole until its reply is written: with a budget of all replies it is counted
// there first, and a file the budget has no room for is answered 503.
route_reply on_serve_file(const serve_file & r, const std::shared_ptr<kvn::sys::memory_budget> & replies = {});
route_reply on_status(client_pool & pool, const credentials & creds, const status & r);
route_reply on_cluster_status(client_pool & pool, const credentials & creds, const cluster_status & r);
route_reply on_past_statuses(client_pool & pool, const credentials & creds, const past_statuses & r);
route_reply on_cluster_past_statuses(client_pool & pool, const credentials & creds, const cluster_past_statuses & r);
route_reply on_config(client_pool & pool, const credentials & creds, const config & r);
route_reply on_get(client_pool & pool, const credentials & creds, const get & r);
route_reply on_topology(client_pool & pool, const credentials & creds, const topology & r);
route_reply on_cluster_topology(client_pool & pool, const credentials & creds, const cluster_topology & r);
route_reply on_resolve(const resolve & r);
route_reply on_unknown(const unknown & r);
route_reply on_query_find(client_pool & pool, const credentials & creds, const query_find & r);
// With limits, the query runs under a budget of its own (query_memory::query_bytes) within the shared
// one: past its own it ends as kvn_e_query_too_complex (500), past the shared one as kvn_e_try_again
// (503), logged with the query's size. Its document is then held on the shared budget alone, with
// the reply.
route_reply on_query_exp(client_pool & pool, const credentials & creds, const query_exp & r,
                         const query_memory * limits = nullptr);

// Runs the handler of a route. Refers to the server's pool and credentials, which outlive it.
struct route_visitor
{
    client_pool * pool;
    const credentials * creds;
    // Without it queries and files run without a memory budget.
    const query_memory * memory = nullptr;

    route_reply dispatch(const route & r) const;

    route_reply operator()(const redirect & r) const { return on_redirect(r); }
    route_reply operator()(const serve_file & r) const
    {
        return on_serve_file(r, memory != nullptr ? memory->shared : nullptr);
    }
    route_reply operator()(const status & r) const { return on_status(*pool, *creds, r); }
    route_reply operator()(const cluster_status & r) const { return on_cluster_status(*pool, *creds, r); }
    route_reply operator()(const past_statuses & r) const { return on_past_statuses(*pool, *creds, r); }
    route_reply operator()(const cluster_past_statuses & r) const { return on_cluster_past_statuses(*pool, *creds, r); }
    route_reply operator()(const config & r) const { return on_config(*pool, *creds, r); }
    route_reply operator()(const get & r) const { return on_get(*pool, *creds, r); }
    route_reply operator()(const topology & r) const { return on_topology(*pool, *creds, r); }
    route_reply operator()(const cluster_topology & r) const { return on_cluster_topology(*pool, *creds, r); }
    route_reply operator()(const resolve & r) const { return on_resolve(r); }
    route_reply operator()(const unknown & r) const { return on_unknown(r); }
    route_reply operator()(const query_find & r) const { return on_query_find(*pool, *creds, r); }
    route_reply operator()(const query_exp & r) const { return on_query_exp(*pool, *creds, r, memory); }
};

class node_admission;

// The request handler's dispatch over the pool: every request gets a visitor, once its node is
// admitted (dispatch_admitted). The dispatch shares the pool, the admission and the memory of
// queries, so that a request still running on the cluster keeps them alive.
route_dispatch make_route_dispatch(std::shared_ptr<client_pool> pool, std::shared_ptr<node_admission> admission,
                                   std::shared_ptr<const query_memory> memory = {});

} // namespace kvn::www
