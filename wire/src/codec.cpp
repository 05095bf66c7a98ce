/*
 * Holds the gather_buffers storage and the readers for composite wire fields, along with the
 * receive-side frame-length probe. gather_buffers keeps its pieces in an inline array and moves
 * them to scalable_malloc storage when more are needed. Each reader consumes an input_range field
 * by field and returns the first error. Error codes read here get a node category through
 * node_category_of. frame_length_probe runs after each read of a frame's start. Once the version
 * and length are complete, it charges the budget and sizes the buffer to the whole frame.
 */
#include "kvn/serialization/codec.hpp"

#include "kvn/serialization/node_errors.hpp"

#include <algorithm>

namespace kvn::serialization {

// ---------------------------------------------------------------------------------------------
// gather_buffers

gather_buffers::~gather_buffers()
{
    // Only heap storage is freed, because the inline array is part of the object.
    if (on_heap()) scalable_free(_pieces);
}

gather_buffers::gather_buffers(gather_buffers && other) noexcept
{
    *this = std::move(other);
}

gather_buffers & gather_buffers::operator=(gather_buffers && other) noexcept
{
    // Without this guard a self-move would free its own pieces and then read them.
    if (this == &other) return *this;
    if (on_heap()) scalable_free(_pieces);
    // Heap storage changes owner by pointer. Inline pieces must be copied, because the source's
    // inline array cannot be shared.
    if (other.on_heap())
    {
        _pieces = other._pieces;
        _capacity = other._capacity;
    }
    else
    {
        _pieces = _inline;
        _capacity = inline_capacity;
        std::copy(other._inline, other._inline + other._count, _inline);
    }
    _count = other._count;
    // The source is left empty and inline, so its destructor frees nothing.
    other._pieces = other._inline;
    other._capacity = inline_capacity;
    other._count = 0;
    return *this;
}

std::size_t gather_buffers::next_capacity(std::size_t capacity, std::size_t adding)
{
    // This throws when capacity plus adding would pass max_capacity.
    if (adding > max_capacity - capacity)
    {
        throw std::length_error("get_next_capacity, allocator's max_size reached");
    }
    // Growth at least doubles: capacity 8 adding 3 gives 16, and capacity 8 adding 20 gives 28.
    // The result is clamped to max_capacity.
    const std::size_t step = std::max(capacity, adding);
    return step > max_capacity - capacity ? max_capacity : capacity + step;
}

void gather_buffers::grow(std::size_t required)
{
    // required - _capacity is the shortfall; grow is called only when required exceeds _capacity.
    reallocate(next_capacity(_capacity, required - _capacity));
}

void gather_buffers::reallocate(std::size_t capacity)
{
    if (capacity > max_capacity) throw std::length_error("get_next_capacity, allocator's max_size reached");
    auto * storage = static_cast<const_range *>(scalable_malloc(capacity * sizeof(const_range)));
    if (storage == nullptr) throw std::bad_alloc();
    // The ranges are copied, not the bytes they point at, and the old storage is freed only after
    // the copy.
    std::copy(_pieces, _pieces + _count, storage);
    if (on_heap()) scalable_free(_pieces);
    _pieces = storage;
    _capacity = capacity;
}

void gather_buffers::reserve(std::size_t n)
{
    // reserve never shrinks the storage.
    if (n > _capacity) reallocate(n);
}

void gather_buffers::assign(std::span<const const_range> pieces)
{
    // The count is cleared before grow, so reallocate copies no stale pieces. If it throws, the
    // buffer is left empty.
    _count = 0;
    if (pieces.size() > _capacity) grow(pieces.size());
    std::copy(pieces.begin(), pieces.end(), _pieces);
    _count = pieces.size();
}

std::size_t gather_buffers::total_size() const noexcept
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < _count; ++i) n += _pieces[i].size();
    return n;
}

error_code gather_buffers::flatten(byte_buffer & out) const
{
    const std::size_t total = total_size();
    out.resize(total);
    // A resize that leaves a different size is reported as out of memory.
    if (out.size() != total) return out_of_memory_error();
    copy_pieces(pieces(), out.data());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Readers

error_code read_string(input_range & in, std::string & out)
{
    const_range bytes;
    if (auto ec = read_bytes(in, bytes)) return ec;
    // The bytes are copied, so out does not refer to the input.
    out.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return {};
}

error_code read_address(input_range & in, boost::asio::ip::address & out) noexcept
{
    std::uint8_t kind = 0;
    if (auto ec = read_byte(in, kind)) return ec;
    // The kind byte chooses four raw bytes for v4 or sixteen for v6. Any other kind is
    // unexpected_byte.
    if (kind == endpoint_kind_v4)
    {
        std::uint32_t v4 = 0;
        if (auto ec = detail::read_raw(in, v4)) return ec;
        out = boost::asio::ip::address_v4(v4);
        return {};
    }
    if (kind == endpoint_kind_v6)
    {
        // The length is checked before memcpy, because this branch reads the raw bytes itself.
        if (in.left < 16) return make_error(errc::unexpected_end);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in.data, 16);
        in.advance(16);
        out = boost::asio::ip::address_v6(bytes);
        return {};
    }
    return make_error(errc::unexpected_byte);
}

error_code read_endpoint(input_range & in, endpoint & out) noexcept
{
    boost::asio::ip::address address;
    if (auto ec = read_address(in, address)) return ec;
    std::uint16_t port = 0;
    if (auto ec = read_u16(in, port)) return ec;
    out = endpoint(address, port);
    return {};
}

