// Select queries run against simulated rings of one and three nodes: the tables' time series are
// fetched per column type, the where clause is evaluated on the nodes, and the select result goes
// through the C result tables as the bridge reads them.

#include "../shared/connected_ring.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/query_result.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/query/execution/result_tables.hpp"
#include "kvn/query/execution/select_engine.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using namespace kvn::query;

constexpr std::int64_t y2017 = 1483228800; // 2017-01-01T00:00:00Z

std::string cell_text(const kvn_point_result_t & c)
{
    char buffer[64];
    switch (c.type)
    {
    case kvn_query_result_double:
        if (std::isnan(c.double_value)) return "nan";
        std::snprintf(buffer, sizeof buffer, "%.6g", c.double_value);
        return buffer;
    case kvn_query_result_blob:
        return "'" + std::string(static_cast<const char *>(c.blob.content), c.blob.content_length) + "'";
    case kvn_query_result_int64: return std::to_string(c.int64_value) + "i";
    case kvn_query_result_timestamp:
        return std::to_string(c.timestamp.tv_sec - y2017) + "." + std::to_string(c.timestamp.tv_nsec) + "t";
    case kvn_query_result_uint64: return std::to_string(c.int64_value) + "u";
    default: return "-"; // untyped: no value
    }
}

// "table: h1 h2 | t=cell cell | ..." for every table of the C result, times in seconds after 2017.
std::string result_text(const kvn_query_result_t * r)
{
    std::string out;
    if (r == nullptr) return "null";
    for (std::uint64_t t = 0; t < r->tables_count; ++t)
    {
        const kvn_table_result_t & table = r->tables[t];
        out += (t ? " / " : "") + std::string(table.table_name.data) + ":";
        for (std::uint64_t k = 1; k < table.columns_count; ++k) out += " " + std::string(table.columns_names[k].data);
        for (std::uint64_t i = 0; i < table.rows_count; ++i)
        {
            const kvn_point_result_t * row = table.rows[i];
            out += " | " + std::to_string(row[0].timestamp.tv_sec - y2017);
            if (row[0].timestamp.tv_nsec != 0) out += "." + std::to_string(row[0].timestamp.tv_nsec);
            out += "=";
            for (std::uint64_t k = 1; k < table.columns_count; ++k) out += (k > 1 ? " " : "") + cell_text(row[k]);
        }
    }
    return out;
}

struct outcome
{
    kvn_error_t code{kvn_e_ok};
    std::string text;
    std::uint64_t scanned_rows{0};
};

class select_engine : public kvn::testing::connected_ring
{
protected:
    void seed(sim::cluster & r) override
    {
        auto & store = r.time_series();
        // Points every 30 s over three one-minute buckets, so that three nodes each hold some.
        const kvn::id m = store.create_table("m", {{"d", 0}, {"b", 1}, {"i", 2}, {"s", 3}}, 60);
        for (int k = 0; k < 6; ++k)
        {
            const kvn::timespec at{y2017 + 30 * k, 0};
            ASSERT_TRUE(store.insert(m, "d", at, 1.5 * k));
            ASSERT_TRUE(store.insert(m, "b", at, std::string("v") + std::to_string(k)));
            ASSERT_TRUE(store.insert(m, "i", at, std::int64_t{k}));
            ASSERT_TRUE(store.insert(m, "s", at, kvn::timespec{y2017 + 1000 + k, 0}));
        }
        const kvn::id n = store.create_table("n", {{"d", 0}, {"i", 2}}, 60);
        for (int k = 0; k < 3; ++k)
        {
            ASSERT_TRUE(store.insert(n, "d", {y2017 + 45 * k, 0}, 10.0 * k));
            ASSERT_TRUE(store.insert(n, "i", {y2017 + 45 * k, 0}, std::int64_t{7}));
        }
        // As-of times, one on the last nanosecond of a second.
        const kvn::id a = store.create_table("a", {{"x", 2}}, 60);
        ASSERT_TRUE(store.insert(a, "x", {y2017 + 31, 999'999'999}, std::int64_t{0}));
        ASSERT_TRUE(store.insert(a, "x", {y2017 + 100, 0}, std::int64_t{0}));
        r.entries().put_entry("m", sim::entry_kind::blob);
        r.entries().put_entry("n", sim::entry_kind::blob);
        r.entries().tag_entry("m", "weather");
        r.entries().tag_entry("n", "weather");
    }

