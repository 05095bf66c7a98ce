/*
 * Wraps an entry payload in LZ4 compression behind a small header and reverses it. Both functions
 * first make the output the input itself, so every early return passes the payload through
 * unchanged; only full success points the output at a new shared buffer, which the codec then
 * owns. A compressed payload starts with a 2-byte magic and the 4-byte original size, both copied
 * in host byte order, followed by the LZ4 block.
 */
#include "kvn/compression.hpp"

#include <lz4.h>

#include <cstring>
#include <new>

namespace kvn {

void compress_entry_payload(payload_codec & codec)
{
    codec.output = codec.input;
    codec.output_size = codec.input_size;
    codec.buffer.reset();

    const std::size_t n = codec.input_size;
    // Mode 0 turns compression off, and payloads below the minimum or at or above the limit pass
    // through.
    if (codec.mode == 0 || n < min_compressed_input || n >= max_payload_size) return;

    writable_shared_buffer buffer;
    try
    {
        // This is the LZ4 worst-case bound: for n = 1000 it is 1000 + 3 + 16 = 1019 bytes, plus
        // the header.
        buffer = allocate_shared_buffer(n + n / 255 + 16 + payload_header_size);
    }
    catch (const std::bad_alloc &)
    {
        return;
    }
    const std::size_t capacity = n + n / 255 + 16;
    if (buffer->size() != capacity + payload_header_size) return;

    std::uint8_t * out = buffer->data();
    const std::uint16_t magic = payload_magic;
    const std::uint32_t size = static_cast<std::uint32_t>(n);
    std::memcpy(out, &magic, 2);
    std::memcpy(out + 2, &size, 4);

    const int c = LZ4_compress_default(reinterpret_cast<const char *>(codec.input),
                                       reinterpret_cast<char *>(out + payload_header_size), static_cast<int>(n),
                                       static_cast<int>(capacity));
    // The result is kept only when the block is strictly shorter than the input.
    if (c <= 0 || static_cast<std::size_t>(c) >= n) return;

    buffer->resize(static_cast<std::size_t>(c) + payload_header_size);
    codec.output = buffer->data();
    codec.output_size = buffer->size();
    codec.buffer = std::move(buffer);
}

void decompress_entry_payload(payload_codec & codec)
{
    codec.output = codec.input;
    codec.output_size = codec.input_size;
    codec.buffer.reset();

    if (codec.input_size < payload_header_size) return;
    std::uint16_t magic = 0;
    std::memcpy(&magic, codec.input, 2);
    if (magic != payload_magic) return;

    std::int32_t announced = 0;
    std::memcpy(&announced, codec.input + 2, 4);
    // Input without the magic, or announcing zero, a negative or an oversized length, is passed
    // through as it is.
    if (announced <= 0 || static_cast<std::size_t>(announced) >= max_payload_size) return;

    const std::size_t compressed = codec.input_size - payload_header_size;
    const std::size_t s = static_cast<std::size_t>(announced);
    // A block cannot decode to more than 255 times its length; a bigger announcement is corrupt.
    if (compressed > max_payload_size || s > max_decompressed_size(compressed)) return;

    writable_shared_buffer buffer = allocate_shared_buffer(s);
    if (buffer->size() != s) return;

    const int produced = LZ4_decompress_safe(reinterpret_cast<const char *>(codec.input + payload_header_size),
                                             reinterpret_cast<char *>(buffer->data()), static_cast<int>(compressed),
                                             static_cast<int>(s));
    // The block must decode to exactly the announced size.
    if (produced < 0 || static_cast<std::size_t>(produced) != s) return;

    codec.output = buffer->data();
    codec.output_size = s;
    codec.buffer = std::move(buffer);
}

} // namespace kvn
