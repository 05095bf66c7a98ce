#pragma once

// The cluster as a whole and one node's place in the ring, as JSON text for the bridge:
//
//     std::string text;
//     if (kvn_error_t e = kvn::admin::cluster_status_json(h, text)) ...;   // sum of every node's status
//     e = kvn::admin::cluster_topology_json(h, text);                      // {"nodes":[{reference,endpoint,hostname}...]}
//     const char * doc = nullptr; std::size_t n = 0;
//     e = kvn::admin::node_topology_json(h, endpoint, &doc, &n);          // {predecessor,center,successor}
//     kvn::client::release_tracked_buffer(h->tracker(), doc);
//
// Every entry runs on the caller's thread and blocks on the network; nothing is cached between
// calls. Outputs are written only on success.

#include "kvn/chord/messages.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kvn::admin {

// One node of the cluster topology.
struct node_topology_entry
{
    kvn::id id{};
    kvn::network::endpoint endpoint{};
    std::string hostname;
    friend bool operator==(const node_topology_entry &, const node_topology_entry &) = default;
};

// The center of every arc of a freshly walked ring, by ascending center id; empty on failure.
// `error` is always written: 0, or the walk's code (0xd2000012 for a ring that does not close).
std::vector<kvn::chord::node_info> list_ring_nodes(kvn_handle_t handle, kvn_error_t & error);

// The cluster status document: every node's status, asked one after the other, summed. All or
// nothing: the first node that fails ends the entry with its code. An empty ring is an invalid reply.
kvn_error_t cluster_status_json(kvn_handle_t handle, std::string & out);

// {"nodes":[...]} with one element per ring node; an empty ring gives an empty array.
kvn_error_t cluster_topology_json(kvn_handle_t handle, std::string & out);

// The nodes with the host names their endpoints resolve to ("unknown" when none).
std::vector<node_topology_entry> list_node_topology(const std::vector<kvn::chord::node_info> & nodes);

// {"predecessor":{reference,endpoint},"center":{...},"successor":{...}} of the arc.
std::string arc_to_json(const kvn::chord::arc & node_arc);

// The node topology document of the node that answers at the endpoint, in a buffer that the handle
// tracks (text and NUL; the size counts the NUL).
kvn_error_t node_topology_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                               std::size_t * size);

} // namespace kvn::admin

namespace kvn::client {

// A blocking reverse lookup of the node's endpoint; "unknown" when it fails or finds nothing.
kvn::admin::node_topology_entry resolve_node_host_name(boost::asio::ip::tcp::resolver & resolver,
                                                       const kvn::chord::node_info & node);

// The `nodes` array of the cluster topology document.
rapidjson::Value topology_to_json(const std::vector<kvn::admin::node_topology_entry> & entries,
                                  rapidjson::Document::AllocatorType & allocator);

} // namespace kvn::client
