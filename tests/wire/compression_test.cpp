/*
 * Tests the entry-payload codec: compress_entry_payload either leaves output pointing at the input
 * with no buffer, or fills an owned buffer with a six-byte header followed by an LZ4 block. The
 * header is two marker bytes and the uncompressed size. decompress_entry_payload reverses this, or
 * passes its input through untouched when anything about the header or block does not hold.
 * Helpers build a codec over a byte vector and check for the pass-through case. They also search
 * for inputs whose LZ4 block has an exact length, so the size thresholds can be hit precisely.
 */
#include "kvn/compression.hpp"

#include "bytes.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

using kvn::test::bytes;
using kvn::test::operator+;

// Mode defaults to 1, the compressing mode; the tests pass 0 to show that mode never compresses.
kvn::payload_codec codec_for(const bytes & input, int mode = 1)
{
    kvn::payload_codec c;
    c.input = input.data();
    c.input_size = input.size();
    c.mode = mode;
    return c;
}

bool output_is_input(const kvn::payload_codec & c)
{
    // Pass-through means all three hold: no buffer was allocated, output aliases the input, and
    // the size is unchanged. Any difference means the codec produced its own bytes.
    return c.output == c.input && c.output_size == c.input_size && c.buffer == nullptr;
}

bytes output_of(const kvn::payload_codec & c)
{
    return bytes(c.output, c.output + c.output_size);
}

bytes random_bytes(std::size_t n, unsigned seed)
{
    // A fixed seed keeps each test's noise identical across runs, so the block-size search below
    // finds the same inputs every time.
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto & b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

bytes header(std::int32_t size)
{
    bytes h{0x42, 0x42, 0, 0, 0, 0};
    // Copied in host byte order, matching the codec's header where 64 appears as 40 00 00 00.
    std::memcpy(h.data() + 2, &size, 4);
    return h;
}

// `prefix` equal bytes followed by pseudo-random ones: the longer the prefix, the smaller the block.
bytes compressible(std::size_t n, std::size_t prefix)
{
    bytes d = random_bytes(n, 12345);
    std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(prefix), 'a');
    return d;
}

int lz4_size(const bytes & d)
{
    // Sized by LZ4_compressBound so compression cannot fail for lack of room; the result is the
    // bare block length, without the codec's header.
    std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(d.size()))));
    return LZ4_compress_default(reinterpret_cast<const char *>(d.data()), out.data(), static_cast<int>(d.size()),
                                static_cast<int>(out.size()));
}

// A 100-byte input whose LZ4 block has exactly `target` bytes.
std::optional<bytes> input_with_block_size(int target)
{
    // Each longer run of 'a' makes the block shorter; the first prefix that hits the target wins.
    // nullopt makes the caller's ASSERT fail rather than test a wrong size.
    for (std::size_t prefix = 0; prefix < 100; ++prefix)
    {
        bytes d = compressible(100, prefix);
        if (lz4_size(d) == target) return d;
    }
    return std::nullopt;
}

TEST(Compression, SizeRulesDecideWhetherToCompress)
{
    // 63 zeros stay uncompressed although they compress well, while 64 zeros with mode 1 are
    // compressed, so the size threshold lies between them.
    const bytes short_zeros(63, 0);
    auto c = codec_for(short_zeros);
    kvn::compress_entry_payload(c);
    EXPECT_TRUE(output_is_input(c));

    const bytes zeros(64, 0);
    auto off = codec_for(zeros, 0);
    kvn::compress_entry_payload(off);
    EXPECT_TRUE(output_is_input(off)) << "mode 0 never compresses";

    auto on = codec_for(zeros);
    kvn::compress_entry_payload(on);
    ASSERT_NE(on.buffer, nullptr);
    ASSERT_GT(on.output_size, 6u);
    EXPECT_LT(on.output_size, 64u);
    EXPECT_EQ(on.output, on.buffer->data());
    EXPECT_EQ(on.output_size, on.buffer->size());
    const bytes out = output_of(on);
    // 0x40 is the 64-byte uncompressed length; the bytes after the header are exactly what plain
    // LZ4 yields.
    EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0x42, 0x42, 0x40, 0x00, 0x00, 0x00}));
    EXPECT_EQ(static_cast<int>(out.size()) - 6, lz4_size(zeros));
}

TEST(Compression, RandomDataTravelsAsItIs)
{
    const bytes noise = random_bytes(100, 7);
    // Guards the premise: if LZ4 shrank this noise, the pass-through expectation would prove
    // nothing.
    ASSERT_GE(lz4_size(noise), 100);
    auto c = codec_for(noise);
    kvn::compress_entry_payload(c);
    EXPECT_TRUE(output_is_input(c));
}

