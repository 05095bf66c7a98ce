#pragma once

// The compact binary form of every message exchanged with a node.
//
// Reading works in place on received bytes: a reader takes its field from the front of an
// `input_range` and advances it; payloads come back as views into the received bytes (whoever
// keeps a view keeps the received buffer alive); strings, aliases and vectors copy.
// Readers return an error code: success, serialization 1 (unexpected byte), 2 (input ends inside a
// field, or a count/length that cannot fit the bytes left), 3 (inconsistent result), or generic 12
// (vector storage). A reader that fails on its first field leaves the range where it was; after any
// failure the caller discards the message.
//
// Writing appends pieces to a gather list (see gather_buffers.hpp); numbers go to the scratch.
//
// Encodings (multi-byte fixed-width numbers are little-endian):
//   varint          unsigned LEB128, 1..10 bytes (1..5 for the 32-bit form); 300 is AC 02
//   u64 / u16 / u8  8 / 2 / 1 raw bytes
//   byte string     varint length, then the bytes
//   kvn::id         32 bytes: w0, w1, w2, w3 as raw u64
//   endpoint        kind byte 0x80 + IPv4 as a little-endian u32 of its host-order value, or
//                   kind byte 0x04 + 16 IPv6 bytes in network order; then the port as raw u16
//                   (127.0.0.1:2836 is 80 01 00 00 7F 14 0B)
//   vector          varint count, then the elements
//   error code      value's 32 bits as a 32-bit varint, then the category's registry id byte
//   kvn::uuid       varint value_a, varint value_b, kvn::id id, 32-bit varint value_c

#include "kvn/buffer.hpp"
#include "kvn/id.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/serialization/gather_buffers.hpp"
#include "kvn/sys/memory_budget.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// A stamp that a node issues (a transaction's stamp, for instance). All zeros means none.
struct uuid
{
    std::uint64_t value_a{0};
    std::uint64_t value_b{0};
    kvn::id id{};
    std::uint32_t value_c{0};

    friend bool operator==(const uuid &, const uuid &) noexcept = default;
};

} // namespace kvn

namespace kvn::client {

// One found entry: its alias bytes as the node sent them (with the trailing NUL) and its type.
struct typed_alias
{
    kvn::alias alias;
    std::uint8_t type{255};
};

} // namespace kvn::client

namespace kvn::serialization {

using endpoint = boost::asio::ip::tcp::endpoint;

// Address kind bytes of an endpoint on the wire.
inline constexpr std::uint8_t endpoint_kind_v4 = 0x80;
inline constexpr std::uint8_t endpoint_kind_v6 = 0x04;

// Minimal wire sizes, used to refuse element counts that the bytes left cannot hold.
inline constexpr std::size_t min_endpoint_wire_size = 1 + 4 + 2;
inline constexpr std::size_t min_uuid_wire_size = 1 + 1 + 32 + 1;

// The unread part of a received message.
struct input_range
{
    const std::uint8_t * data = nullptr;
    std::uint64_t left = 0;

    input_range() noexcept = default;
    input_range(const std::uint8_t * p, std::uint64_t n) noexcept : data(p), left(n) {}
    input_range(const_range bytes) noexcept : data(bytes.data()), left(bytes.size()) {}

    bool empty() const noexcept { return left == 0; }
    void advance(std::uint64_t n) noexcept
    {
        data += n;
        left -= n;
    }
};

// ---------------------------------------------------------------------------------------------
// Readers

namespace detail {

// Shared LEB128 decoder: at most max_bytes bytes; bits beyond `bits` are dropped.
template <typename T, unsigned MaxBytes>
inline error_code read_leb128(input_range & in, T & out) noexcept
{
    const std::uint64_t m = in.left < MaxBytes ? in.left : MaxBytes;
    T value = 0;
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const std::uint8_t byte = in.data[i];
        const unsigned shift = static_cast<unsigned>(7 * i) % (sizeof(T) * 8);
        value |= static_cast<T>(static_cast<T>(byte & 0x7F) << shift);
        if (byte < 0x80)
        {
            in.advance(i + 1);
            out = value;
            return {};
        }
    }
    return make_error(errc::unexpected_end);
}

template <typename T>
inline error_code read_raw(input_range & in, T & out) noexcept
{
    if (in.left < sizeof(T)) return make_error(errc::unexpected_end);
    std::memcpy(&out, in.data, sizeof(T));
    in.advance(sizeof(T));
    return {};
}

} // namespace detail

// Unsigned LEB128, at most 10 bytes; of a tenth byte only the lowest bit counts.
inline error_code read_varint(input_range & in, std::uint64_t & out) noexcept
{
    return detail::read_leb128<std::uint64_t, 10>(in, out);
}

// Unsigned LEB128, at most 5 bytes; of a fifth byte only the four lowest bits count.
inline error_code read_varint32(input_range & in, std::uint32_t & out) noexcept
{
    return detail::read_leb128<std::uint32_t, 5>(in, out);
}

