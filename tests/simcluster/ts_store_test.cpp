// The simulated nodes' time-series store: literal request bytes in, literal reply bytes out, and
// the demo data set.

#include "kvn/alias.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/timeseries/replies.hpp"
#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/simcluster/ts_store.hpp"

#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace {

namespace sim = kvn::simcluster;

using kvn::test::from_hex;

std::string id_hex(const kvn::id & id)
{
    std::vector<std::uint8_t> out;
    for (std::uint64_t w : {id.w0, id.w1, id.w2, id.w3})
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return sim::to_hex(out);
}

// One node holding everything: x (double) with 2.0 at -1.5 s, NaN at 0 and -3.0 at 10 s, in
// buckets of a minute (buckets -1 and 0); b (blob), n (int64), s (timestamp).
struct one_node_store : ::testing::Test
{
    sim::ts_store store{[](const kvn::id &) { return std::size_t{0}; }};
    kvn::id series = store.create_table("t", {{"x", 0}, {"b", 1}, {"n", 2}, {"s", 3}}, 60);

    void SetUp() override
    {
        ASSERT_TRUE(store.insert(series, "x", {-2, 500'000'000}, 2.0));
        ASSERT_TRUE(store.insert(series, "x", {10, 0}, -3.0));
        ASSERT_TRUE(store.insert(series, "x", {0, 0}, std::numeric_limits<double>::quiet_NaN()));
        ASSERT_TRUE(store.insert(series, "b", {1, 0}, std::string("hi")));
        ASSERT_TRUE(store.insert(series, "b", {2, 0}, std::string()));
        ASSERT_TRUE(store.insert(series, "n", {1, 0}, std::int64_t{-7}));
        ASSERT_TRUE(store.insert(series, "s", {1, 0}, kvn::timespec{-1, 5}));
    }

    // The reply payload as hex, or "error <value> <category>".
    std::string ask(std::uint16_t message, const kvn::id & key, const std::string & arguments)
    {
        const auto bytes = from_hex(arguments);
        kvn::serialization::input_range in(bytes);
        const auto a = store.respond(0, message, key, in);
        if (a.error) return "error " + std::to_string(a.error.value()) + " " + a.error.category().name();
        return sim::to_hex(a.content);
    }
};

TEST_F(one_node_store, refuses_values_of_another_type_and_unknown_columns)
{
    EXPECT_FALSE(store.insert(series, "x", {0, 0}, std::int64_t{1}));
    EXPECT_FALSE(store.insert(series, "nope", {0, 0}, 1.0));
    EXPECT_FALSE(store.insert(kvn::alias_hash(std::string("other")), "x", {0, 0}, 1.0));
    EXPECT_EQ(store.point_count(series, "x"), 3u);
    const auto buckets = store.buckets(series, "x");
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].first, -1);
    EXPECT_EQ(buckets[1].first, 0);
}

TEST_F(one_node_store, answers_the_column_lookup_and_the_column_list)
{
    // Name with and without its NUL; handle_first (the table's 1), type, handle_second (column 3).
    EXPECT_EQ(ask(116, series, "02 6E 00"), "01 02 03");
    EXPECT_EQ(ask(116, series, "01 78"), "01 00 01");
    EXPECT_EQ(ask(116, series, "01 7A"), "error 27 kvn kernel");
    EXPECT_EQ(ask(116, kvn::alias_hash(std::string("other")), "01 78"), "error 1 kvn kernel");
    // 0, series value 1, four columns: name with NUL, type, column value.
    EXPECT_EQ(ask(117, series, ""), "00 01 04 02 78 00 00 01 02 62 00 01 02 02 6E 00 02 03 02 73 00 03 04");
}

TEST_F(one_node_store, aggregates_into_the_partial_results_a_node_sends)
{
    const std::string column = id_hex(series) + " 01 01";
    // Count and first over [-10 s, 100 s); min of the two blobs is not a blob aggregation.
    EXPECT_EQ(ask(114, series, column + " 02 F6 FF FF FF FF FF FF FF FF 01 00 64 00 08 F6 FF FF FF FF FF FF FF FF 01 00 64 00 00"),
              // count 3; data point: -2 s 500000000 ns, 2.0, count 1
              "02 01 03 03 FE FF FF FF FF FF FF FF FF 01 80 CA B5 EE 01 00 00 00 00 00 00 00 40 01");
    // Sum over [0 s, 100 s): NaN + -3.0 stays NaN.
    const auto sum = ask(114, series, column + " 01 00 00 64 00 09");
    EXPECT_EQ(sum.substr(0, 11), "01 04 02 00");
    // An empty range gives the empty result.
    EXPECT_EQ(ask(114, series, column + " 01 64 00 64 00 08"), "01 00");
    // Blob column: first is the point with its content, min is invalid.
    const std::string blob = id_hex(series) + " 01 02";
    EXPECT_EQ(ask(113, series, blob + " 02 00 00 64 00 00 00 00 64 00 02"), "02 03 01 00 04 02 68 69 01 02");
    // Int64 mean: the exact sum travels with the floating one.
    EXPECT_EQ(ask(121, series, id_hex(series) + " 01 03 01 00 00 64 00 04"),
              "01 05 01 00 00 00 00 00 00 1C C0 F9 FF FF FF FF FF FF FF");
    // Timestamp max: the value is raw; a column of another type is refused.
    EXPECT_EQ(ask(123, series, id_hex(series) + " 01 04 01 00 00 64 00 03"),
              "01 03 01 00 FF FF FF FF FF FF FF FF 05 00 00 00 00 00 00 00 01");
    EXPECT_EQ(ask(114, series, id_hex(series) + " 01 03 00"), "error 12 kvn kernel");
}

