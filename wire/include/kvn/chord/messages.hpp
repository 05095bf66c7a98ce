#pragma once

// The chord message: the one message that every frame body holds after the handshake.
//
// On the wire a message is its alternative's index (one byte) followed by the alternative's
// fields. `write_message` writes both; `size_hint` bounds what the alternative alone needs, so a
// frame writer sizes its gather list and scratch once:
//
//     auto hint = kvn::chord::size_hint(message);
//     // + 1 piece and 1 scratch byte for the index, plus whatever the frame adds
//     std::vector<std::uint8_t> area(hint.scratch_bytes + 1 + frame_bytes);
//     kvn::serialization::scratch s(area);
//     kvn::serialization::gather_buffers g;
//     g.reserve(hint.pieces + 1 + frame_pieces);
//     ...frame head...
//     kvn::chord::write_message(g, s, message);
//
// Decoding is in place: a carrier request's payload and a result's content are views into the
// received bytes, which must outlive the decoded message.

#include "kvn/serialization/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kvn::chord {

using kvn::serialization::const_range;

// An id with the TCP endpoint of the node that holds it. Default: zero id, IPv4 0.0.0.0:0.
struct node_info
{
    kvn::id id{};
    kvn::serialization::endpoint endpoint{};

    friend bool operator==(const node_info &, const node_info &) = default;
};

// A node's place on the ring: its predecessor, itself and its successor.
struct arc
{
    node_info predecessor{};
    node_info center{};
    node_info successor{};

    friend bool operator==(const arc &, const arc &) = default;
};

struct chord_request_ping
{
    friend bool operator==(const chord_request_ping &, const chord_request_ping &) = default;
};
struct chord_request_timestamp
{
    friend bool operator==(const chord_request_timestamp &, const chord_request_timestamp &) = default;
};
struct chord_request_config
{
    friend bool operator==(const chord_request_config &, const chord_request_config &) = default;
};
struct chord_request_predecessor_changed
{
    node_info predecessor{};
    friend bool operator==(const chord_request_predecessor_changed &, const chord_request_predecessor_changed &) = default;
};
struct chord_request_get_successor_of
{
    kvn::id id{};
    friend bool operator==(const chord_request_get_successor_of &, const chord_request_get_successor_of &) = default;
};
struct chord_request_new_range
{
    arc range{};
    kvn::uuid stamp{};
    friend bool operator==(const chord_request_new_range &, const chord_request_new_range &) = default;
};
struct chord_request_node_stop
{
    std::string reason;
    friend bool operator==(const chord_request_node_stop &, const chord_request_node_stop &) = default;
};
struct chord_request_closest_preceding_finger
{
    kvn::id id{};
    friend bool operator==(const chord_request_closest_preceding_finger &, const chord_request_closest_preceding_finger &) = default;
};
struct config_directory_placeholder
{
    friend bool operator==(const config_directory_placeholder &, const config_directory_placeholder &) = default;
};

// The envelope of a client request to the node that owns `key`. Every member is a value or a
// view, so a request copies byte for byte; `payload` points into the serialized request message's
// shared buffer, which the request's builder keeps until the send completes.
struct chord_carrier_request
{
    node_info target{};               // always zero in client requests
    kvn::id key{};                    // owner of the request on the ring
    std::uint64_t request_id{0};      // echoed by the node in its reply
    kvn::uuid stamp{};                // transaction stamp, zero outside a transaction
    std::uint16_t flags{0};           // bit 1: may go to a replica; bit 2: batch operation type 8
    std::uint8_t mode{1};
    std::uint64_t payload_kind{0};    // class of the carried message; bit 1: does not write its key
    const_range payload{};            // the request message: u16 id, then its fields
};

} // namespace kvn::chord

namespace kvn::protocol {

// The outcome of a remote operation. On the wire its content is one byte string: a writer gives
// it as `content_pieces` (or, when there are none, as `content`), a reader returns it as the view
// `content` into the received bytes and leaves `content_pieces` empty.
struct result
{
    error_code error{};                                  // 0 means the operation succeeded
    kvn::serialization::const_range content{};
    std::vector<kvn::serialization::const_range> content_pieces;
    std::uint64_t value{0};                              // raw u64 on the wire, not a varint
    kvn::uuid stamp{};
};

} // namespace kvn::protocol

