/*
 * Checks that alias_entry moves its string in and stores alias_hash of it as the id. Checks that
 * ts_bucket_alias builds the two bytes 0xC0 0x80, then "ts.", the series id as text, ".bucket."
 * and the signed bucket number, and hashes the whole result.
 */
#include "kvn/client/alias_entry.hpp"

#include "kvn/alias.hpp"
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
    // The constructor takes the buffer by move, and the test requires the source to be left empty.
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(entry.alias, "entry.one");
    EXPECT_EQ(entry.id, kvn::alias_hash("entry.one"));
}

TEST(alias_entry, bucket_alias_bytes_and_id)
{
    const struct
    {
        kvn::id series;
        std::int64_t bucket;
        std::string bytes;
    } cases[] = {
        {kvn::id{1, 0, 0, 0}, 7, std::string("\xC0\x80" "ts.0-0-0-1.bucket.7", 21)},
        {kvn::id{1, 0, 0, 0}, -3, std::string("\xC0\x80", 2) + "ts.0-0-0-1.bucket.-3"},
        {kvn::id{0xd, 0xc, 0xb, 0xa}, 0, std::string("\xC0\x80", 2) + "ts.a-b-c-d.bucket.0"},
        {kvn::id{}, std::numeric_limits<std::int64_t>::min(),
         std::string("\xC0\x80", 2) + "ts.0-0-0-0.bucket.-9223372036854775808"},
    };
    // The id text lists the id's words last first in hex, so {1,0,0,0} gives 0-0-0-1 and
    // {0xd,0xc,0xb,0xa} gives a-b-c-d; the bucket keeps its sign down to the int64 minimum.
    for (const auto & c : cases)
    {
        const auto entry = kvn::ts_bucket_alias(c.series, c.bucket);
        EXPECT_EQ(entry.alias, c.bytes);
        EXPECT_EQ(entry.id, kvn::alias_hash(c.bytes));
    }
    const auto first = kvn::ts_bucket_alias(kvn::id{1, 0, 0, 0}, 7);
    ASSERT_EQ(first.alias.size(), 21u);
    EXPECT_EQ(static_cast<std::uint8_t>(first.alias[0]), 0xC0);
    EXPECT_EQ(static_cast<std::uint8_t>(first.alias[1]), 0x80);
}

} // namespace
