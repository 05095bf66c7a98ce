#pragma once

// Ids of the ring as the walks from node to node use them.

#include "kvn/id.hpp"

namespace kvn::client::detail {

// The id just past a node's: its owner is the next node on the ring.
inline kvn::id next_id(const kvn::id & id) noexcept
{
    kvn::id n = id;
    n += kvn::id{1, 0, 0, 0};
    return n;
}

} // namespace kvn::client::detail
