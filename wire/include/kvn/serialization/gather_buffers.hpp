#pragma once

// Output side of the codec: a message is written as a gather list of byte ranges.
//
// Numbers are formatted into a `scratch` area that the writer of a message owns; bulk bytes
// (strings, payloads) are referenced where they lie. A piece that starts where the previous one
// ends is merged into it, so consecutive scratch fields become one piece. The list never owns the
// bytes it points at: the scratch, the strings and the payloads must outlive the socket write (or
// the copy) that consumes it.

#include "kvn/buffer.hpp"
#include "kvn/util/error_category.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

namespace kvn::serialization {

// A read-only byte range {pointer, length}: a piece of a gather list, or a view into received bytes.
using const_range = std::span<const std::uint8_t>;

// The writable area where writers format numbers. Each writer takes the bytes it formats from the
// front and advances. Callers size the area from the message's size hint; a writer that would
// run past the end raises std::length_error rather than write out of bounds.
struct scratch
{
    std::uint8_t * position = nullptr;
    std::size_t left = 0;

    scratch() noexcept = default;
    scratch(std::uint8_t * p, std::size_t n) noexcept : position(p), left(n) {}
    explicit scratch(std::span<std::uint8_t> area) noexcept : position(area.data()), left(area.size()) {}

    // n bytes from the front; the caller fills them.
    std::uint8_t * take(std::size_t n)
    {
        if (n > left) throw std::length_error("scratch area exhausted");
        std::uint8_t * p = position;
        position += n;
        left -= n;
        return p;
    }
};

// Grows the last of `count` pieces by `piece` when the piece starts where it ends; false otherwise.
inline bool extend_last(const_range * pieces, std::size_t count, const_range piece) noexcept
{
    if (count == 0) return false;
    const_range & last = pieces[count - 1];
    if (last.data() + last.size() != piece.data()) return false;
    last = const_range(last.data(), last.size() + piece.size());
    return true;
}

// Anything the writers can append pieces to.
template <typename G>
concept gather_list = requires(G & g, const_range piece) { g.append(piece); };

// Growable gather list: 16 pieces inline, then storage from the TBB scalable allocator.
// Move-only. Growth raises std::bad_alloc (no memory) or std::length_error (beyond the cap).
class gather_buffers
{
public:
    static constexpr std::size_t inline_capacity = 16;
    static constexpr std::size_t max_capacity = (std::size_t{1} << 60) - 1;

    gather_buffers() noexcept = default;
    ~gather_buffers();

    gather_buffers(gather_buffers && other) noexcept;
    gather_buffers & operator=(gather_buffers && other) noexcept;
    gather_buffers(const gather_buffers &) = delete;
    gather_buffers & operator=(const gather_buffers &) = delete;

    // Adds a piece; an empty piece is ignored and a piece that starts where the last one ends
    // extends it. Grows to old + max(old, 1) pieces when full.
    void append(const_range piece)
    {
        if (piece.empty() || extend_last(_pieces, _count, piece)) return;
        if (_count == _capacity) grow(_count + 1);
        _pieces[_count++] = piece;
    }
    void append(const void * data, std::size_t size) { append(const_range(static_cast<const std::uint8_t *>(data), size)); }

    // Replaces every piece by the given ones (taken as they are, without merging).
    void assign(std::span<const const_range> pieces);
    void assign(const_range piece) { assign(std::span<const const_range>(&piece, 1)); }

    // Makes room for exactly n pieces when the capacity is smaller.
    void reserve(std::size_t n);

    void clear() noexcept { _count = 0; }

    std::size_t size() const noexcept { return _count; }
    bool empty() const noexcept { return _count == 0; }
    std::size_t capacity() const noexcept { return _capacity; }
    bool on_heap() const noexcept { return _pieces != _inline; }
    const const_range * data() const noexcept { return _pieces; }
    const const_range * begin() const noexcept { return _pieces; }
    const const_range * end() const noexcept { return _pieces + _count; }
    const const_range & operator[](std::size_t i) const noexcept { return _pieces[i]; }
    std::span<const const_range> pieces() const noexcept { return {_pieces, _count}; }

    // Bytes over all pieces.
    std::size_t total_size() const noexcept;

    // Copies the pieces one after the other into `out`, sized to their sum. Generic 12 when the
    // buffer cannot be sized. The caller then usually assigns the single piece out.view().
    error_code flatten(byte_buffer & out) const;

    // The capacity after growing `capacity` by `adding` pieces: old + max(old, adding), capped.
    static std::size_t next_capacity(std::size_t capacity, std::size_t adding);

private:
    void grow(std::size_t required);
    void reallocate(std::size_t capacity);

    const_range * _pieces = _inline;
    std::size_t _count = 0;
    std::size_t _capacity = inline_capacity;
    const_range _inline[inline_capacity];
};

// A gather list of fixed capacity without heap storage, for the small request messages.
// Appending a piece that cannot be merged when the list is full raises std::bad_alloc.
template <std::size_t N>
class bounded_gather_buffers
{
public:
    static constexpr std::size_t max_pieces = N;

    void append(const_range piece)
    {
        if (piece.empty() || extend_last(_pieces.data(), _count, piece)) return;
        if (_count == N) throw std::bad_alloc();
        _pieces[_count++] = piece;
    }

    std::size_t size() const noexcept { return _count; }
    const const_range * begin() const noexcept { return _pieces.data(); }
    const const_range * end() const noexcept { return _pieces.data() + _count; }
    const const_range & operator[](std::size_t i) const noexcept { return _pieces[i]; }
    std::span<const const_range> pieces() const noexcept { return {_pieces.data(), _count}; }

    std::size_t total_size() const noexcept
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < _count; ++i) n += _pieces[i].size();
        return n;
    }

private:
    std::array<const_range, N> _pieces{};
    std::size_t _count = 0;
};

// Copies pieces one after the other to `out`, which must hold their total size.
inline void copy_pieces(std::span<const const_range> pieces, std::uint8_t * out) noexcept
{
    for (const const_range & p : pieces)
    {
        std::memcpy(out, p.data(), p.size());
        out += p.size();
    }
}

} // namespace kvn::serialization
