#include "kvn/alias.hpp"
#include "kvn/id_text.hpp"
#include "kvn/skein.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

kvn::id skein_id(const void * bytes, std::size_t count)
{
    kvn::skein256_context ctx;
    kvn::skein256_init(ctx, 256);
    kvn::skein256_update(ctx, bytes, count);
    std::uint8_t digest[32];
    kvn::skein256_final(ctx, digest);
    return kvn::id_from_digest(digest);
}

TEST(alias, reserved_prefix_is_c0_80)
{
    ASSERT_EQ(kvn::reserved_alias_prefix.size(), 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(kvn::reserved_alias_prefix[0]), 0xC0);
    EXPECT_EQ(static_cast<std::uint8_t>(kvn::reserved_alias_prefix[1]), 0x80);
}

TEST(alias, digest_bytes_fill_the_words_little_endian_from_w0)
{
    std::uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
    const kvn::id value = kvn::id_from_digest(digest);
    EXPECT_EQ(value.w0, 0x0706050403020100ULL);
    EXPECT_EQ(value.w1, 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(value.w2, 0x1716151413121110ULL);
    EXPECT_EQ(value.w3, 0x1f1e1d1c1b1a1918ULL);
}

TEST(alias, hash_size_counts_the_nul_and_caps_at_1024)
{
    EXPECT_EQ(kvn::alias_hash_size(nullptr), 0u);
    EXPECT_EQ(kvn::alias_hash_size(""), 1u);
    EXPECT_EQ(kvn::alias_hash_size("a"), 2u);
    EXPECT_EQ(kvn::alias_hash_size(std::string(1023, 'x').c_str()), 1024u);
    EXPECT_EQ(kvn::alias_hash_size(std::string(1024, 'x').c_str()), 1025u);
    EXPECT_EQ(kvn::alias_hash_size(std::string(1025, 'x').c_str()), 1025u);
    EXPECT_EQ(kvn::alias_hash_size(std::string(5000, 'x').c_str()), 1025u);
}

// The id hashes the alias with its terminating NUL; the C string and std::string forms agree.
TEST(alias, id_is_the_digest_of_the_alias_and_its_nul)
{
    const std::uint8_t a_nul[] = {0x61, 0x00};
    EXPECT_EQ(kvn::alias_hash("a"), skein_id(a_nul, 2));
    EXPECT_EQ(kvn::alias_hash(std::string("a")), skein_id(a_nul, 2));
    EXPECT_NE(kvn::alias_hash("a"), skein_id("a", 1));

    const std::uint8_t nul = 0;
    EXPECT_EQ(kvn::alias_hash(""), skein_id(&nul, 1));
    EXPECT_EQ(kvn::alias_hash(std::string()), skein_id(&nul, 1));
    EXPECT_EQ(kvn::alias_hash(static_cast<const char *>(nullptr)), skein_id(nullptr, 0));

    for (std::size_t length : {1u, 31u, 32u, 33u, 100u, 1024u})
    {
        const std::string alias(length, 'k');
        EXPECT_EQ(kvn::alias_hash(alias.c_str()), kvn::alias_hash(alias)) << length;
        EXPECT_EQ(kvn::alias_hash(alias), skein_id(alias.c_str(), length + 1)) << length;
    }
}

// A longer C string is hashed over its first 1025 bytes only, and nothing beyond them is read:
// the buffer below has no terminator at all.
TEST(alias, long_c_string_is_read_up_to_1025_bytes)
{
    const std::size_t size = kvn::max_alias_length + 1;
    auto bytes = std::make_unique<char[]>(size);
    std::memset(bytes.get(), 'z', size);
    EXPECT_EQ(kvn::alias_hash_size(bytes.get()), 1025u);
    EXPECT_EQ(kvn::alias_hash(bytes.get()), skein_id(bytes.get(), 1025));

    const std::string longer(1500, 'z');
    EXPECT_EQ(kvn::alias_hash(longer.c_str()), skein_id(longer.data(), 1025));
    EXPECT_NE(kvn::alias_hash(longer.c_str()), kvn::alias_hash(longer));
}

// A tag link: C0 80 "tag." <tag id> "." <entry id> ".tag"; the entry id comes out.
TEST(alias, parse_tag_link)
{
    const std::string prefix("\xC0\x80", 2);
    const struct
    {
        std::string text;
        bool ok;
        const char * entry;
    } cases[] = {
        {prefix + "tag.1-2-3-4.a-b-c-d.tag", true, "a-b-c-d"},
        {prefix + "tag.1-2-3-4.a-b-c-d.tagxyz", true, "a-b-c-d"},
        {prefix + "tag.0-0-0-0.00000000000000000000FFFFFFFFFFFFFFFF-B-C-D.tag", true,
         "ffffffffffffffff-b-c-d"},
        {prefix + "1-2-3-4.a-b-c-d.tag", false, nullptr},               // "tag." missing
        {prefix + "tag.1-2-3-4.a-b-c.tag", false, nullptr},             // three words in the entry id
        {prefix + "tag.1-2-3.a-b-c-d.tag", false, nullptr},             // three words in the tag id
        {prefix + "tag.1-2-3-4.a-b-c-d.ta", false, nullptr},            // ".tag" cut short
        {prefix + "tag.1-2-3-4.a-b-c-d", false, nullptr},
        {prefix + "tag.1-2-3-4.10000000000000000-b-c-d.tag", false, nullptr},  // word above 64 bits
        {prefix + "tag.1-2-3-4.a-b-c-d-e.tag", false, nullptr},
        {"tag.1-2-3-4.a-b-c-d.tag", false, nullptr},                    // not reserved
        {std::string("\xC0\x81", 2) + "tag.1-2-3-4.a-b-c-d.tag", false, nullptr},
        {prefix + "TAG.1-2-3-4.a-b-c-d.tag", false, nullptr},
        {"", false, nullptr},
    };
    const kvn::id sentinel{9, 9, 9, 9};
    for (const auto & c : cases)
    {
        kvn::id out = sentinel;
        const bool ok = kvn::parse_tag_link(c.text.data(), c.text.data() + c.text.size(), out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(kvn::id_to_string(out), c.entry) << c.text;
        else
            EXPECT_EQ(out, sentinel) << c.text;
    }

    // The id whose w3 is 0xa and w0 is 0xd; the end of the range is respected.
    const std::string link = prefix + "tag.1-2-3-4.a-b-c-d.tag";
    kvn::id out;
    ASSERT_TRUE(kvn::parse_tag_link(link.data(), link.data() + link.size(), out));
    EXPECT_EQ(out.w3, 0xaU);
    EXPECT_EQ(out.w0, 0xdU);
    EXPECT_FALSE(kvn::parse_tag_link(link.data(), link.data() + link.size() - 1, out));
}

} // namespace
