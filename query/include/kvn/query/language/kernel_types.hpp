#pragma once

// The aggregation kinds are the client's own; their names are keywords of the query language.
#include "kvn/client/timeseries/aggregation.hpp"

#include <cstdint>

namespace kvn::kernel {

// The kind of an entry, one byte as the cluster gives it.
enum class entry_type : std::uint8_t
{
    blob = 0,
    integer = 1,
    hset = 2,
    tag = 5,
    deque = 8,
    stream = 17,
    ts = 18,
};

} // namespace kvn::kernel
