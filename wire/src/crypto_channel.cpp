/*
 * Encrypts and decrypts channel bodies with AES-256-GCM, using per-direction precomputed states
 * held in a channel_state. Every entry point first asks aes256gcm_available, which starts the
 * library and caches the answer of a replaceable probe; set_aes256gcm_probe swaps the probe and
 * clears that cache. seal and open size a byte_buffer and hand the work to seal_into and
 * open_into, which need a span of exactly the right size. A sealed body is the send nonce followed
 * by the AES-GCM output for the plaintext, with no additional data.
 */
#include "kvn/crypto/channel.hpp"

#include "kvn/crypto/library.hpp"

#include <sodium.h>

#include <atomic>

namespace kvn::crypto {

namespace {

int sodium_probe() { return crypto_aead_aes256gcm_is_available(); }

std::atomic<aes256gcm_probe> probe_function{&sodium_probe};
// -1 until asked, then 0 or 1.
std::atomic<int> probe_answer{-1};

} // namespace

void channel_state::reset() noexcept
{
    // Wipes both keys, both precomputed states and the nonce before the state is marked disabled.
    sodium_memzero(receive_key.data(), receive_key.size());
    sodium_memzero(&receive_state, sizeof receive_state);
    sodium_memzero(send_key.data(), send_key.size());
    sodium_memzero(&send_state, sizeof send_state);
    sodium_memzero(send_nonce.data(), send_nonce.size());
    enabled = false;
}

const channel_state & default_channel_state() noexcept
{
    // Zero and disabled from its initialisation on, which runs once, whichever thread asks first.
    static const channel_state state;
    return state;
}

bool aes256gcm_available() noexcept
{
    // The processor's features are detected when the library starts; asking before would cache a
    // wrong "no". A library that cannot start runs nothing.
    if (start_crypto_library()) return false;
    int answer = probe_answer.load(std::memory_order_acquire);
    if (answer < 0)
    {
        // Two threads that ask at the same moment may both run the probe, and each stores its own
        // answer.
        answer = probe_function.load(std::memory_order_acquire)() != 0 ? 1 : 0;
        probe_answer.store(answer, std::memory_order_release);
    }
    return answer == 1;
}

aes256gcm_probe set_aes256gcm_probe(aes256gcm_probe probe) noexcept
{
    // A null probe restores the library's own check, and the cleared answer makes the next query
    // probe again.
    const aes256gcm_probe previous = probe_function.exchange(probe ? probe : &sodium_probe);
    probe_answer.store(-1, std::memory_order_release);
    return previous;
}

error_code seal(kvn::byte_buffer & out, channel_state & state, std::span<const std::uint8_t> plaintext) noexcept
{
    const std::uint64_t n = plaintext.size();
    if (n == 0 || n > max_body_size) return make_generic_error(EINVAL);
    if (!aes256gcm_available()) return make_generic_error(ENOSYS);
    // The check after the resize returns ENOMEM if the buffer did not reach the sealed length.
    out.resize(static_cast<std::size_t>(n + seal_overhead));
    if (out.size() != n + seal_overhead) return make_generic_error(ENOMEM);
    return seal_into(out.writable_view(), state, plaintext);
}

error_code open(kvn::byte_buffer & out, const channel_state & state, std::span<const std::uint8_t> sealed) noexcept
{
    const std::uint64_t n = sealed.size();
    if (n <= seal_overhead || n > max_body_size) return make_generic_error(EINVAL);
    if (!aes256gcm_available()) return make_generic_error(ENOSYS);
    out.resize(static_cast<std::size_t>(n - seal_overhead));
    if (out.size() != n - seal_overhead) return make_generic_error(ENOMEM);
    return open_into(out.writable_view(), state, sealed);
}

error_code seal_into(std::span<std::uint8_t> out, channel_state & state, std::span<const std::uint8_t> plaintext) noexcept
{
    const std::uint64_t n = plaintext.size();
    if (n == 0 || n > max_body_size || out.size() != n + seal_overhead) return make_generic_error(EINVAL);
    if (!aes256gcm_available()) return make_generic_error(ENOSYS);

    // The nonce is advanced before use, so the random starting value set at install is never sent
    // itself and consecutive bodies use different nonces.
    sodium_increment(state.send_nonce.data(), state.send_nonce.size());
    // The nonce fills the first nonce_size bytes of out, and the ciphertext and tag follow it.
    std::copy(state.send_nonce.begin(), state.send_nonce.end(), out.begin());
    unsigned long long written = 0;
    if (crypto_aead_aes256gcm_encrypt_afternm(out.data() + nonce_size, &written, plaintext.data(), n, nullptr, 0,
                                              nullptr, state.send_nonce.data(), &state.send_state)
        != 0)
        return make_generic_error(EINVAL);
    return {};
}

error_code open_into(std::span<std::uint8_t> out, const channel_state & state, std::span<const std::uint8_t> sealed) noexcept
{
    const std::uint64_t n = sealed.size();
    if (n <= seal_overhead || n > max_body_size || out.size() != n - seal_overhead) return make_generic_error(EINVAL);
    if (!aes256gcm_available()) return make_generic_error(ENOSYS);

    unsigned long long written = 0;
    // Reads the nonce back from the first nonce_size bytes and decrypts the rest, tag included,
    // with the receive state.
    if (crypto_aead_aes256gcm_decrypt_afternm(out.data(), &written, nullptr, sealed.data() + nonce_size,
                                              n - nonce_size, nullptr, 0, sealed.data(), &state.receive_state)
        != 0)
    {
        // Leave nothing of an unauthenticated body behind.
        sodium_memzero(out.data(), out.size());
        return error_code(2, crypto_category());
    }
    return {};
}

} // namespace kvn::crypto