namespace kvn::chord {

struct chord_carrier_reply
{
    node_info target{};
    kvn::uuid stamp{};
    std::uint64_t request_id{0};
    kvn::protocol::result result{};
};

using carrier_requests = std::vector<chord_carrier_request>;
using carrier_replies = std::vector<chord_carrier_reply>;

using chord_message_variant = std::variant<
    chord_request_ping,                     // 0
    chord_request_timestamp,                // 1
    chord_request_config,                   // 2
    chord_request_predecessor_changed,      // 3
    chord_request_get_successor_of,         // 4
    chord_request_new_range,                // 5
    chord_request_node_stop,                // 6
    chord_request_closest_preceding_finger, // 7
    chord_carrier_request,                  // 8
    carrier_requests,                       // 9
    chord_carrier_reply,                    // 10
    carrier_replies,                        // 11
    kvn::uuid,                              // 12
    arc,                                    // 13
    node_info,                              // 14
    config_directory_placeholder,           // 15
    kvn::protocol::result>;                 // 16

inline constexpr std::size_t alternative_count = std::variant_size_v<chord_message_variant>;
static_assert(alternative_count == 17);

// Indices of the alternatives (the index byte on the wire).
enum class message_index : std::uint8_t
{
    ping = 0,
    timestamp = 1,
    config = 2,
    predecessor_changed = 3,
    get_successor_of = 4,
    new_range = 5,
    node_stop = 6,
    closest_preceding_finger = 7,
    carrier_request = 8,
    carrier_requests = 9,
    carrier_reply = 10,
    carrier_replies = 11,
    uuid = 12,
    arc = 13,
    node_info = 14,
    config_directory_placeholder = 15,
    result = 16,
};

// A standard variant of the seventeen alternatives; a default message holds a ping. A message
// left empty by a failed assignment has index std::variant_npos and writing it raises
// std::bad_variant_access.
struct chord_message : chord_message_variant
{
    using chord_message_variant::chord_message_variant;
    using chord_message_variant::operator=;

    chord_message() = default;

    const chord_message_variant & as_variant() const noexcept { return *this; }
    chord_message_variant & as_variant() noexcept { return *this; }

    // Makes the message hold an arc (alternative 13), built in place.
    arc & emplace_arc(const node_info & predecessor, const node_info & center, const node_info & successor)
    {
        return emplace<arc>(arc{predecessor, center, successor});
    }
};

// Upper bound of the gather pieces and scratch bytes that writing an alternative takes (the index
// byte not included).
struct message_size_hint
{
    std::size_t pieces = 0;
    std::size_t scratch_bytes = 0;
};

message_size_hint size_hint(const chord_message & message);

// Reads one message: code 2 for an empty input, 3 for an index of 17 or more, then the first
// failure of the alternative's fields. The destination first takes the default of the read
// alternative (a held vector is emptied). Bytes after the alternative stay unread.
error_code read_message(kvn::serialization::input_range & in, chord_message & message);

// Writes the index byte, then the alternative. Raises std::bad_variant_access for an empty message.
void write_message(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const chord_message & message);

// The alternative alone, without its index byte.
void write_message_body(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const chord_message & message);

// Readers and writers of the records, for messages that embed them.
error_code read_node_info(kvn::serialization::input_range & in, node_info & out) noexcept;
error_code read_arc(kvn::serialization::input_range & in, arc & out) noexcept;
error_code read_result(kvn::serialization::input_range & in, kvn::protocol::result & out) noexcept;
error_code read_carrier_request(kvn::serialization::input_range & in, chord_carrier_request & out) noexcept;
error_code read_carrier_reply(kvn::serialization::input_range & in, chord_carrier_reply & out) noexcept;
error_code read_carrier_requests(kvn::serialization::input_range & in, carrier_requests & out);
error_code read_carrier_replies(kvn::serialization::input_range & in, carrier_replies & out);

// Smallest wire sizes of the records (all-zero values, IPv4 endpoints, empty byte strings).
inline constexpr std::size_t min_node_info_wire_size = 32 + kvn::serialization::min_endpoint_wire_size;
inline constexpr std::size_t min_result_wire_size = 2 + 1 + 8 + kvn::serialization::min_uuid_wire_size;
inline constexpr std::size_t min_carrier_request_wire_size =
    min_node_info_wire_size + 32 + 1 + kvn::serialization::min_uuid_wire_size + 2 + 1 + 1 + 1;
inline constexpr std::size_t min_carrier_reply_wire_size =
    min_node_info_wire_size + kvn::serialization::min_uuid_wire_size + 1 + min_result_wire_size;

void write_node_info(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const node_info & n);
void write_arc(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const arc & a);
void write_result(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const kvn::protocol::result & r);
void write_carrier_request(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const chord_carrier_request & r);
void write_carrier_reply(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const chord_carrier_reply & r);

} // namespace kvn::chord
