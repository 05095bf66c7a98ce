// /query_exp over the large table of three simulated nodes, asked of a bridge in this process over
// loopback HTTP: a plain select of the double column, as it is and with gzip accepted (the reply
// then compressed, as a browser asks), and an aggregation grouped by the hour. Items
// are the table rows the query reads; the counters split the CPU time between the nodes' I/O
// thread, the benchmark's HTTP client and the bridge, whose rows per CPU second is its cost on one
// core.
//
// The plain select also runs beside a plain C++ writer of the same document from the same rows,
// the yardstick of the bridge's CPU per row, with the peak memory of a query against the size of
// its document.
//
// The bridge's stages also run alone on rows already fetched: the evaluation of a plain column into
// the select result, the C result built from it, and the JSON document written from that.
//
// The million-row select also runs plain and gzip'd in turns, back to back, as a browser asks it:
// the bridge's CPU per row for each side by side, the peak memory of any of them however many ran
// before, and the stages of the path timed alone on the same rows beside them (decoding the nodes'
// reply, the select result, the C rows, the JSON document and its gzip stream).
//
// The row count is each benchmark's argument: the full run takes the million-row cases, the smoke
// run (see CMakeLists.txt) the small ones.

#include "bridge_bench.hpp"

#include "kvn/query/execution/column_expression.hpp"
#include "kvn/query/execution/result_tables.hpp"
#include "kvn/query/execution/select_result.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/client/timeseries/replies.hpp"
#include "kvn/serialization/codec.hpp"
#include "kvn/www/routes/json_reply.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
namespace query = kvn::query;

constexpr std::size_t large_rows = 1'000'000;
constexpr std::int64_t first_second = 1577836800; // 2020-01-01T00:00:00Z, the large table's first row

// VmRSS or VmHWM of this process, in bytes.
std::size_t process_memory(const char * field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.starts_with(key)) return static_cast<std::size_t>(std::stoull(line.substr(key.size()))) * 1024;
    return 0;
}

// The ring and the bridge, and the process's memory once they are up, before any query: what a
// query's peak is counted from, whatever the allocators kept of the queries before it.
struct large_table_setup
{
    kvn::bench::bridge_setup bridge{[](sim::cluster & ring) { sim::seed_large_time_series(ring, large_rows); }};
    std::size_t memory_before_queries{process_memory("VmRSS")};
};

large_table_setup & large_setup()
{
    static large_table_setup s;
    return s;
}

kvn::bench::bridge_setup & setup() { return large_setup().bridge; }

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

// The rows of the large table as the ring holds them: (seconds, value), one second apart.
std::vector<std::pair<std::int64_t, double>> large_table_rows(std::size_t rows)
{
    std::vector<std::pair<std::int64_t, double>> out;
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i)
        out.emplace_back(first_second + static_cast<std::int64_t>(i), std::sin(static_cast<double>(i) * 0.001) * 100.0);
    return out;
}

// The yardstick of the bridge's cost: the same document written from the same rows by a plain
// C++ writer, dates by gmtime_r and snprintf, numbers by std::to_chars, appended to a string
// reserved for about the whole.
std::string plain_document(const std::string & query, const std::vector<std::pair<std::int64_t, double>> & rows)
{
    std::string out;
    out.reserve(256 + rows.size() * 48);
    const std::string count = std::to_string(rows.size());
    out += "{\"query\":\"" + query + "\",\"scanned_rows_count\":" + count + ",\"tables_count\":1,\"tables\":[{\"table_name\":\""
           + sim::large_ts_table + "\",\"rows_count\":" + count
           + ",\"columns_count\":2,\"columns_names\":[\"timestamp\",\"value\"],\"results\":[";
    char text[64];
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const std::time_t seconds = rows[i].first;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        const int n = std::snprintf(text, sizeof text, "%s[\"%04d-%02d-%02dT%02d:%02d:%02d.000Z\",", i == 0 ? "" : ",",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        out.append(text, static_cast<std::size_t>(n));
        const auto [end, ec] = std::to_chars(text, text + sizeof text, rows[i].second);
        out.append(text, end);
        out += ']';
    }
    out += "]}]}";
    return out;
}