TEST(Compression, HeaderIsNotCountedInThePayTest)
{
    const auto shorter = input_with_block_size(99);
    ASSERT_TRUE(shorter.has_value());
    auto c = codec_for(*shorter);
    kvn::compress_entry_payload(c);
    // A 99-byte block plus the 6-byte header is 105 bytes, longer than the 100-byte input, yet it
    // is kept because only the block is weighed against the input.
    EXPECT_EQ(c.output_size, 105u) << "a 99-byte block for 100 bytes is used, header and all";

    const auto equal = input_with_block_size(100);
    ASSERT_TRUE(equal.has_value());
    auto same = codec_for(*equal);
    kvn::compress_entry_payload(same);
    EXPECT_TRUE(output_is_input(same)) << "a block as long as the input does not pay";
}

TEST(Compression, RoundTrip)
{
    bytes text;
    for (int i = 0; i < 20000; ++i)
    {
        // Highly repetitive text guarantees compression is chosen, so the round trip exercises
        // both directions instead of pass-through.
        const std::string line = "line " + std::to_string(i % 137) + " of a fairly repetitive content\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    auto c = codec_for(text);
    kvn::compress_entry_payload(c);
    ASSERT_NE(c.buffer, nullptr);
    ASSERT_LT(c.output_size, text.size());

    const bytes stored = output_of(c);
    auto d = codec_for(stored);
    kvn::decompress_entry_payload(d);
    ASSERT_NE(d.buffer, nullptr);
    EXPECT_EQ(output_of(d), text);
}

TEST(Decompression, InputsThatAreNotDecompressed)
{
    bytes compressed_zeros;
    {
        const bytes zeros(64, 0);
        auto c = codec_for(zeros);
        kvn::compress_entry_payload(c);
        compressed_zeros = output_of(c);
    }
    // Strips the header from a real block so each case can pair the same valid block with a
    // different announced size.
    const bytes block(compressed_zeros.begin() + 6, compressed_zeros.end());
    auto with_size = [&](std::int32_t size) {
        bytes b = header(size);
        b.insert(b.end(), block.begin(), block.end());
        return b;
    };

    const std::vector<std::pair<const char *, bytes>> cases = {
        {"plain content", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"magic with fewer than six bytes", bytes{0x42, 0x42, 0x40, 0x00}},
        {"size 0", with_size(0)},
        {"negative size", with_size(-64)},
        {"size 0x7E000000", with_size(0x7E000000)},
        {"size beyond", with_size(0x7FFFFFFF)},
        {"announced more than the block holds", with_size(65)},
        {"announced less than the block holds", with_size(63)},
        {"announced more than any block of that length could hold", with_size(0x10000000)},
        {"corrupt block", header(64) + bytes{0xFF, 0xFF, 0xFF}},
        {"header alone", header(64)},
    };
    // Every malformed input must come back as pass-through, with no buffer and no partial output.
    for (const auto & [name, input] : cases)
    {
        auto d = codec_for(input);
        kvn::decompress_entry_payload(d);
        EXPECT_TRUE(output_is_input(d)) << name;
    }

    // Control case: the same block with its true size 64 does decompress, so each refusal above
    // comes from its size or header alone.
    const bytes stored = with_size(64);
    auto good = codec_for(stored);
    kvn::decompress_entry_payload(good);
    EXPECT_EQ(output_of(good), bytes(64, 0));
}

TEST(Decompression, AnnouncedSizeIsCappedByTheBlockLength)
{
    // The cap never refuses what LZ4 itself produced.
    const bytes zeros(1 << 20, 0);
    const int c = lz4_size(zeros);
    ASSERT_GT(c, 0);
    // A 1 MiB run of zeros is about as compressible as input gets; if the cap admits its size, the
    // cap never refuses what LZ4 produced.
    EXPECT_GE(kvn::max_decompressed_size(static_cast<std::uint64_t>(c)), zeros.size());
    auto round = codec_for(zeros);
    kvn::compress_entry_payload(round);
    const bytes stored = output_of(round);
    auto back = codec_for(stored);
    kvn::decompress_entry_payload(back);
    EXPECT_EQ(back.output_size, zeros.size());

    // Pins the cap at two block lengths, so any change to how it is computed shows up here.
    EXPECT_EQ(kvn::max_decompressed_size(0), 32u);
    EXPECT_EQ(kvn::max_decompressed_size(10), 2582u);
}

} // namespace
