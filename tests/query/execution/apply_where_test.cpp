/*
 * Tests select_plan::apply_where, which combines the range_bitmap results stored per column
 * according to the where_top tree of and, or and not over column leaves. It writes the combined
 * selection back into the segments of every column. Rows of two columns are paired by absolute
 * time, base plus offset. Segments covering different ranges are combined separately. Unsupported
 * nodes, a column with no result, and bitmaps that do not fit their rows are refused, and the
 * stored results stay unchanged.
 */
#include "kvn/query/plan/select_plan.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

using namespace kvn::query;

// A segment of rows at the given offsets (ms after `base_ms`), selected where `bits` has a 1.
range_bitmap segment(std::int64_t base_ms, std::initializer_list<std::int64_t> offsets_ms, std::vector<bool> bits)
{
    range_bitmap s;
    s.base = base_ms;
    // Offsets are stored in nanoseconds while base stays in milliseconds: segment(900, {-900,
    // 900}) holds rows at 0 ms and 1,800 ms.
    for (const std::int64_t ms : offsets_ms) s.offsets.push_back(ms * 1'000'000);
    s.row_count = s.offsets.size();
    // One 64-bit word serves up to 64 rows, rounded up: 4 rows take 1 word and 70 rows take 2.
    s.bitmap.assign((s.row_count + 63) / 64, 0);
    for (std::size_t r = 0; r < bits.size(); ++r)
        if (bits[r]) s.bitmap[r / 64] |= std::uint64_t{1} << (r % 64);
    return s;
}

std::vector<bool> bits_of(const range_bitmap & s)
{
    std::vector<bool> bits;
    // Unpacks through rows(), in the same word and bit layout that segment() packs.
    for (std::size_t r = 0; r < s.rows(); ++r) bits.push_back(((s.bitmap[r / 64] >> (r % 64)) & 1u) != 0);
    return bits;
}

std::vector<bool> result_bits(const select_plan & plan, const char * column, std::size_t index = 0)
{
    // at() throws when the column has no result, so the test fails instead of reading an empty
    // bitmap.
    return bits_of(plan.column_results.at(identifier(column)).segments[index]);
}

// An identifier converts directly to a leaf of the condition tree.
sub_conditional_expression leaf(const char * name)
{
    return identifier(name);
}

TEST(apply_where, a_single_column_top_gives_every_column_its_rows)
{
    select_plan plan;
    plan.where_top = leaf("a");
    ASSERT_EQ(plan.store_column_result(identifier("a"), segment(0, {0, 1, 2, 3}, {1, 0, 1, 0})), kvn_e_ok);
    ASSERT_EQ(plan.store_column_result(identifier("b"), segment(0, {0, 1, 2, 3}, {1, 1, 1, 1})), kvn_e_ok);
    // The top is the single leaf "a", so a's bits {1,0,1,0} are copied over b's all-ones bits.
    ASSERT_EQ(plan.apply_where(), kvn_e_ok);
    EXPECT_EQ(result_bits(plan, "a"), (std::vector<bool>{1, 0, 1, 0}));
    EXPECT_EQ(result_bits(plan, "b"), (std::vector<bool>{1, 0, 1, 0}));
}

