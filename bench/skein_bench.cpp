// Skein-256 alias hashing: the id of a short alias, and raw throughput on 1 KiB.
#include "kvn/alias.hpp"
#include "kvn/skein.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void alias_id_16_bytes(benchmark::State & state)
{
    const std::string alias = "sensor.0042.temp";  // 16 bytes, hashed with its NUL
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(kvn::alias_hash(alias));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(alias_id_16_bytes);

void skein256_1_kib(benchmark::State & state)
{
    const std::vector<std::uint8_t> input(1024, 0x5A);
    std::uint8_t digest[32];
    for (auto _ : state)
    {
        kvn::skein256_context ctx;
        kvn::skein256_init(ctx, 256);
        kvn::skein256_update(ctx, input.data(), input.size());
        kvn::skein256_final(ctx, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(skein256_1_kib);

} // namespace
