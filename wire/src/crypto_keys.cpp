/*
 * Keeps key material in libsodium guarded memory and loads or generates key pairs into it.
 * guarded_buffer owns one sodium_malloc block together with its size and a read-only flag. A move
 * hands the block over and leaves the source empty, assign makes a deep copy that keeps the
 * source's protection, and release frees the block and resets the fields. key_pair reads keys from
 * Base64 text that starts with a letter: 'P' marks a public key, and 'S' marks a secret key from
 * which the public half is derived.
 */
#include "kvn/crypto/key_pair.hpp"

#include "kvn/crypto/library.hpp"

#include "crypto_errors.hpp"
#include "crypto_wipe.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <utility>

namespace kvn::crypto {

namespace {

using detail::wipe_on_exit;

using detail::invalid_key;

// Decodes the Base64 part of a key text that starts with `letter`. The destination only has room
// for one key, so a longer decoding is refused by the decoder itself and nothing is allocated
// whatever the text's length.
error_code decode_key_text(std::string_view text, char letter, std::array<std::uint8_t, key_size> & key) noexcept
{
    if (auto ec = start_crypto_library()) return ec;
    if (text.empty() || text.front() != letter) return invalid_key();
    const std::string_view b64 = text.substr(1);
    std::size_t decoded = 0;
    // Whitespace in the Base64 is skipped, so wrapped key text still decodes.
    if (sodium_base642bin(key.data(), key.size(), b64.data(), b64.size(), "\n\t \r", &decoded, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return invalid_key();
    // A shorter decoding fits the array but is refused, so only a full key is accepted.
    if (decoded != key_size) return invalid_key();
    return {};
}

} // namespace

guarded_buffer::~guarded_buffer() { release(); }

guarded_buffer::guarded_buffer(guarded_buffer && other) noexcept
    : _block(std::exchange(other._block, nullptr))
    , _size(std::exchange(other._size, 0))
    , _read_only(std::exchange(other._read_only, false))
{
}

guarded_buffer & guarded_buffer::operator=(guarded_buffer && other) noexcept
{
    // Without this check a self-move would free the block it is about to keep.
    if (this != &other)
    {
        release();
        _block = std::exchange(other._block, nullptr);
        _size = std::exchange(other._size, 0);
        _read_only = std::exchange(other._read_only, false);
    }
    return *this;
}

error_code guarded_buffer::allocate(std::size_t n) noexcept
{
    if (n == 0)
    {
        release();
        return {};
    }
    // Guarded memory cannot be had before the library has started (it would abort the process).
    if (start_crypto_library()) return make_generic_error(ENOMEM);
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // buffer as it was.
    void * block = sodium_malloc(n);
    if (!block) return make_generic_error(ENOMEM);
    // The block starts zeroed rather than holding whatever the allocator left.
    sodium_memzero(block, n);
    release();
    _block = block;
    _size = n;
    _read_only = false;
    return {};
}

error_code guarded_buffer::assign(const guarded_buffer & other) noexcept
{
    if (this == &other) return {};
    if (other._size == 0)
    {
        release();
        return {};
    }
    if (start_crypto_library()) return make_generic_error(ENOMEM);
    void * block = sodium_malloc(static_cast<std::size_t>(other._size));
    if (!block) return make_generic_error(ENOMEM);
    // A read-only source can still be read, so the copy needs no unprotect.
    std::memcpy(block, other._block, static_cast<std::size_t>(other._size));
    release();
    _block = block;
    _size = other._size;
    _read_only = false;
    // The copy takes on the source's protection only after its bytes are written.
    if (other._read_only) protect();
    return {};
}

void guarded_buffer::protect() noexcept
{
    // The flag makes repeated calls do nothing.
    if (_block && !_read_only)
    {
        sodium_mprotect_readonly(_block);
        _read_only = true;
    }
}

void guarded_buffer::unprotect() noexcept
{
    if (_block && _read_only)
    {
        sodium_mprotect_readwrite(_block);
        _read_only = false;
    }
}

void guarded_buffer::release() noexcept
{
    // sodium_free makes the block writable, wipes it and checks its canary before unmapping it.
    if (_block) sodium_free(_block);
    _block = nullptr;
    _size = 0;
    _read_only = false;
}

error_code key_pair::allocate() noexcept
{
    // If the secret allocation fails, public_key has already been replaced by a fresh zeroed
    // block.
    if (auto ec = public_key.allocate(key_size)) return ec;
    return secret_key.allocate(key_size);
}

error_code key_pair::from_public_key_text(std::string_view text) noexcept
{
    std::array<std::uint8_t, key_size> key;
    wipe_on_exit wipe(key);
    if (auto ec = decode_key_text(text, 'P', key)) return ec;
    // An existing key-sized block is overwritten in place, and only a missing or differently sized
    // one is reallocated.
    if (public_key.size() != key_size)
    {
        if (auto ec = public_key.allocate(key_size)) return ec;
    }
    writable_scope writable(public_key);
    std::memcpy(public_key.data(), key.data(), key_size);
    return {};
}

error_code key_pair::from_secret_key_text(std::string_view text) noexcept
{
    std::array<std::uint8_t, key_size> key;
    wipe_on_exit wipe(key);
    if (auto ec = decode_key_text(text, 'S', key)) return ec;
    // Both halves are reallocated when either has the wrong size, because the public half is
    // rewritten below.
    if (public_key.size() != key_size || secret_key.size() != key_size)
    {
        if (auto ec = allocate()) return ec;
    }
    writable_scope public_writable(public_key);
    writable_scope secret_writable(secret_key);
    std::memcpy(secret_key.data(), key.data(), key_size);
    // The public key is computed from the secret scalar, so a secret-key text fills the whole
    // pair.
    if (crypto_scalarmult_base(public_key.data(), secret_key.data()) != 0) return invalid_key();
    return {};
}

error_code key_pair::generate_session_keys() noexcept
{
    if (auto ec = start_crypto_library()) return ec;
    if (public_key.size() != crypto_kx_PUBLICKEYBYTES || secret_key.size() != crypto_kx_SECRETKEYBYTES)
    {
        if (auto ec = allocate()) return ec;
    }
    writable_scope public_writable(public_key);
    writable_scope secret_writable(secret_key);
    if (crypto_kx_keypair(public_key.data(), secret_key.data()) != 0) return invalid_key();
    return {};
}

} // namespace kvn::crypto
