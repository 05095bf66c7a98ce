#pragma once

#include "kvn/util/error_category.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvn::crypto {

// Key material in libsodium guarded memory: locked in RAM, fenced by guard pages, and read-only
// except while it is written. The block is wiped and freed when replaced or destroyed.
class guarded_buffer
{
public:
    guarded_buffer() noexcept = default;
    ~guarded_buffer();

    guarded_buffer(guarded_buffer && other) noexcept;
    guarded_buffer & operator=(guarded_buffer && other) noexcept;
    guarded_buffer(const guarded_buffer &) = delete;
    guarded_buffer & operator=(const guarded_buffer &) = delete;

    // Replaces the block by a new writable block of n zero bytes (n = 0 frees it).
    // Generic 12 when no guarded memory can be had; the old block is then kept.
    error_code allocate(std::size_t n) noexcept;

    // Replaces the block by a copy of other's bytes, read-only when other is.
    // Generic 12 when no guarded memory can be had; the old block is then kept.
    error_code assign(const guarded_buffer & other) noexcept;

    void protect() noexcept;
    void unprotect() noexcept;
    void release() noexcept;

    bool is_protected() const noexcept { return _read_only; }
    std::uint8_t * data() noexcept { return static_cast<std::uint8_t *>(_block); }
    const std::uint8_t * data() const noexcept { return static_cast<const std::uint8_t *>(_block); }
    std::uint64_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), static_cast<std::size_t>(_size)}; }

private:
    void * _block{nullptr};
    std::uint64_t _size{0};
    bool _read_only{false};
};

// Makes a guarded buffer writable for the lifetime of the guard and read-only again afterwards,
// on every path out of the scope.
class writable_scope
{
public:
    explicit writable_scope(guarded_buffer & buffer) noexcept : _buffer(buffer) { _buffer.unprotect(); }
    ~writable_scope() { _buffer.protect(); }
    writable_scope(const writable_scope &) = delete;
    writable_scope & operator=(const writable_scope &) = delete;

private:
    guarded_buffer & _buffer;
};

} // namespace kvn::crypto