    outcome run(const std::string & text)
    {
        select_plan plan;
        select_result grid;
        outcome o;
        o.code = query_exp(*h, text, plan, grid);
        kvn_query_result_t * c = nullptr;
        build_query_result_tables(grid, plan.expression_names, plan.offset, plan.limit, &c);
        o.text = result_text(c);
        o.scanned_rows = plan.scanned_rows;
        free_query_result_tables(c);
        return o;
    }
};

struct select_query_case
{
    const char * text;
    const char * expected;
};

TEST_P(select_engine, answers_each_query_from_the_nodes)
{
    const std::vector<select_query_case> cases = {
        // Plain columns of every type, aligned by time.
        {"select d, i, s, b from m in range(2017, +1d)",
         "m: d i s b | 0=0 0i 1000.0t 'v0' | 30=1.5 1i 1001.0t 'v1' | 60=3 2i 1002.0t 'v2' | 90=4.5 3i 1003.0t 'v3' "
         "| 120=6 4i 1004.0t 'v4' | 150=7.5 5i 1005.0t 'v5'"},
        // Aggregations: min and max keyed at their point, the others at the window's begin.
        {"select min(d), max(i) from m in range(2017, +1d)", "m: min(d) max(i) | 0=0 - | 150=- 5i"},
        {"select count(b), sum(d), first(b), last(s) from m in range(2017, +1d)",
         "m: count(b) sum(d) first(b) last(s) | 0=6u 22.5 'v0' - | 150=- - - 1005.0t"},
        // Integer means and moments keep their fraction.
        {"select arithmetic_mean(i) from m in range(2017, +1d)", "m: arithmetic_mean(i) | 0=2.5"},
        {"select sample_variance(i) from m in range(2017, +1d)", "m: sample_variance(i) | 0=3.5"},
        // Every aggregation kind of an int64 column ('-' where a row has no value for it).
        {"select first(i), last(i), min(i), max(i), arithmetic_mean(i), harmonic_mean(i), geometric_mean(i), "
         "quadratic_mean(i), count(i), sum(i), sum_of_squares(i), spread(i), sample_variance(i), sample_stddev(i), "
         "population_variance(i), population_stddev(i), abs_min(i), abs_max(i), product(i), skewness(i), "
         "kurtosis(i) from m in range(2017, +1d)",
         "m: first(i) last(i) min(i) max(i) arithmetic_mean(i) harmonic_mean(i) geometric_mean(i) quadratic_mean(i) count(i) sum(i) sum_of_squares(i) spread(i) sample_variance(i) sample_stddev(i) population_variance(i) population_stddev(i) abs_min(i) abs_max(i) product(i) skewness(i) kurtosis(i) "
         "| 0=0i - 0i - 2.5 0 0 3.02765 6u 15i 55i 5i 3.5 1.87083 2.91667 1.70783 0i - 0i 0 -1.26857 "
         "| 150=- 5i - 5i - - - - - - - - - - - - - 5i - - -"},
        {"select first(d), last(d), min(d), max(d), arithmetic_mean(d), harmonic_mean(d), geometric_mean(d), "
         "quadratic_mean(d), count(d), sum(d), sum_of_squares(d), spread(d), sample_variance(d), sample_stddev(d), "
         "population_variance(d), population_stddev(d), abs_min(d), abs_max(d), product(d), skewness(d), "
         "kurtosis(d) from m in range(2017, +1d)",
         "m: first(d) last(d) min(d) max(d) arithmetic_mean(d) harmonic_mean(d) geometric_mean(d) quadratic_mean(d) count(d) sum(d) sum_of_squares(d) spread(d) sample_variance(d) sample_stddev(d) population_variance(d) population_stddev(d) abs_min(d) abs_max(d) product(d) skewness(d) kurtosis(d) "
         "| 0=0 - 0 - 3.75 0 0 4.54148 6u 22.5 123.75 7.5 7.875 2.80624 6.5625 2.56174 0 - 0 0 -1.26857 "
         "| 150=- 7.5 - 7.5 - - - - - - - - - - - - - 7.5 - - -"},
        // Group by: an empty window yields a row for a count only; the other columns have no value there.
        {"select count(i), min(i), first(b) from m in range(2017, +4min) group by 1min",
         "m: count(i) min(i) first(b) | 0=2u 0i 'v0' | 60=2u 2i 'v2' | 120=2u 4i 'v4' | 180=0u - -"},
        {"select max(i) from m in range(2017-01-01T00:03:00, +1min)", ""},
        // Where: only rows that pass, with and without a part on the selected column.
        {"select d from m in range(2017, +1d) where d > 4", "m: d | 90=4.5 | 120=6 | 150=7.5"},
        {"select b from m in range(2017, +1d) where i >= 2 and i < 4", "m: b | 60='v2' | 90='v3'"},
        {"select sum(d) from m in range(2017, +1d) where i < 2", "m: sum(d) | -1483228800=1.5"},
        // Constant wheres.
        {"select d from m in range(2017, +1d) where 1 = 2", ""},
        {"select d from m in range(2017, +1d) where 1 = 1",
         "m: d | 0=0 | 30=1.5 | 60=3 | 90=4.5 | 120=6 | 150=7.5"},
        // Every column, arithmetic between columns.
        {"select * from n in range(2017, +1d)", "n: d i | 0=0 7i | 45=10 7i | 90=20 7i"},
        {"select d * 2 + i from n in range(2017, +1d)", "n: ((d*2)+i) | 0=7 | 45=27 | 90=47"},
        // A find in from: both tables, in name order.
        {"select max(d) from find(tag='weather') in range(2017, +1d)", "m: max(d) | 150=7.5 / n: max(d) | 90=20"},
        // Limit and offset through the C result.
        {"select i from m in range(2017, +1d) limit 2 offset 3", "m: i | 90=3i | 120=4i"},
        // As-of: the last value at or before each as-of time, the range end carried into the seconds.
        {"select i from m in range(2017, +1d) asof(a)", "m: i | 31.999999999=1i | 100=3i"},
        // As-of with a where: a row that fails it never stands for an as-of time.
        {"select i from m in range(2017, +1d) where i != 3 asof(a)", "m: i | 31.999999999=1i | 100=2i"},
    };
    for (const select_query_case & c : cases)
    {
        const outcome o = run(c.text);
        EXPECT_EQ(o.code, kvn_e_ok) << c.text;
        EXPECT_EQ(o.text, c.expected) << c.text;
    }
}

