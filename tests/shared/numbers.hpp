#pragma once

// The limits that the numeric test tables are written with.

#include <cstdint>
#include <limits>

namespace kvn::testing {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

} // namespace kvn::testing
