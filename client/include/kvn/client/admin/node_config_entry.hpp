#pragma once

// The configuration of one node as JSON text, for the bridge's configuration route.

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"

#include <cstddef>

namespace kvn::admin {

// Reads the configuration of the node at the endpoint and writes it anew as compact JSON text
// (every key of the record, in its order, with defaults for what the node left out). On success
// `content` points at the text and its NUL, `size` is the text's length plus one; the buffer is
// the handle's until released through its tracker. On failure neither is written.
kvn_error_t node_config_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                             std::size_t * size);

} // namespace kvn::admin
