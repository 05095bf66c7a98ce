/*
 * Keeps a client's cached map of the ring as arcs (a node with its predecessor and successor)
 * sorted by unique center id, learned by asking known endpoints for the successor of an id.
 * find_node answers from the cache or, when refreshing or on a miss, asks the network and caches
 * the arc it gets back. refresh walks the ring node by node from id zero, and copy reruns that
 * walk whenever the cache does not close into a ring. Each change to the arcs publishes the arc
 * count and a fresh version; invalidate, reset and ring_snapshot take the directory mutex
 * themselves.
 */
#include "kvn/client/core/node_directory.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/failed_node.hpp"
#include "kvn/client/core/ring_client.hpp"
#include "kvn/log/logger.hpp"

#include "ring_ids.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <set>
#include <variant>

namespace kvn::chord {

namespace {

bool unset_endpoint(const kvn::serialization::endpoint & ep) noexcept
{
    const auto address = ep.address();
    return address.is_v4() && address.to_v4().to_uint() == 0 && ep.port() == 0;
}

} // namespace

// All three endpoints must be set. A predecessor equal to the center means a lone node, whose
// successor must then be itself as well.
bool is_valid(const arc & a) noexcept
{
    if (unset_endpoint(a.predecessor.endpoint) || unset_endpoint(a.center.endpoint) || unset_endpoint(a.successor.endpoint))
        return false;
    if (a.predecessor.id == a.center.id) return a.successor.id == a.center.id;
    return a.center.id != a.successor.id;
}

// Whether id lies in (predecessor, center], wrapping past the top. With 10 and 20, ids 15 and 20
// fall in but 10 does not; with 200 and 5, ids 250 and 3 fall in. Equal ids mean a lone node,
// which owns every id.
bool in_arc_range(const arc & a, const kvn::id & id) noexcept
{
    const kvn::id & p = a.predecessor.id;
    const kvn::id & c = a.center.id;
    if (p < c) return p < id && id <= c;
    if (c < p) return id > p || id <= c;
    return true;
}

bool contains(const arc & a, const kvn::id & id) noexcept { return is_valid(a) && in_arc_range(a, id); }

// The first endpoint to answer without error wins; if none does, the last endpoint's error is
// returned.
successor_answer find_successor(ring_client & ring, const kvn::network::endpoint_set & endpoints, const kvn::id & id)
{
    successor_answer answer;
    // Nothing to ask at all reads as a host that cannot be found.
    answer.error = boost::asio::error::host_not_found;
    const chord_message request(chord_request_get_successor_of{id});
    for (const auto & ep : endpoints)
    {
        chord_message reply;
        operation_result result = ring.request(ep, "find successor", request, reply);
        if (!result.error)
        {
            answer.answered = true;
            answer.error = {};
            answer.node = ep;
            answer.reply = std::move(reply);
            answer.buffer = std::move(result.reply);
            return answer;
        }
        answer.error = result.error;
    }
    return answer;
}

} // namespace kvn::chord

namespace kvn::client {

namespace {

bool center_below(const kvn::chord::arc & a, const kvn::id & id) noexcept { return a.center.id < id; }

error_code arc_not_owner() noexcept { return error_code(1, chord_category()); }

using detail::next_id;

} // namespace

// Needs arcs sorted by center. With centers 10, 20 and 30, id 25 picks the arc of 30 and id 35
// wraps to the arc of 10. The pick is returned only if it covers id, so a gap in the cache gives
// null.
const kvn::chord::arc * ring_find_owner(const arc_vector & arcs, const kvn::id & id) noexcept
{
    if (arcs.empty()) return nullptr;
    auto it = std::lower_bound(arcs.begin(), arcs.end(), id, center_below);
    if (it == arcs.end()) it = arcs.begin();
    return kvn::chord::contains(*it, id) ? &*it : nullptr;
}

namespace {

// Versions are drawn from one counter, so that a directory that replaces another (a handle set up
// anew) never repeats a version a reader has seen.
std::atomic<std::uint64_t> next_version{1};

std::uint64_t new_version() noexcept { return next_version.fetch_add(1, std::memory_order_relaxed); }

} // namespace

node_directory::node_directory(kvn::chord::ring_client & ring) noexcept : _version(new_version()), _ring(ring) {}

void node_directory::arcs_changed() noexcept
{
    _arc_count.store(_arcs.size(), std::memory_order_release);
    _version.store(new_version(), std::memory_order_release);
}

void node_directory::clear() noexcept
{
    if (_arcs.empty()) return;
    _arcs.clear();
    arcs_changed();
}

// Each arc must meet the next one, with the last wrapping to the first. A single arc closes only
// on itself, and an empty list never closes.
bool ring_is_complete(const arc_vector & arcs) noexcept
{
    if (arcs.empty()) return false;
    const std::size_t n = arcs.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto & a = arcs[i];
        const auto & next = arcs[(i + 1) % n];
        if (a.center.id != next.predecessor.id || a.successor.id != next.center.id) return false;
    }
    return true;
}