TEST_F(one_node_store, answers_ranges_per_bucket_with_offsets_from_its_start)
{
    // [-10 s, 100 s) on x: bucket -1 starts at -60000 ms, bucket 0 at 0.
    const std::string wide = "F6 FF FF FF FF FF FF FF FF 01 00 64 00";
    const std::string every_point = "02 A0 AB FC FF FF FF FF FF FF 01 01 80 D2 FC F6 D9 01 00 00 00 00 00 00 00 40 "
                                    "00 02 00 00 00 00 00 00 00 F8 7F 80 C8 AF A0 25 00 00 00 00 00 00 08 C0";
    EXPECT_EQ(ask(115, series, id_hex(series) + " 01 01 01 " + wide + " 00"), every_point);
    // Ranges that overlap ([-5 s, 5 s) inside the wide one), in either order: each point once, in
    // time order.
    const std::string narrow = "FB FF FF FF FF FF FF FF FF 01 00 05 00";
    for (const std::string & both : {wide + " " + narrow, narrow + " " + wide})
        EXPECT_EQ(ask(115, series, id_hex(series) + " 01 01 02 " + both + " 00"), every_point) << both;
    // A column type that is not the column's.
    EXPECT_EQ(ask(115, series, id_hex(series) + " 01 01 00 02"), "error 12 kvn kernel");
}

TEST_F(one_node_store, evaluates_a_condition_into_row_bitmaps_and_applies_them)
{
    // x < 0 over [-10 s, 100 s): bucket -1 has one row (2.0: no), bucket 0 two (NaN: no, -3.0: yes).
    // Condition: less (11), identifier "x" (5 01 78), double 0.0 (1, eight zero bytes).
    const std::string request =
        id_hex(series) + " 01 01 01 78 01 F6 FF FF FF FF FF FF FF FF 01 00 64 00 00 0B 05 01 78 01 00 00 00 00 00 00 00 00";
    EXPECT_EQ(ask(124, series, request),
              "02 "
              // [-10 s, 0 s), one row, none set, bucket -1, values: the row's offset after -10 s (8.5 s)
              "F6 FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "01 00 FF FF FF FF FF FF FF FF FF 01 08 00 B5 A3 FA 01 00 00 00 "
              // [0 s, 60 s), two rows, row 1 set, bucket 0, values: offsets 0 s and 10 s after 0 s
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "02 02 00 10 00 00 00 00 00 00 00 00 00 E4 0B 54 02 00 00 00");
    // Row 1 of [0 s, 60 s) picked: the point -3.0 at 10 s, as a range of bucket 0.
    const std::string picked = "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 02";
    EXPECT_EQ(ask(125, series, id_hex(series) + " 01 01 00 " + picked), "01 00 01 80 C8 AF A0 25 00 00 00 00 00 00 08 C0");
    // The same rows summed: a double result (1) of an accumulation (4) of one point.
    const kvn::id bucket = kvn::ts_bucket_alias(series, 0).id;
    EXPECT_EQ(ask(126, bucket, id_hex(series) + " 01 01 00 09 " + picked), "01 04 01 00 00 00 00 00 00 08 C0");
}

// A node's geometric-mean partial result over thousands of values whose plain product leaves the
// range of a double: the node keeps the scale in the exponent as it multiplies.
struct product_store : ::testing::Test
{
    sim::ts_store store{[](const kvn::id &) { return std::size_t{0}; }};
    kvn::id series = store.create_table("p", {{"tiny", 0}, {"huge", 0}, {"mixed", 0}, {"small", 0}}, 86400);

    // The geometric-mean request (kind 6) over [0 s, 3000 s) of the column with this number.
    std::vector<std::uint8_t> answer(const char * column_value)
    {
        const auto bytes = from_hex(id_hex(series) + " 01 " + column_value + " 01 00 00 B8 17 00 06");
        kvn::serialization::input_range in(bytes);
        const auto a = store.respond(0, 114, series, in);
        EXPECT_FALSE(a.error);
        return a.content;
    }

