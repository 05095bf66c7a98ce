#pragma once

// A simulated ring holding the demo time series, a connected handle and a token for the series:
// the fixture of the end-to-end time-series tests, parameterised by the number of nodes.

#include "kvn/client/handle.hpp"
#include "kvn/client/transaction.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kvn::testing {

// The demo series' points: times six hours apart from two days before 1970, values.
inline kvn::timespec demo_time_of(std::size_t i)
{
    return {kvn::simcluster::demo_ts_first_second + kvn::simcluster::demo_ts_step_seconds * static_cast<std::int64_t>(i),
            0};
}
inline double demo_value_of(std::size_t i) { return 0.5 * static_cast<double>(i) - 4.0; } // but NaN at 5
inline std::int64_t demo_counter_of(std::size_t i) { return static_cast<std::int64_t>(i * i) - 100; }

class ts_demo_ring : public ::testing::TestWithParam<std::size_t>
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<kvn::simcluster::cluster>(GetParam());
        series = kvn::simcluster::seed_demo_time_series(*ring);
        ASSERT_FALSE(ring->start());
        h = std::make_unique<kvn::client::handle>(10);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
        ASSERT_EQ(kvn::client::make_transaction_token(token, *h, series, false, false), kvn_e_ok);
    }

    void TearDown() override
    {
        h.reset();
        ring->stop();
    }

    template <typename Record>
    static Record record(std::int32_t kind, kvn_ts_range_t range)
    {
        Record r{};
        r.type = kind;
        r.range = range;
        return r;
    }

    std::unique_ptr<kvn::simcluster::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
    kvn::client::transaction_token token;
    kvn::id series{};
};

} // namespace kvn::testing