TEST(apply_where, and_or_not_over_segments)
{
    const struct
    {
        const char * name;
        sub_conditional_expression top;
        range_bitmap a;
        range_bitmap b;
        std::vector<bool> expected_a;
    } rows[] = {
        {"and of the same rows, word by word", make_sub_binary<and_>(leaf("a"), leaf("b")),
         segment(0, {0, 1, 2, 3}, {1, 1, 0, 0}), segment(0, {0, 1, 2, 3}, {1, 0, 1, 0}), {1, 0, 0, 0}},
        {"or of the same rows", make_sub_binary<or_>(leaf("a"), leaf("b")), segment(0, {0, 1, 2, 3}, {1, 1, 0, 0}),
         segment(0, {0, 1, 2, 3}, {1, 0, 1, 0}), {1, 1, 1, 0}},
        // Rows matched by time: 900 ms after 900 ms and 0 ms after 1,800 ms are one time; a's
        // rows at 0 ms and 2,700 ms have no match and keep their bits.
        {"and matched by time", make_sub_binary<and_>(leaf("a"), leaf("b")),
         segment(900, {-900, 900, 1'800}, {1, 1, 1}), segment(1'800, {0, 500}, {0, 1}), {1, 0, 1}},
        {"or matched by time", make_sub_binary<or_>(leaf("a"), leaf("b")), segment(900, {-900, 900, 1'800}, {0, 0, 0}),
         segment(1'800, {0, 900}, {1, 1}), {0, 1, 1}},
        {"not", make_sub_unary<not_>(leaf("a")), segment(0, {0, 1, 2}, {1, 0, 1}), segment(0, {0, 1, 2}, {0, 0, 0}),
         {0, 1, 0}},
        {"not of an and", make_sub_unary<not_>(make_sub_binary<and_>(leaf("a"), leaf("b"))),
         segment(0, {0, 1, 2}, {1, 1, 0}), segment(0, {0, 1, 2}, {1, 0, 0}), {0, 1, 1}},
    };
    // Each row builds a fresh plan, so no result carries over from one case to the next.
    for (const auto & row : rows)
    {
        select_plan plan;
        plan.where_top = row.top;
        ASSERT_EQ(plan.store_column_result(identifier("a"), row.a), kvn_e_ok) << row.name;
        ASSERT_EQ(plan.store_column_result(identifier("b"), row.b), kvn_e_ok) << row.name;
        ASSERT_EQ(plan.apply_where(), kvn_e_ok) << row.name;
        EXPECT_EQ(result_bits(plan, "a"), row.expected_a) << row.name;
    }
}

TEST(apply_where, not_clears_the_bits_past_the_last_row)
{
    select_plan plan;
    plan.where_top = make_sub_unary<not_>(leaf("a"));
    std::initializer_list<std::int64_t> offsets = {};
    // The segment is built empty here and given 70 rows by hand, with offsets 0 to 69 ns, so that
    // it spans two words.
    range_bitmap s = segment(0, offsets, {});
    for (std::int64_t r = 0; r < 70; ++r) s.offsets.push_back(r);
    s.row_count = 70;
    // Word 0 selects the even rows 0 to 62, and 0x15 selects rows 64, 66 and 68.
    s.bitmap = {0x5555555555555555ull, 0x15};
    ASSERT_EQ(plan.store_column_result(identifier("a"), s), kvn_e_ok);
    ASSERT_EQ(plan.apply_where(), kvn_e_ok);
    const auto & result = plan.column_results.at(identifier("a")).segments[0];
    // Inverting word 1 gives ~0x15, and keeping only its six valid bits (rows 64 to 69, mask 0x3f)
    // leaves 0x2a, so bits beyond row 69 stay 0.
    EXPECT_EQ(result.bitmap[0], 0xaaaaaaaaaaaaaaaaull);
    EXPECT_EQ(result.bitmap[1], 0x2aull);
}

TEST(apply_where, segments_of_other_ranges_leave_each_other_alone)
{
    select_plan plan;
    plan.where_top = make_sub_binary<and_>(leaf("a"), leaf("b"));
    ASSERT_EQ(plan.store_column_result(identifier("a"), segment(0, {0, 1}, {1, 1})), kvn_e_ok);
    // A second segment for a, starting 10,000 ms later, forms its own range and never meets the
    // rows at 0 and 1 ms.
    ASSERT_EQ(plan.store_column_result(identifier("a"), segment(10'000, {0, 1}, {1, 1})), kvn_e_ok);
    ASSERT_EQ(plan.store_column_result(identifier("b"), segment(0, {0, 1}, {0, 1})), kvn_e_ok);
    ASSERT_EQ(plan.store_column_result(identifier("b"), segment(10'000, {0, 1}, {1, 0})), kvn_e_ok);
    ASSERT_EQ(plan.apply_where(), kvn_e_ok);
    // The first range gives {1,1} and {0,1} = {0,1}, and the second gives {1,1} and {1,0} = {1,0};
    // both columns receive the same bits.
    EXPECT_EQ(result_bits(plan, "a", 0), (std::vector<bool>{0, 1}));
    EXPECT_EQ(result_bits(plan, "a", 1), (std::vector<bool>{1, 0}));
    EXPECT_EQ(result_bits(plan, "b", 0), (std::vector<bool>{0, 1}));
    EXPECT_EQ(result_bits(plan, "b", 1), (std::vector<bool>{1, 0}));
}

TEST(apply_where, refusals)
{
    const struct
    {
        const char * name;
        sub_conditional_expression top;
        kvn_error_t code;
    } rows[] = {
        // Two columns compared: a question the query may ask but this evaluation cannot answer.
        {"less node", make_sub_binary<less>(leaf("a"), leaf("b")), kvn_e_not_implemented},
        {"equal node under and", make_sub_binary<and_>(leaf("a"), make_sub_binary<equal>(leaf("a"), leaf("b"))),
         kvn_e_not_implemented},
        {"negation node", make_sub_unary<negation>(leaf("a")), kvn_e_not_implemented},
        // Only an inconsistent plan names a column without a result.
        {"missing column", make_sub_binary<or_>(leaf("a"), leaf("z")), kvn_e_internal_local},
    };
    for (const auto & row : rows)
    {
        select_plan plan;
        plan.where_top = row.top;
        ASSERT_EQ(plan.store_column_result(identifier("a"), segment(0, {0, 1}, {1, 0})), kvn_e_ok);
        ASSERT_EQ(plan.store_column_result(identifier("b"), segment(0, {0, 1}, {0, 1})), kvn_e_ok);
        EXPECT_EQ(plan.apply_where(), row.code) << row.name;
        // After any refusal, a's bits are still the {1,0} that were stored.
        EXPECT_EQ(result_bits(plan, "a"), (std::vector<bool>{1, 0})) << row.name;
    }
}

TEST(apply_where, no_results_means_nothing_to_do)
{
    select_plan plan;
    plan.where_top = make_sub_binary<less>(leaf("a"), leaf("b"));
    // With no stored results, apply_where returns kvn_e_ok before it would refuse the less node.
    EXPECT_EQ(plan.apply_where(), kvn_e_ok);
}

// A node's reply whose bitmap is shorter than its rows would send every word loop past the end of
// the bitmap: it is refused where it is stored, and a result that holds one anyway is refused
// before any word is read.
TEST(apply_where, bitmaps_that_do_not_match_their_rows_are_refused)
{
    range_bitmap short_bitmap = segment(0, {0, 1, 2}, {1, 1, 1});
    // The segment claims 200 rows but keeps its single word, where 200 rows need 4 words.
    short_bitmap.row_count = 200;
    short_bitmap.offsets.resize(200);
    range_bitmap missing_words = segment(0, {0, 1, 2}, {1, 1, 1});
    // The segment has 3 rows and no words at all.
    missing_words.bitmap.clear();
    range_bitmap more_rows_than_offsets = segment(0, {0, 1, 2}, {1, 1, 1});
    // The row count of 64 exceeds the 3 offsets.
    more_rows_than_offsets.row_count = 64;
    for (const range_bitmap & bad : {short_bitmap, missing_words, more_rows_than_offsets})
    {
        select_plan plan;
        plan.where_top = make_sub_unary<not_>(leaf("a"));
        EXPECT_EQ(plan.store_column_result(identifier("a"), bad), kvn_e_invalid_reply);
        // A refused store leaves no entry for the column.
        EXPECT_TRUE(plan.column_results.empty());

        // Pushing the segment directly skips store_column_result, which exercises the check that
        // apply_where makes itself.
        plan.column_results[identifier("a")].segments.push_back(bad);
        EXPECT_EQ(plan.apply_where(), kvn_e_invalid_reply);
        // The refused segment is compared whole, so no field of it has been changed.
        EXPECT_EQ(plan.column_results.at(identifier("a")).segments[0], bad);
    }
}

} // namespace
