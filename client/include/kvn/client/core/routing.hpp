#pragma once

// Routing of a request about one entry to the node that owns it (or to one of its replicas), with
// up to three attempts; what each failure does to the node directory is part of the route.

#include "kvn/client/core/carrier_request.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/node_directory.hpp"

#include <cstdint>
#include <functional>

namespace kvn::client {

// Finds the node to ask for a key; `refresh` makes it ask the ring rather than the cache.
using locator = located_node (*)(handle & h, const kvn::id & key, std::uint16_t flags, bool refresh);

// The owner of the key.
located_node locate_owner(handle & h, const kvn::id & key, std::uint16_t flags, bool refresh);
// The owner or one of the nodes after it, up to the replication factor (at most five), chosen at
// random with weights by how close their address is to this client's.
located_node locate_replica(handle & h, const kvn::id & key, std::uint16_t flags, bool refresh);

struct routed_request
{
    kvn::id key{};
    std::uint16_t flags{0};
    kvn::uuid stamp{};
    get_parameters parameters{};
    locator locate{nullptr};
};

// The caller's flags with bit 1 (a replica may answer), to a replica.
routed_request replica_request(const kvn::id & key, std::uint16_t flags, const get_parameters & parameters) noexcept;
// The caller's flags unchanged, to the owner.
routed_request owner_request(const kvn::id & key, std::uint16_t flags, const get_parameters & parameters) noexcept;

// The node a reply came from, and whether the reply asks for another attempt.
struct reply_context
{
    handle & owner;
    kvn::chord::node_info node;
    bool retry{false};
};

// Success for a carrier reply, chord 2 with a retry for an arc (inserted), the node's error for a
// protocol result that carries one; chord 4 for anything else. Drops the node on every failure
// but an arc.
error_code result_from_reply(reply_context & context, const kvn::chord::chord_message & reply);

// Locate, build, send, examine: at most three attempts. The result holds the buffer of the last
// reply, into which `reply` points.
operation_result send_to_responsible_node(handle & h, locator locate, const kvn::id & key, const kvn::uuid & stamp,
                                          std::uint16_t flags, const get_parameters & parameters,
                                          kvn::chord::chord_message & reply);
// The same loop for any request about the key: `build` makes the carrier request for the node found;
// a build error ends the loop at once.
using entry_builder = std::function<built_carrier_request(const kvn::chord::node_info & node)>;
operation_result send_to_responsible_node(handle & h, locator locate, const kvn::id & key, std::uint16_t flags,
                                          const entry_builder & build, kvn::chord::chord_message & reply);

// The first steps of a synchronous request: kvn_e_invalid_handle for a handle that fails the
// check; when the directory is empty, the reconnect's code (kvn_e_not_connected without bootstrap
// endpoints); else 0.
kvn_error_t ready_to_send(handle & h);

// The carrier reply of a routed request, or null when the node answered with another alternative:
// the node and this client no longer agree on the protocol, so the pooled sessions and the ring
// are dropped and `code` is the unexpected-message code.
const kvn::chord::chord_carrier_reply * carrier_reply_of(handle & h, const kvn::chord::chord_message & reply,
                                                          kvn_error_t & code);

// Where an entry's content goes: the caller's two out fields, through the handle's tracker.
struct entry_get_request
{
    handle & owner;
    const void ** content_out;
    std::uint64_t * length_out;
    kvn::uuid stamp{};
    kvn::shared_buffer buffer;

    kvn_error_t decode_reply(const kvn::protocol::result & result);
    kvn_error_t decode_content(kvn::serialization::const_range content);
};

// Connects when the directory is empty, routes the request and decodes its reply into the sink.
kvn_error_t run_request(handle & h, const routed_request & request, entry_get_request & sink);

} // namespace kvn::client
