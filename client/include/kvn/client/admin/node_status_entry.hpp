#pragma once

// The status of one node as JSON text, for the bridge's status route.

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"

#include <cstddef>

namespace kvn::admin {

// Asks the node that answers at the endpoint (the center of the arc it reports) for its status and
// prints it as a compact node status document. On success `content` points at the text and its
// NUL, `size` is the text's length plus one; the buffer is the handle's until released through its
// tracker. On failure neither is written. A node that cannot be reached at the transport level is
// dropped from the handle's node directory.
kvn_error_t node_status_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                             std::size_t * size);

} // namespace kvn::admin
