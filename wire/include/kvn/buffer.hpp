#pragma once

// Byte buffers of the wire layer and their shared, read-only form.
//
// Every byte sent to or received from a node lives in a `kvn::buffer<kvn::scalable_allocator>`
// (`kvn::byte_buffer`). Up to 32 bytes are kept inline; larger contents take one heap block of the
// allocation policy. Allocation failures never throw: the buffer comes back empty, and callers
// compare the size they got with the size they asked for (generic code 12 on a mismatch).

#include "kvn/sys/memory.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace kvn {

// Allocation policy over TBB's scalable allocator. A failed allocation returns null. A large
// buffer (a reply of many points, the array of its points) is filled whole: it asks for huge pages.
struct scalable_allocator
{
    static void * allocate(std::size_t n) noexcept
    {
        void * p = scalable_malloc(n);
        kvn::sys::advise_huge_pages(p, n);
        return p;
    }
    static void * reallocate(void * p, std::size_t n) noexcept
    {
        void * q = scalable_realloc(p, n);
        kvn::sys::advise_huge_pages(q, n);
        return q;
    }
    // `size` bytes from `p` on are the ones the buffer used: their pages go back to the system at
    // once when they are many, also where the allocator keeps the block for later.
    static void deallocate(void * p, std::size_t size) noexcept
    {
        kvn::sys::release_pages(p, size);
        scalable_free(p);
    }
};

template <typename Policy>
class buffer
{
public:
    static constexpr std::size_t inline_capacity = 32;

    buffer() noexcept = default;
    ~buffer() { release(); }

    buffer(const buffer &) = delete;
    buffer & operator=(const buffer &) = delete;

    buffer(buffer && other) noexcept { take(other); }
    buffer & operator=(buffer && other) noexcept
    {
        if (this != &other)
        {
            release();
            take(other);
        }
        return *this;
    }

    std::size_t size() const noexcept { return static_cast<std::size_t>(_end - _begin); }
    bool empty() const noexcept { return _begin == _end; }

    std::uint8_t * data() noexcept { return _begin; }
    const std::uint8_t * data() const noexcept { return _begin; }
    std::uint8_t * begin() noexcept { return _begin; }
    std::uint8_t * end() noexcept { return _end; }
    const std::uint8_t * begin() const noexcept { return _begin; }
    const std::uint8_t * end() const noexcept { return _end; }

    std::span<const std::uint8_t> view() const noexcept { return {_begin, size()}; }
    std::span<std::uint8_t> writable_view() noexcept { return {_begin, size()}; }

    // Whether the bytes live in a heap block of the policy (as opposed to inline or nowhere).
    bool on_heap() const noexcept { return _begin != nullptr && _begin != _inline; }

    // Keeps the bytes that remain; new bytes are uninitialised. A heap block is never shrunk, so a
    // buffer cut down and grown again reuses its block. When memory cannot be had the buffer
    // becomes empty, which the caller notices as size() != n.
    void resize(std::size_t n) noexcept
    {
        const std::size_t current = size();
        if (n == current) return;
        if (n < current)
        {
            _end = _begin + n;
            return;
        }
        if (on_heap())
        {
            auto * grown = static_cast<std::uint8_t *>(Policy::reallocate(_begin, n));
            if (grown == nullptr)
            {
                release();
                return;
            }
            _begin = grown;
            _end = grown + n;
            return;
        }
        if (n <= inline_capacity)
        {
            // Bytes already inline stay where they are.
            _begin = _inline;
            _end = _inline + n;
            return;
        }
        auto * block = static_cast<std::uint8_t *>(Policy::allocate(n));
        if (block == nullptr)
        {
            release();
            return;
        }
        if (current != 0) std::memcpy(block, _begin, current);
        _begin = block;
        _end = block + n;
    }

    // Frees the heap block, if any; the buffer is empty afterwards.
    void release() noexcept
    {
        if (on_heap()) Policy::deallocate(_begin, size());
        _begin = nullptr;
        _end = nullptr;
    }

    // Replaces the content by a copy of the bytes; false (and an empty buffer) without memory.
    bool assign(std::span<const std::uint8_t> bytes) noexcept
    {
        resize(0);
        resize(bytes.size());
        if (size() != bytes.size()) return false;
        if (!bytes.empty()) std::memcpy(_begin, bytes.data(), bytes.size());
        return true;
    }

    std::string_view as_string_view() const noexcept
    {
        return {reinterpret_cast<const char *>(_begin), size()};
    }

private:
    void take(buffer & other) noexcept
    {
        if (other.on_heap())
        {
            _begin = other._begin;
            _end = other._end;
        }
        else if (other._begin != nullptr)
        {
            const std::size_t n = other.size();
            std::memcpy(_inline, other._inline, n);
            _begin = _inline;
            _end = _inline + n;
        }
        other._begin = nullptr;
        other._end = nullptr;
    }

    std::uint8_t * _begin = nullptr;
    std::uint8_t * _end = nullptr;
    alignas(8) std::uint8_t _inline[inline_capacity];
};

using byte_buffer = buffer<scalable_allocator>;

// A published buffer: never written once it is shared. Owners may live on different threads.
using shared_buffer = std::shared_ptr<const byte_buffer>;
// The same buffer while its maker still fills it; converts to a shared_buffer when published.
using writable_shared_buffer = std::shared_ptr<byte_buffer>;

// The alias of an entry as it travels: its bytes (with their trailing NUL), 32 of them inline.
using alias = byte_buffer;

// A new shared buffer of n uninitialised bytes, counts and buffer in one cache-aligned block.
// Raises std::bad_alloc when that block cannot be had; returns a buffer of size 0 when the n bytes
// cannot be had (the caller compares the size with n).
writable_shared_buffer allocate_shared_buffer(std::size_t n);

// A shared buffer of size 0 for steps that size their destination themselves.
writable_shared_buffer make_empty_shared_buffer();

// The text followed by a NUL (size = length + 1), ready for the C interface as a C string.
// Of size 0 when the bytes cannot be had.
writable_shared_buffer make_shared_buffer_from_string(std::string_view text);

// A shared buffer of `size` bytes for results handed to callers; null or of another size when
// memory is short (the caller reports generic 12).
writable_shared_buffer make_result_buffer(std::size_t size) noexcept;

} // namespace kvn
