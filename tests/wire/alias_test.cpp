#include "kvn/alias.hpp"
#include "kvn/id_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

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
// Ids of aliases as printed (w3-w2-w1-w0): each the Skein-256-256 digest of the alias and its NUL.
// The values were computed once by a Skein-256 written apart from this library and checked against
// the published known answers, not by these functions; "a" is the id every node gives the alias "a".
struct alias_id_case
{
    std::string alias;
    const char * id;
};

TEST(alias, ids_of_literal_aliases_hash_the_alias_and_its_nul)
{
    const alias_id_case cases[] = {
        {"a", "91db2a0d2779a0fb-45f7a8383b3530c4-92490b189646ab62-aacb60c7cea391cb"},
        {"", "332418fd1952a222-a66b42f374849feb-53b27cc382badea5-7c66bef05bb6e234"},
        {"ab", "57987731ed0dd2c3-3fdde6b1bf40d28e-ef391007990f1fd2-1ad8a9f95acb92a4"},
        {"abc", "53a8e7cbfb16e009-7f2cec35713dbfa9-e11b12b843e2cc29-5715303dcb4d87b6"},
        {"entry", "1fb165d74f4172e4-43b972f3831024a0-5bdf49b48ae4d9bb-c54ae6582525a123"},
        {std::string("\xC0\x80" "ts.0-0-0-1.bucket.7", 21),
         "94f6e002aa159cdc-5568ff4aff51dddf-215e241a5ece49fd-e7a1e14edaf15318"},
        // With its NUL one byte short of a block, one byte past it; the longest alias.
        {std::string(31, 'k'), "f152d5f482dd0a8d-ebef9c1ca4422c1a-18ecfb0d36cb1c8a-6910742eba31b6bd"},
        {std::string(32, 'k'), "f6cbe00200c4be19-2288c6e6d740a2c3-31f1732bf17eb0e8-e96325456316030"},
        {std::string(1024, 'k'), "9f66338f11af6358-3c34e6e9f2040803-cf9625fbde32eb94-47e8086b0f6a1836"},
    };
    for (const auto & c : cases)
    {
        // The C string and the std::string forms agree.
        EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(c.alias)), c.id) << c.alias.size() << " bytes";
        EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(c.alias.c_str())), c.id) << c.alias.size() << " bytes";
    }
    // A null alias hashes nothing at all (the empty message), unlike the empty alias (its NUL).
    EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(static_cast<const char *>(nullptr))),
              "baf79bc296a163c4-403a4c0929591153-946e173f84aa0d87-72e056da877087c8");
}

// A longer C string is hashed over its first 1025 bytes only, and nothing beyond them is read:
// the buffer below has no terminator at all.
TEST(alias, long_c_string_is_read_up_to_1025_bytes)
{
    // The digest of 1025 bytes 'z', no NUL among them.
    const std::string first_1025 = "5aed30e288606cac-9eed4f22506045bd-1a8f30264c1474d9-cee4f9edbe15922f";
    const std::size_t size = kvn::max_alias_length + 1;
    auto bytes = std::make_unique<char[]>(size);
    std::memset(bytes.get(), 'z', size);
    EXPECT_EQ(kvn::alias_hash_size(bytes.get()), 1025u);
    EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(bytes.get())), first_1025);

    const std::string longer(1500, 'z');
    EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(longer.c_str())), first_1025);
    EXPECT_NE(kvn::id_to_string(kvn::alias_hash(longer)), first_1025);
    // 1024 bytes and their NUL: a message of the same length, another digest.
    EXPECT_EQ(kvn::id_to_string(kvn::alias_hash(std::string(1024, 'z'))),
              "104daed51a75b94-bb280f6409737486-d3bd6e46d9932766-2eb82fb22e3ac2cf");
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
