// /query_find end to end: one tag on 100,000 entries spread over three simulated nodes, asked of
// a bridge in this process over loopback HTTP. Besides the time per query and the entries per
// second, the counters split the CPU time between the simulated nodes (their threads), the
// benchmark's own HTTP client reading the reply, and the bridge.

#include "bridge_bench.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;

constexpr std::size_t tagged_entries = 100000;

kvn::bench::bridge_setup & setup()
{
    static kvn::bench::bridge_setup s([](sim::cluster & ring) {
        std::vector<std::string> aliases;
        aliases.reserve(tagged_entries);
        for (std::size_t i = 0; i < tagged_entries; ++i) aliases.push_back("bench_entry_" + std::to_string(i));
        ring.entries().tag_many(aliases, "bench");
    });
    return s;
}

void query_find_100k(benchmark::State & state)
{
    kvn::bench::time_queries(state, setup(), "/query_find?query=find(tag%3D%27bench%27)", tagged_entries,
                             [](const std::string & reply) { return reply.find("bench_entry_99999\"") != std::string::npos; });
}
BENCHMARK(query_find_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
