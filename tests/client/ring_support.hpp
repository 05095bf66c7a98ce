#pragma once

// Test support shared by the client suites that talk to a simulated ring.

#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <cstddef>
#include <string>

namespace kvn::test {

// The cluster URI that reaches node `i` of the ring.
inline std::string uri_of(const kvn::simcluster::cluster & ring, std::size_t i)
{
    return "kvn://" + kvn::network::endpoint_to_string(ring.at(i).listening_endpoint());
}

// `n` copies of one byte in the blank-separated hex form the byte tables use, each led by a blank.
inline std::string repeat(const char * hex_byte, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(" ") + hex_byte;
    return out;
}

} // namespace kvn::test
