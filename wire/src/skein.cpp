/*
 * Computes Skein-256 hashes: Threefish-256 encryptions chained through UBI, streamed over a
 * skein256_context that holds the chaining value, two tweak words and a one-block buffer.
 * skein256_init fixes the output length and starting chaining value; skein256_update may then be
 * called any number of times. skein256_final pads the last block, runs the output transform and
 * writes the digest. Every block, whether config, message or output counter, goes through
 * skein256_process_block, which advances the tweak's byte position and clears the first-block
 * flag. After final the context holds output state, so it must be initialised again before another
 * hash.
 */
#include "kvn/skein.hpp"

#include <bit>
#include <cstring>

namespace kvn {

namespace {

// Tweak flags in the high word: bit 62 marks the first block of a UBI call and bit 63 the last.
// The block type sits in bits 56 to 61.
constexpr std::uint64_t tweak_first = std::uint64_t{1} << 62;
constexpr std::uint64_t tweak_final = std::uint64_t{1} << 63;
constexpr std::uint64_t type_cfg = std::uint64_t{4} << 56;
constexpr std::uint64_t type_msg = std::uint64_t{48} << 56;
constexpr std::uint64_t type_out = std::uint64_t{63} << 56;

// Key schedule parity constant of Threefish.
constexpr std::uint64_t key_parity = 0x1BD11BDAA9FC1A22ULL;

// The chaining value the config block of a 256-bit Skein-256 hash yields; the alias hash starts here.
constexpr std::uint64_t iv_256[4] = {
    0xFC9DA860D048B449ULL,
    0x2FCA66479FA7D833ULL,
    0xB33BC3896656840FULL,
    0x6A54E920FDE8DA69ULL,
};

inline std::uint64_t load_le64(const std::uint8_t * p) noexcept
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void store_le64(std::uint8_t * p, std::uint64_t v) noexcept
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Two rounds of Threefish-256's MIX and word permutation, with the rotation pair of each round.
#define KVN_SKEIN_ROUND_PAIR(ra0, ra1, rb0, rb1)                                                                       \
    x0 += x1;                                                                                                          \
    x1 = std::rotl(x1, ra0) ^ x0;                                                                                      \
    x2 += x3;                                                                                                          \
    x3 = std::rotl(x3, ra1) ^ x2;                                                                                      \
    x0 += x3;                                                                                                          \
    x3 = std::rotl(x3, rb0) ^ x0;                                                                                      \
    x2 += x1;                                                                                                          \
    x1 = std::rotl(x1, rb1) ^ x2;

// Adds subkey s. Key words cycle through the five-entry ks and tweak words through the three-entry
// ts, and the last word also gets s itself. For s = 5 the words take ks[0], ks[1]+ts[2],
// ks[2]+ts[0] and ks[3]+5.
#define KVN_SKEIN_INJECT(s)                                                                                            \
    x0 += ks[(s) % 5];                                                                                                 \
    x1 += ks[((s) + 1) % 5] + ts[(s) % 3];                                                                             \
    x2 += ks[((s) + 2) % 5] + ts[((s) + 1) % 3];                                                                       \
    x3 += ks[((s) + 3) % 5] + static_cast<std::uint64_t>(s);

// Eight rounds between two subkey injections: the rotation constants repeat every eight rounds.
#define KVN_SKEIN_EIGHT_ROUNDS(s)                                                                                      \
    KVN_SKEIN_ROUND_PAIR(14, 16, 52, 57)                                                                               \
    KVN_SKEIN_ROUND_PAIR(23, 40, 5, 37)                                                                                \
    KVN_SKEIN_INJECT(s)                                                                                                \
    KVN_SKEIN_ROUND_PAIR(25, 33, 46, 12)                                                                               \
    KVN_SKEIN_ROUND_PAIR(58, 22, 32, 32)                                                                               \
    KVN_SKEIN_INJECT((s) + 1)

// Encrypts one 32-byte block, keyed by the current chaining value and tweaked by the current
// tweak, then replaces the chaining value with the result. The caller must set the tweak first.
void ubi_once(skein256_context & ctx, const std::uint8_t * block) noexcept
{
    // The fifth key word is the four chain words XORed with the parity constant, and the third
    // tweak word is the XOR of the two tweak words. These extra words let the injections index
    // keys modulo 5 and tweaks modulo 3.
    const std::uint64_t ks[5] = {
        ctx.chain[0], ctx.chain[1], ctx.chain[2], ctx.chain[3],
        ctx.chain[0] ^ ctx.chain[1] ^ ctx.chain[2] ^ ctx.chain[3] ^ key_parity,
    };
    const std::uint64_t ts[3] = {ctx.tweak[0], ctx.tweak[1], ctx.tweak[0] ^ ctx.tweak[1]};

    const std::uint64_t m0 = load_le64(block);
    const std::uint64_t m1 = load_le64(block + 8);
    const std::uint64_t m2 = load_le64(block + 16);
    const std::uint64_t m3 = load_le64(block + 24);

    std::uint64_t x0 = m0 + ks[0];
    std::uint64_t x1 = m1 + ks[1] + ts[0];
    std::uint64_t x2 = m2 + ks[2] + ts[1];
    std::uint64_t x3 = m3 + ks[3];

    // 72 rounds: subkeys 1 to 18 after every fourth round (subkey 0 went in above).
    KVN_SKEIN_EIGHT_ROUNDS(1)
    KVN_SKEIN_EIGHT_ROUNDS(3)
    KVN_SKEIN_EIGHT_ROUNDS(5)
    KVN_SKEIN_EIGHT_ROUNDS(7)
    KVN_SKEIN_EIGHT_ROUNDS(9)
    KVN_SKEIN_EIGHT_ROUNDS(11)
    KVN_SKEIN_EIGHT_ROUNDS(13)
    KVN_SKEIN_EIGHT_ROUNDS(15)
    KVN_SKEIN_EIGHT_ROUNDS(17)

    // Feed-forward of the plaintext (Matyas-Meyer-Oseas).
    ctx.chain[0] = x0 ^ m0;
    ctx.chain[1] = x1 ^ m1;
    ctx.chain[2] = x2 ^ m2;
    ctx.chain[3] = x3 ^ m3;
}

#undef KVN_SKEIN_EIGHT_ROUNDS
#undef KVN_SKEIN_INJECT
#undef KVN_SKEIN_ROUND_PAIR

void start_ubi(skein256_context & ctx, std::uint64_t type) noexcept
{
    ctx.tweak[0] = 0;
    ctx.tweak[1] = tweak_first | type;
    ctx.buffered = 0;
}

} // namespace

void skein256_process_block(skein256_context & ctx, const std::uint8_t * blocks, std::size_t block_count,
                            std::size_t byte_count_add) noexcept
{
    for (std::size_t i = 0; i < block_count; ++i)
    {
        // The tweak's low word counts the bytes processed so far, including this block, so it is
        // advanced before encryption. A full block adds 32; the final block adds only the bytes it
        // really holds.
        ctx.tweak[0] += byte_count_add;
        ubi_once(ctx, blocks + i * skein256_context::block_bytes);
        // Only the first block of a UBI call carries the first flag; clearing it again on later
        // blocks changes nothing.
        ctx.tweak[1] &= ~tweak_first;
    }
}

void skein256_init(skein256_context & ctx, std::size_t output_bits) noexcept
{
    ctx.output_bits = output_bits;
    // For 256-bit output the result of the config step is precomputed. Other lengths hash a config
    // block starting from a zero chaining value.
    if (output_bits == 256)
    {
        std::memcpy(ctx.chain, iv_256, sizeof ctx.chain);
    }
    else
    {
        // Config block: schema "SHA3", version 1, output length in bits, sequential tree parameters.
        std::uint8_t config[skein256_context::block_bytes] = {};
        store_le64(config, 0x0000000133414853ULL);
        store_le64(config + 8, output_bits);
        std::memset(ctx.chain, 0, sizeof ctx.chain);
        ctx.tweak[0] = 0;
        ctx.tweak[1] = tweak_first | tweak_final | type_cfg;
        // The config block is a single block that is both first and final, counted as 32 bytes.
        skein256_process_block(ctx, config, 1, 32);
    }
    // The message UBI starts afresh: position 0, first flag set, nothing buffered.
    start_ubi(ctx, type_msg);
}

void skein256_update(skein256_context & ctx, const void * bytes, std::size_t count) noexcept
{
    constexpr std::size_t block = skein256_context::block_bytes;
    auto * in = static_cast<const std::uint8_t *>(bytes);
    if (count == 0) return;

    // Only process a block once more input is known to follow: the final block must carry the final flag.
    if (ctx.buffered + count > block)
    {
        if (ctx.buffered > 0)
        {
            const std::size_t fill = block - ctx.buffered;
            std::memcpy(ctx.buffer + ctx.buffered, in, fill);
            in += fill;
            count -= fill;
            skein256_process_block(ctx, ctx.buffer, 1, block);
            ctx.buffered = 0;
        }
        if (count > block)
        {
            // (count - 1) / block processes whole blocks but always leaves 1 to 32 bytes behind.
            // For 64 bytes, one block is processed and 32 are buffered.
            const std::size_t whole = (count - 1) / block;
            skein256_process_block(ctx, in, whole, block);
            in += whole * block;
            count -= whole * block;
        }
    }
    std::memcpy(ctx.buffer + ctx.buffered, in, count);
    ctx.buffered += count;
}

void skein256_final(skein256_context & ctx, std::uint8_t * digest) noexcept
{
    constexpr std::size_t block = skein256_context::block_bytes;

    // The last message block, possibly empty, gets the final flag and is zero-padded. Its byte
    // count is what it really held, so an empty message adds 0 to the position.
    ctx.tweak[1] |= tweak_final;
    std::memset(ctx.buffer + ctx.buffered, 0, block - ctx.buffered);
    skein256_process_block(ctx, ctx.buffer, 1, ctx.buffered);

    // Output transform: one counter block per 32 bytes of digest, each from the same chaining value.
    const std::size_t out_bytes = (ctx.output_bits + 7) / 8;
    const std::uint64_t message_chain[4] = {ctx.chain[0], ctx.chain[1], ctx.chain[2], ctx.chain[3]};
    for (std::size_t done = 0, counter = 0; done < out_bytes; done += block, ++counter)
    {
        std::uint8_t counter_block[block] = {};
        store_le64(counter_block, counter);
        // Every counter block restarts from the message's chaining value, not from the previous
        // output block.
        std::memcpy(ctx.chain, message_chain, sizeof ctx.chain);
        ctx.tweak[0] = 0;
        ctx.tweak[1] = tweak_first | tweak_final | type_out;
        skein256_process_block(ctx, counter_block, 1, 8);

        std::uint8_t words[block];
        for (int w = 0; w < 4; ++w) store_le64(words + 8 * w, ctx.chain[w]);
        // Only the bytes still owed are copied, so a 20-byte digest takes the first 20 bytes of
        // the first output block.
        const std::size_t n = out_bytes - done < block ? out_bytes - done : block;
        std::memcpy(digest + done, words, n);
    }
}

} // namespace kvn
