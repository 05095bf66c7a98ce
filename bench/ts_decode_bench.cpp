// A ranges reply of 1 M double points decoded into the C point array (the reader, then the
// conversion into one tracked array, then its release), against memcpy over the same reply bytes.
// The decode figure is points per second and reply bytes per second; the memcpy figure is bytes per
// second, so their ratio is the decode's fraction of memcpy.

#include "kvn/client/timeseries/results.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t ranges = 100;
constexpr std::size_t points_per_range = 10'000;

void put_varint(std::vector<std::uint8_t> & out, std::uint64_t v)
{
    // Formatted straight into the tail, which is then cut to the bytes written.
    const std::size_t at = out.size();
    out.resize(at + kvn::serialization::max_varint_size);
    out.resize(at + kvn::serialization::format_varint(out.data() + at, v));
}

// One point a millisecond from 2026 on: offsets grow by 1,000,000 ns within each range.
const std::vector<std::uint8_t> & reply()
{
    static const std::vector<std::uint8_t> payload = [] {
        std::vector<std::uint8_t> out;
        put_varint(out, ranges);
        std::int64_t base = 1'767'225'600'000;
        for (std::size_t r = 0; r < ranges; ++r, base += static_cast<std::int64_t>(points_per_range))
        {
            put_varint(out, static_cast<std::uint64_t>(base));
            put_varint(out, points_per_range);
            for (std::size_t i = 0; i < points_per_range; ++i)
            {
                put_varint(out, i * 1'000'000);
                const double value = static_cast<double>(i) * 0.25;
                const auto * bytes = reinterpret_cast<const std::uint8_t *>(&value);
                out.insert(out.end(), bytes, bytes + 8);
            }
        }
        return out;
    }();
    return payload;
}

void decode_into_c_points(benchmark::State & state)
{
    const std::vector<std::uint8_t> & payload = reply();
    kvn::client::tracker t;
    for (auto _ : state)
    {
        kvn::client::ts_ranges<double> map;
        kvn::serialization::input_range in(payload.data(), payload.size());
        if (kvn::client::read_ts_ranges(in, map)) state.SkipWithError("reply did not decode");
        kvn_ts_double_point_t * points = nullptr;
        std::uint64_t count = 0;
        if (kvn::client::points_to_c(t, map, points, count) != kvn_e_ok || count != ranges * points_per_range)
        {
            state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(points);
        kvn::client::release_tracked_buffer(t, points);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ranges * points_per_range));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    state.counters["reply_bytes"] = static_cast<double>(payload.size());
}

void memcpy_reply_bytes(benchmark::State & state)
{
    const std::vector<std::uint8_t> & payload = reply();
    std::vector<std::uint8_t> copy(payload.size());
    for (auto _ : state)
    {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

} // namespace

BENCHMARK(decode_into_c_points)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memcpy_reply_bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