bool node_directory::is_complete() const noexcept { return ring_is_complete(_arcs); }

// With refresh false, flag bit 1u takes the first known node for any key, and the cache is tried
// before the network. An answer must be an arc that covers id; that arc is then cached, and its
// node's endpoint is asked from then on.
located_node node_directory::find_node(const kvn::id & id, std::uint16_t flags, bool refresh)
{
    located_node found;
    if (!refresh)
    {
        if ((flags & 1u) != 0 && !_arcs.empty())
        {
            found.node = _arcs.front().center;
            return found;
        }
        if (const auto * owner = ring_find_owner(_arcs, id))
        {
            found.node = owner->center;
            return found;
        }
    }

    kvn::chord::successor_answer answer = kvn::chord::find_successor(_ring, _endpoints, id);
    if (!answer.answered)
    {
        found.error = answer.error;
        return found;
    }
    // Set before the reply is checked, so refresh can report which node answered even when the
    // reply is refused.
    found.asked = answer.node;
    const auto * a = std::get_if<kvn::chord::arc>(&answer.reply.as_variant());
    if (a == nullptr)
    {
        found.error = unexpected_message_error(answer.reply).first;
        return found;
    }
    if (!kvn::chord::contains(*a, id))
    {
        found.error = arc_not_owner();
        return found;
    }
    found.node = a->center;
    insert_arc(*a);
    _endpoints.insert(a->center.endpoint);
    return found;
}

bool node_directory::insert_arc(const kvn::chord::arc & a)
{
    if (!kvn::chord::is_valid(a)) return false;
    auto it = std::lower_bound(_arcs.begin(), _arcs.end(), a.center.id, center_below);
    // Centers are unique and sorted, so an arc of the same center can only sit here.
    if (it != _arcs.end() && it->center.id == a.center.id)
    {
        // A walk mostly finds the arcs it already knows: they change nothing.
        if (*it == a) return true;
        *it = a;
        arcs_changed();
        return true;
    }
    _arcs.insert(it, a);
    arcs_changed();
    return true;
}

kvn::chord::arc node_directory::erase_node(const kvn::id & id)
{
    auto it = std::lower_bound(_arcs.begin(), _arcs.end(), id, center_below);
    if (it == _arcs.end() || it->center.id != id) return {};
    kvn::chord::arc removed = *it;
    _arcs.erase(it);
    arcs_changed();
    return removed;
}

void node_directory::set_endpoints(const kvn::network::endpoint_set & endpoints)
{
    if (endpoints == _endpoints) return;
    _endpoints = endpoints;
}

// Each round asks for the owner of the id just past the last node found, so the walk steps from
// successor to successor. A repeated node (or id zero, which is seeded) ends the walk with
// success; a failed step ends it with that step's error.
kvn_error_t node_directory::refresh(kvn::network::endpoint * last_answer)
{
    std::set<kvn::id> visited{kvn::id{}};
    kvn::id current{};
    for (std::size_t round = 0; round <= max_walk_rounds; ++round)
    {
        const located_node found = find_node(next_id(current), 0, true);
        const kvn_error_t code = to_api_error(found.error, kvn_e_origin_system_local);
        if (last_answer != nullptr && found.asked != kvn::network::endpoint{}) *last_answer = found.asked;
        if (kvn_is_failure(code)) return code;
        if (!visited.insert(found.node.id).second) return kvn_e_ok;
        current = found.node.id;
    }
    // A ring that does not close is no ring: what the walk gathered cannot be trusted.
    log::write(log::level::error, "ring walk did not close after {} nodes", max_walk_rounds);
    clear();
    return kvn_e_unstable_cluster;
}

// A walk that succeeds but still leaves the ring open clears the cache, so the snapshot then holds
// no arcs.
directory_snapshot node_directory::copy(bool refresh_first)
{
    directory_snapshot snapshot;
    if (refresh_first || !is_complete())
    {
        kvn::network::endpoint last_answer{};
        snapshot.error = refresh(&last_answer);
        if (snapshot.error == kvn_e_ok && !is_complete())
        {
            clear();
            snapshot.error = kvn_e_unstable_cluster;
        }
        // Every exchange of the walk succeeded; what failed is the ring that the answers make, and
        // the last of them (a node back with fewer nodes behind it, say) is what left it open.
        if (snapshot.error == kvn_e_unstable_cluster && last_answer != kvn::network::endpoint{})
            note_exchange(last_answer, true);
    }
    snapshot.arcs = _arcs;
    return snapshot;
}

void node_directory::invalidate(const kvn::id & id)
{
    mutex_type::scoped_lock lock(_mutex, true);
    erase_node(id);
}

void node_directory::reset()
{
    mutex_type::scoped_lock lock(_mutex, true);
    clear();
}

directory_snapshot node_directory::ring_snapshot(bool refresh_first)
{
    mutex_type::scoped_lock lock(_mutex, true);
    return copy(refresh_first);
}

} // namespace kvn::client
