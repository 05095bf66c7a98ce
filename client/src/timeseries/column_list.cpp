/*
 * Asks the node responsible for a key for its column list and decodes the answer. send hands
 * send_to_responsible_node a builder that makes a carrier request for the node it is given.
 * run_column_list_request checks the handle, sends, unwraps the carrier reply, fills the header
 * and then reads the payload. The payload is two varints followed by a vector of descriptions,
 * each a NUL-terminated name, a type byte and a varint.
 */
#include "kvn/client/timeseries/column_list.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/routing.hpp"

namespace kvn::client {

namespace ser = kvn::serialization;

namespace {

// The shortest description: a one-byte length, the NUL alone, the type byte, a one-byte varint.
constexpr std::size_t min_description_size = 4;

error_code read_description(ser::input_range & in, column_list_description & out) noexcept
{
    ser::const_range name;
    if (auto ec = ser::read_bytes(in, name)) return ec;
    // The name's length counts its NUL: nothing, or a last byte that is not the NUL, is no name.
    if (name.empty() || name.back() != 0) return ser::make_error(ser::errc::inconsistent_result);
    // The name is kept as the byte range that was read, NUL included.
    out.name = name;
    if (auto ec = ser::read_byte(in, out.type)) return ec;
    return ser::read_varint(in, out.column_value);
}

} // namespace

built_carrier_request make_column_list_carrier_request(const kvn::id & key, std::uint64_t request_number,
                                                       const kvn::uuid & transaction, std::uint16_t flags,
                                                       const kvn::chord::node_info & target, std::uint8_t flag_byte)
{
    return make_carrier_request(make_column_list_request(), key, request_number, transaction, flags, target, flag_byte);
}

operation_result column_list_request::send(kvn::chord::chord_message & reply) const
{
    return send_to_responsible_node(
        owner, &locate_owner, key, flags,
        [this](const kvn::chord::node_info & node) {
            // The request is rebuilt for whichever node the lambda receives, with request number 0
            // and flag byte 1.
            return make_column_list_carrier_request(key, 0, transaction, flags, node, 1);
        },
        reply);
}

error_code read_column_list_reply(ser::input_range & in, column_list_payload & out)
{
    if (auto ec = ser::read_varint(in, out.first_number)) return ec;
    if (auto ec = ser::read_varint(in, out.series_value)) return ec;
    return ser::read_vector(in, out.columns, min_description_size, &read_description);
}

kvn_error_t handle::run_column_list_request(column_list_reply & reply, const column_list_request & request)
{
    if (const kvn_error_t e = ready_to_send(*this)) return e;

    kvn::chord::chord_message message;
    operation_result sent = request.send(message);
    if (sent.error) return local_api_error(sent.error);

    kvn_error_t code = kvn_e_ok;
    const auto * carried = carrier_reply_of(*this, message, code);
    if (carried == nullptr) return code;

    // The buffer is moved into reply before the remote error check, so the caller holds it in
    // either case.
    reply.buffer = std::move(sent.reply);
    if (carried->result.error) return remote_api_error(carried->result.error);
    reply.header = {carried->target, carried->stamp, carried->request_id, carried->result.value, carried->result.stamp};
    // A reply that reports no error but carries no content is refused rather than read as empty.
    if (carried->result.content.empty()) return kvn_e_invalid_reply;
    ser::input_range in(carried->result.content);
    return local_api_error(read_column_list_reply(in, reply.payload));
}

} // namespace kvn::client