error_code read_id_record(input_range & in, kvn::uuid & out) noexcept
{
    // The order is value_a, value_b, id, then value_c as a 32-bit varint.
    if (auto ec = read_varint(in, out.value_a)) return ec;
    if (auto ec = read_varint(in, out.value_b)) return ec;
    if (auto ec = read_id(in, out.id)) return ec;
    return read_varint32(in, out.value_c);
}

error_code read_error_code(input_range & in, error_code & out) noexcept
{
    std::uint32_t value = 0;
    if (auto ec = read_varint32(in, value)) return ec;
    std::uint8_t id = 0;
    if (auto ec = read_byte(in, id)) return ec;
    // The number is kept as sent, and only the category is chosen from the id byte.
    out = error_code(static_cast<int>(value), node_category_of(id));
    return {};
}

std::uint8_t category_wire_id(const boost::system::error_category & category) noexcept
{
    return node_wire_id(category);
}

error_code read_varint_vector(input_range & in, std::vector<std::uint64_t> & out)
{
    // The minimum element size is 1, because a varint takes at least one byte.
    return read_vector(in, out, 1, [](input_range & r, std::uint64_t & v) { return read_varint(r, v); });
}

error_code read_alias(input_range & in, kvn::alias & out) noexcept
{
    const_range bytes;
    if (auto ec = read_bytes(in, bytes)) return ec;
    // Bytes the alias refuses to take are reported as an inconsistent result.
    if (!out.assign(bytes)) return make_error(errc::inconsistent_result);
    return {};
}

error_code read_typed_alias(input_range & in, kvn::client::typed_alias & out) noexcept
{
    if (auto ec = read_alias(in, out.alias)) return ec;
    return read_byte(in, out.type);
}

error_code read_alias_vector(input_range & in, std::vector<kvn::client::typed_alias> & out)
{
    // An element is at least its empty alias's length byte and its type byte.
    return read_vector(in, out, 2, [](input_range & r, kvn::client::typed_alias & a) { return read_typed_alias(r, a); });
}

// ---------------------------------------------------------------------------------------------
// Frame-length probe

namespace {

// A frame's buffer and its bytes on a budget, which go together.
struct charged_frame
{
    kvn::byte_buffer bytes;
    kvn::sys::memory_charge charge;
};

// Counts the frame against the state's budget before its body is read: the state's buffer becomes
// one whose charge is given back when the last holder of the frame lets it go. False when the
// budget refuses it, or the holder cannot be made.
bool charge_frame(receive_state & state, std::size_t total) noexcept
{
    try
    {
        // The holder is made first and the charge taken second; the buffer's bytes move in last.
        // If either of the first two steps fails, state.buffer is still untouched.
        auto frame = std::allocate_shared<charged_frame>(tbb::scalable_allocator<charged_frame>());
        frame->charge = kvn::sys::memory_charge(state.budget, total);
        frame->bytes = std::move(*state.buffer);
        // The aliasing pointer points at the bytes but owns the whole frame, so the charge lasts
        // as long as any holder of the buffer.
        state.buffer = writable_shared_buffer(frame, &frame->bytes);
        return true;
    }
    catch (const std::bad_alloc &)
    {
        return false;
    }
}

} // namespace

error_code frame_length_probe(receive_state & state, const error_code & r, std::size_t n) noexcept
{
    // Bytes are counted even on error or after the length is known.
    state.bytes_received += n;
    // The probe works only once per frame. A known frame_total, an error or an empty read passes
    // straight through.
    if (r || state.frame_total != 0 || n == 0) return r;
    if (!state.buffer) return out_of_memory_error();

    // Only bytes both received and inside the buffer are examined.
    const std::uint64_t available = std::min<std::uint64_t>(state.bytes_received, state.buffer->size());
    const std::uint8_t * p = state.buffer->data();
    if (available < 2) return {}; // wait for the version

    std::uint16_t version = 0;
    std::memcpy(&version, p, 2);
    // The two-byte version must match before the length is read.
    if (version != frame_protocol_version) return error_code(1, protocol_category());

    // The length varint may still be incomplete: only a missing terminator among ten present
    // bytes is an error; fewer bytes mean the next read brings the rest.
    input_range head(p + 2, available - 2);
    std::uint64_t length = 0;
    if (auto ec = read_varint(head, length))
    {
        if (available - 2 >= max_varint_size) return ec;
        return {};
    }
    // A tenth byte above 1 carries bits beyond 64, which the decoder drops: the length read would
    // not be the one sent, so it is refused like any other length beyond the cap.
    const std::size_t length_bytes = static_cast<std::size_t>(head.data - (p + 2));
    if (length_bytes == max_varint_size && p[2 + max_varint_size - 1] > 1) return make_error(errc::too_large);
    if (length > max_frame_size) return make_error(errc::too_large);

    // The total is the body plus the varint bytes plus the two version bytes. A length of 300
    // takes a 2-byte varint, so the total is 304.
    const std::uint64_t total = length + (head.data - (p + 2)) + 2;
    // Charging comes before the resize, so the budget decides before the buffer grows.
    if (state.budget && !charge_frame(state, static_cast<std::size_t>(total))) return out_of_memory_error();
    state.buffer->resize(static_cast<std::size_t>(total));
    if (state.buffer->size() != total) return out_of_memory_error();
    // Setting frame_total marks the probe as done for this frame.
    state.frame_total = total;
    state.bytes_expected = total;
    return {};
}

} // namespace kvn::serialization
