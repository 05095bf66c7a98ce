// /query_find end to end: one tag on 100,000 entries spread over three simulated nodes, asked of
// a bridge in this process over loopback HTTP. Besides the time per query and the entries per
// second, the counters split the CPU time between the simulated nodes (their I/O thread) and the
// rest of the process: the bridge, and the benchmark's own HTTP client reading the reply.

#include "kvn/simcluster/cluster.hpp"
#include "kvn/www/bridge_config.hpp"
#include "kvn/www/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = kvn::simcluster;

constexpr std::size_t tagged_entries = 100000;

double cpu_seconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The ring with its tagged entries and a bridge in front of it, made once for every run.
class find_setup
{
public:
    find_setup() : ring(3)
    {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        std::vector<std::string> aliases;
        aliases.reserve(tagged_entries);
        for (std::size_t i = 0; i < tagged_entries; ++i) aliases.push_back("bench_entry_" + std::to_string(i));
        ring.entries().tag_many(aliases, "bench");
        if (ring.start()) throw std::runtime_error("the simulated cluster did not start");
        if (!ring.run_on_io_thread([this] { pthread_getcpuclockid(pthread_self(), &nodes_clock); }))
            throw std::runtime_error("no node thread");

        kvn::www::bridge_config config;
        config.listen_on = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        config.remote_node = ring.at(0).listening_endpoint();
        config.threads = 2;
        config.logger.log_level = kvn::log::level::warning;
        bridge = std::make_unique<http::server3::server>(config);
        bridge_thread = std::thread([this] { bridge->run(); });
    }
    ~find_setup()
    {
        bridge->stop();
        bridge_thread.join();
        bridge.reset();
        ring.stop();
    }

    // The whole reply, head and body.
    std::string get(const std::string & target) const
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(bridge->local_endpoint());
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        std::string reply;
        char chunk[65536];
        boost::system::error_code ec;
        while (!ec) reply.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
        return reply;
    }

    sim::cluster ring;
    clockid_t nodes_clock{};
    std::unique_ptr<http::server3::server> bridge;
    std::thread bridge_thread;
};

find_setup & setup()
{
    static find_setup s;
    return s;
}

void query_find_100k(benchmark::State & state)
{
    find_setup & s = setup();
    const std::string target = "/query_find?query=find(tag%3D%27bench%27)";
    const std::string first = s.get(target);
    if (!first.starts_with("HTTP/1.0 200") || first.find("bench_entry_99999\"") == std::string::npos)
    {
        state.SkipWithError("the find query did not answer with every entry");
        return;
    }

    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double nodes_before = cpu_seconds(s.nodes_clock);
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        const std::string reply = s.get(target);
        bytes += reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before;
    const double nodes = cpu_seconds(s.nodes_clock) - nodes_before;
    const auto n = static_cast<double>(state.iterations());

    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tagged_entries));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_ms_per_query"] = process * 1e3 / n;
    state.counters["nodes_cpu_ms_per_query"] = nodes * 1e3 / n;
    state.counters["bridge_cpu_ms_per_query"] = (process - nodes) * 1e3 / n;
    state.counters["nodes_cpu_share"] = process > 0 ? nodes / process : 0;
}
BENCHMARK(query_find_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
