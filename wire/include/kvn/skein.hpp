#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn {

// Skein-256 (version 1.3: Threefish-256, 72 rounds per 32-byte block) in plain hashing mode.
// The context is a small value meant to live on the caller's stack; hashing allocates nothing.
struct skein256_context
{
    static constexpr std::size_t block_bytes = 32;

    std::uint64_t chain[4];
    std::uint64_t tweak[2];
    std::uint8_t buffer[block_bytes];
    std::size_t buffered;     // bytes waiting in buffer, 0 to 32
    std::size_t output_bits;  // digest size asked at init
};

// Starts a hash of output_bits bits (at least 1). 256 bits, the alias hash, starts from the
// precomputed chaining value; any other size derives its chaining value from the config block.
void skein256_init(skein256_context & ctx, std::size_t output_bits) noexcept;

// Absorbs count bytes. The last block is kept back until final, which marks it.
void skein256_update(skein256_context & ctx, const void * bytes, std::size_t count) noexcept;

// Pads, runs the output transform and writes (output_bits + 7) / 8 bytes to digest.
void skein256_final(skein256_context & ctx, std::uint8_t * digest) noexcept;

// The UBI compression of block_count whole blocks: each adds byte_count_add to the position,
// is enciphered under the chaining value and fed forward; the first-block flag clears after one.
void skein256_process_block(skein256_context & ctx, const std::uint8_t * blocks, std::size_t block_count,
                            std::size_t byte_count_add) noexcept;

} // namespace kvn
