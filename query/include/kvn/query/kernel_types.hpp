#pragma once

#include <cstdint>

namespace kvn::kernel {

// The time-series aggregations; their names are keywords of the query language. 21 stands for no
// aggregation (a plain column of a select expression).
enum class aggregation_type : std::uint8_t
{
    first = 0,
    last = 1,
    min = 2,
    max = 3,
    arithmetic_mean = 4,
    harmonic_mean = 5,
    geometric_mean = 6,
    quadratic_mean = 7,
    count = 8,
    sum = 9,
    sum_of_squares = 10,
    spread = 11,
    sample_variance = 12,
    sample_stddev = 13,
    population_variance = 14,
    population_stddev = 15,
    abs_min = 16,
    abs_max = 17,
    product = 18,
    skewness = 19,
    kurtosis = 20,
    none = 21,
};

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
