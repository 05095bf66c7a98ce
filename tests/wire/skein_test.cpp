#include "kvn/skein.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using digest256 = std::array<std::uint8_t, 32>;

digest256 skein256_256(const std::vector<std::uint8_t> & message)
{
    kvn::skein256_context ctx;
    kvn::skein256_init(ctx, 256);
    kvn::skein256_update(ctx, message.data(), message.size());
    digest256 out{};
    kvn::skein256_final(ctx, out.data());
    return out;
}

// 0xFF, 0xFE, ... counting down, as the known-answer messages are built.
std::vector<std::uint8_t> descending(std::size_t count)
{
    std::vector<std::uint8_t> m(count);
    for (std::size_t i = 0; i < count; ++i) m[i] = static_cast<std::uint8_t>(0xFF - i);
    return m;
}

struct known_answer
{
    const char * name;
    std::vector<std::uint8_t> message;
    digest256 digest;
};

// The Skein 1.3 known answers for Skein-256-256, and the digest of the empty message.
TEST(skein256, reproduces_known_answers)
{
    const known_answer cases[] = {
        {"one byte FF", {0xFF},
         {0x0B, 0x98, 0xDC, 0xD1, 0x98, 0xEA, 0x0E, 0x50, 0xA7, 0xA2, 0x44, 0xC4, 0x44, 0xE2, 0x5C, 0x23,
          0xDA, 0x30, 0xC1, 0x0F, 0xC9, 0xA1, 0xF2, 0x70, 0xA6, 0x63, 0x7F, 0x1F, 0x34, 0xE6, 0x7E, 0xD2}},
        {"32 bytes FF..E0", descending(32),
         {0x8D, 0x0F, 0xA4, 0xEF, 0x77, 0x7F, 0xD7, 0x59, 0xDF, 0xD4, 0x04, 0x4E, 0x6F, 0x6A, 0x5A, 0xC3,
          0xC7, 0x74, 0xAE, 0xC9, 0x43, 0xDC, 0xFC, 0x07, 0x92, 0x7B, 0x72, 0x3B, 0x5D, 0xBF, 0x40, 0x8B}},
        {"64 bytes FF..C0", descending(64),
         {0xDF, 0x28, 0xE9, 0x16, 0x63, 0x0D, 0x0B, 0x44, 0xC4, 0xA8, 0x49, 0xDC, 0x9A, 0x02, 0xF0, 0x7A,
          0x07, 0xCB, 0x30, 0xF7, 0x32, 0x31, 0x82, 0x56, 0xB1, 0x5D, 0x86, 0x5A, 0xC4, 0xAE, 0x16, 0x2F}},
        {"empty", {},
         {0xC8, 0x87, 0x70, 0x87, 0xDA, 0x56, 0xE0, 0x72, 0x87, 0x0D, 0xAA, 0x84, 0x3F, 0x17, 0x6E, 0x94,
          0x53, 0x11, 0x59, 0x29, 0x09, 0x4C, 0x3A, 0x40, 0xC4, 0x63, 0xA1, 0x96, 0xC2, 0x9B, 0xF7, 0xBA}},
    };
    for (const auto & c : cases)
    {
        EXPECT_EQ(skein256_256(c.message), c.digest) << c.name;
    }
}

// Init for any size but 256 derives its chaining value from the config block; these are the
// published chaining values of Skein-256-128, -160, -224 and -256.
TEST(skein256, config_block_gives_published_chaining_values)
{
    struct iv_case
    {
        std::size_t bits;
        std::array<std::uint64_t, 4> chain;
    };
    const iv_case cases[] = {
        {128, {0xE1111906964D7260ULL, 0x883DAAA77C8D811CULL, 0x10080DF491960F7AULL, 0xCCF7DDE5B45BC1C2ULL}},
        {160, {0x1420231472825E98ULL, 0x2AC4E9A25A77E590ULL, 0xD47A58568838D63EULL, 0x2DD2E4968586AB7DULL}},
        {224, {0xC6098A8C9AE5EA0BULL, 0x876D568608C5191CULL, 0x99CB88D7D7F53884ULL, 0x384BDDB1AEDDB5DEULL}},
        {256, {0xFC9DA860D048B449ULL, 0x2FCA66479FA7D833ULL, 0xB33BC3896656840FULL, 0x6A54E920FDE8DA69ULL}},
    };
    for (const auto & c : cases)
    {
        kvn::skein256_context ctx;
        kvn::skein256_init(ctx, c.bits);
        const std::array<std::uint64_t, 4> chain{ctx.chain[0], ctx.chain[1], ctx.chain[2], ctx.chain[3]};
        EXPECT_EQ(chain, c.chain) << c.bits << " bits";
    }
}

// The final block must be held back until final marks it: any split of the input, across and at
// block boundaries, gives the digest of the whole.
TEST(skein256, split_updates_give_the_digest_of_the_whole)
{
    for (std::size_t length : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 160u})
    {
        const auto message = descending(length);
        const auto whole = skein256_256(message);
        for (std::size_t cut1 = 0; cut1 <= length; ++cut1)
        {
            for (std::size_t cut2 = cut1; cut2 <= length; cut2 += 7)
            {
                kvn::skein256_context ctx;
                kvn::skein256_init(ctx, 256);
                kvn::skein256_update(ctx, message.data(), cut1);
                kvn::skein256_update(ctx, message.data() + cut1, cut2 - cut1);
                kvn::skein256_update(ctx, message.data() + cut2, length - cut2);
                digest256 out{};
                kvn::skein256_final(ctx, out.data());
                ASSERT_EQ(out, whole) << "length " << length << " cuts " << cut1 << ", " << cut2;
            }
        }
    }
}

// The digest is exactly (bits + 7) / 8 bytes; sizes above one block run one output block per 32 bytes,
// each with its own counter.
TEST(skein256, writes_exactly_the_digest_size)
{
    for (std::size_t bits : {8u, 160u, 256u, 264u, 512u})
    {
        std::vector<std::uint8_t> out(80, 0xAA);
        kvn::skein256_context ctx;
        kvn::skein256_init(ctx, bits);
        kvn::skein256_update(ctx, "abc", 3);
        kvn::skein256_final(ctx, out.data());
        const std::size_t written = (bits + 7) / 8;
        for (std::size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << bits << " bits, byte " << i;
    }

    std::array<std::uint8_t, 64> wide{};
    kvn::skein256_context ctx;
    kvn::skein256_init(ctx, 512);
    kvn::skein256_final(ctx, wide.data());
    EXPECT_NE(std::vector<std::uint8_t>(wide.begin(), wide.begin() + 32),
              std::vector<std::uint8_t>(wide.begin() + 32, wide.end()));
}

} // namespace
