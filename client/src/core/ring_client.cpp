/*
 * Sends the client's chord messages to single nodes through the broker's synchronous request and
 * checks the kind of each reply. Every successful exchange records the local endpoint the broker
 * reports, and local_endpoint reads it back under the same mutex.
 */
#include "kvn/client/core/ring_client.hpp"

#include "kvn/chord/request_messages.hpp"
#include "kvn/client/core/broker.hpp"
#include "kvn/log/logger.hpp"

#include <variant>

namespace kvn::chord {

namespace {

error_code unexpected_reply() noexcept { return error_code(4, chord_category()); }

} // namespace

ring_client::ring_client(kvn::network::client::broker & broker) noexcept : _broker(broker) {}

operation_result ring_client::request(const endpoint & node, const char * context, const chord_message & message,
                                      chord_message & reply)
{
    // The broker fills this in. It is stored only after a successful exchange, so a failure leaves
    // the last known endpoint in place.
    endpoint local{boost::asio::ip::address_v4::any(), 0};
    operation_result result = _broker.sync_request(node, context, message, reply, local);
    if (!result.error)
    {
        std::lock_guard lock(_local_mutex);
        _local_endpoint = local;
    }
    return result;
}

error_code ring_client::ping(const endpoint & node, arc & out)
{
    chord_message reply;
    const operation_result result = request(node, "chord ping", chord_message(chord_request_ping{}), reply);
    if (result.error) return result.error;
    // A ping must answer with an arc. Any other reply gives an unexpected-reply error and leaves
    // out untouched.
    const arc * a = std::get_if<arc>(&reply.as_variant());
    if (a == nullptr) return unexpected_reply();
    out = *a;
    return {};
}

error_code ring_client::get_replication_factor(const node_info & node, std::uint32_t & factor)
{
    // The request message stays alive until the exchange ends: the carrier request only views it.
    const kvn::client::serialized_request message = kvn::client::make_replication_factor_request();
    if (message.error) return message.error;

    chord_carrier_request carrier;
    carrier.key = node.id;
    carrier.request_id = 0;
    carrier.flags = 0;
    carrier.mode = 1;
    carrier.payload_kind = message.payload_kind;
    carrier.payload = message.view;

    chord_message reply;
    const operation_result result = request(node.endpoint, "get replication factor", chord_message(carrier), reply);
    if (result.error) return result.error;

    const chord_carrier_reply * carried = std::get_if<chord_carrier_reply>(&reply.as_variant());
    if (carried == nullptr) return unexpected_reply();
    if (carried->result.error) return carried->result.error;

    // An error inside the carried result is returned before this check. A factor outside 1 to 4,
    // such as 0 or 7, is logged and taken as 1.
    std::uint32_t value = static_cast<std::uint32_t>(carried->result.value);
    if (value < 1 || value > 4)
    {
        log::write(log::level::error, "invalid replication factor received {}, setting to 1", value);
        value = 1;
    }
    factor = value;
    return {};
}

endpoint ring_client::local_endpoint() const
{
    std::lock_guard lock(_local_mutex);
    return _local_endpoint;
}

} // namespace kvn::chord
