#pragma once

// A simulated ring holding the demo time series, a connected handle and a token for the series:
// the fixture of the end-to-end time-series tests, parameterised by the number of nodes.

#include "connected_ring.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kvn::testing {

// The demo series' points: times six hours apart from two days before 1970, values.
inline kvn::timespec demo_time_of(std::size_t i)
{
    return {kvn::simcluster::demo_ts_first_second + kvn::simcluster::demo_ts_step_seconds * static_cast<std::int64_t>(i),
            0};
}
inline double demo_value_of(std::size_t i) { return 0.5 * static_cast<double>(i) - 4.0; } // but NaN at 5
inline std::int64_t demo_counter_of(std::size_t i) { return static_cast<std::int64_t>(i * i) - 100; }

class ts_demo_ring : public connected_ring
{
protected:
    void seed(kvn::simcluster::cluster & r) override { series = kvn::simcluster::seed_demo_time_series(r); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(connected_ring::SetUp());
        ASSERT_EQ(kvn::client::make_transaction_token(token, *h, series, false, false), kvn_e_ok);
    }

    template <typename Record>
    static Record record(std::int32_t kind, kvn_ts_range_t range)
    {
        Record r{};
        r.type = kind;
        r.range = range;
        return r;
    }

    kvn::client::transaction_token token;
    kvn::id series{};
};

} // namespace kvn::testing
