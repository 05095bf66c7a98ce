/*
 * Reads and writes chord records and the chord_message variant. Writers append to gather_buffers,
 * using scratch for encoded numbers. Readers consume an input_range and stop at the first error,
 * which can leave the output partly filled. A message is one index byte followed by that
 * alternative's fields. read_message dispatches on the index byte through a table holding one
 * reader per alternative. size_hint gives each alternative's piece count and scratch byte bound,
 * so a caller can size buffers before writing. Each reader takes its fields in exactly the order
 * its matching writer emits them.
 */
#include "kvn/chord/messages.hpp"

#include <array>
#include <utility>

namespace kvn::chord {

namespace ser = kvn::serialization;
using ser::gather_buffers;
using ser::input_range;
using ser::scratch;

// ---------------------------------------------------------------------------------------------
// Records

error_code read_node_info(input_range & in, node_info & out) noexcept
{
    // The order is id then endpoint, matching write_node_info.
    if (auto ec = ser::read_id(in, out.id)) return ec;
    return ser::read_endpoint(in, out.endpoint);
}

error_code read_arc(input_range & in, arc & out) noexcept
{
    // The order is predecessor, center, successor, matching write_arc.
    if (auto ec = read_node_info(in, out.predecessor)) return ec;
    if (auto ec = read_node_info(in, out.center)) return ec;
    return read_node_info(in, out.successor);
}

error_code read_result(input_range & in, kvn::protocol::result & out) noexcept
{
    // The order is error, content, value, stamp. write_result keeps this shape whether its content
    // is a single range or several pieces.
    if (auto ec = ser::read_error_code(in, out.error)) return ec;
    if (auto ec = ser::read_bytes(in, out.content)) return ec;
    if (auto ec = ser::read_u64(in, out.value)) return ec;
    return ser::read_id_record(in, out.stamp);
}

error_code read_carrier_request(input_range & in, chord_carrier_request & out) noexcept
{
    // The field order must stay in step with write_carrier_request, field by field.
    if (auto ec = read_node_info(in, out.target)) return ec;
    if (auto ec = ser::read_id(in, out.key)) return ec;
    if (auto ec = ser::read_varint(in, out.request_id)) return ec;
    if (auto ec = ser::read_id_record(in, out.stamp)) return ec;
    if (auto ec = ser::read_u16(in, out.flags)) return ec;
    if (auto ec = ser::read_byte(in, out.mode)) return ec;
    if (auto ec = ser::read_varint(in, out.payload_kind)) return ec;
    return ser::read_bytes(in, out.payload);
}

error_code read_carrier_reply(input_range & in, chord_carrier_reply & out) noexcept
{
    if (auto ec = read_node_info(in, out.target)) return ec;
    if (auto ec = ser::read_id_record(in, out.stamp)) return ec;
    if (auto ec = ser::read_varint(in, out.request_id)) return ec;
    return read_result(in, out.result);
}

error_code read_carrier_requests(input_range & in, carrier_requests & out)
{
    // read_vector gets the smallest encoded size of one request along with the per-element reader.
    return ser::read_vector(in, out, min_carrier_request_wire_size, [](input_range & r, chord_carrier_request & e) {
        return read_carrier_request(r, e);
    });
}

error_code read_carrier_replies(input_range & in, carrier_replies & out)
{
    return ser::read_vector(in, out, min_carrier_reply_wire_size, [](input_range & r, chord_carrier_reply & e) {
        return read_carrier_reply(r, e);
    });
}

void write_node_info(gather_buffers & g, scratch & s, const node_info & n)
{
    ser::write_id(g, s, n.id);
    ser::write_endpoint(g, s, n.endpoint);
}

void write_arc(gather_buffers & g, scratch & s, const arc & a)
{
    write_node_info(g, s, a.predecessor);
    write_node_info(g, s, a.center);
    write_node_info(g, s, a.successor);
}

void write_result(gather_buffers & g, scratch & s, const kvn::protocol::result & r)
{
    ser::write_error_code(g, s, r.error);
    // Content held as pieces is written as one total-length varint followed by the pieces,
    // appended without copying. For example, pieces of 3 and 5 bytes give the varint 8 and then
    // two pieces. read_result reads this back with read_bytes as a single byte string.
    if (r.content_pieces.empty())
    {
        ser::write_bytes(g, s, r.content);
    }
    else
    {
        std::size_t total = 0;
        for (const auto & piece : r.content_pieces) total += piece.size();
        ser::write_varint(g, s, total);
        for (const auto & piece : r.content_pieces) g.append(piece);
    }
    ser::write_u64(g, s, r.value);
    ser::write_id_record(g, s, r.stamp);
}

void write_carrier_request(gather_buffers & g, scratch & s, const chord_carrier_request & r)
{
    write_node_info(g, s, r.target);
    ser::write_id(g, s, r.key);
    ser::write_varint(g, s, r.request_id);
    ser::write_id_record(g, s, r.stamp);
    ser::write_u16(g, s, r.flags);
    ser::write_byte(g, s, r.mode);
    ser::write_varint(g, s, r.payload_kind);
    ser::write_bytes(g, s, r.payload);
}

void write_carrier_reply(gather_buffers & g, scratch & s, const chord_carrier_reply & r)
{
    write_node_info(g, s, r.target);
    ser::write_id_record(g, s, r.stamp);
    ser::write_varint(g, s, r.request_id);
    write_result(g, s, r.result);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Fields of each alternative

template <typename Empty>
    requires std::is_empty_v<Empty>
error_code read_fields(input_range &, Empty &) noexcept
{
    // An alternative with no fields is just its index byte on the wire.
    return {};
}
error_code read_fields(input_range & in, chord_request_predecessor_changed & m) noexcept { return read_node_info(in, m.predecessor); }
error_code read_fields(input_range & in, chord_request_get_successor_of & m) noexcept { return ser::read_id(in, m.id); }
error_code read_fields(input_range & in, chord_request_new_range & m) noexcept
{
    if (auto ec = read_arc(in, m.range)) return ec;
    return ser::read_id_record(in, m.stamp);
}
error_code read_fields(input_range & in, chord_request_node_stop & m) { return ser::read_string(in, m.reason); }
error_code read_fields(input_range & in, chord_request_closest_preceding_finger & m) noexcept { return ser::read_id(in, m.id); }
error_code read_fields(input_range & in, chord_carrier_request & m) noexcept { return read_carrier_request(in, m); }
error_code read_fields(input_range & in, carrier_requests & m) { return read_carrier_requests(in, m); }
error_code read_fields(input_range & in, chord_carrier_reply & m) noexcept { return read_carrier_reply(in, m); }
error_code read_fields(input_range & in, carrier_replies & m) { return read_carrier_replies(in, m); }
error_code read_fields(input_range & in, kvn::uuid & m) noexcept { return ser::read_id_record(in, m); }
error_code read_fields(input_range & in, arc & m) noexcept { return read_arc(in, m); }
error_code read_fields(input_range & in, node_info & m) noexcept { return read_node_info(in, m); }
error_code read_fields(input_range & in, kvn::protocol::result & m) noexcept { return read_result(in, m); }

template <typename Empty>
    requires std::is_empty_v<Empty>
void write_fields(gather_buffers &, scratch &, const Empty &)
{
}
void write_fields(gather_buffers & g, scratch & s, const chord_request_predecessor_changed & m) { write_node_info(g, s, m.predecessor); }
void write_fields(gather_buffers & g, scratch & s, const chord_request_get_successor_of & m) { ser::write_id(g, s, m.id); }
void write_fields(gather_buffers & g, scratch & s, const chord_request_new_range & m)
{
    write_arc(g, s, m.range);
    ser::write_id_record(g, s, m.stamp);
}
void write_fields(gather_buffers & g, scratch & s, const chord_request_node_stop & m) { ser::write_string(g, s, m.reason); }
void write_fields(gather_buffers & g, scratch & s, const chord_request_closest_preceding_finger & m) { ser::write_id(g, s, m.id); }
void write_fields(gather_buffers & g, scratch & s, const chord_carrier_request & m) { write_carrier_request(g, s, m); }
void write_fields(gather_buffers & g, scratch & s, const carrier_requests & m)
{
    // A count comes first, then each request in the same layout as a single one.
    ser::write_varint(g, s, m.size());
    for (const auto & r : m) write_carrier_request(g, s, r);
}
void write_fields(gather_buffers & g, scratch & s, const chord_carrier_reply & m) { write_carrier_reply(g, s, m); }
void write_fields(gather_buffers & g, scratch & s, const carrier_replies & m)
{
    ser::write_varint(g, s, m.size());
    for (const auto & r : m) write_carrier_reply(g, s, r);
}
void write_fields(gather_buffers & g, scratch & s, const kvn::uuid & m) { ser::write_id_record(g, s, m); }
void write_fields(gather_buffers & g, scratch & s, const arc & m) { write_arc(g, s, m); }
void write_fields(gather_buffers & g, scratch & s, const node_info & m) { write_node_info(g, s, m); }
void write_fields(gather_buffers & g, scratch & s, const kvn::protocol::result & m) { write_result(g, s, m); }

// Content pieces that writing a result appends.
std::size_t content_piece_count(const kvn::protocol::result & r) noexcept
{
    if (!r.content_pieces.empty()) return r.content_pieces.size();
    return r.content.empty() ? 0 : 1;
}

// Bounds per alternative: an id is 4 pieces / 32 bytes, an endpoint 4 / 19, a uuid 7 / 57.
template <typename Empty>
    requires std::is_empty_v<Empty>
message_size_hint hint_of(const Empty &) noexcept
{
    return {0, 0};
}
// These are node_info's own figures: an id at 4/32 plus an endpoint at 4/19 gives 8/51.
message_size_hint hint_of(const chord_request_predecessor_changed &) noexcept { return {8, 51}; }
message_size_hint hint_of(const chord_request_get_successor_of &) noexcept { return {4, 32}; }
// An arc (24/153) plus a uuid (7/57) gives 31/210.
message_size_hint hint_of(const chord_request_new_range &) noexcept { return {31, 210}; }
message_size_hint hint_of(const chord_request_node_stop &) noexcept { return {2, 10}; }
message_size_hint hint_of(const chord_request_closest_preceding_finger &) noexcept { return {4, 32}; }
// 173 is 51+32+10+57+2+1+10+10, the fixed fields and the varint lengths. It has no term for the
// payload's own bytes.
message_size_hint hint_of(const chord_carrier_request &) noexcept { return {25, 173}; }
// Each request adds 25/173, and the count varint adds one piece and 10 bytes.
message_size_hint hint_of(const carrier_requests & m) noexcept { return {25 * m.size() + 1, 173 * m.size() + 10}; }
// 29 pieces come from node_info 8, uuid 7, request id 1 and result 13. 209 is 51+57+10+91.
message_size_hint hint_of(const chord_carrier_reply & m) noexcept { return {29 + content_piece_count(m.result), 209}; }
message_size_hint hint_of(const carrier_replies & m) noexcept
{
    std::size_t pieces = 1;
    // The count starts at 1 for the count varint. Each reply then adds its 29 fixed pieces and its
    // own content pieces.
    for (const auto & r : m) pieces += 29 + content_piece_count(r.result);
    return {pieces, 10 + 209 * m.size()};
}
message_size_hint hint_of(const kvn::uuid &) noexcept { return {7, 57}; }
message_size_hint hint_of(const arc &) noexcept { return {24, 153}; }
message_size_hint hint_of(const node_info &) noexcept { return {8, 51}; }
message_size_hint hint_of(const kvn::protocol::result & m) noexcept { return {13 + content_piece_count(m), 91}; }

// One reader per alternative, looked up by the index byte.
using reader_fn = error_code (*)(input_range &, chord_message &);

template <std::size_t I>
error_code read_alternative(input_range & in, chord_message & message)
{
    // Destroying the held alternative and building the default one also empties a held vector of
    // the same kind and releases its storage.
    auto & alternative = message.as_variant().template emplace<I>();
    // The message is replaced by the default alternative before any field is read. On a read error
    // it therefore holds a partly read alternative, not the previous value.
    return read_fields(in, alternative);
}

template <std::size_t... I>
constexpr std::array<reader_fn, sizeof...(I)> make_readers(std::index_sequence<I...>)
{
    return {&read_alternative<I>...};
}

constexpr auto readers = make_readers(std::make_index_sequence<alternative_count>());

} // namespace

message_size_hint size_hint(const chord_message & message)
{
    return std::visit([](const auto & alternative) { return hint_of(alternative); }, message.as_variant());
}

error_code read_message(input_range & in, chord_message & message)
{
    std::uint8_t index = 0;
    if (auto ec = ser::read_byte(in, index)) return ec;
    // An index byte at or beyond the alternative count is refused before the table is indexed, and
    // the message is left untouched.
    if (index >= alternative_count) return ser::make_error(ser::errc::inconsistent_result);
    return readers[index](in, message);
}

void write_message_body(gather_buffers & g, scratch & s, const chord_message & message)
{
    std::visit([&](const auto & alternative) { write_fields(g, s, alternative); }, message.as_variant());
}

void write_message(gather_buffers & g, scratch & s, const chord_message & message)
{
    // A valueless variant has no index to send. The throw happens before anything is appended to
    // g.
    if (message.valueless_by_exception()) throw std::bad_variant_access();
    // This byte is the variant index, which the reader table on the receiving side uses directly.
    ser::write_byte(g, s, static_cast<std::uint8_t>(message.index()));
    write_message_body(g, s, message);
}

} // namespace kvn::chord
