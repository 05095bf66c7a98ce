/*
 * Answers the client's administrative queries about one node or the whole ring and renders the
 * answers as JSON text. Entries about one node go through with_node_arc, which pings the node for
 * its arc. Whole-ring entries go through with_ring_nodes, which lists each arc's center from a
 * directory snapshot. A node's status travels as a carrier request whose reply content
 * read_node_status decodes, and cluster status sums the per-node records with
 * accumulate_node_statuses. Results reach the caller either through the handle's API buffer
 * (content and size pointers) or through a std::string.
 */
#include "kvn/client/admin/cluster_status.hpp"
#include "kvn/client/admin/node_status_entry.hpp"
#include "kvn/client/admin/node_status_json.hpp"

#include "entry.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/client/admin/node_status_reader.hpp"
#include "kvn/json/document.hpp"

#include <boost/asio/io_context.hpp>

#include <new>
#include <utility>
#include <variant>

namespace kvn::admin {

namespace {

using kvn::client::local_api_error;
using kvn::client::remote_api_error;
using kvn::client::to_api_error;
using kvn::client::detail::no_memory_as_code;
using kvn::client::detail::with_node_arc;

// The node answers the status request with the identifier it was given.
constexpr std::uint64_t node_status_request_id = 0;

// Copies the text's bytes, with its explicit size, into the allocator, so the value never points
// into a string that may be a temporary.
rapidjson::Value text_value(const std::string & text, rapidjson::Document::AllocatorType & allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Builds {"reference": id text, "endpoint": endpoint text} for one node of an arc.
rapidjson::Value node_reference(const kvn::chord::node_info & node, rapidjson::Document::AllocatorType & allocator)
{
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("reference", text_value(kvn::id_to_string(node.id), allocator), allocator);
    object.AddMember("endpoint", text_value(kvn::network::endpoint_to_string(node.endpoint), allocator), allocator);
    return object;
}

// The status of the node at the arc's center, read from a carrier request with identifier 0. The
// center is named by the request's key and reached at its endpoint; a client's target stays zero.
kvn_error_t read_center_status(kvn::client::handle & h, const kvn::chord::node_info & center, node_status & status)
{
    const kvn::client::built_carrier_request built = kvn::client::make_status_carrier_request(
        center.id, node_status_request_id, kvn::uuid{}, 0, kvn::chord::node_info{}, 1);
    // A request that cannot be built is reported with the local origin, and nothing is sent.
    if (built.error) return local_api_error(built.error);

    kvn::chord::chord_message reply;
    const kvn::operation_result sent =
        h.ring().request(center.endpoint, "client request", kvn::chord::chord_message(built.request), reply);
    // The reply is inspected only after the send succeeded.
    if (sent.error)
    {
        // The next request walks the ring again instead of trusting a node that is gone.
        if (kvn::client::is_connection_failure(sent.error)) h.directory().invalidate(center.id);
        return local_api_error(sent.error);
    }

    // A reply of any other message kind becomes an error through unexpected_message_error, whose
    // second member is the code returned.
    const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant());
    if (carried == nullptr) return kvn::client::unexpected_message_error(reply).second;
    // A carrier reply answering a different identifier is treated as an invalid reply rather than
    // decoded.
    if (carried->request_id != node_status_request_id) return kvn_e_invalid_reply;
    // The node's own failure keeps the remote origin, so callers can tell it from a local
    // transport or decoding error.
    if (carried->result.error) return remote_api_error(carried->result.error);

    // The carried content is the encoded node status; a decoding error comes back with the local
    // origin.
    kvn::serialization::input_range in(carried->result.content);
    return local_api_error(kvn::client::read_node_status(in, status));
}

// For an entry over the whole ring: the ring nodes (the handle check and a fresh walk), a failure
// returned as it is, then the body with the handle and the nodes.
template <typename Body>
kvn_error_t with_ring_nodes(kvn_handle_t handle, Body && body)
{
    kvn_error_t error = kvn_e_ok;
    const std::vector<kvn::chord::node_info> nodes = list_ring_nodes(handle, error);
    if (error != kvn_e_ok) return error;
    // Running out of memory in the body becomes kvn_e_no_memory_local; list_ring_nodes catches its
    // own.
    return no_memory_as_code([&] { return body(*handle, nodes); });
}

} // namespace

kvn_error_t node_status_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                             std::size_t * size)
{
    // Both output pointers must be non-null; otherwise with_node_arc returns
    // kvn_e_invalid_argument, after the handle check.
    const bool outputs_given = content != nullptr && size != nullptr;
    return with_node_arc(handle, node, outputs_given, [&](kvn::client::handle & h, const kvn::chord::arc & node_arc) {
        return no_memory_as_code([&] {
            node_status status;
            // A failed read returns at once, so the outputs are written only on the success path
            // below.
            if (const kvn_error_t read = read_center_status(h, node_arc.center, status)) return read;

            const std::string text = kvn::json::document_to_string(node_status_to_json(status));
            const char * data = nullptr;
            std::size_t n = 0;
            // A failed copy, a null pointer or a zero size are all reported as a local
            // out-of-memory error, and the caller's outputs stay unchanged.
            if (h.copy_to_api_buffer(text, &data, &n) != kvn_e_ok || data == nullptr || n == 0)
                return local_api_error(kvn::make_generic_error(static_cast<int>(boost::system::errc::not_enough_memory)));
            *content = data;
            *size = n;
            return kvn_e_ok;
        });
    });
}

