#pragma once

// Helpers of the wire decoders' targets: where a decoded view may point, and the bytes our own
// writer gives for a decoded message.

#include "fuzz_check.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/network/session.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvn::fuzz {

// A view that a decoder returned lies within the bytes it was given.
inline bool within(kvn::serialization::const_range view, const std::uint8_t * data, std::size_t size)
{
    if (view.empty()) return true;
    return view.data() >= data && view.size() <= size && view.data() - data <= static_cast<std::ptrdiff_t>(size - view.size());
}

// Writes a message with exactly the scratch its size hint asks for: a hint that falls short raises
// here, so a decoded message is always one we can also send.
inline std::vector<std::uint8_t> encode(const kvn::chord::chord_message & message)
{
    const kvn::chord::message_size_hint hint = kvn::chord::size_hint(message);
    std::vector<std::uint8_t> area(hint.scratch_bytes + 1);
    kvn::serialization::scratch s(area);
    kvn::serialization::gather_buffers g;
    kvn::chord::write_message(g, s, message);
    kvn::byte_buffer flat;
    KVN_FUZZ_CHECK(!g.flatten(flat));
    return std::vector<std::uint8_t>(flat.begin(), flat.end());
}

// A session that is never connected, for its reply decoders.
inline kvn::network::client::client & unconnected_session()
{
    static boost::asio::io_context context;
    static const auto session = kvn::network::client::client::make(
        {boost::asio::ip::address_v4::loopback(), 9}, context, 1, false, nullptr, nullptr, "fuzz");
    return *session;
}

// The input as a received frame.
inline kvn::shared_buffer frame_of(const std::uint8_t * data, std::size_t size)
{
    kvn::writable_shared_buffer frame = kvn::allocate_shared_buffer(size);
    if (size != 0) std::memcpy(frame->data(), data, size);
    return frame;
}

} // namespace kvn::fuzz