// The million-row select beside the plain writer of its rows, in turns: each iteration asks the
// bridge once (its CPU: the process's less the nodes' thread and the client's) and then writes the
// plain document on the benchmark's thread (its CPU). Also the process's peak memory during a
// query (the kernel's high-water mark, reset before each query) over its memory before any query,
// against the document's size: the ring's reply buffers are in it too, the client keeps no body.
void query_exp_select_vs_plain(benchmark::State & state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string select = "select value" + large_range(static_cast<std::int64_t>(rows));
    const std::string target = query_target(select, "js");
    const std::vector<std::pair<std::int64_t, double>> source = large_table_rows(rows);
    kvn::bench::bridge_setup & s = setup();
    const std::size_t before = large_setup().memory_before_queries;
    std::string head;
    std::size_t reply_bytes = s.get_discarding(target, head);
    if (!head.starts_with("HTTP/1.0 200"))
    {
        state.SkipWithError(("the query did not answer as expected: " + head.substr(0, 300)).c_str());
        return;
    }

    double bridge_cpu = 0;
    double plain_cpu = 0;
    std::size_t peak = 0;
    std::size_t plain_bytes = 0;
    for (auto _ : state)
    {
        { std::ofstream("/proc/self/clear_refs") << "5"; } // resets the high-water mark
        const kvn::bench::cpu_split cpu(s.ring);
        reply_bytes = s.get_discarding(target, head);
        bridge_cpu += cpu.elapsed().bridge;
        const std::size_t high = process_memory("VmHWM");
        peak = std::max(peak, high > before ? high - before : 0);

        const double start = kvn::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const std::string plain = plain_document(select, source);
        plain_cpu += kvn::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        plain_bytes = plain.size();
        benchmark::DoNotOptimize(plain.data());
    }
    const double all_rows = static_cast<double>(state.iterations() * rows);
    const std::size_t document = reply_bytes - std::min(reply_bytes, head.find("\r\n\r\n") + 4);
    state.counters["bridge_ns_per_row"] = bridge_cpu * 1e9 / all_rows;
    state.counters["plain_ns_per_row"] = plain_cpu * 1e9 / all_rows;
    state.counters["bridge_over_plain"] = plain_cpu > 0 ? bridge_cpu / plain_cpu : 0;
    state.counters["document_MB"] = static_cast<double>(document) / 1e6;
    state.counters["plain_MB"] = static_cast<double>(plain_bytes) / 1e6;
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_over_document"] = document > 0 ? static_cast<double>(peak) / static_cast<double>(document) : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(query_exp_select_vs_plain)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (const auto & [seconds, value] : large_table_rows(rows))
        column.points.insert(kvn::timespec{seconds, 0}, query::double_point(value));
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

namespace {

// A ranges reply as the nodes send the large table's rows: one range a day, a point a second.
std::vector<std::uint8_t> large_table_reply(std::size_t rows)
{
    constexpr std::size_t day = 86'400;
    std::vector<std::uint8_t> out;
    const auto put = [&](std::uint64_t v) {
        std::uint8_t bytes[kvn::serialization::max_varint_size];
        out.insert(out.end(), bytes, bytes + kvn::serialization::format_varint(bytes, v));
    };
    put((rows + day - 1) / day);
    for (std::size_t first = 0; first < rows; first += day)
    {
        const std::size_t points = std::min(day, rows - first);
        put(static_cast<std::uint64_t>(first_second + static_cast<std::int64_t>(first)) * 1000);
        put(points);
        for (std::size_t i = 0; i < points; ++i)
        {
            put(i * 1'000'000'000);
            const double value = std::sin(static_cast<double>(first + i) * 0.001) * 100.0;
            const auto * bytes = reinterpret_cast<const std::uint8_t *>(&value);
            out.insert(out.end(), bytes, bytes + sizeof value);
        }
    }
    return out;
}

// CPU seconds of the calling thread that `f` takes.
template <typename F>
double thread_cpu(F && f)
{
    const double start = kvn::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    f();
    return kvn::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
}

// Each iteration: the select plain, then gzip'd, each its bridge CPU; then each stage once on the
// benchmark's thread. Counters in ns a row; the peak is the highest of every query's, each counted
// from the memory before any query.
void query_exp_select_plain_and_gzip(benchmark::State & state)
{
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string select = "select value" + large_range(static_cast<std::int64_t>(rows));
    const std::string target = query_target(select, "js");
    kvn::bench::bridge_setup & s = setup();
    const std::size_t before = large_setup().memory_before_queries;
    const std::vector<std::uint8_t> reply = large_table_reply(rows);
    query::native_function_results fetched;
    fetched.column(value_function(), large_table().identifier) = fetched_column(rows);
    libdeflate_compressor * const compressor = libdeflate_alloc_compressor(http::server3::large_body_level);
    if (compressor == nullptr)
    {
        state.SkipWithError("no compressor");
        return;
    }

    double plain = 0, gzip = 0, decode = 0, grid = 0, c_rows = 0, json = 0, deflate = 0;
    std::size_t peak = 0, document = 0, compressed = 0;
    const auto ask = [&](const std::string & headers, std::size_t & body) {
        { std::ofstream("/proc/self/clear_refs") << "5"; } // resets the high-water mark
        const kvn::bench::cpu_split cpu(s.ring);
        const std::string answer = s.get(target, headers);
        const double bridge = cpu.elapsed().bridge;
        const std::size_t high = process_memory("VmHWM");
        peak = std::max(peak, high > before ? high - before : 0);
        if (!answer.starts_with("HTTP/1.0 200")) state.SkipWithError(("the query did not answer: " + answer.substr(0, 300)).c_str());
        body = answer.size() - std::min(answer.size(), answer.find("\r\n\r\n") + 4);
        return bridge;
    };
    for (auto _ : state)
    {
        plain += ask({}, document);
        gzip += ask("Accept-Encoding: gzip, deflate, br\r\n", compressed);

        decode += thread_cpu([&] {
            kvn::client::ts_ranges<double> ranges;
            kvn::serialization::input_range in(reply.data(), reply.size());
            if (kvn::client::read_ts_ranges(in, ranges)) state.SkipWithError("the reply did not decode");
            benchmark::DoNotOptimize(ranges.size());
        });
        query::select_result built;
        grid += thread_cpu([&] {
            if (query::evaluate_column_expression(large_table(), value_function(), fetched, 0, 1, built) != kvn_e_ok)
                state.SkipWithError("the column did not evaluate");
        });
        owned_result result;
        c_rows += thread_cpu([&] { result = c_result(built, rows); });
        std::string text;
        json += thread_cpu([&] { text = kvn::www::query_results_to_json(select, *result, kvn::www::query_date_format::js); });
        std::vector<std::uint8_t> out(libdeflate_gzip_compress_bound(compressor, text.size()));
        deflate += thread_cpu([&] {
            benchmark::DoNotOptimize(libdeflate_gzip_compress(compressor, text.data(), text.size(), out.data(), out.size()));
        });
    }
    libdeflate_free_compressor(compressor);
    const double all_rows = static_cast<double>(state.iterations() * rows);
    const auto per_row = [&](double seconds) { return seconds * 1e9 / all_rows; };
    state.counters["bridge_ns_per_row_plain"] = per_row(plain);
    state.counters["bridge_ns_per_row_gzip"] = per_row(gzip);
    state.counters["stage_decode_ns"] = per_row(decode);
    state.counters["stage_grid_ns"] = per_row(grid);
    state.counters["stage_c_rows_ns"] = per_row(c_rows);
    state.counters["stage_json_ns"] = per_row(json);
    state.counters["stage_gzip_ns"] = per_row(deflate);
    state.counters["document_MB"] = static_cast<double>(document) / 1e6;
    state.counters["gzip_MB"] = static_cast<double>(compressed) / 1e6;
    state.counters["peak_over_document"] = document > 0 ? static_cast<double>(peak) / static_cast<double>(document) : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(query_exp_select_plain_and_gzip)->Arg(10'000)->Arg(large_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