// Every path assigns error: kvn_e_invalid_handle, the snapshot's own code or
// kvn_e_no_memory_local, with an empty vector on each failure.
std::vector<kvn::chord::node_info> list_ring_nodes(kvn_handle_t handle, kvn_error_t & error)
{
    if (!kvn::client::is_valid_handle(handle))
    {
        error = kvn_e_invalid_handle;
        return {};
    }
    try
    {
        const kvn::client::directory_snapshot snapshot = handle->directory().ring_snapshot(true);
        // The snapshot's code is copied even on success, so error ends as whatever non-failure
        // code it carries.
        error = snapshot.error;
        if (kvn_is_failure(error)) return {};
        std::vector<kvn::chord::node_info> nodes;
        nodes.reserve(snapshot.arcs.size());
        // One node per arc, in the snapshot's arc order, taking only each arc's center.
        for (const kvn::chord::arc & a : snapshot.arcs) nodes.push_back(a.center);
        return nodes;
    }
    catch (const std::bad_alloc &)
    {
        error = kvn_e_no_memory_local;
        return {};
    }
}

kvn_error_t cluster_status_json(kvn_handle_t handle, std::string & out)
{
    return with_ring_nodes(handle, [&](kvn::client::handle & h, const std::vector<kvn::chord::node_info> & nodes) {
        // An empty ring yields kvn_e_invalid_reply rather than an all-zero total.
        if (nodes.empty()) return kvn_e_invalid_reply;
        std::vector<node_status> statuses(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i)
        {
            // The first node that fails ends the entry with its code, and out is not written.
            if (const kvn_error_t read = h.get_node_status(nodes[i], statuses[i])) return read;
        }
        const cluster_status total =
            kvn::client::accumulate_node_statuses(statuses.begin(), statuses.end(), cluster_status{});

        rapidjson::Document document(rapidjson::kObjectType);
        kvn::json::write_members(total, document, document.GetAllocator());
        out = kvn::json::document_to_string(document);
        return kvn_e_ok;
    });
}

