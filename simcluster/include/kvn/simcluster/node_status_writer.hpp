#pragma once

// The wire form of a node's status, as a node sends it in its reply to the node status request
// (the layout that kvn/client/node_status.hpp reads).

#include "kvn/client/admin/node_status.hpp"

#include <cstdint>
#include <vector>

namespace kvn::simcluster {

std::vector<std::uint8_t> encode_node_status(const kvn::admin::node_status & status);

// A node time point: 04 and the distance in nanoseconds after 2008-01-01T00:00:00Z, or 80 and the
// distance before it. `ticks` counts 100 ns from 1970.
void append_time_point(std::vector<std::uint8_t> & out, std::int64_t ticks);

} // namespace kvn::simcluster
