// Batches of 100 carrier requests over a simulated ring of three nodes on loopback: the latency of
// one batch (p50 and p99 of the dispatch, token and grouping included) and the batches per second
// that 16 threads sharing one handle get through.

#include "kvn/alias.hpp"
#include "kvn/client/core/batch.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace chord = kvn::chord;

constexpr std::size_t requests_per_batch = 100;

// The ring, a connected handle and the keys of one batch, made once for the whole program.
struct bench_ring
{
    kvn::simcluster::cluster ring{3};
    std::unique_ptr<kvn::client::handle> h;
    std::vector<kvn::id> keys;

    bench_ring()
    {
        if (sodium_init() < 0) throw std::runtime_error("cannot start the cryptographic library");
        if (ring.start()) throw std::runtime_error("cannot start the simulated cluster");
        h = std::make_unique<kvn::client::handle>(30);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring.at(0).listening_endpoint());
        if (kvn_connect(h.get(), uri.c_str()) != kvn_e_ok) throw std::runtime_error("cannot connect");
        for (std::size_t i = 0; i < requests_per_batch; ++i)
            keys.push_back(kvn::alias_hash(("bench.entry." + std::to_string(i)).c_str()));
    }

    ~bench_ring()
    {
        h.reset();
        ring.stop();
    }

    // One whole batch: token, requests, grouping, dispatch. False on any failure.
    bool run_batch()
    {
        kvn::client::transaction_token token;
        if (kvn::client::make_transaction_token(token, *h, keys.front(), false, false) != kvn_e_ok) return false;
        chord::carrier_requests requests;
        requests.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            auto built = kvn::client::make_state_carrier_request(keys[i], 3, i, token.stamp);
            if (built.error) return false;
            requests.push_back(built.request);
            token.payload_owners.push_back(std::move(built.payload_owner));
        }
        if (token.group_requests_by_node(0, requests, true)) return false;
        std::vector<kvn_operation_t> ops(keys.size());
        for (auto & op : ops)
        {
            op = kvn_operation_t{};
            op.type = kvn_op_has_tag;
        }
        auto data = std::make_shared<kvn::client::update_results_data>(
            kvn::client::update_results_data{&h->tracker(), ops.data(), ops.size()});
        return !h->dispatch_carrier_batch<kvn::client::update_results_batch_policy>(token, data);
    }
};

bench_ring & shared_ring()
{
    static bench_ring r;
    return r;
}

void BM_batch_of_100_over_three_nodes(benchmark::State & state)
{
    auto & r = shared_ring();
    std::vector<double> micros;
    for (auto _ : state)
    {
        const auto began = std::chrono::steady_clock::now();
        if (!r.run_batch())
        {
            state.SkipWithError("a batch failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * requests_per_batch));
}
BENCHMARK(BM_batch_of_100_over_three_nodes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_batches_from_16_threads_on_one_handle(benchmark::State & state)
{
    auto & r = shared_ring();
    for (auto _ : state)
    {
        if (!r.run_batch())
        {
            state.SkipWithError("a batch failed");
            break;
        }
    }
    // Items are batches here: items per second is batches per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_batches_from_16_threads_on_one_handle)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
