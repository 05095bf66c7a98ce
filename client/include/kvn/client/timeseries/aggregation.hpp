#pragma once

// Aggregation kinds and the partial results that every node computes over the data it holds.
//
// A node answers an aggregation with a partial result; the client merges the partial results of
// all nodes (merge_partial_aggregation) and finishes the merged one into the caller's C record
// only at the end. The alternatives of each result union keep a fixed order: the index is also the
// alternative's number on the wire.

#include "kvn/buffer.hpp"
#include "kvn/timespec.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace kvn {

// One point standing for `count` points of a column: a node's first, last, minimum, ... A count
// of 0 means no point; the value is then meaningless.
template <typename T>
struct data_point
{
    kvn::timespec timestamp{};
    T value{};
    std::uint64_t count{0};

    friend bool operator==(const data_point &, const data_point &) = default;
};

} // namespace kvn

namespace kvn::kernel {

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
    none = 21, // a plain column: no aggregation
};

// Kinds 0 to 20 aggregate; 21 is none.
inline constexpr unsigned aggregation_kind_count = 21;

// The keyword of a kind (the empty text for none and for values outside the table).
std::string_view aggregation_name(aggregation_type kind) noexcept;

struct empty_aggregation_result
{
    friend bool operator==(const empty_aggregation_result &, const empty_aggregation_result &) = default;
};

struct count_aggregation_result
{
    std::uint64_t count{0};
    friend bool operator==(const count_aggregation_result &, const count_aggregation_result &) = default;
};

// The kind does not apply to the column.
struct invalid_aggregation_result
{
    friend bool operator==(const invalid_aggregation_result &, const invalid_aggregation_result &) = default;
};

// `sum` is, by kind, the sum of the values, of their squares, of their reciprocals, or their
// product (kind 18).
struct accumulation_aggregation_result
{
    std::uint64_t count{0};
    double sum{0.0};
    friend bool operator==(const accumulation_aggregation_result &, const accumulation_aggregation_result &) = default;
};

// The same quantity kept in floating point and as an exact, wrapping integer (int64 columns).
struct int64_accumulation_aggregation_result
{
    std::uint64_t count{0};
    double sum{0.0};
    std::int64_t exact_sum{0};
    friend bool operator==(const int64_accumulation_aggregation_result &, const int64_accumulation_aggregation_result &) = default;
};

// The product of the values as mantissa * 2^exponent, so that long products neither overflow nor
// vanish.
struct product_result
{
    std::uint64_t count{0};
    double mantissa{1.0};
    std::int64_t exponent{0};
    friend bool operator==(const product_result &, const product_result &) = default;
};

template <typename DataPoint>
struct minmax_result
{
    std::uint64_t count{0};
    DataPoint min{};
    DataPoint max{};
    friend bool operator==(const minmax_result &, const minmax_result &) = default;
};

template <int Order>
struct moments_impl;

// Mean and sum of squared deviations from it, which merge without losing precision.
template <>
struct moments_impl<2>
{
    std::uint64_t count{0};
    double mean{0.0};
    double m2{0.0};
    friend bool operator==(const moments_impl &, const moments_impl &) = default;
};

// Raw power sums of x, x^2, x^3.
template <>
struct moments_impl<3>
{
    std::uint64_t count{0};
    double s1{0.0};
    double s2{0.0};
    double s3{0.0};
    friend bool operator==(const moments_impl &, const moments_impl &) = default;
};

// Raw power sums of x to x^4.
template <>
struct moments_impl<4>
{
    std::uint64_t count{0};
    double s1{0.0};
    double s2{0.0};
    double s3{0.0};
    double s4{0.0};
    friend bool operator==(const moments_impl &, const moments_impl &) = default;
};

using double_aggregation_result =
    std::variant<empty_aggregation_result, count_aggregation_result, invalid_aggregation_result, data_point<double>,
                 accumulation_aggregation_result, product_result, minmax_result<data_point<double>>, moments_impl<2>,
                 moments_impl<3>, moments_impl<4>>;

using int64_aggregation_result =
    std::variant<empty_aggregation_result, count_aggregation_result, invalid_aggregation_result,
                 data_point<std::int64_t>, accumulation_aggregation_result, int64_accumulation_aggregation_result,
                 product_result, minmax_result<data_point<std::int64_t>>, moments_impl<2>, moments_impl<3>,
                 moments_impl<4>>;

using blob_aggregation_result = std::variant<empty_aggregation_result, count_aggregation_result,
                                             invalid_aggregation_result, data_point<kvn::shared_buffer>>;

using timestamp_aggregation_result = std::variant<empty_aggregation_result, count_aggregation_result,
                                                  invalid_aggregation_result, data_point<kvn::timespec>>;

// The reply to an apply-bitmap-and-aggregate request: a result of any column type. The order
// (blob, double, int64, timestamp) is not that of the column-type codes.
using any_aggregation_result =
    std::variant<blob_aggregation_result, double_aggregation_result, int64_aggregation_result, timestamp_aggregation_result>;

// The alternative index that kind k expects of a result type, or -1 where the column type has no
// merge for k (k = 21 and beyond included).
template <typename Result>
int expected_alternative(aggregation_type k) noexcept;

template <> int expected_alternative<double_aggregation_result>(aggregation_type k) noexcept;
template <> int expected_alternative<int64_aggregation_result>(aggregation_type k) noexcept;
template <> int expected_alternative<blob_aggregation_result>(aggregation_type k) noexcept;
template <> int expected_alternative<timestamp_aggregation_result>(aggregation_type k) noexcept;

// Merges a node's partial result b into the accumulated result a for kind k and returns the merged
// value; neither input changes. Every tie goes to a. Kind 21 (none) gives the empty result; an
// empty input gives the other one; a kind the column type cannot merge gives the invalid result.
// A non-empty input of another alternative than the kind expects raises std::bad_variant_access.
double_aggregation_result merge_partial_aggregation(const double_aggregation_result & a,
                                                    const double_aggregation_result & b, aggregation_type k);
int64_aggregation_result merge_partial_aggregation(const int64_aggregation_result & a,
                                                   const int64_aggregation_result & b, aggregation_type k);
blob_aggregation_result merge_partial_aggregation(const blob_aggregation_result & a, const blob_aggregation_result & b,
                                                  aggregation_type k);
timestamp_aggregation_result merge_partial_aggregation(const timestamp_aggregation_result & a,
                                                       const timestamp_aggregation_result & b, aggregation_type k);

// Magnitudes that abs_min and abs_max compare (the array kernels use the same ones).
// A double's is the value with its sign bit cleared (a NaN compares with nothing).
// An integer's is its true magnitude: the most negative one has the largest of all, 2^63.
// A time point's is that of the whole duration, seconds and nanoseconds together, so that
// (-1 s, 500,000,000 ns), half a second before 1970, is smaller than one second.
constexpr std::uint64_t magnitude(std::int64_t v) noexcept
{
    const auto u = static_cast<std::uint64_t>(v);
    return v < 0 ? std::uint64_t{0} - u : u;
}

constexpr unsigned __int128 magnitude(const kvn::timespec & t) noexcept
{
    const __int128 total = static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    return static_cast<unsigned __int128>(total < 0 ? -total : total);
}

} // namespace kvn::kernel
