/*
 * Owns a simulated cluster of the given node count and a client handle connected to its first
 * node; the destructor drops the handle before stopping the nodes.
 */
#include "find_ring.hpp"

#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <string>

namespace kvn::test {

find_ring::find_ring(std::size_t nodes) : _ring(std::make_unique<kvn::simcluster::cluster>(nodes)) {}

find_ring::~find_ring()
{
    _handle.reset();
    _ring->stop();
}

kvn::simcluster::entry_store & find_ring::entries() { return _ring->entries(); }

bool find_ring::start()
{
    // A nonzero result from the cluster's start is treated as failure, and then no handle is made.
    if (_ring->start()) return false;
    _handle = std::make_shared<kvn::client::handle>(10);
    const std::string uri = "kvn://" + kvn::network::endpoint_to_string(_ring->at(0).listening_endpoint());
    return kvn_connect(_handle.get(), uri.c_str()) == kvn_e_ok;
}

} // namespace kvn::test
