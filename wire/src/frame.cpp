#include "kvn/protocol/frame.hpp"

#include <new>
#include <stdexcept>
#include <variant>

namespace kvn::protocol {

namespace {

using kvn::serialization::errc;
using kvn::serialization::gather_buffers;
using kvn::serialization::input_range;
using kvn::serialization::make_error;
using kvn::serialization::scratch;

// Version and length of a received frame. The length must fit the bytes present and the frame
// cap, so whatever a reader sizes from it later is bounded by what actually arrived.
error_code read_frame_head(input_range & in, std::uint64_t & length) noexcept
{
    std::uint16_t version = 0;
    if (kvn::serialization::read_u16(in, version)) return make_error(errc::unexpected_end);
    if (version != frame_protocol_version) return error_code(1, protocol_category());
    if (auto ec = kvn::serialization::read_varint(in, length)) return ec;
    if (length > max_frame_size) return make_error(errc::too_large);
    if (length > in.left) return make_error(errc::unexpected_end);
    return {};
}

void write_version(std::uint8_t * p) noexcept
{
    p[0] = static_cast<std::uint8_t>(frame_protocol_version & 0xFF);
    p[1] = static_cast<std::uint8_t>(frame_protocol_version >> 8);
}

} // namespace

void write_body_frame(gather_buffers & g, scratch & s, const_range body)
{
    const std::uint64_t body_length = body.size();
    kvn::serialization::write_varint(g, s, kvn::serialization::varint_size(body_length) + body_length);
    kvn::serialization::write_varint(g, s, body_length);
    g.append(body);
}

void write_message_frame(gather_buffers & g, scratch & s, const kvn::chord::chord_message & message)
{
    // The length comes first on the wire but is known only once the message is written: keep room
    // for its longest form, write the message behind it, then put the varint at the end of that
    // room so that it runs straight into the index byte and both travel as one piece.
    std::uint8_t * length_room = s.take(kvn::serialization::max_varint_size);
    gather_buffers body;
    kvn::chord::write_message(body, s, message);
    const std::uint64_t length = body.total_size();
    const std::size_t length_size = kvn::serialization::varint_size(length);
    std::uint8_t * length_at = length_room + kvn::serialization::max_varint_size - length_size;
    kvn::serialization::format_varint(length_at, length);
    g.reserve(g.size() + 1 + body.size());
    g.append(const_range(length_at, length_size));
    for (const const_range & piece : body) g.append(piece);
}

error_code read_plain_frame(input_range & in, const_range & payload) noexcept
{
    std::uint64_t length = 0;
    if (auto ec = read_frame_head(in, length)) return ec;
    payload = const_range(in.data, static_cast<std::size_t>(length));
    in.advance(length);
    return {};
}

error_code check_frame(input_range & in, const_range & body) noexcept
{
    std::uint64_t length = 0;
    if (auto ec = read_frame_head(in, length)) return ec;
    // The body length is read within the frame's content only.
    input_range content(in.data, length);
    std::uint64_t body_length = 0;
    if (auto ec = kvn::serialization::read_varint(content, body_length)) return ec;
    if (body_length > content.left) return make_error(errc::unexpected_end);
    body = const_range(content.data, static_cast<std::size_t>(body_length));
    in.advance(static_cast<std::uint64_t>(content.data - in.data) + body_length);
    return {};
}

error_code decode_frame(kvn::byte_buffer & payload, input_range & in, const kvn::crypto::channel_state & state) noexcept
{
    const_range body;
    if (auto ec = check_frame(in, body)) return ec;
    return kvn::crypto::open(payload, state, body);
}

} // namespace kvn::protocol