kvn_error_t cluster_topology_json(kvn_handle_t handle, std::string & out)
{
    return with_ring_nodes(handle, [&](kvn::client::handle &, const std::vector<kvn::chord::node_info> & nodes) {
        // Host names are resolved one node at a time before any JSON is built.
        const std::vector<node_topology_entry> entries = list_node_topology(nodes);
        rapidjson::Document document(rapidjson::kObjectType);
        rapidjson::Value array = kvn::client::topology_to_json(entries, document.GetAllocator());
        // Result shape: {"nodes": [{reference, endpoint, hostname}, ...]}.
        document.AddMember("nodes", array, document.GetAllocator());
        out = kvn::json::document_to_string(document);
        return kvn_e_ok;
    });
}

std::vector<node_topology_entry> list_node_topology(const std::vector<kvn::chord::node_info> & nodes)
{
    // The io_context only owns the resolver; resolve is called synchronously below.
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::resolver resolver(io);
    std::vector<node_topology_entry> entries;
    entries.reserve(nodes.size());
    // Entries keep the order of nodes, and a failed lookup still yields an entry.
    for (const kvn::chord::node_info & node : nodes) entries.push_back(kvn::client::resolve_node_host_name(resolver, node));
    return entries;
}

std::string arc_to_json(const kvn::chord::arc & node_arc)
{
    rapidjson::Document document(rapidjson::kObjectType);
    auto & allocator = document.GetAllocator();
    // Produces {"predecessor": ..., "center": ..., "successor": ...}, each a node_reference
    // object.
    document.AddMember("predecessor", node_reference(node_arc.predecessor, allocator), allocator);
    document.AddMember("center", node_reference(node_arc.center, allocator), allocator);
    document.AddMember("successor", node_reference(node_arc.successor, allocator), allocator);
    return kvn::json::document_to_string(document);
}

kvn_error_t node_topology_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                               std::size_t * size)
{
    const bool outputs_given = content != nullptr && size != nullptr;
    return with_node_arc(handle, node, outputs_given, [&](kvn::client::handle & h, const kvn::chord::arc & node_arc) {
        return no_memory_as_code([&] {
            const std::string text = arc_to_json(node_arc);
            // An empty text is reported as a local internal error; otherwise copy_to_api_buffer's
            // own code is returned.
            if (text.empty()) return kvn_e_internal_local;
            return h.copy_to_api_buffer(text, content, size);
        });
    });
}

} // namespace kvn::admin

namespace kvn::client {

kvn::admin::node_topology_entry resolve_node_host_name(boost::asio::ip::tcp::resolver & resolver,
                                                       const kvn::chord::node_info & node)
{
    kvn::admin::node_topology_entry entry;
    entry.id = node.id;
    entry.endpoint = node.endpoint;
    boost::system::error_code ec;
    // Resolving an endpoint looks up the names behind that address, and the error_code overload
    // reports failure without throwing.
    const auto results = resolver.resolve(node.endpoint, ec);
    // Only the first result's host name is kept; an error or an empty result gives "unknown".
    if (!ec && !results.empty())
        entry.hostname = results.begin()->host_name();
    else
        entry.hostname = "unknown";
    return entry;
}

rapidjson::Value topology_to_json(const std::vector<kvn::admin::node_topology_entry> & entries,
                                  rapidjson::Document::AllocatorType & allocator)
{
    rapidjson::Value nodes(rapidjson::kArrayType);
    for (const kvn::admin::node_topology_entry & entry : entries)
    {
        rapidjson::Value object(rapidjson::kObjectType);
        // The reference and endpoint texts are copied up to their first NUL, while the host name
        // is copied with its full size.
        object.AddMember("reference", rapidjson::Value(kvn::id_to_string(entry.id).c_str(), allocator), allocator);
        object.AddMember("endpoint",
                         rapidjson::Value(kvn::network::endpoint_to_string(entry.endpoint).c_str(), allocator), allocator);
        object.AddMember("hostname",
                         rapidjson::Value(entry.hostname.c_str(),
                                          static_cast<rapidjson::SizeType>(entry.hostname.size()), allocator),
                         allocator);
        nodes.PushBack(object, allocator);
    }
    return nodes;
}

} // namespace kvn::client
