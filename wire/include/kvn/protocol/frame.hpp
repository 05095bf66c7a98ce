#pragma once

// The frame around every message exchanged with a node:
//
//   version    2 bytes, little-endian, always 20 (14 00)
//   length L   unsigned LEB128, 1 to 10 bytes: the bytes that follow it up to the end of the frame
//   content    L bytes
//
// On a plain channel the content is the payload itself: a chord message (its index byte, then the
// alternative), or a raw byte string (its LEB128 length, then the bytes) for the handshake. On a
// secure channel the content is the body length B (LEB128) and the B bytes of the sealed payload,
// so L = (bytes of the B varint) + B.
//
// A plain frame of the payload 00 AA BB is 14 00 03 00 AA BB.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/crypto/channel.hpp"
#include "kvn/serialization/codec.hpp"
#include "kvn/serialization/gather_buffers.hpp"

#include <cstddef>
#include <cstdint>

namespace kvn::protocol {

using kvn::serialization::const_range;
using kvn::serialization::frame_protocol_version;
using kvn::serialization::max_frame_size;

// A send takes a gather list of this many pieces without flattening it first.
inline constexpr std::size_t max_send_pieces = 16;
// Scratch bytes and pieces a frame adds to a chord message: version, longest length varint, index.
inline constexpr std::size_t message_frame_scratch = 2 + 10 + 1;
inline constexpr std::size_t message_frame_pieces = 3;
// Scratch bytes and pieces of a raw or secure frame head: version and two varints; four pieces.
inline constexpr std::size_t body_frame_scratch = 2 + 10 + 10;
inline constexpr std::size_t body_frame_pieces = 4;

// Appends L, the body length and the body (L counts the body-length varint and the body).
// Takes at most 20 scratch bytes.
void write_body_frame(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s, const_range body);

// Appends L, the message's index byte and its alternative. Takes at most the message's size hint
// plus 11 scratch bytes.
void write_message_frame(kvn::serialization::gather_buffers & g, kvn::serialization::scratch & s,
                         const kvn::chord::chord_message & message);

// Reads the head of a received plain frame and gives the payload: every byte after the length
// varint. Serialization 2 for fewer than 2 bytes, an unterminated length varint or a length
// beyond the bytes present; protocol 1 for a version other than 20; serialization 5 for a length
// above max_frame_size. The range advances past the payload.
error_code read_plain_frame(kvn::serialization::input_range & in, const_range & payload) noexcept;

// Reads the head of a received secure frame and gives the sealed body. Failures as for a plain
// frame, and serialization 2 (or 5 above max_frame_size) for a body length beyond the bytes left.
// The range advances past the body; bytes after it are left to the caller.
error_code check_frame(kvn::serialization::input_range & in, const_range & body) noexcept;

// check_frame, then opens the sealed body into `payload` with the state's receive key.
error_code decode_frame(kvn::byte_buffer & payload, kvn::serialization::input_range & in,
                        const kvn::crypto::channel_state & state) noexcept;

} // namespace kvn::protocol

namespace kvn::network::client {

using kvn::serialization::const_range;

// The buffers a session reuses from send to send: the head and the scalar fields of a message, a
// flattened message, a sealed body. One session sends one frame at a time.
struct send_buffers
{
    kvn::byte_buffer write;
    kvn::byte_buffer flat;
    kvn::byte_buffer sealed;
};

// Each writer fills the gather list with the pieces of one frame; the pieces point into the send
// buffers and into the message's own strings and payloads, which must outlive the socket write.
// Generic 12 when a buffer cannot be sized; a seal's own code on a secure channel.

// A plain frame of a chord message. More than 16 pieces are flattened into one.
error_code encode_message(send_buffers & buffers, kvn::serialization::gather_buffers & g,
                          const kvn::chord::chord_message & message);

// A secure frame of a chord message: the message is flattened and sealed with `state`.
error_code encode_sealed_message(send_buffers & buffers, kvn::serialization::gather_buffers & g,
                                 kvn::crypto::channel_state & state, const kvn::chord::chord_message & message);

// A plain frame of a raw byte string (the handshake messages).
error_code encode_raw_frame(send_buffers & buffers, kvn::serialization::gather_buffers & g, const_range bytes);

// A secure frame of a raw byte string: its length and bytes sealed with `state`.
error_code encode_sealed_raw_frame(send_buffers & buffers, kvn::serialization::gather_buffers & g,
                                   kvn::crypto::channel_state & state, const_range bytes);

// The version and the body frame of `body` (shared by the raw and secure writers).
error_code encode_raw_request(send_buffers & buffers, kvn::serialization::gather_buffers & g, const_range body);

} // namespace kvn::network::client
