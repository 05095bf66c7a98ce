// gzip on the bridge's own kinds of body, from 1 KiB to some 50 MB: the console page, node and
// cluster status documents, past-status documents, find and query documents, taken from a bridge in
// this process in front of a simulated three-node cluster seeded with the demo data, statistics
// history, a large tag and the one-million-row table.
//
// Each body is compressed whole, once per iteration, by zlib at level 9 (the size every other engine
// is held to), by libdeflate at each of its levels, and by the request handler itself (the engine
// and level it picks for the size). Counters: the body's size, the gzip stream's size, and that size
// over zlib 9's ("vs_zlib9", at most 1 wherever the handler's choice is to hold).
//
// Full run: about ten minutes. The smoke run (see CMakeLists.txt) takes two small bodies only.

#include "bridge_bench.hpp"

#include "kvn/simcluster/demo_data.hpp"
#include "kvn/simcluster/statistics.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <boost/asio/ip/address.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;

// The rows of the large time series seeded below, and the number of entries given the tag 'big',
// which find_100000 asks for.
constexpr std::size_t gzip_bench_large_rows = 1'000'000;
constexpr std::size_t gzip_bench_big_tag = 100'000;

// Percent-encodes every byte except letters, digits, parentheses, underscore and hyphen, in
// upper-case hex: "find(tag='big')" becomes "find(tag%3D%27big%27)", and a space becomes %20.
std::string gzip_bench_encoded(const std::string & text)
{
    std::string out;
    for (const char c : text)
    {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '_' || c == '-')
            out += c;
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// One kind of body: its name in the benchmark's, and the target that asks it (the node's endpoint
// given) -- or, for the console page, nothing.
struct body_kind
{
    const char * name;
    // Null only for the console page, which body_of reads from KVN_CONSOLE_DIR instead of asking
    // the bridge. Every other kind is given the first node's endpoint as text.
    std::string (*target)(const std::string & node);
};

// A select over the large time series from 2020-01-01 for `rows` seconds, encoded, with the given
// date format: rows = 20 asks for "in range(2020-01-01, +20s)".
std::string select_target(std::size_t rows, const char * date_format)
{
    return "/query_exp?query="
           + gzip_bench_encoded("select value from " + std::string(sim::large_ts_table) + " in range(2020-01-01, +"
                                + std::to_string(rows) + "s)")
           + "&date_format=" + date_format;
}

// History ranges end at noon, 2017-01-01, local time (the seeded history's last minute).
const std::vector<body_kind> & body_kinds()
{
    // Built once, in this order, which is also the order the benchmarks are registered in. Names
    // must be unique: body_of and zlib9_size_of key their cached results by name, so two kinds
    // sharing a name would share a body.
    static const std::vector<body_kind> kinds = {
        {"console_index_html", nullptr},
        {"global_status", [](const std::string &) { return std::string("/global_status"); }},
        {"config", [](const std::string &) { return std::string("/config"); }},
        {"cluster_status", [](const std::string &) { return std::string("/cluster_status"); }},
        {"history_10min",
         [](const std::string & n) { return "/history?daemon=" + n + "&start=201701011150&end=201701011200&callback=cb"; }},
        {"history_20min",
         [](const std::string & n) { return "/history?daemon=" + n + "&start=201701011140&end=201701011200&callback=cb"; }},
        {"history_2h",
         [](const std::string & n) { return "/history?daemon=" + n + "&start=201701011000&end=201701011200&callback=cb"; }},
        {"history_48h",
         [](const std::string & n) { return "/history?daemon=" + n + "&start=201612301200&end=201701011200&callback=cb"; }},
        {"history_14d",
         [](const std::string & n) { return "/history?daemon=" + n + "&start=201612181200&end=201701011200&callback=cb"; }},
        {"cluster_history_30min", [](const std::string & n) {
             return "/cluster_history?daemon=" + n + "&start=201701011130&end=201701011200&callback=cb";
         }},
        {"cluster_history_2h", [](const std::string & n) {
             return "/cluster_history?daemon=" + n + "&start=201701011000&end=201701011200&callback=cb";
         }},
        {"cluster_history_48h", [](const std::string & n) {
             return "/cluster_history?daemon=" + n + "&start=201612301200&end=201701011200&callback=cb";
         }},
        {"get_demo_table", [](const std::string &) { return std::string("/get?alias=demo_table"); }},
        {"get_text_blob_1MiB", [](const std::string &) { return std::string("/get?alias=gzip_bench_text"); }},
        {"get_random_blob_1MiB", [](const std::string &) { return std::string("/get?alias=gzip_bench_random"); }},
        {"find_100", [](const std::string &) { return "/query_find?query=" + gzip_bench_encoded("find(tag='demo_three')"); }},
        {"find_300", [](const std::string &) { return "/query_find?query=" + gzip_bench_encoded("find(tag='demo_all')"); }},
        {"find_100000", [](const std::string &) { return "/query_find?query=" + gzip_bench_encoded("find(tag='big')"); }},
        {"query_demo_ts", [](const std::string &) {
             // The demo_ts pair and the rooms pair below each send one query twice, changing only
             // date_format, so each pair compares the js and native forms of the same answer.
             return "/query_exp?query=" + gzip_bench_encoded("select * from demo_ts in range(1969-12-30, +8d)")
                    + "&date_format=js";
         }},
        {"query_demo_ts_native", [](const std::string &) {
             return "/query_exp?query=" + gzip_bench_encoded("select * from demo_ts in range(1969-12-30, +8d)")
                    + "&date_format=native";
         }},
        {"query_rooms_js", [](const std::string &) {
             return "/query_exp?query=" + gzip_bench_encoded("select temperature, humidity from find(tag='demo_rooms') "
                                                             "in range(2017-01-01, +2d)")
                    + "&date_format=js";
         }},
        {"query_rooms_native", [](const std::string &) {
             return "/query_exp?query=" + gzip_bench_encoded("select temperature, humidity from find(tag='demo_rooms') "
                                                             "in range(2017-01-01, +2d)")
                    + "&date_format=native";
         }},
        {"select_20_js", [](const std::string &) { return select_target(20, "js"); }},
        {"select_100_js", [](const std::string &) { return select_target(100, "js"); }},
        {"select_150_js", [](const std::string &) { return select_target(150, "js"); }},
        {"select_200_js", [](const std::string &) { return select_target(200, "js"); }},
        {"select_200_native", [](const std::string &) { return select_target(200, "native"); }},
        {"select_300_js", [](const std::string &) { return select_target(300, "js"); }},
        {"select_1000_js", [](const std::string &) { return select_target(1000, "js"); }},
        {"select_10000_js", [](const std::string &) { return select_target(10000, "js"); }},
        {"select_10000_native", [](const std::string &) { return select_target(10000, "native"); }},
        {"select_100000_js", [](const std::string &) { return select_target(100000, "js"); }},
        {"select_300000_js", [](const std::string &) { return select_target(300000, "js"); }},
        {"select_1000000_js", [](const std::string &) { return select_target(1000000, "js"); }},
        {"select_1000000_native", [](const std::string &) { return select_target(1000000, "native"); }},
    };
    return kinds;
}

kvn::bench::bridge_setup & gzip_bench_setup()
{
    static kvn::bench::bridge_setup s([](sim::cluster & ring) {
        // Seeded before the ring starts: the demo data, the one-million-row series, 100,000
        // entries tagged 'big', and two blobs of at least 1 MiB each.
        sim::seed_demo_data(ring);
        sim::seed_large_time_series(ring, gzip_bench_large_rows);
        std::vector<std::string> aliases;
        aliases.reserve(gzip_bench_big_tag);
        for (std::size_t i = 0; i < gzip_bench_big_tag; ++i) aliases.push_back("big_entry_" + std::to_string(i));
        ring.entries().tag_many(aliases, "big");
        // Blobs come as Base64: of text lines, and of bytes that do not compress.
        std::string text, random_bytes;
        // Lines are appended until the text reaches 1 MiB (1u << 20 = 1048576 bytes), so it ends a
        // little past that size. The first line is "1577836800,sensor-000,0.000,ok".
        for (std::size_t i = 0; text.size() < (1u << 20); ++i)
            text += fmt::format("{},sensor-{:03},{:.3f},ok\n", 1577836800 + i, i % 97, static_cast<double>(i % 1000) * 0.37);
        // A xorshift generator (shifts 13, 7 and 17) from a fixed seed, so the 1 MiB of bytes is
        // the same on every run. Each step keeps only its low byte.
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < (1u << 20); ++i)
        {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            random_bytes += static_cast<char>(x);
        }
        ring.put_blob("gzip_bench_text", text);
        ring.put_blob("gzip_bench_random", random_bytes);
    });
    static const bool history = [] {
        // Seeded once, after the constructor has started the ring: 14 days of statistics ending
        // 2017-01-01 12:00. The history_14d target, which starts at 201612181200, covers all of
        // it.
        sim::seed_statistics_history(s.ring, kvn::calendar_to_ticks(2017, 1, 1, 12, 0, 0), std::chrono::hours(14 * 24));
        return true;
    }();
    (void)history;
    return s;
}

