#pragma once

// Which nodes a request may make the bridge connect to. A route's daemon= may name the configured
// node, a node of the configured cluster's ring as the bridge has learned it, or an endpoint the
// configuration allows ("allowed_nodes", none by default). Any other node is answered 403 before
// anything connects to it, with a warning naming it: otherwise anyone who can reach the bridge could
// have it open connections to any address and port, and tell open ports from closed ones by the
// time it takes to answer.
//
//     kvn::www::node_admission admission(config.remote_node, config.allowed_nodes);
//     switch (admission.check(node))   // on an HTTP worker: a short lock, no wait on the cluster
//     ...
//     route_reply refused = kvn::www::admit_on_cluster(admission, pool, creds, node);   // cluster thread
//
// The ring is learned on the cluster threads, from the node directory of the configured node's
// handle: after each request to the configured node that succeeds (the console's cluster status
// walks the ring), and, while nothing is known yet, by the first request that names another node,
// which connects the configured node's handle to learn it. Nodes learned are kept when they leave
// the ring, so that one that restarts is served again; past max_learned_nodes the learned list
// starts over from the ring as it is.

#include "kvn/network/endpoint.hpp"
#include "kvn/www/routes/client_pool.hpp"
#include "kvn/www/routes/request_handler.hpp"
#include "kvn/www/routes/route.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kvn::www {

enum class node_verdict
{
    admitted,
    refused,
    // The configured cluster's ring is not known yet: only a cluster thread can tell.
    ring_unknown,
};

class node_admission
{
public:
    // As many nodes as a walk of the ring can visit.
    static constexpr std::size_t max_learned_nodes = 4096;

    node_admission(endpoint configured, std::vector<endpoint> allowed);

    node_admission(const node_admission &) = delete;
    node_admission & operator=(const node_admission &) = delete;

    // Never waits on the cluster; safe from any thread.
    node_verdict check(const endpoint & node) const;

    // Whether the node is the configured one or a node of its ring as learned; false for a node
    // admitted only as one of allowed_nodes. Never waits on the cluster.
    bool of_configured_cluster(const endpoint & node) const;

    // Adds the centres of the handle's directory to the nodes learned. Takes the directory's
    // shared lock, which a ring walk holds across its round trips, unless the directory has not
    // changed since it was last learned: for the cluster threads only.
    void learn_ring(kvn::client::handle & own);

    const endpoint & configured() const noexcept { return _configured; }

    // The warning of a refused node (403).
    static void log_refusal(const endpoint & node);

private:
    const endpoint _configured;
    // Sorted.
    const std::vector<endpoint> _allowed;
    mutable std::mutex _mutex;
    // Sorted, without repeats.
    std::vector<endpoint> _learned;
    // The directory version last learned; 0, which no directory has, before the first.
    std::atomic<std::uint64_t> _learned_version{0};
};

// The check on the cluster thread, before a route's handler connects anywhere: status 0 when the
// node is admitted, 403 (logged) when it is refused. While the ring is not known, the configured
// node's handle is connected first and its ring learned; when that fails the request is answered
// as the connection's failure (503 for a node that cannot be reached), logged with the node asked.
route_reply admit_on_cluster(node_admission & admission, client_pool & pool, const credentials & creds,
                             const endpoint & node);

// A cluster route's whole answer on the cluster thread: the check, the handler (its failure lines,
// for a node outside the configured cluster, in a named_node_scope), then what the request taught:
// the ring, after a success of the configured node; a handle whose cluster could not be reached is
// marked to be set up again.
route_reply dispatch_admitted(node_admission & admission, client_pool & pool, const credentials & creds,
                              const route & r, const query_memory * memory = nullptr);

} // namespace kvn::www
