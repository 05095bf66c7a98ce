/*
 * Builds the routing state that client requests carry and drives transaction state changes across
 * the cluster. A transaction_token holds a snapshot of ring arcs, a target node and a timestamp.
 * make_transaction_token fills it from the handle's directory and can ask the key's owner for a
 * stamp. group_requests_by_node sorts carrier requests into per-node groups kept in node id order.
 * A transaction records the entries it touched; on commit or rollback, commit_operations builds
 * one state request per entry, and set_transaction_state groups them into a fresh token and
 * dispatches them as one batch.
 */
#include "kvn/client/core/transaction.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/batch.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/id_text.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"

#include <algorithm>
#include <new>

namespace kvn::client {

// ---------------------------------------------------------------------------------------------
// Tokens

std::vector<kvn::chord::node_info> transaction_token::target_nodes() const
{
    // Copies each arc's center in arc order, so the result has exactly nodes.size() elements.
    std::vector<kvn::chord::node_info> targets;
    targets.reserve(nodes.size());
    for (const auto & a : nodes) targets.push_back(a.center);
    return targets;
}

void transaction_token::assign_nodes(const arc_vector & arcs)
{
    // When capacity is short, a vector reserved to exactly arcs.size() is swapped in, so assign
    // does not grow geometrically; the old storage is freed when exact leaves scope. Otherwise the
    // existing capacity is reused.
    if (nodes.capacity() < arcs.size())
    {
        arc_vector exact;
        exact.reserve(arcs.size());
        nodes.swap(exact);
    }
    nodes.assign(arcs.begin(), arcs.end());
}

// Copies the three routing fields; assign_routing below reads them back into a token.
routing_part transaction_token::routing() const { return routing_part{nodes, target, stamp}; }

void transaction_token::assign_routing(const routing_part & r)
{
    assign_nodes(r.nodes);
    target = r.target;
    stamp = r.stamp;
}

// The binary search depends on groups staying sorted by node id, which every insertion in this
// code keeps by inserting at the lower_bound position. Returns null when no group has that node.
node_group * find_node_group(transaction_token & token, const kvn::id & node) noexcept
{
    auto & groups = token.groups;
    const auto it = std::lower_bound(groups.begin(), groups.end(), node,
                                     [](const node_group & g, const kvn::id & id) { return g.node < id; });
    if (it == groups.end() || it->node != node) return nullptr;
    return &*it;
}

// The unnamed first argument is ignored. Groups already present are kept and new requests are
// merged into them. With strict set, the first request whose key has no owner fails the whole
// call; otherwise it is skipped. On bad_alloc the groups may be partly filled.
error_code transaction_token::group_requests_by_node(std::uint32_t, const kvn::chord::carrier_requests & requests,
                                                     bool strict)
{
    // An empty or incomplete ring fails even when requests is empty.
    if (nodes.empty() || !ring_is_complete(nodes)) return no_owner_error();
    try
    {
        // At most one group per node can arise, so a single reserve covers every insert below.
        if (groups.capacity() < nodes.size()) groups.reserve(nodes.size());
        for (const auto & request : requests)
        {
            const kvn::chord::arc * owner = ring_find_owner(nodes, request.key);
            if (owner == nullptr)
            {
                if (strict) return no_owner_error();
                continue;
            }
            const kvn::id & node = owner->center.id;
            auto it = std::lower_bound(groups.begin(), groups.end(), node,
                                       [](const node_group & g, const kvn::id & id) { return g.node < id; });
            if (it == groups.end() || it->node != node)
            {
                it = groups.insert(it, node_group{node, {}});
                // Reserves the average share per node, by integer division: 10 requests over 4
                // nodes reserves 2 each. It is only a sizing hint.
                it->requests.reserve(requests.size() / nodes.size());
            }
            it->requests.push_back(request);
        }
    }
    catch (const std::bad_alloc &)
    {
        return kvn::serialization::out_of_memory_error();
    }
    return {};
}

// The target is the front arc's center, not the key's owner. The owner is looked up to confirm the
// ring covers the key and, when with_stamp is set, becomes the node asked for the timestamp.
// refresh is passed straight to ring_snapshot.
kvn_error_t make_transaction_token(transaction_token & token, handle & h, const kvn::id & key, bool refresh,
                                   bool with_stamp)
{
    directory_snapshot snapshot;
    try
    {
        snapshot = h.directory().ring_snapshot(refresh);
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    // The arcs are moved in before the error check, so the token keeps whatever arcs a failing
    // snapshot returned.
    token.nodes = std::move(snapshot.arcs);
    if (snapshot.error != kvn_e_ok) return snapshot.error;
    if (token.nodes.empty()) return kvn_e_unstable_cluster;
    token.target = token.nodes.front().center;

    const kvn::chord::arc * owner = ring_find_owner(token.nodes, key);
    if (owner == nullptr)
    {
        log::write(log::level::error, "could not find successor for {} while building a transaction token",
                   kvn::id_to_string(key));
        return kvn_e_unstable_cluster;
    }
    // Without a stamp request, token.stamp keeps its previous value.
    if (!with_stamp) return kvn_e_ok;

    const kvn::chord::node_info stamp_node = owner->center;
    const auto [stamp, code] = handle::request_timestamp(&h, stamp_node);
    // The stamp is stored even when the request failed and its code is returned.
    token.stamp = stamp;
    if (code != kvn_e_ok)
    {
        log::write(log::level::error, "could not generate timestamp with node {}: {}",
                   kvn::network::endpoint_to_string(stamp_node.endpoint), kvn_error_message(code));
        return code;
    }
    return kvn_e_ok;
}

// ---------------------------------------------------------------------------------------------
// State requests

serialized_request make_state_request_payload(std::uint8_t mode) { return make_transaction_state_request(mode); }

// index becomes the request id, and the stamp is the routing's; the remaining arguments are fixed.
built_carrier_request make_state_carrier_request(const kvn::id & entry, std::uint8_t mode, std::uint64_t index,
                                                 const kvn::uuid & stamp)
{
    return make_carrier_request(make_state_request_payload(mode), entry, index, stamp, 0, kvn::chord::node_info{}, 1);
}

// ---------------------------------------------------------------------------------------------
// Transactions

transaction::transaction(handle * h, routing_part routing) : _handle(h), _routing(std::move(routing)) {}

// A transaction whose state is still below committed is rolled back. A destructor cannot report
// errors, so the result is discarded.
transaction::~transaction()
{
    if (_state < committed) (void)set_state(rolled_back);
}

void transaction::add_pending_entry(const kvn::id & entry)
{
    // A linear search keeps each entry once, so adding n distinct entries costs O(n²) comparisons.
    if (std::find(_pending.begin(), _pending.end(), entry) == _pending.end()) _pending.push_back(entry);
}

// Once the state is above open_with_changes, every further call succeeds without sending anything.
// Committing requires open_with_changes, while rollback is allowed from any state up to it. The
// state changes only when the batch succeeds, so after a failed commit the transaction is still
// open and the destructor will roll it back.
kvn_error_t transaction::set_state(std::uint8_t mode)
{
    if (_state > open_with_changes) return kvn_e_ok;
    if (mode == committed && _state != open_with_changes) return kvn_e_invalid_argument;
    if (_handle == nullptr) return kvn_e_invalid_handle;
    const kvn_error_t result = commit_operations(*_handle, _routing, _pending, mode);
    if (result == kvn_e_ok) _state = mode;
    return result;
}

namespace {

// Request ids are numbered from 0 in entry order. Any request that fails to build aborts the whole
// call before anything is sent.
template <typename Range>
kvn_error_t commit_range(handle & h, const routing_part & routing, const Range & entries, std::uint8_t mode)
{
    try
    {
        kvn::chord::carrier_requests requests;
        requests.reserve(entries.size());
        // What the payloads live in, shared with the batch's exchanges.
        kvn::buffer_deque owners;
        std::uint64_t index = 0;
        for (const kvn::id & entry : entries)
        {
            built_carrier_request built = make_state_carrier_request(entry, mode, index++, routing.stamp);
            if (built.error) return local_api_error(built.error);
            requests.push_back(built.request);
            // The request's payload view points into this buffer, so the buffer must live until
            // the dispatch ends.
            owners.push_back(std::move(built.payload_owner));
        }
        return set_transaction_state(h, routing, requests, owners);
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

} // namespace

// The span and queue overloads differ only in the container; both use commit_range.
kvn_error_t commit_operations(handle & h, const routing_part & routing, std::span<const kvn::id> entries,
                              std::uint8_t mode)
{
    return commit_range(h, routing, entries, mode);
}

kvn_error_t commit_operations(handle & h, const routing_part & routing, const pending_entry_queue & entries,
                              std::uint8_t mode)
{
    return commit_range(h, routing, entries, mode);
}

// Requests are grouped strictly, so a key without an owner fails the call with nothing sent. The
// batch data is a new transaction with empty routing. Any dispatch error is logged with its
// underlying code and reported as kvn_e_transaction_partial_failure.
kvn_error_t set_transaction_state(handle & h, const routing_part & routing, const kvn::chord::carrier_requests & requests,
                                  const kvn::buffer_deque & payload_owners)
{
    std::shared_ptr<transaction> recorder;
    error_code dispatched;
    {
        transaction_token token;
        try
        {
            token.assign_routing(routing);
            // Copies the buffer holders so the payload views inside requests stay valid for the
            // batch.
            token.payload_owners = payload_owners;
        }
        catch (const std::bad_alloc &)
        {
            return kvn_e_no_memory_local;
        }
        if (const error_code grouped = token.group_requests_by_node(0, requests, true)) return local_api_error(grouped);
        try
        {
            // Shared with the node completions: one that answers after the wait gave up on it still
            // finds it alive (and writes nothing into it).
            recorder = std::make_shared<transaction>(&h, routing_part{});
        }
        catch (const std::bad_alloc &)
        {
            return kvn_e_no_memory_local;
        }
        dispatched = h.dispatch_carrier_batch<commit_batch_policy>(token, recorder);
    }
    if (dispatched)
    {
        log::write(log::level::warning, "cannot set transaction state: error {}", kvn_error_message(local_api_error(dispatched)));
        return kvn_e_transaction_partial_failure;
    }
    return kvn_e_ok;
}

} // namespace kvn::client