// The body of a kind, asked once and kept.
const std::string & body_of(const body_kind & kind)
{
    // One lock covers the whole fetch, network request included, so concurrent first calls fetch
    // each body only once. std::map never moves its values, so references handed out earlier stay
    // valid as bodies are added.
    static std::mutex mutex;
    static std::map<std::string, std::string> bodies;
    const std::lock_guard lock(mutex);
    const auto found = bodies.find(kind.name);
    if (found != bodies.end()) return found->second;

    std::string body;
    if (kind.target == nullptr)
    {
        // The file is read whole, in binary; a missing or empty file throws instead of
        // benchmarking an empty body.
        std::ifstream in(KVN_CONSOLE_DIR "/index.html", std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (body.empty()) throw std::runtime_error("no console page at " KVN_CONSOLE_DIR);
    }
    else
    {
        kvn::bench::bridge_setup & s = gzip_bench_setup();
        const std::string node = kvn::network::endpoint_to_string(s.ring.at(0).listening_endpoint());
        const std::string reply = s.get(kind.target(node));
        // The reply is everything the connection sent, read until the socket ends. Anything but a
        // 200, or a reply with no blank line after the head, throws; the body is whatever follows
        // the four bytes of that blank line.
        const std::size_t head_end = reply.find("\r\n\r\n");
        if (!reply.starts_with("HTTP/1.0 200") || head_end == std::string::npos)
            throw std::runtime_error(std::string(kind.name) + " did not answer: " + reply.substr(0, 300));
        body = reply.substr(head_end + 4);
    }
    return bodies.emplace(kind.name, std::move(body)).first->second;
}

// One gzip stream at zlib's level 9, with a state reset for each body as the bridge keeps one.
std::size_t zlib9_size(const std::string & body)
{
    struct reused_stream
    {
        z_stream s{};
        // windowBits 31 is 15 plus 16, which makes zlib write a gzip header and trailer instead of
        // a zlib one; memory level 8 and the default strategy complete the setup.
        reused_stream() { deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY); }
        ~reused_stream() { deflateEnd(&s); }
    };
    // thread_local, so each thread keeps its own stream and output buffer. deflateReset clears the
    // stream's state for the next body without freeing what deflateInit2 allocated.
    thread_local reused_stream stream;
    thread_local std::string out;
    z_stream & s = stream.s;
    deflateReset(&s);
    // deflateBound is zlib's bound on what one Z_FINISH over the whole input can produce, so a
    // single deflate call should reach Z_STREAM_END; any other result throws.
    out.resize(deflateBound(&s, static_cast<uLong>(body.size())));
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    s.avail_in = static_cast<uInt>(body.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib did not finish");
    // total_out counts from the last reset, so it is this body's gzip size alone.
    return s.total_out;
}

std::size_t zlib9_size_of(const body_kind & kind)
{
    static std::mutex mutex;
    static std::map<std::string, std::size_t> sizes;
    // The body is fetched before this lock is taken, so body_of's mutex and this one are never
    // held together. The zlib size is then computed once per kind, under this lock.
    const std::string & body = body_of(kind);
    const std::lock_guard lock(mutex);
    const auto found = sizes.find(kind.name);
    if (found != sizes.end()) return found->second;
    return sizes.emplace(kind.name, zlib9_size(body)).first->second;
}

void report(benchmark::State & state, const body_kind & kind, std::size_t out_size)
{
    const std::string & body = body_of(kind);
    // Bytes count the uncompressed input, so throughput is measured over the body: 100 iterations
    // of a 1 MiB body count as 100 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["in_bytes"] = static_cast<double>(body.size());
    state.counters["out_bytes"] = static_cast<double>(out_size);
    // The kind's size at zlib level 9 is computed once and cached; 900 bytes against zlib's 1000
    // gives 0.9.
    state.counters["vs_zlib9"] = static_cast<double>(out_size) / static_cast<double>(zlib9_size_of(kind));
}

void zlib_level_9(benchmark::State & state, const body_kind & kind)
{
    const std::string & body = body_of(kind);
    std::size_t out = 0;
    // Every iteration compresses the same body, so the size kept from the last one is the one
    // reported.
    for (auto _ : state) out = zlib9_size(body);
    report(state, kind, out);
}

void libdeflate_level(benchmark::State & state, const body_kind & kind, int level)
{
    const std::string & body = body_of(kind);
    // One compressor and one output buffer, sized by libdeflate's bound for this level and body.
    // Both are made outside the loop, so the loop times compression alone.
    libdeflate_compressor * compressor = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_gzip_compress_bound(compressor, body.size()), '\0');
    std::size_t size = 0;
    for (auto _ : state) size = libdeflate_gzip_compress(compressor, body.data(), body.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    // libdeflate_gzip_compress returns 0 when its output does not fit the buffer it was given.
    if (size == 0) state.SkipWithError("libdeflate's output did not fit its bound");
    report(state, kind, size);
}

// The whole answer of the request handler over a body its route gives, as a worker makes it.
void handler_choice(benchmark::State & state, const body_kind & kind)
{
    const std::string & body = body_of(kind);
    const kvn::network::endpoint remote{boost::asio::ip::make_address("127.0.0.1"), 2836};
    // The route callback answers any route with the cached body as a 200 JSON reply, so the
    // handler's own encoding choice is the only thing that varies from kind to kind.
    const http::server3::request_handler handler(
        "/srv/console", remote, {}, {}, [&body](const kvn::www::route &, const kvn::www::credentials &) {
            return kvn::www::route_reply{200, body, "application/json"};
        });
    http::server3::request req;
    req.method = "GET";
    // Any request that reaches the callback will do. The Accept-Encoding header offers gzip, which
    // leaves the handler to pick its engine and level for the body's size.
    req.uri = "/global_status";
    req.headers.push_back({"Accept-Encoding", "gzip, deflate, br"});
    std::size_t size = 0;
    for (auto _ : state)
    {
        http::server3::reply rep;
        handler.handle_request(req, rep);
        // `rep` is new on each pass, and its content is the encoded body the handler produced;
        // that size is what gets reported.
        size = rep.content.size();
        benchmark::DoNotOptimize(rep);
    }
    report(state, kind, size);
}

// Registers fourteen benchmarks per kind at static initialisation: zlib 9, libdeflate levels 1
// through 12, and the handler, with names like "gzip/config/libdeflate7". No body is fetched and
// no ring is started here; that happens when a benchmark first asks for its body.
const bool gzip_bench_registered = [] {
    for (const body_kind & kind : body_kinds())
    {
        const std::string prefix = std::string("gzip/") + kind.name + "/";
        benchmark::RegisterBenchmark((prefix + "zlib9").c_str(), zlib_level_9, kind)
            ->Unit(benchmark::kMicrosecond);
        for (int level = 1; level <= 12; ++level)
        {
            benchmark::RegisterBenchmark((prefix + "libdeflate" + std::to_string(level)).c_str(), libdeflate_level,
                                         kind, level)
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark((prefix + "handler").c_str(), handler_choice, kind)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
