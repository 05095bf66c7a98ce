#pragma once

// The node of the calling thread's last exchange, when that exchange failed: a library entry
// returns a code alone, and a caller that reports the failure can name the node with it. The walk
// of a ring, a cluster's status or a batch reach other nodes than the one the caller named; which
// of them failed is known only down here.
//
//     const kvn::client::failed_node_scope scope;           // forgets what earlier work noted
//     if (const kvn_error_t e = kvn::admin::cluster_status_json(h, document))
//         if (const auto node = kvn::client::failed_node()) ...   // the node that did not answer
//
// Noted by the synchronous exchanges of this thread, by a batch that this thread waited for and
// that one node's failure ended, and by a walk of the ring whose answers do not close into a ring
// (the node that answered last). An exchange that succeeds clears it.

#include "kvn/network/endpoint.hpp"

#include <optional>

namespace kvn::client {

void note_exchange(const kvn::network::endpoint & node, bool failed) noexcept;

// The node of the last exchange since the scope began, when it failed.
std::optional<kvn::network::endpoint> failed_node() noexcept;

// Starts with nothing noted; what was noted before comes back at its end. A scope stays on its
// thread.
class failed_node_scope
{
public:
    failed_node_scope() noexcept;
    ~failed_node_scope();

    failed_node_scope(const failed_node_scope &) = delete;
    failed_node_scope & operator=(const failed_node_scope &) = delete;

private:
    std::optional<kvn::network::endpoint> _previous;
};

} // namespace kvn::client
