/*
 * Builds carrier requests around serialized payloads and uses one to ask a single node for its
 * status; also sends the handle's other direct node requests, such as pings and timestamp
 * requests. make_carrier_request copies the addressing fields into the request, points its payload
 * at the serialized bytes and moves the buffer holding them into the result, so the request
 * belongs with the built object. After a send, the handle methods drop the node from the directory
 * when the error counts as a connection failure. Transport errors map to local API codes, and
 * errors carried inside replies map to remote ones.
 */
#include "kvn/client/core/carrier_request.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/admin/node_status_reader.hpp"
#include "kvn/log/logger.hpp"

#include <variant>

namespace kvn::client {

namespace {

// A stamp from a node names a node and carries a value.
bool valid_stamp(const kvn::uuid & stamp) noexcept
{
    // Needs a nonzero value in at least one half and a non-default id. Example: value_a 0 and
    // value_b 5 with a set id passes; both halves 0 fails whatever the id.
    return (stamp.value_a != 0 || stamp.value_b != 0) && stamp.id != kvn::id{};
}

} // namespace

// A payload that failed to serialize yields only its error, with the request left default.
// payload_owner takes message.buffer, which holds the bytes that r.payload refers to, so the
// request should not be used apart from built.
built_carrier_request make_carrier_request(serialized_request message, const kvn::id & key, std::uint64_t request_id,
                            const kvn::uuid & stamp, std::uint16_t flags, const kvn::chord::node_info & target,
                            std::uint8_t mode)
{
    built_carrier_request built;
    if (message.error)
    {
        built.error = message.error;
        return built;
    }
    auto & r = built.request;
    r.target = target;
    r.key = key;
    r.request_id = request_id;
    r.stamp = stamp;
    r.flags = flags;
    r.mode = mode;
    r.payload_kind = message.payload_kind;
    r.payload = message.view;
    built.payload_owner = std::move(message.buffer);
    return built;
}

serialized_request make_status_request_payload() { return make_node_status_request(); }

built_carrier_request make_status_carrier_request(const kvn::id & key, std::uint64_t request_id, const kvn::uuid & stamp,
                                                  std::uint16_t flags, const kvn::chord::node_info & target,
                                                  std::uint8_t mode)
{
    return make_carrier_request(make_status_request_payload(), key, request_id, stamp, flags, target, mode);
}

built_carrier_request make_entry_get_carrier_request(const kvn::id & key, const get_parameters & parameters,
                                                     std::uint64_t request_id, const kvn::uuid & stamp,
                                                     std::uint16_t flags, const kvn::chord::node_info & target,
                                                     std::uint8_t mode)
{
    return make_carrier_request(make_get_request(parameters.first, parameters.second, parameters.flag), key, request_id, stamp, flags,
                 target, mode);
}

// Fills out with the arc the node reports; a connection failure also drops the node's id from the
// directory.
kvn_error_t handle::ping_node(const kvn::chord::node_info & node, kvn::chord::arc & out)
{
    const error_code ec = _ring.ping(node.endpoint, out);
    if (is_connection_failure(ec)) _directory.invalidate(node.id);
    return local_api_error(ec);
}

// Keeps the whole operation_result, so callers see both the error and any reply.
operation_result handle::send_client_request(const kvn::chord::node_info & node, const kvn::chord::chord_message & request,
                                             kvn::chord::chord_message & reply)
{
    operation_result result = _ring.request(node.endpoint, "client request", request, reply);
    if (is_connection_failure(result.error)) _directory.invalidate(node.id);
    return result;
}

// Pings first to learn the node's own arc, then sends a status carrier request keyed by the arc's
// centre id with status_request_id, an empty stamp, no flags and an empty target, and decodes the
// carried content.
kvn_error_t handle::get_node_status(const kvn::chord::node_info & node, kvn::admin::node_status & status)
{
    kvn::chord::arc node_arc;
    if (const kvn_error_t pinged = ping_node(node, node_arc)) return pinged;

    const built_carrier_request built =
        make_status_carrier_request(node_arc.center.id, status_request_id, kvn::uuid{}, 0, kvn::chord::node_info{}, 1);
    if (built.error)
    {
        log::write(log::level::error, "could not make carrier request: {}", built.error.message());
        return local_api_error(built.error);
    }

    // The node is asked where its own arc says it listens.
    kvn::chord::chord_message reply;
    const operation_result sent =
        _ring.request(node_arc.center.endpoint, "client request", kvn::chord::chord_message(built.request), reply);
    // The directory entry dropped is the one for the arc's centre, the node actually asked.
    if (is_connection_failure(sent.error)) _directory.invalidate(node_arc.center.id);
    if (sent.error)
    {
        log::write(log::level::error, "could not send carrier request to {}: {}",
                   kvn::network::endpoint_to_string(node_arc.center.endpoint), sent.error.message());
        return local_api_error(sent.error);
    }

    // Anything but a carrier reply is mapped by unexpected_message_error, and the reply's request
    // id must echo status_request_id, else it is refused as invalid.
    const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant());
    if (carried == nullptr) return unexpected_message_error(reply).second;
    if (carried->request_id != status_request_id)
    {
        log::write(log::level::error, "invalid ID from the carrier reply, received {} instead of {}", carried->request_id,
                   status_request_id);
        return kvn_e_invalid_reply;
    }
    // A remote error comes before content; on success, empty content is rejected before any
    // decoding.
    if (carried->result.error) return remote_api_error(carried->result.error);
    if (carried->result.content.empty()) return kvn_e_invalid_reply;

    // Decoded into a local first, so status is untouched when decoding fails or memory runs out.
    try
    {
        kvn::admin::node_status decoded;
        kvn::serialization::input_range in(carried->result.content);
        if (const error_code ec = read_node_status(in, decoded)) return local_api_error(ec);
        status = std::move(decoded);
        return kvn_e_ok;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

// Static and given a raw pointer, so the handle is checked before use; every failure returns an
// empty uuid with its code. A reply that is not a uuid, or one failing valid_stamp, is refused.
std::pair<kvn::uuid, kvn_error_t> handle::request_timestamp(handle * h, const kvn::chord::node_info & node)
{
    if (!is_valid_handle(h)) return {kvn::uuid{}, kvn_e_invalid_handle};
    kvn::chord::chord_message reply;
    const operation_result sent =
        h->send_client_request(node, kvn::chord::chord_message(kvn::chord::chord_request_timestamp{}), reply);
    if (sent.error) return {kvn::uuid{}, local_api_error(sent.error)};
    const auto * stamp = std::get_if<kvn::uuid>(&reply.as_variant());
    if (stamp == nullptr) return {kvn::uuid{}, unexpected_message_error(reply).second};
    if (!valid_stamp(*stamp)) return {kvn::uuid{}, kvn_e_invalid_reply};
    return {*stamp, kvn_e_ok};
}

} // namespace kvn::client
