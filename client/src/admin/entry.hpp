#pragma once

// The first steps of the entries that ask the cluster about its nodes, written once so that every
// entry checks its handle and arguments, and reports a node that does not answer, the same way.

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/handle.hpp"

#include <new>

namespace kvn::client::detail {

// The body's code, or kvn_e_no_memory_local when it ran out of memory.
template <typename Body>
kvn_error_t no_memory_as_code(Body && body)
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

// For an entry about the node at an endpoint: the handle check, then the check of the caller's
// outputs, then the node's arc as it answers a ping (a failure translated with the local origin),
// then the body with the handle and that arc.
template <typename Body>
kvn_error_t with_node_arc(kvn_handle_t h, const kvn::network::endpoint & node, bool outputs_given, Body && body)
{
    if (!is_valid_handle(h)) return kvn_e_invalid_handle;
    if (!outputs_given) return kvn_e_invalid_argument;
    kvn::chord::arc node_arc;
    const kvn_error_t pinged = to_api_error(h->ring().ping(node, node_arc), kvn_e_origin_system_local);
    if (pinged != kvn_e_ok) return pinged;
    return body(*h, static_cast<const kvn::chord::arc &>(node_arc));
}

} // namespace kvn::client::detail
