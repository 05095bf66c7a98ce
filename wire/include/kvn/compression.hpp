#pragma once

// Entry payload compression: the stored and transmitted form of a compressed entry content is
//
//     42 42 | uncompressed size (signed 32-bit, little-endian) | one LZ4 block
//
// Neither function reports an error: when it cannot or need not act, the output is the input.
// A caller therefore cannot tell a corrupt compressed content from plain content that happens to
// begin with 42 42; both come back as stored.

#include "kvn/buffer.hpp"

#include <cstddef>
#include <cstdint>

namespace kvn {

inline constexpr std::uint16_t payload_magic = 0x4242;
inline constexpr std::size_t payload_header_size = 6;
// Contents shorter than this are never compressed; the header and LZ4's overhead would not pay.
inline constexpr std::size_t min_compressed_input = 64;
// Sizes at or beyond this are never compressed nor decompressed.
inline constexpr std::size_t max_payload_size = 0x7E000000;

// One content on its way to or from a node. The output points at the input (nothing done) or into
// `buffer`, which the caller keeps as long as it uses the output.
struct payload_codec
{
    const std::uint8_t * input = nullptr;
    std::size_t input_size = 0;
    const std::uint8_t * output = nullptr;
    std::size_t output_size = 0;
    int mode = 0; // non-zero allows compression
    kvn::shared_buffer buffer;
};

// Compresses when allowed, when the input is in [64, 0x7E000000) bytes and when the LZ4 block is
// shorter than the input (the header is not counted in that test).
void compress_entry_payload(payload_codec & codec);

// Decompresses an input that carries the header and a size in (0, 0x7E000000) that its block
// could produce; the block must decode to exactly that size.
void decompress_entry_payload(payload_codec & codec);

// The largest content that `compressed_size` bytes of LZ4 block can decode to. A larger announced
// size is refused before anything is allocated, so a peer cannot force a large allocation.
constexpr std::uint64_t max_decompressed_size(std::uint64_t compressed_size) noexcept
{
    return compressed_size * 255 + 32;
}

} // namespace kvn