    kvn::kernel::product_result product(const char * column_value)
    {
        const auto bytes = answer(column_value);
        kvn::serialization::input_range in(bytes);
        std::vector<kvn::kernel::double_aggregation_result> results;
        EXPECT_FALSE(kvn::client::read_aggregation_results(in, results));
        EXPECT_EQ(results.size(), 1u);
        if (results.size() != 1 || !std::holds_alternative<kvn::kernel::product_result>(results[0])) return {};
        return std::get<kvn::kernel::product_result>(results[0]);
    }
};

TEST_F(product_store, partial_products_stay_normal_however_many_values)
{
    // 2000 times 2^-600 and 2000 times 2^600: exactly 0.5 * 2^-1199999 and 0.5 * 2^1200001.
    for (std::int64_t i = 0; i < 2000; ++i)
    {
        ASSERT_TRUE(store.insert(series, "tiny", {i, 0}, std::ldexp(1.0, -600)));
        ASSERT_TRUE(store.insert(series, "huge", {i, 0}, std::ldexp(1.0, 600)));
    }
    // count 1, product (5) of 2000 values, mantissa 0.5, exponent
    EXPECT_EQ(sim::to_hex(answer("01")), "01 05 D0 0F 00 00 00 00 00 00 E0 3F 81 B0 ED FF FF FF FF FF");
    EXPECT_EQ(sim::to_hex(answer("02")), "01 05 D0 0F 00 00 00 00 00 00 E0 3F 81 4F 12 00 00 00 00 00");

    // 3000 values from 1e-300 to 6e300, and 3000 values around 0.7 (whose product also underflows),
    // compared with the sum of their logarithms.
    long double mixed_logs = 0.0L, small_logs = 0.0L;
    for (std::int64_t i = 0; i < 3000; ++i)
    {
        const double mixed = (i % 2 == 0 ? 1e-300 : 1e300) * static_cast<double>(1 + i % 7);
        const double small = 0.7 + 0.001 * static_cast<double>(i % 100);
        ASSERT_TRUE(store.insert(series, "mixed", {i, 0}, mixed));
        ASSERT_TRUE(store.insert(series, "small", {i, 0}, small));
        mixed_logs += std::log2(static_cast<long double>(mixed));
        small_logs += std::log2(static_cast<long double>(small));
    }
    const std::pair<const char *, long double> cases[] = {{"03", mixed_logs}, {"04", small_logs}};
    for (const auto & [column, logs] : cases)
    {
        SCOPED_TRACE(column);
        const kvn::kernel::product_result p = product(column);
        EXPECT_EQ(p.count, 3000u);
        EXPECT_GE(p.mantissa, 0.5);
        EXPECT_LT(p.mantissa, 1.0);
        const double log2_product = static_cast<double>(p.exponent) + std::log2(p.mantissa);
        EXPECT_NEAR(log2_product, static_cast<double>(logs), 1e-9 * std::fabs(static_cast<double>(logs)) + 1e-9);
    }
}

TEST(ts_store, a_node_answers_only_for_the_buckets_it_holds)
{
    sim::cluster ring(3);
    const kvn::id series = sim::seed_demo_time_series(ring);
    auto & store = ring.time_series();
    for (const char * column : {"value", "payload", "counter", "stamp"})
    {
        EXPECT_EQ(store.point_count(series, column), sim::demo_ts_points);
        const auto buckets = store.buckets(series, column);
        ASSERT_EQ(buckets.size(), 8u);
        std::set<std::size_t> holders;
        for (const auto & [number, holder] : buckets)
        {
            EXPECT_EQ(holder, ring.owner_of(kvn::ts_bucket_alias(series, number).id));
            holders.insert(holder);
        }
        // Buckets -2 to 5: the demo spreads over several nodes and reaches before 1970.
        EXPECT_EQ(buckets.front().first, -2);
        EXPECT_GT(holders.size(), 1u);
    }
    // Counts over all time add up to every point, each node counting its own buckets.
    const auto value = *store.column(series, "value");
    std::vector<std::uint8_t> request;
    for (std::uint64_t w : {series.w0, series.w1, series.w2, series.w3})
        for (int i = 0; i < 8; ++i) request.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    const auto tail = from_hex("01 01 01 80 80 80 80 80 80 80 80 80 01 00 FF FF FF FF FF FF FF FF 7F 00 08");
    request.insert(request.end(), tail.begin(), tail.end());
    ASSERT_EQ(value.handle.handle_first, 1u);
    std::uint64_t total = 0;
    for (std::size_t node = 0; node < ring.size(); ++node)
    {
        kvn::serialization::input_range in(request);
        const auto a = store.respond(node, 114, ring.at(node).id(), in);
        ASSERT_FALSE(a.error);
        ASSERT_GE(a.content.size(), 2u);
        if (a.content[1] == 1) total += a.content[2];
    }
    EXPECT_EQ(total, sim::demo_ts_points);
}

} // namespace
