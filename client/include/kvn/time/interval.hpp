#pragma once

#include "kvn/timespec.hpp"

namespace kvn::time {

// A time range of a time-series request: from `begin` to `end`, both time points.
struct interval
{
    kvn::timespec begin{};
    kvn::timespec end{};

    friend constexpr bool operator==(const interval &, const interval &) = default;
};

} // namespace kvn::time
