// /query_exp over the large table of three simulated nodes, asked of a bridge in this process over
// loopback HTTP: a plain select of the double column, as it is and with gzip accepted (the reply
// then compressed, as a browser asks), and an aggregation grouped by the hour. Items
// are the table rows the query reads; the counters split the CPU time between the nodes' I/O
// thread, the benchmark's HTTP client and the bridge, whose rows per CPU second is its cost on one
// core.
//
// The bridge's stages also run alone on rows already fetched: the evaluation of a plain column into
// the select result, the C result built from it, and the JSON document written from that.
//
// The row count is each benchmark's argument: the full run takes the million-row cases, the smoke
// run (see CMakeLists.txt) the small ones.

#include "bridge_bench.hpp"

#include "kvn/query/execution/column_expression.hpp"
#include "kvn/query/execution/result_tables.hpp"
#include "kvn/query/execution/select_result.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/www/json_reply.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

namespace sim = kvn::simcluster;
namespace query = kvn::query;

constexpr std::size_t large_rows = 1'000'000;
constexpr std::int64_t first_second = 1577836800; // 2020-01-01T00:00:00Z, the large table's first row

kvn::bench::bridge_setup & setup()
{
    static kvn::bench::bridge_setup s([](sim::cluster & ring) { sim::seed_large_time_series(ring, large_rows); });
    return s;
}

// The target that asks the select, every byte but letters, digits and a few marks percent-encoded.
std::string query_target(const std::string & select, const char * date_format)
{
    std::string target = "/query_exp?query=";
    for (const char c : select)
    {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '_' || c == '-')
            target += c;
        else
            target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return target + "&date_format=" + date_format;
}

// Rows one second apart from the table's first: `rows` of them.
std::string large_range(std::int64_t rows)
{
    return " from " + std::string(sim::large_ts_table) + " in range(2020-01-01, +" + std::to_string(rows) + "s)";
}

void run_query(benchmark::State & state, const std::string & select, const std::string & expected)
{
    kvn::bench::time_queries(state, setup(), query_target(select, "js"), static_cast<std::size_t>(state.range(0)),
                             [&](const std::string & reply) { return reply.find(expected) != std::string::npos; });
}

// The body of a gzip reply, inflated; empty when it is not one.
std::string gunzipped_body(const std::string & reply)
{
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos || reply.find("\r\nContent-Encoding: gzip\r\n") > head_end) return {};
    const std::string_view stream = std::string_view(reply).substr(head_end + 4);
    if (stream.size() < 18) return {};
    // The stream's last four bytes: the body's size (modulo 2^32), little-endian.
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(stream[stream.size() - 4 + i])) << (8 * i);
    std::string body(size, '\0');
    libdeflate_decompressor * d = libdeflate_alloc_decompressor();
    const libdeflate_result rc = libdeflate_gzip_decompress(d, stream.data(), stream.size(), body.data(), body.size(), nullptr);
    libdeflate_free_decompressor(d);
    return rc == LIBDEFLATE_SUCCESS ? body : std::string();
}

// The same select asked as a browser asks it, accepting gzip: the reply is compressed.
void run_query_gzip(benchmark::State & state, const std::string & select, const std::string & expected)
{
    kvn::bench::time_queries(
        state, setup(), query_target(select, "js"), static_cast<std::size_t>(state.range(0)),
        [&](const std::string & reply) { return gunzipped_body(reply).find(expected) != std::string::npos; },
        "Accept-Encoding: gzip, deflate, br\r\n");
}