inline error_code read_u64(input_range & in, std::uint64_t & out) noexcept { return detail::read_raw(in, out); }
inline error_code read_u64(input_range & in, std::int64_t & out) noexcept { return detail::read_raw(in, out); }
inline error_code read_u64(input_range & in, double & out) noexcept { return detail::read_raw(in, out); }
inline error_code read_u16(input_range & in, std::uint16_t & out) noexcept { return detail::read_raw(in, out); }
inline error_code read_byte(input_range & in, std::uint8_t & out) noexcept { return detail::read_raw(in, out); }

// A byte string as a view into the input. Its length is checked against the bytes left.
inline error_code read_bytes(input_range & in, const_range & out) noexcept
{
    std::uint64_t n = 0;
    if (auto ec = read_varint(in, n)) return ec;
    if (n > in.left) return make_error(errc::unexpected_end);
    out = const_range(in.data, static_cast<std::size_t>(n));
    in.advance(n);
    return {};
}

// A byte string copied into a std::string (which may raise std::bad_alloc).
error_code read_string(input_range & in, std::string & out);

inline error_code read_id(input_range & in, kvn::id & out) noexcept
{
    if (in.left < 32) return make_error(errc::unexpected_end);
    std::memcpy(&out.w0, in.data, 8);
    std::memcpy(&out.w1, in.data + 8, 8);
    std::memcpy(&out.w2, in.data + 16, 8);
    std::memcpy(&out.w3, in.data + 24, 8);
    in.advance(32);
    return {};
}

// The kind byte and the address; code 1 for a kind other than 0x80 and 0x04.
error_code read_address(input_range & in, boost::asio::ip::address & out) noexcept;
// Address, then the port. IPv6 flow information and scope id are not carried (read as 0).
error_code read_endpoint(input_range & in, endpoint & out) noexcept;

error_code read_id_record(input_range & in, kvn::uuid & out) noexcept;

// A node's error code: value (32-bit varint), then the category's registry id. The node's system
// and generic numbers get the node categories of node_errors.hpp, as does an id that names nothing
// (the generic id); the program's own categories are read into themselves.
error_code read_error_code(input_range & in, error_code & out) noexcept;