TEST_P(select_engine, refuses_queries_with_their_codes)
{
    const std::vector<std::pair<const char *, kvn_error_t>> cases = {
        {"select from m", kvn_e_invalid_query},
        {"select d from m in range(2017, +1d) where d ~ '('", static_cast<kvn_error_t>(0xc2000043)},
        {"select d from m in range(2017, +1d) group by 1min asof(a)", kvn_e_not_implemented},
        {"select d from find(tag='nothing') in range(2017, +1d)", kvn_e_alias_not_found},
        {"select z from m in range(2017, +1d)", kvn_e_column_not_found},
        {"select sum(d) from m in range(2017, +1d) asof(a)", kvn_e_not_implemented},
        {"select d from m in range(2017, +1d) asof(nowhere)", kvn_e_alias_not_found},
    };
    for (const auto & [text, code] : cases) EXPECT_EQ(run(text).code, code) << text;
}

TEST_P(select_engine, counts_scanned_rows_once_per_table)
{
    EXPECT_EQ(run("select d from m in range(2017, +1d) where 1 = 2").scanned_rows, 0u);
    EXPECT_EQ(run("select d from m in range(2017, +1d)").scanned_rows, 6u);
    // Each table's selection counts its own rows: 6 of m and 3 of n.
    EXPECT_EQ(run("select d from m, n in range(2017, +1d) where d >= 10").scanned_rows, 9u);
}

TEST(select_engine_units, sends_times_with_nanoseconds_below_one_second)
{
    EXPECT_EQ(next_nanosecond({5, 999'999'999}), (kvn::timespec{6, 0}));
    EXPECT_EQ(next_nanosecond({-1, 999'999'999}), (kvn::timespec{0, 0}));
    EXPECT_EQ(next_nanosecond({5, 7}), (kvn::timespec{5, 8}));
}

INSTANTIATE_TEST_SUITE_P(rings, select_engine, ::testing::Values(std::size_t{1}, std::size_t{3}));

} // namespace