void query_exp_select(benchmark::State & state)
{
    const std::int64_t rows = state.range(0);
    run_query(state, "select value" + large_range(rows),
              "\"scanned_rows_count\":" + std::to_string(rows) + ",\"tables_count\":1,\"tables\":[{\"table_name\":\""
                  + sim::large_ts_table + "\",\"rows_count\":" + std::to_string(rows) + ",");
}
BENCHMARK(query_exp_select)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void query_exp_select_gzip(benchmark::State & state)
{
    const std::int64_t rows = state.range(0);
    run_query_gzip(state, "select value" + large_range(rows),
                   "\"scanned_rows_count\":" + std::to_string(rows) + ",\"tables_count\":1,\"tables\":[{\"table_name\":\""
                       + sim::large_ts_table + "\",\"rows_count\":" + std::to_string(rows) + ",");
}
BENCHMARK(query_exp_select_gzip)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void query_exp_group_by(benchmark::State & state)
{
    const std::int64_t rows = state.range(0);
    const std::int64_t hours = (rows + 3599) / 3600;
    // Each function counts the rows it scanned: the count says twice the rows.
    run_query(state, "select arithmetic_mean(value), max(value)" + large_range(rows) + " group by 1h",
              "\"scanned_rows_count\":" + std::to_string(2 * rows) + ",\"tables_count\":1,\"tables\":[{\"table_name\":\""
                  + sim::large_ts_table + "\",\"rows_count\":" + std::to_string(hours) + ",");
}
BENCHMARK(query_exp_group_by)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The column of "value" as the fetch leaves it: `rows` points one second apart.
query::column_values fetched_column(std::size_t rows)
{
    query::column_values column;
    column.shape = query::column_shape::series;
    column.points.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i)
        column.points.insert(kvn::timespec{first_second + static_cast<std::int64_t>(i), 0},
                             query::double_point(std::sin(static_cast<double>(i) * 0.001) * 100.0));
    return column;
}

const query::table_description & large_table()
{
    static const query::table_description table{query::identifier(sim::large_ts_table), 2, 0};
    return table;
}

const query::native_function & value_function()
{
    static const query::native_function function{kvn::kernel::aggregation_type::none, query::identifier("value")};
    return function;
}

// The plain column evaluated into a fresh select result, as the engine does once per query.
void stage_select_result(benchmark::State & state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    query::native_function_results results;
    results.column(value_function(), large_table().identifier) = fetched_column(rows);
    const query::expression expr = value_function();
    for (auto _ : state)
    {
        query::select_result grid;
        if (query::evaluate_column_expression(large_table(), expr, results, 0, 1, grid) != kvn_e_ok)
        {
            state.SkipWithError("the column did not evaluate");
            return;
        }
        benchmark::DoNotOptimize(grid.begin());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(stage_select_result)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond);

query::select_result large_grid(std::size_t rows)
{
    query::native_function_results results;
    results.column(value_function(), large_table().identifier) = fetched_column(rows);
    query::select_result grid;
    if (query::evaluate_column_expression(large_table(), value_function(), results, 0, 1, grid) != kvn_e_ok)
        throw std::runtime_error("the column did not evaluate");
    return grid;
}

struct result_deleter
{
    void operator()(kvn_query_result_t * r) const noexcept { free_query_result_tables(r); }
};
using owned_result = std::unique_ptr<kvn_query_result_t, result_deleter>;

owned_result c_result(query::select_result & grid, std::size_t rows)
{
    kvn_query_result_t * built = nullptr;
    build_query_result_tables(grid, {query::identifier("value")}, 0, 0, &built);
    owned_result result(built);
    result->scanned_rows_count = rows;
    return result;
}

// The C result built from the select result and freed: a grid of doubles hands nothing over, so
// the same grid serves every iteration.
void stage_c_result(benchmark::State & state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    query::select_result grid = large_grid(rows);
    for (auto _ : state)
    {
        owned_result result = c_result(grid, rows);
        benchmark::DoNotOptimize(result.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(stage_c_result)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond);

// The reply's document written from the C result, timestamps as text (js) or as objects (native).
void stage_json(benchmark::State & state, kvn::www::query_date_format date_format)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    query::select_result grid = large_grid(rows);
    const owned_result result = c_result(grid, rows);
    const std::string text = "select value" + large_range(static_cast<std::int64_t>(rows));
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        const std::string document = kvn::www::query_results_to_json(text, *result, date_format);
        bytes += document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(stage_json, js, kvn::www::query_date_format::js)
    ->Arg(10'000)
    ->Arg(large_rows)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stage_json, native, kvn::www::query_date_format::native)
    ->Arg(10'000)
    ->Arg(large_rows)
    ->Unit(benchmark::kMillisecond);

} // namespace
