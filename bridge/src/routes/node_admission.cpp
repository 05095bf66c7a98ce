/*
 * Decides whether a request that names a cluster node may go on. A node passes when it is the
 * configured node, is in the allowed list (sorted once at construction), or is in the set learned
 * from the configured cluster's ring. The learned set is guarded by `_mutex`, and
 * `_learned_version` records which directory version it reflects. Until anything is learned,
 * `check` answers `ring_unknown`; `admit_on_cluster` then connects to the configured node, learns
 * its ring and checks again. `dispatch_admitted` admits, dispatches, and afterwards relearns the
 * ring on success or forgets the pool entry on failure.
 */
#include "kvn/www/routes/node_admission.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace kvn::www {

namespace {

// Sorted and deduplicated so that `binary_search`, `includes` and `set_union` can be used on it;
// e.g. {b, a, b} becomes {a, b}.
std::vector<endpoint> sorted_unique(std::vector<endpoint> nodes)
{
    std::sort(nodes.begin(), nodes.end());
    // `unique` only moves duplicates to the tail, so erasing that tail is what shortens the
    // vector.
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
}

bool holds(const std::vector<endpoint> & sorted, const endpoint & node)
{
    return std::binary_search(sorted.begin(), sorted.end(), node);
}

} // namespace

node_admission::node_admission(endpoint configured, std::vector<endpoint> allowed)
    : _configured(std::move(configured)), _allowed(sorted_unique(std::move(allowed)))
{
}

node_verdict node_admission::check(const endpoint & node) const
{
    // `_configured` and `_allowed` are only set by the constructor, so they are read without the
    // lock.
    if (node == _configured || holds(_allowed, node)) return node_verdict::admitted;
    const std::lock_guard lock(_mutex);
    // An empty learned set means no ring has been read yet, so the node is neither admitted nor
    // refused.
    if (_learned.empty()) return node_verdict::ring_unknown;
    return holds(_learned, node) ? node_verdict::admitted : node_verdict::refused;
}

bool node_admission::of_configured_cluster(const endpoint & node) const
{
    if (node == _configured) return true;
    const std::lock_guard lock(_mutex);
    return holds(_learned, node);
}

void node_admission::learn_ring(kvn::client::handle & own)
{
    // Learned after every request of the configured cluster: a ring that has not changed since is
    // not read again, which would mean queuing behind the ring walk of another request.
    if (own.directory().version() == _learned_version.load(std::memory_order_acquire)) return;
    std::vector<endpoint> ring;
    std::uint64_t version = 0;
    {
        // The version is read under the same lock hold as the arcs, so the stored version matches
        // the copied ring.
        kvn::client::node_directory::mutex_type::scoped_lock lock(own.directory().mutex(), false);
        version = own.directory().version();
        ring.reserve(own.directory().arcs().size());
        for (const kvn::chord::arc & a : own.directory().arcs()) ring.push_back(a.center.endpoint);
    }
    // An empty ring leaves the version unmarked, so the next request reads the directory again.
    if (ring.empty()) return;
    ring = sorted_unique(std::move(ring));

    const std::lock_guard lock(_mutex);
    // Marked learned only once it is: a merge that fails is tried again by the next request.
    if (!std::includes(_learned.begin(), _learned.end(), ring.begin(), ring.end()))
    {
        std::vector<endpoint> merged;
        merged.reserve(_learned.size() + ring.size());
        std::set_union(_learned.begin(), _learned.end(), ring.begin(), ring.end(), std::back_inserter(merged));
        // A union over `max_learned_nodes` is replaced by the current ring alone, which keeps the
        // set bounded and drops nodes that have left the ring.
        _learned = merged.size() <= max_learned_nodes ? std::move(merged) : std::move(ring);
    }
    _learned_version.store(version, std::memory_order_release);
}

void node_admission::log_refusal(const endpoint & node)
{
    kvn::log::write(kvn::log::level::warning,
                    "a request names node {}, which is neither a node of the configured cluster nor one of "
                    "allowed_nodes: answered 403",
                    kvn::network::endpoint_to_string(node));
}

route_reply admit_on_cluster(node_admission & admission, client_pool & pool, const credentials & creds,
                             const endpoint & node)
{
    node_verdict verdict = admission.check(node);
    if (verdict == node_verdict::ring_unknown)
    {
        // Only the configured node is connected to: the node asked is not, until it is known to
        // belong.
        auto [own, code] = pool.get(cluster_uri_of(admission.configured()), creds.cluster_public_key,
                                    creds.user_name, creds.user_secret_key);
        if (code != kvn_e_ok)
        {
            kvn::log::write(kvn::log::level::warning,
                            "a request names node {}, which cannot be checked against the configured cluster while "
                            "the configured node cannot be reached",
                            kvn::network::endpoint_to_string(node));
            return connection_error_reply(code, admission.configured());
        }
        admission.learn_ring(*own);
        verdict = admission.check(node);
    }
    // A default reply has status 0, which `dispatch_admitted` takes as the signal to go on.
    if (verdict == node_verdict::admitted) return route_reply{};
    node_admission::log_refusal(node);
    return route_reply{403, {}, {}};
}

route_reply dispatch_admitted(node_admission & admission, client_pool & pool, const credentials & creds,
                              const route & r, const query_memory * memory)
{
    const endpoint * node = cluster_node_of(r);
    if (node != nullptr)
    {
        route_reply refused = admit_on_cluster(admission, pool, creds, *node);
        if (refused.status != 0) return refused;
    }

    std::optional<named_node_scope> named;
    // The allowed list is not consulted here, so a node admitted only through `allowed_nodes` is
    // dispatched inside a `named_node_scope`.
    if (node != nullptr && !admission.of_configured_cluster(*node)) named.emplace();
    route_reply result = route_visitor{&pool, &creds, memory}.dispatch(r);

    if (node == nullptr) return result;
    const std::string uri = cluster_uri_of(*node);
    // Only a 200 from the configured node refreshes the ring; `find` does not open a new
    // connection.
    if (result.status == 200 && *node == admission.configured())
    {
        if (const client_pool::handle_ptr own = pool.find(uri)) admission.learn_ring(*own);
    }
    else if (result.status != 200)
    {
        // Any status other than 200, on any named node, drops that node's pooled handle with its
        // error.
        pool.forget_failed(uri, result.error);
    }
    return result;
}

} // namespace kvn::www
