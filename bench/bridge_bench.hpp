#pragma once

// What the end-to-end benchmarks share: a simulated three-node ring seeded by the caller, a bridge
// in this process in front of it, a loopback HTTP client, and the CPU clocks that split the time
// between the nodes' threads, the client (the benchmark's own thread) and the bridge.

#include "kvn/simcluster/cluster.hpp"
#include "kvn/www/http/server.hpp"
#include "kvn/www/program/bridge_config.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvn::bench {

inline double cpu_seconds(clockid_t clock)
{
    ::timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The ring, seeded before it starts, and a bridge in front of it; made once per process.
class bridge_setup
{
public:
    explicit bridge_setup(const std::function<void(kvn::simcluster::cluster &)> & seed) : ring(3)
    {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        seed(ring);
        if (ring.start()) throw std::runtime_error("the simulated cluster did not start");

        kvn::www::bridge_config config;
        config.listen_on = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        config.remote_node = ring.at(0).listening_endpoint();
        config.threads = 2;
        config.logger.log_level = kvn::log::level::warning;
        bridge = std::make_unique<http::server3::server>(config);
        bridge_thread = std::thread([this] { bridge->run(); });
    }
    bridge_setup(const bridge_setup &) = delete;
    bridge_setup & operator=(const bridge_setup &) = delete;
    ~bridge_setup()
    {
        bridge->stop();
        bridge_thread.join();
        bridge.reset();
        ring.stop();
    }

    // The reply's length, head and body; `head` gets its first bytes. The body is not kept, so that
    // the process's memory is the ring's and the bridge's.
    std::size_t get_discarding(const std::string & target, std::string & head) const
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(bridge->local_endpoint());
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        head.clear();
        std::size_t size = 0;
        char chunk[65536];
        boost::system::error_code ec;
        while (!ec)
        {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (head.size() < 512) head.append(chunk, std::min(n, 512 - head.size()));
            size += n;
        }
        return size;
    }

    // The whole reply, head and body. `headers`: header lines, each ending in CR LF.
    std::string get(const std::string & target, const std::string & headers = {}) const
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(bridge->local_endpoint());
        const std::string request = "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        std::string reply;
        char chunk[65536];
        boost::system::error_code ec;
        while (!ec) reply.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
        return reply;
    }

    kvn::simcluster::cluster ring;
    std::unique_ptr<http::server3::server> bridge;
    std::thread bridge_thread;
};

inline double cpu_seconds(const kvn::simcluster::cluster & ring)
{
    return std::chrono::duration<double>(ring.cpu_time()).count();
}

// CPU time taken while it lives: the whole process, the nodes' threads, and the thread that made it
// (the benchmark's client); the bridge's is what is left.
class cpu_split
{
public:
    explicit cpu_split(const kvn::simcluster::cluster & ring)
        : _ring(ring), _process(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)), _nodes(cpu_seconds(ring)),
          _client(cpu_seconds(CLOCK_THREAD_CPUTIME_ID))
    {
    }

    struct seconds
    {
        double process, nodes, client, bridge;
    };

    // Taken so far; the bridge's is the process's less the nodes' and the client's.
    seconds elapsed() const
    {
        const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - _process;
        const double nodes = cpu_seconds(_ring) - _nodes;
        const double client = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - _client;
        return {process, nodes, client, process - nodes - client};
    }

    // Per query, in the state's counters; `rows` is the rows one query reads.
    void report(benchmark::State & state, std::size_t rows) const
    {
        const auto [process, nodes, client, bridge] = elapsed();
        const auto n = static_cast<double>(state.iterations());
        const double all_rows = n * static_cast<double>(rows);
        state.counters["cpu_ms_per_query"] = process * 1e3 / n;
        state.counters["nodes_cpu_ms_per_query"] = nodes * 1e3 / n;
        state.counters["client_cpu_ms_per_query"] = client * 1e3 / n;
        state.counters["bridge_cpu_ms_per_query"] = bridge * 1e3 / n;
        state.counters["nodes_cpu_share"] = process > 0 ? nodes / process : 0;
        state.counters["nodes_rows_per_cpu_s"] = nodes > 0 ? all_rows / nodes : 0;
        state.counters["bridge_rows_per_cpu_s"] = bridge > 0 ? all_rows / bridge : 0;
    }

private:
    const kvn::simcluster::cluster & _ring;
    double _process;
    double _nodes;
    double _client;
};

// Asks the target once per iteration, with the header lines given, after a first answer that
// `check` accepts (or else the benchmark stops with an error); items are `rows` per query, bytes the
// whole replies.
template <typename Check>
void time_queries(benchmark::State & state, const bridge_setup & s, const std::string & target, std::size_t rows,
                  Check && check, const std::string & headers = {})
{
    const std::string first = s.get(target, headers);
    if (!first.starts_with("HTTP/1.0 200") || !check(first))
    {
        state.SkipWithError(("the query did not answer as expected: " + first.substr(0, 300)).c_str());
        return;
    }

    const cpu_split cpu(s.ring);
    std::size_t bytes = 0;
    for (auto _ : state)
    {
        const std::string reply = s.get(target, headers);
        bytes += reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    cpu.report(state, rows);
}

} // namespace kvn::bench