// A vector: its count varint, then its elements read by `read_element(in, element)`.
// The count is refused (code 2, before any allocation) when the bytes left cannot hold that many
// elements of at least `min_element_size` bytes each. The destination is emptied first; storage
// that cannot be had gives generic 12. On an element failure the vector keeps its size, the
// elements after the failing one at their defaults.
template <typename Vector, typename ReadElement>
error_code read_vector(input_range & in, Vector & out, std::size_t min_element_size, ReadElement && read_element)
{
    std::uint64_t count = 0;
    if (auto ec = read_varint(in, count)) return ec;
    if (count > in.left / (min_element_size == 0 ? 1 : min_element_size)) return make_error(errc::unexpected_end);
    out.clear();
    if (count == 0) return {};
    try
    {
        out.resize(static_cast<std::size_t>(count));
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    for (auto & element : out)
    {
        if (auto ec = read_element(in, element)) return ec;
    }
    return {};
}

error_code read_varint_vector(input_range & in, std::vector<std::uint64_t> & out);

// A byte string into an alias buffer; code 3 when the buffer could not take the bytes.
error_code read_alias(input_range & in, kvn::alias & out) noexcept;
// An alias, then its entry type byte.
error_code read_typed_alias(input_range & in, kvn::client::typed_alias & out) noexcept;
error_code read_alias_vector(input_range & in, std::vector<kvn::client::typed_alias> & out);

// ---------------------------------------------------------------------------------------------
// Writers. They take the gather list and the scratch; they return nothing and raise
// std::bad_alloc / std::length_error when the list cannot take a piece or the scratch is short.

// Largest encodings, for sizing scratch areas.
inline constexpr std::size_t max_varint_size = 10;
inline constexpr std::size_t max_varint32_size = 5;
inline constexpr std::size_t max_endpoint_size = 1 + 16 + 2;

// The LEB128 form of v at p; returns the byte count (1 to 10).
inline std::size_t format_varint(std::uint8_t * p, std::uint64_t v) noexcept
{
    std::size_t n = 0;
    while (v >= 0x80)
    {
        p[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<std::uint8_t>(v);
    return n;
}

inline std::size_t varint_size(std::uint64_t v) noexcept
{
    std::size_t n = 1;
    while (v >= 0x80)
    {
        v >>= 7;
        ++n;
    }
    return n;
}

template <gather_list G>
void write_varint(G & g, scratch & s, std::uint64_t v)
{
    std::uint8_t * p = s.position;
    std::size_t n = 0;
    if (s.left >= max_varint_size)
    {
        n = format_varint(p, v);
    }
    else
    {
        std::uint8_t formatted[max_varint_size];
        n = format_varint(formatted, v);
        p = s.take(n); // raises when even the exact form does not fit
        std::memcpy(p, formatted, n);
        g.append(const_range(p, n));
        return;
    }
    s.position += n;
    s.left -= n;
    g.append(const_range(p, n));
}

template <gather_list G>
void write_varint32(G & g, scratch & s, std::uint32_t v)
{
    write_varint(g, s, v);
}

namespace detail {
template <gather_list G, typename T>
void write_raw(G & g, scratch & s, T v)
{
    std::uint8_t * p = s.take(sizeof(T));
    std::memcpy(p, &v, sizeof(T));
    g.append(const_range(p, sizeof(T)));
}
} // namespace detail

template <gather_list G>
void write_u64(G & g, scratch & s, std::uint64_t v) { detail::write_raw(g, s, v); }
template <gather_list G>
void write_u64(G & g, scratch & s, std::int64_t v) { detail::write_raw(g, s, v); }
template <gather_list G>
void write_u64(G & g, scratch & s, double v) { detail::write_raw(g, s, v); }
template <gather_list G>
void write_u16(G & g, scratch & s, std::uint16_t v) { detail::write_raw(g, s, v); }
template <gather_list G>
void write_byte(G & g, scratch & s, std::uint8_t v) { detail::write_raw(g, s, v); }

// Length in the scratch, the bytes referenced where they lie (they must outlive the list).
template <gather_list G>
void write_bytes(G & g, scratch & s, const_range bytes)
{
    write_varint(g, s, bytes.size());
    g.append(bytes);
}

template <gather_list G>
void write_string(G & g, scratch & s, std::string_view text)
{
    write_bytes(g, s, const_range(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

template <gather_list G>
void write_id(G & g, scratch & s, const kvn::id & id)
{
    std::uint8_t * p = s.take(32);
    std::memcpy(p, &id.w0, 8);
    std::memcpy(p + 8, &id.w1, 8);
    std::memcpy(p + 16, &id.w2, 8);
    std::memcpy(p + 24, &id.w3, 8);
    g.append(const_range(p, 32));
}

template <gather_list G>
void write_endpoint(G & g, scratch & s, const endpoint & ep)
{
    const auto address = ep.address();
    if (address.is_v6())
    {
        write_byte(g, s, endpoint_kind_v6);
        const auto bytes = address.to_v6().to_bytes();
        std::uint64_t half[2];
        std::memcpy(half, bytes.data(), 16);
        write_u64(g, s, half[0]);
        write_u64(g, s, half[1]);
    }
    else
    {
        write_byte(g, s, endpoint_kind_v4);
        detail::write_raw(g, s, static_cast<std::uint32_t>(address.to_v4().to_uint()));
    }
    write_u16(g, s, ep.port());
}

template <gather_list G>
void write_id_record(G & g, scratch & s, const kvn::uuid & u)
{
    write_varint(g, s, u.value_a);
    write_varint(g, s, u.value_b);
    write_id(g, s, u.id);
    write_varint32(g, s, u.value_c);
}

// Registry id of a category, 0 (generic) for one that is not registered; a node's categories go
// back under the ids they were read with.
std::uint8_t category_wire_id(const boost::system::error_category & category) noexcept;

template <gather_list G>
void write_error_code(G & g, scratch & s, const error_code & ec)
{
    write_varint32(g, s, static_cast<std::uint32_t>(ec.value()));
    write_byte(g, s, category_wire_id(ec.category()));
}

template <gather_list G>
void write_varint_vector(G & g, scratch & s, const std::vector<std::uint64_t> & values)
{
    write_varint(g, s, values.size());
    for (std::uint64_t v : values) write_varint(g, s, v);
}

template <gather_list G>
void write_alias(G & g, scratch & s, const kvn::alias & a)
{
    write_bytes(g, s, a.view());
}

// ---------------------------------------------------------------------------------------------
// Frame-length probe of the asynchronous receive.

// Protocol version that opens every frame (the bytes 14 00).
inline constexpr std::uint16_t frame_protocol_version = 20;
// The largest frame a peer may announce; a larger one is refused before anything is allocated.
inline constexpr std::uint64_t max_frame_size = std::uint64_t{1} << 30;
// The receive loop's first buffer size and its largest single read.
inline constexpr std::uint64_t initial_receive_size = 1500;
inline constexpr std::uint64_t max_receive_chunk = 1048576;

struct receive_state
{
    std::uint64_t bytes_expected = initial_receive_size;
    std::uint64_t bytes_received = 0;
    std::uint64_t frame_total = 0; // 0 until the frame's head has been parsed
    writable_shared_buffer buffer;
    // The budget of the request the frame answers, if any: the frame is counted against it from its
    // head on, for as long as the buffer lives.
    std::shared_ptr<kvn::sys::memory_budget> budget;
};

// The step after each completed read of n bytes with the read's own result r. Once the received
// bytes hold the version and the complete frame-length varint, the frame total (2 + varint bytes +
// length) is known: the buffer is resized to it and it becomes the bytes expected. Until then the
// probe waits for more bytes (success, total still 0). Failures: the version is not 20 (protocol 1),
// no terminating byte among the first 10 of the varint (serialization 2), a frame longer than
// max_frame_size (serialization 5), a buffer that cannot be sized or a frame that the state's
// budget has no room for (generic 12).
error_code frame_length_probe(receive_state & state, const error_code & r, std::size_t n) noexcept;

} // namespace kvn::serialization
