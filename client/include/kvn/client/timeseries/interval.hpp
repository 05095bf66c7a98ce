#pragma once

#include "kvn/timespec.hpp"

namespace kvn::time {

// A time range of a time-series request or of a select statement: from `begin` to `end`, both
// time points. Ranges order by begin, then end.
struct interval
{
    kvn::timespec begin{};
    kvn::timespec end{};

    friend constexpr auto operator<=>(const interval &, const interval &) = default;
};

} // namespace kvn::time
