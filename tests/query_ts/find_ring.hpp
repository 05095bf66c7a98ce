#pragma once

// A simulated ring and a handle connected to it, for the find queries' tests.

#include "kvn/simcluster/entry_store.hpp"

#include <cstddef>
#include <memory>

namespace kvn::client {
class handle;
}
namespace kvn::simcluster {
class cluster;
}

namespace kvn::test {

class find_ring
{
public:
    explicit find_ring(std::size_t nodes);
    ~find_ring();

    kvn::simcluster::entry_store & entries();
    // Starts the nodes and connects the handle to the first one; false when either fails.
    bool start();
    kvn::client::handle & handle() { return *_handle; }

private:
    std::unique_ptr<kvn::simcluster::cluster> _ring;
    std::shared_ptr<kvn::client::handle> _handle;
};

} // namespace kvn::test
