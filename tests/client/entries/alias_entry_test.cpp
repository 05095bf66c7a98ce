/*
 * Checks two ways of building an alias entry, both of which hash the alias text plus its trailing
 * NUL into the id. The first takes a moved-in string. The second is ts_bucket_alias, which builds
 * the bytes 0xC0 0x80 followed by "ts.", the series id, ".bucket." and the signed bucket in
 * decimal.
 */
#include "kvn/client/entries/alias_entry.hpp"

#include "kvn/id_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(alias_entry, takes_the_string_over_and_hashes_it_with_its_nul)
{
    std::string text = "entry.one";
    const kvn::client::alias_entry entry(std::move(text));
    // The moved-from source must end up empty, so the entry has to take the buffer over.
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(entry.alias, "entry.one");
    // The Skein-256-256 digest of "entry.one" and its NUL, computed apart from this library.
    EXPECT_EQ(kvn::id_to_string(entry.id), "e68eb827d3308c08-133b4808fe798b7f-9e82cd144a75e549-3db281f1783cff0e");
}

// The cases cover a positive bucket, a negative bucket, an id with all four words set and the most
// negative int64 bucket.
TEST(alias_entry, bucket_alias_bytes_and_id)
{
    // The ids are the Skein-256-256 digests of the bytes and their NUL, computed apart from this
    // library.
    const struct
    {
        // The id prints its words last to first in hex, so {0xd, 0xc, 0xb, 0xa} appears as
        // "a-b-c-d" and {1, 0, 0, 0} as "0-0-0-1".
        kvn::id series;
        std::int64_t bucket;
        // These are the expected alias bytes without the NUL, which only the hash input includes.
        std::string bytes;
        const char * id;
    } cases[] = {
        {kvn::id{1, 0, 0, 0}, 7, std::string("\xC0\x80" "ts.0-0-0-1.bucket.7", 21),
         "94f6e002aa159cdc-5568ff4aff51dddf-215e241a5ece49fd-e7a1e14edaf15318"},
        {kvn::id{1, 0, 0, 0}, -3, std::string("\xC0\x80", 2) + "ts.0-0-0-1.bucket.-3",
         "f6088e859ed2039c-12093507be258f38-1bf66c50272aa027-20ea8ccb6fe265a1"},
        {kvn::id{0xd, 0xc, 0xb, 0xa}, 0, std::string("\xC0\x80", 2) + "ts.a-b-c-d.bucket.0",
         "b6f887a980a48a5f-c30b8c184a7c1f1-2374713f6ec62108-7d4501b241d8c87c"},
        {kvn::id{}, std::numeric_limits<std::int64_t>::min(),
         std::string("\xC0\x80", 2) + "ts.0-0-0-0.bucket.-9223372036854775808",
         "3d9a1b10bb5142ee-ed9dde3b09b2accc-cce6951c4d36beff-ce9c79e07e272c24"},
    };
    for (const auto & c : cases)
    {
        const auto entry = kvn::ts_bucket_alias(c.series, c.bucket);
        EXPECT_EQ(entry.alias, c.bytes);
        // Streaming the bucket names the failing case, since all four share one loop.
        EXPECT_EQ(kvn::id_to_string(entry.id), c.id) << c.bucket;
    }
    // 21 bytes is the two prefix bytes plus the 19 characters of "ts.0-0-0-1.bucket.7", checked
    // apart from the table's literal.
    const auto first = kvn::ts_bucket_alias(kvn::id{1, 0, 0, 0}, 7);
    ASSERT_EQ(first.alias.size(), 21u);
    EXPECT_EQ(static_cast<std::uint8_t>(first.alias[0]), 0xC0);
    EXPECT_EQ(static_cast<std::uint8_t>(first.alias[1]), 0x80);
}

} // namespace