namespace kvn::network::client {

namespace {

using kvn::serialization::gather_buffers;
using kvn::serialization::scratch;

error_code out_of_memory() noexcept { return kvn::serialization::out_of_memory_error(); }

bool resize(kvn::byte_buffer & b, std::size_t n) noexcept
{
    b.resize(n);
    return b.size() == n;
}

// Replaces the pieces by one copy of their bytes in `flat`.
error_code flatten_into(gather_buffers & g, kvn::byte_buffer & flat)
{
    if (auto ec = g.flatten(flat)) return ec;
    g.assign(flat.view());
    return {};
}

// Runs a writer, turning what the gather list and the scratch raise into codes: no memory for the
// list is generic 12; a scratch that the size hint did not cover is a message we cannot frame.
template <typename Writer>
error_code guarded(Writer && writer) noexcept
{
    try
    {
        return writer();
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory();
    }
    catch (const std::length_error &)
    {
        return kvn::serialization::make_error(kvn::serialization::errc::too_large);
    }
    catch (const std::bad_variant_access &)
    {
        // A message left without an alternative by a failed assignment.
        return make_generic_error(EINVAL);
    }
}

error_code write_raw_request(send_buffers & buffers, gather_buffers & g, const_range body)
{
    if (!resize(buffers.write, kvn::protocol::body_frame_scratch)) return out_of_memory();
    g.reserve(kvn::protocol::body_frame_pieces);
    std::uint8_t * head = buffers.write.data();
    kvn::protocol::write_version(head);
    g.append(const_range(head, 2));
    scratch s(head + 2, kvn::protocol::body_frame_scratch - 2);
    kvn::protocol::write_body_frame(g, s, body);
    return {};
}

// Flattens the pieces written so far, seals them, and replaces the list by the frame of the sealed body.
error_code seal_into_frame(send_buffers & buffers, gather_buffers & g, kvn::crypto::channel_state & state)
{
    if (auto ec = g.flatten(buffers.flat)) return ec;
    if (auto ec = kvn::crypto::seal(buffers.sealed, state, buffers.flat.view())) return ec;
    g.clear();
    return write_raw_request(buffers, g, buffers.sealed.view());
}

} // namespace

error_code encode_message(send_buffers & buffers, gather_buffers & g, const kvn::chord::chord_message & message)
{
    return guarded([&]() -> error_code {
        g.clear();
        const kvn::chord::message_size_hint hint = kvn::chord::size_hint(message);
        const std::size_t bytes = hint.scratch_bytes + kvn::protocol::message_frame_scratch;
        if (!resize(buffers.write, bytes)) return out_of_memory();
        g.reserve(hint.pieces + kvn::protocol::message_frame_pieces);
        std::uint8_t * head = buffers.write.data();
        kvn::protocol::write_version(head);
        g.append(const_range(head, 2));
        scratch s(head + 2, bytes - 2);
        kvn::protocol::write_message_frame(g, s, message);
        if (g.size() > kvn::protocol::max_send_pieces) return flatten_into(g, buffers.flat);
        return {};
    });
}

error_code encode_sealed_message(send_buffers & buffers, gather_buffers & g, kvn::crypto::channel_state & state,
                                 const kvn::chord::chord_message & message)
{
    return guarded([&]() -> error_code {
        g.clear();
        const kvn::chord::message_size_hint hint = kvn::chord::size_hint(message);
        const std::size_t bytes = hint.scratch_bytes + kvn::protocol::message_frame_scratch;
        if (!resize(buffers.write, bytes)) return out_of_memory();
        g.reserve(hint.pieces + kvn::protocol::message_frame_pieces);
        scratch s(buffers.write.data(), bytes);
        kvn::chord::write_message(g, s, message);
        return seal_into_frame(buffers, g, state);
    });
}

error_code encode_raw_request(send_buffers & buffers, gather_buffers & g, const_range body)
{
    return guarded([&]() -> error_code {
        g.clear();
        return write_raw_request(buffers, g, body);
    });
}

error_code encode_raw_frame(send_buffers & buffers, gather_buffers & g, const_range bytes)
{
    return guarded([&]() -> error_code {
        g.clear();
        if (auto ec = write_raw_request(buffers, g, bytes)) return ec;
        if (g.size() > kvn::protocol::max_send_pieces) return flatten_into(g, buffers.flat);
        return {};
    });
}

error_code encode_sealed_raw_frame(send_buffers & buffers, gather_buffers & g, kvn::crypto::channel_state & state,
                                   const_range bytes)
{
    return guarded([&]() -> error_code {
        g.clear();
        if (!resize(buffers.write, kvn::protocol::body_frame_scratch)) return out_of_memory();
        g.reserve(kvn::protocol::body_frame_pieces);
        scratch s(buffers.write.data(), kvn::protocol::body_frame_scratch);
        kvn::serialization::write_bytes(g, s, bytes);
        return seal_into_frame(buffers, g, state);
    });
}

} // namespace kvn::network::client
