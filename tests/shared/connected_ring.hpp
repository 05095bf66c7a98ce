#pragma once

// A simulated ring of GetParam() nodes holding what the test stores in it before it starts, and a
// handle connected to it: the fixture of the tests that ask a ring through the client library.

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <memory>
#include <string>

namespace kvn::testing {

class connected_ring : public ::testing::TestWithParam<std::size_t>
{
protected:
    // Stores the test's data in the ring, which is not listening yet.
    virtual void seed(kvn::simcluster::cluster &) {}

    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<kvn::simcluster::cluster>(GetParam());
        ASSERT_NO_FATAL_FAILURE(seed(*ring));
        ASSERT_FALSE(ring->start());
        h = std::make_unique<kvn::client::handle>(10);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    }

    void TearDown() override
    {
        h.reset();
        if (ring) ring->stop();
    }

    std::unique_ptr<kvn::simcluster::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
};

} // namespace kvn::testing
