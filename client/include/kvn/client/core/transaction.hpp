#pragma once

// Transaction tokens and transactions.
//
// A token carries one API call's view of the ring (a snapshot of the node directory), its target
// node, the stamp of the node that owns the call's key, and the call's requests grouped by the node
// that owns each of them, ready for the batch dispatch (batch.hpp):
//
//     kvn::client::transaction_token token;
//     if (kvn_error_t e = kvn::client::make_transaction_token(token, h, key, false, true)) return e;
//     token.group_requests_by_node(0, requests, true);
//     h.dispatch_carrier_batch<kvn::client::commit_batch_policy>(token, recorder);
//
// A transaction remembers the entries touched under a token's stamp and ends them (commit or roll
// back) on their owners with one transaction-state request per entry, all sent as one batch. A
// transaction destroyed before it ended is rolled back.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/client/core/api_error.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/client/core/node_directory.hpp"
#include "kvn/network/async_query.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kvn::client {

class handle;

// The ring snapshot, the target node and the stamp: what a transaction keeps of its token.
struct routing_part
{
    arc_vector nodes;
    kvn::chord::node_info target{};
    kvn::uuid stamp{};
};

// The requests whose keys one node owns, in the order they were grouped.
struct node_group
{
    kvn::id node{};
    kvn::chord::carrier_requests requests;
};

using node_group_vector = std::vector<node_group, tbb::scalable_allocator<node_group>>;

class transaction_token
{
public:
    transaction_token() = default;
    transaction_token(const transaction_token &) = delete;
    transaction_token & operator=(const transaction_token &) = delete;

    // The ring snapshot, in ascending center id.
    arc_vector nodes;
    // The center of the first arc; zero id and 0.0.0.0:0 in an empty token.
    kvn::chord::node_info target{};
    kvn::uuid stamp{};
    // Sorted by node id ascending.
    node_group_vector groups;
    // What the grouped requests' payloads point into.
    kvn::buffer_deque payload_owners;

    // The center of every arc, in node-list order.
    std::vector<kvn::chord::node_info> target_nodes() const;
    // Copies a node list in, reusing the storage when it is large enough.
    void assign_nodes(const arc_vector & arcs);
    // Files each request into the group of the node that owns its key (a copy of the request).
    // Chord 1 when the node list is empty, the ring not complete, or (strict) a key without owner;
    // without strict such a request is skipped. `unused` is passed by callers and not read.
    error_code group_requests_by_node(std::uint32_t unused, const kvn::chord::carrier_requests & requests, bool strict);

    routing_part routing() const;
    void assign_routing(const routing_part & r);
};

// The group of the node with exactly this id, or null.
node_group * find_node_group(transaction_token & token, const kvn::id & node) noexcept;

// A snapshot of the handle's ring into the token (rebuilt first when `refresh` or when the ring is
// incomplete), its target node, and with `with_stamp` a stamp from the owner of `key`.
kvn_error_t make_transaction_token(transaction_token & token, handle & h, const kvn::id & key, bool refresh,
                                   bool with_stamp);

using pending_entry_queue = std::deque<kvn::id, tbb::scalable_allocator<kvn::id>>;

class transaction
{
public:
    enum state_value : std::uint8_t
    {
        open = 0,
        open_with_changes = 1,
        committed = 2,
        rolled_back = 3,
    };

    transaction(handle * h, routing_part routing);
    // Rolls back a transaction that has not ended (the result is dropped).
    ~transaction();

    transaction(const transaction &) = delete;
    transaction & operator=(const transaction &) = delete;

    // 2: commit (only from state 1), 3: roll back. An ended transaction answers 0 without traffic; a
    // failure leaves the state and the pending entries as they were.
    kvn_error_t set_state(std::uint8_t mode);

    std::uint8_t state() const noexcept { return _state; }
    // The state the query engine sets once it has changes a commit may complete.
    void set_open_state(std::uint8_t s) noexcept { _state = s; }
    const pending_entry_queue & pending_entries() const noexcept { return _pending; }
    // Appends the id unless it is there already.
    void add_pending_entry(const kvn::id & entry);
    const routing_part & routing() const noexcept { return _routing; }

private:
    handle * _handle;
    routing_part _routing;
    kvn::buffer_deque _payload_owners;
    std::uint8_t _state{open};
    pending_entry_queue _pending;
};

// One transaction-state request per entry (request id = its index from 0), sent as one batch.
kvn_error_t commit_operations(handle & h, const routing_part & routing, std::span<const kvn::id> entries,
                              std::uint8_t mode);
kvn_error_t commit_operations(handle & h, const routing_part & routing, const pending_entry_queue & entries,
                              std::uint8_t mode);
// Groups the requests on the routing part's ring and dispatches them: 0, the grouping's error
// translated, or kvn_e_transaction_partial_failure when a node failed. `payload_owners` hold what
// the requests' payloads point into; the exchanges share them, since a node given up may still be
// sending after the call has returned.
kvn_error_t set_transaction_state(handle & h, const routing_part & routing, const kvn::chord::carrier_requests & requests,
                                  const kvn::buffer_deque & payload_owners = {});

// 08 00 and the state byte; payload kind 5.
serialized_request make_state_request_payload(std::uint8_t mode);
built_carrier_request make_state_carrier_request(const kvn::id & entry, std::uint8_t mode, std::uint64_t index,
                                                 const kvn::uuid & stamp);

} // namespace kvn::client
