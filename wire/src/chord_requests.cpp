/*
 * Builds serialized client requests. Each builder writes a u16 message id, then its arguments,
 * into a bounded_gather_buffers. Encoded numbers go into a scratch area on the stack, sized for
 * the worst case of what that builder writes. finish_request turns the gathered pieces into the
 * serialized request, tagged with the payload kind of the message id. Many builders differ only in
 * the id they pass to a shared helper.
 */
#include "kvn/chord/request_messages.hpp"

#include <array>

namespace kvn::client {

namespace ser = kvn::serialization;

namespace {

// Scratch sizes: 2 for the id, 10 for each varint and byte-string length, 1 for each byte.
constexpr std::size_t get_scratch = 2 + 10 + 10 + 1;
// This is 2 for the id, two string-length varints, and the seconds and nanoseconds varints.
constexpr std::size_t two_strings_scratch = 2 + 10 + 10 + 10 + 10;
// This is 2 for the id, 10 for the string length, 1 for the flag byte and 10 for each of the two
// expiry varints.
constexpr std::size_t one_string_scratch = 2 + 10 + 1 + 10 + 10;

template <std::size_t N>
void write_id(ser::bounded_gather_buffers<N> & g, ser::scratch & s, request_message id)
{
    // Every request starts with its message id as a two-byte value.
    ser::write_u16(g, s, static_cast<std::uint16_t>(id));
}

serialized_request make_two_strings(request_message id, const_range a, const_range b, std::uint64_t seconds,
                                    std::uint64_t nanoseconds)
{
    // The area is used only while the pieces are written; finish_request is called while it is
    // still in scope.
    std::array<std::uint8_t, two_strings_scratch> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<7> g;
    write_id(g, s, id);
    ser::write_bytes(g, s, a);
    ser::write_bytes(g, s, b);
    ser::write_varint(g, s, seconds);
    ser::write_varint(g, s, nanoseconds);
    return finish_request(g, request_payload_kind(id));
}

// The id and one argument byte.
serialized_request make_id_and_byte(request_message id, std::uint8_t argument)
{
    std::array<std::uint8_t, 3> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<2> g;
    write_id(g, s, id);
    ser::write_byte(g, s, argument);
    return finish_request(g, request_payload_kind(id));
}

serialized_request make_int_request(request_message id, const_range alias, std::int64_t value, std::uint64_t seconds,
                                    std::uint64_t nanoseconds)
{
    // 40 is 2 for the id, 10 for the alias length, 8 for the u64 value and 10 for each expiry
    // varint.
    std::array<std::uint8_t, 40> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<6> g;
    write_id(g, s, id);
    ser::write_bytes(g, s, alias);
    ser::write_u64(g, s, value);
    ser::write_varint(g, s, seconds);
    ser::write_varint(g, s, nanoseconds);
    return finish_request(g, request_payload_kind(id));
}

// Booleans go on the wire as these two byte values, not as 1 and 0.
std::uint8_t wire_bool(bool b) noexcept { return b ? 0x80 : 0x04; }

} // namespace

std::pair<std::uint64_t, std::uint64_t> expiry_pair(std::int64_t milliseconds) noexcept
{
    // 0 maps to {0, 0}, and -1 maps to zero seconds with all-ones nanoseconds. Any other value
    // splits into whole seconds and the remainder in nanoseconds: 1500 gives {1, 500000000}.
    if (milliseconds == 0) return {0, 0};
    if (milliseconds == -1) return {0, ~std::uint64_t{0}};
    return {static_cast<std::uint64_t>(milliseconds / 1000), static_cast<std::uint64_t>((milliseconds % 1000) * 1000000)};
}

serialized_request make_get_request(std::uint64_t first, std::uint64_t second, std::uint8_t flag)
{
    // get_scratch is 2 for the id, 10 for each of the two varints and 1 for the flag byte.
    std::array<std::uint8_t, get_scratch> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<4> g;
    write_id(g, s, request_message::entry_get);
    ser::write_varint(g, s, first);
    ser::write_varint(g, s, second);
    ser::write_byte(g, s, flag);
    return finish_request(g, request_payload_kind(request_message::entry_get));
}

serialized_request make_transaction_state_request(std::uint8_t state)
{
    return make_id_and_byte(request_message::transaction_state, state);
}

serialized_request write_request_buffer(request_message id)
{
    std::array<std::uint8_t, 2> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<1> g;
    write_id(g, s, id);
    return finish_request(g, request_payload_kind(id));
}

serialized_request make_node_status_request() { return write_request_buffer(request_message::node_status); }

serialized_request make_replication_factor_request(std::uint8_t argument)
{
    return make_id_and_byte(request_message::get_replication_factor, argument);
}

serialized_request make_operation_request_30(const_range alias, const_range content, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds)
{
    return make_two_strings(request_message::batch_operation_30, alias, content, expiry_seconds, expiry_nanoseconds);
}

serialized_request make_operation_request_31(const_range alias, const_range content, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds)
{
    return make_two_strings(request_message::batch_operation_31, alias, content, expiry_seconds, expiry_nanoseconds);
}

serialized_request make_operation_request_34(const_range content, const_range second_content,
                                             std::uint64_t expiry_seconds, std::uint64_t expiry_nanoseconds)
{
    return make_two_strings(request_message::batch_operation_34, content, second_content, expiry_seconds,
                            expiry_nanoseconds);
}

serialized_request make_operation_request_32(const_range content, std::uint8_t flag, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds)
{
    std::array<std::uint8_t, one_string_scratch> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<6> g;
    write_id(g, s, request_message::batch_operation_32);
    ser::write_bytes(g, s, content);
    ser::write_byte(g, s, flag);
    ser::write_varint(g, s, expiry_seconds);
    ser::write_varint(g, s, expiry_nanoseconds);
    return finish_request(g, request_payload_kind(request_message::batch_operation_32));
}

serialized_request make_int_put_request(const_range alias, std::int64_t value, std::uint64_t expiry_seconds,
                                        std::uint64_t expiry_nanoseconds)
{
    return make_int_request(request_message::batch_operation_70, alias, value, expiry_seconds, expiry_nanoseconds);
}

serialized_request make_int_update_request(const_range alias, std::int64_t value, std::uint64_t expiry_seconds,
                                           std::uint64_t expiry_nanoseconds)
{
    return make_int_request(request_message::batch_operation_71, alias, value, expiry_seconds, expiry_nanoseconds);
}

serialized_request make_int_add_request(std::int64_t addend)
{
    // 30 is 2 for the id, 8 for the addend and 10 for each varint.
    std::array<std::uint8_t, 30> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<4> g;
    write_id(g, s, request_message::batch_operation_72);
    ser::write_u64(g, s, addend);
    // The expiry is written as 0 and all-ones, the same pair expiry_pair returns for -1.
    ser::write_varint(g, s, 0);
    ser::write_varint(g, s, ~std::uint64_t{0});
    return finish_request(g, request_payload_kind(request_message::batch_operation_72));
}

serialized_request build_request_message_2() { return write_request_buffer(request_message::entry_metadata); }

serialized_request make_column_list_request() { return write_request_buffer(request_message::column_list); }

serialized_request make_prefix_get_request(const_range prefix, std::uint8_t kind, std::uint64_t max_count, bool flag)
{
    // 34 is 2+10+1+10+10+1: the id, the prefix length, the kind, two varints and the boolean byte.
    std::array<std::uint8_t, 34> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<4> g;
    write_id(g, s, request_message::prefix_get);
    ser::write_bytes(g, s, prefix);
    ser::write_byte(g, s, kind);
    // A zero varint is written before max_count.
    ser::write_varint(g, s, 0);
    ser::write_varint(g, s, max_count);
    ser::write_byte(g, s, wire_bool(flag));
    return finish_request(g, request_payload_kind(request_message::prefix_get));
}

serialized_request make_prefix_count_request(const_range prefix, std::uint8_t kind, std::uint64_t bound, bool first,
                                             bool second)
{
    // 25 is 2+10+1+10+1+1: the id, the prefix length, the kind, the bound and two boolean bytes.
    std::array<std::uint8_t, 25> area;
    ser::scratch s(area);
    ser::bounded_gather_buffers<4> g;
    write_id(g, s, request_message::prefix_count);
    ser::write_bytes(g, s, prefix);
    ser::write_byte(g, s, kind);
    ser::write_varint(g, s, bound);
    ser::write_byte(g, s, wire_bool(first));
    ser::write_byte(g, s, wire_bool(second));
    return finish_request(g, request_payload_kind(request_message::prefix_count));
}

} // namespace kvn::client
