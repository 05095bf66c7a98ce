/*
 * Merges two partial aggregation results, as received from different nodes, into one, and names
 * the aggregation kinds. Each column type's result is a variant, and a table per column type gives
 * the alternative each kind must hold, or -1 where that type cannot merge it. merge checks both
 * inputs against the table, then dispatches on the held alternative to an overload of
 * merge_alternative. An empty alternative, or inside an alternative a count of zero, yields the
 * other input unchanged. Exact integer sums and exponents wrap modulo 2^64 instead of overflowing.
 */
#include "kvn/client/timeseries/aggregation.hpp"

#include <cmath>
#include <type_traits>

namespace kvn::kernel {

namespace {

// This array is indexed by the numeric value of aggregation_type, so its order must follow the
// enum; the alternative tables below use the same indexing.
constexpr std::array<std::string_view, aggregation_kind_count> names = {
    "first", "last", "min", "max", "arithmetic_mean", "harmonic_mean", "geometric_mean", "quadratic_mean",
    "count", "sum", "sum_of_squares", "spread", "sample_variance", "sample_stddev", "population_variance",
    "population_stddev", "abs_min", "abs_max", "product", "skewness", "kurtosis",
};

constexpr unsigned kind_index(aggregation_type k) noexcept { return static_cast<unsigned>(k); }

// Alternative expected per kind 0..20, -1 where the column type has no merge.
// Double: 3 data point, 4 accumulation, 5 product, 6 minmax, 7/8/9 moments of order 2/3/4.
constexpr std::array<int, aggregation_kind_count> double_alternatives = {
    3, 3, 3, 3, 4, 4, 5, 4, 1, 4, 4, 6, 7, 7, 7, 7, 3, 3, 4, 8, 9,
};
// Int64: 3 data point, 4 accumulation, 5 int64 accumulation, 6 product, 7 minmax, 8/9/10 moments.
constexpr std::array<int, aggregation_kind_count> int64_alternatives = {
    3, 3, 3, 3, 5, 4, 6, 5, 1, 5, 5, 7, 8, 8, 8, 8, 3, 3, 5, 9, 10,
};
// Timestamp columns merge only first, last, min, max, count, abs_min and abs_max.
constexpr std::array<int, aggregation_kind_count> timestamp_alternatives = {
    3, 3, 3, 3, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, 3, 3, -1, -1, -1,
};
// Blob columns merge only first, last and count.
constexpr std::array<int, aggregation_kind_count> blob_alternatives = {
    3, 3, -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

constexpr int lookup(const std::array<int, aggregation_kind_count> & table, aggregation_type k) noexcept
{
    // A kind whose value lies past the table maps to -1, so merge treats it as having no merge.
    return kind_index(k) < aggregation_kind_count ? table[kind_index(k)] : -1;
}

// Wrapping integer arithmetic: partial results come from the wire and may overflow.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    // Unsigned arithmetic is defined modulo 2^64 and the conversion back is modular, so INT64_MAX
    // + 1 yields INT64_MIN without undefined behaviour.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_multiply(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

bool value_less(double a, double b) noexcept { return a < b; }
bool value_less(std::int64_t a, std::int64_t b) noexcept { return a < b; }
bool value_less(const kvn::timespec & a, const kvn::timespec & b) noexcept { return a < b; }

// Whether a's magnitude is strictly below b's; a NaN on either side compares false.
bool magnitude_less(double a, double b) noexcept { return std::fabs(a) < std::fabs(b); }
bool magnitude_less(std::int64_t a, std::int64_t b) noexcept { return magnitude(a) < magnitude(b); }
bool magnitude_less(const kvn::timespec & a, const kvn::timespec & b) noexcept { return magnitude(a) < magnitude(b); }

// Only the types with a value_less overload above satisfy this. For any other point type,
// merge_alternative handles first and last alone.
template <typename T>
concept ordered_value = requires(const T & a, const T & b) { value_less(a, b); };

// The count-0 rule of every result that carries a count: an input without data gives the other.
template <typename T>
const T * without_data(const T & a, const T & b) noexcept
{
    // When both counts are 0, b is returned.
    if (a.count == 0) return &b;
    if (b.count == 0) return &a;
    return nullptr;
}

template <typename T>
data_point<T> merge_alternative(const data_point<T> & a, const data_point<T> & b, aggregation_type k)
{
    if (const auto * only = without_data(a, b)) return *only;
    switch (k)
    {
    // On equal timestamps both first and last keep a. The chosen point is returned as it stands.
    case aggregation_type::first: return b.timestamp < a.timestamp ? b : a;
    case aggregation_type::last: return a.timestamp < b.timestamp ? b : a;
    default: break;
    }
    if constexpr (ordered_value<T>)
    {
        bool b_wins = false;
        switch (k)
        {
        // b replaces a only when it is strictly better, so ties keep a. The merged point carries
        // the sum of both counts.
        case aggregation_type::min: b_wins = value_less(b.value, a.value); break;
        case aggregation_type::max: b_wins = value_less(a.value, b.value); break;
        case aggregation_type::abs_min: b_wins = magnitude_less(b.value, a.value); break;
        case aggregation_type::abs_max: b_wins = magnitude_less(a.value, b.value); break;
        // Any kind other than these four throws when it reaches a data point.
        default: throw std::bad_variant_access{};
        }
        data_point<T> merged = b_wins ? b : a;
        merged.count = a.count + b.count;
        return merged;
    }
    else
    {
        throw std::bad_variant_access{};
    }
}

inline count_aggregation_result merge_alternative(const count_aggregation_result & a, const count_aggregation_result & b,
                                                  aggregation_type)
{
    // No count-0 rule is needed here, since adding zero already gives the other input.
    return {a.count + b.count};
}

inline accumulation_aggregation_result merge_alternative(const accumulation_aggregation_result & a,
                                                         const accumulation_aggregation_result & b, aggregation_type k)
{
    if (const auto * only = without_data(a, b)) return *only;
    // Product multiplies the sums and every other kind adds them; the counts add either way.
    if (k == aggregation_type::product) return {a.count + b.count, a.sum * b.sum};
    return {a.count + b.count, a.sum + b.sum};
}

inline int64_accumulation_aggregation_result merge_alternative(const int64_accumulation_aggregation_result & a,
                                                               const int64_accumulation_aggregation_result & b,
                                                               aggregation_type k)
{
    if (const auto * only = without_data(a, b)) return *only;
    if (k == aggregation_type::product)
    {
        // The double sum is multiplied as a float, while exact_sum is multiplied modulo 2^64.
        return {a.count + b.count, a.sum * b.sum, wrapping_multiply(a.exact_sum, b.exact_sum)};
    }
    return {a.count + b.count, a.sum + b.sum, wrapping_add(a.exact_sum, b.exact_sum)};
}

inline product_result merge_alternative(const product_result & a, const product_result & b, aggregation_type)
{
    if (const auto * only = without_data(a, b)) return *only;
    // The mantissas multiply and the exponents add, with wrapping.
    return {a.count + b.count, a.mantissa * b.mantissa, wrapping_add(a.exponent, b.exponent)};
}

template <typename DataPoint>
minmax_result<DataPoint> merge_alternative(const minmax_result<DataPoint> & a, const minmax_result<DataPoint> & b,
                                           aggregation_type)
{
    if (const auto * only = without_data(a, b)) return *only;
    // Min and max are chosen separately, and each keeps a's point on a tie.
    return {a.count + b.count, value_less(b.min.value, a.min.value) ? b.min : a.min,
            value_less(a.max.value, b.max.value) ? b.max : a.max};
}

inline moments_impl<2> merge_alternative(const moments_impl<2> & a, const moments_impl<2> & b, aggregation_type)
{
    if (const auto * only = without_data(a, b)) return *only;
    const auto na = static_cast<double>(a.count);
    const auto nb = static_cast<double>(b.count);
    const std::uint64_t count = a.count + b.count;
    const auto n = static_cast<double>(count);
    const double delta = b.mean - a.mean;
    // Means are weighted by count, and the spread between the means adds to m2. For example,
    // counts 2 and 2 with means 1 and 3 and m2 0 give delta 2, mean (2 + 6) / 4 = 2 and m2 4 * 2 *
    // 2 / 4 = 4, which matches the values {1, 1, 3, 3}.
    return {count, (a.mean * na + b.mean * nb) / n, a.m2 + b.m2 + delta * delta * na * nb / n};
}

inline moments_impl<3> merge_alternative(const moments_impl<3> & a, const moments_impl<3> & b, aggregation_type)
{
    if (const auto * only = without_data(a, b)) return *only;
    // Power sums simply add, unlike the order-2 means, which must be weighted by count.
    return {a.count + b.count, a.s1 + b.s1, a.s2 + b.s2, a.s3 + b.s3};
}

inline moments_impl<4> merge_alternative(const moments_impl<4> & a, const moments_impl<4> & b, aggregation_type)
{
    if (const auto * only = without_data(a, b)) return *only;
    return {a.count + b.count, a.s1 + b.s1, a.s2 + b.s2, a.s3 + b.s3, a.s4 + b.s4};
}

template <typename Result>
Result merge(const Result & a, const Result & b, aggregation_type k)
{
    // A plain column carries no aggregation, however many nodes answered.
    if (k == aggregation_type::none) return Result{};
    // An empty side yields the other before any kind check. If both are empty, b is returned,
    // which is itself empty.
    if (std::holds_alternative<empty_aggregation_result>(a)) return b;
    if (std::holds_alternative<empty_aggregation_result>(b)) return a;
    const int expected = expected_alternative<Result>(k);
    // A kind the column type cannot merge gives an invalid result rather than throwing.
    if (expected < 0) return Result{invalid_aggregation_result{}};
    if (static_cast<int>(a.index()) != expected || static_cast<int>(b.index()) != expected)
    {
        // Inputs holding another alternative than the kind requires throw the same exception that
        // std::get raises for a wrong alternative.
        throw std::bad_variant_access{};
    }
    return std::visit(
        [&](const auto & left) -> Result {
            using T = std::decay_t<decltype(left)>;
            if constexpr (std::is_same_v<T, empty_aggregation_result> || std::is_same_v<T, invalid_aggregation_result>)
            {
                throw std::bad_variant_access{};
            }
            else
            {
                // After the index check, b holds T as well, so std::get cannot throw here.
                return Result{merge_alternative(left, std::get<T>(b), k)};
            }
        },
        a);
}

} // namespace

std::string_view aggregation_name(aggregation_type kind) noexcept
{
    // A kind outside the table gives an empty view.
    return kind_index(kind) < aggregation_kind_count ? names[kind_index(kind)] : std::string_view{};
}

template <>
int expected_alternative<double_aggregation_result>(aggregation_type k) noexcept
{
    return lookup(double_alternatives, k);
}
template <>
int expected_alternative<int64_aggregation_result>(aggregation_type k) noexcept
{
    return lookup(int64_alternatives, k);
}
template <>
int expected_alternative<blob_aggregation_result>(aggregation_type k) noexcept
{
    return lookup(blob_alternatives, k);
}
template <>
int expected_alternative<timestamp_aggregation_result>(aggregation_type k) noexcept
{
    return lookup(timestamp_alternatives, k);
}

// The four public overloads all forward to merge, one for each column type.
double_aggregation_result merge_partial_aggregation(const double_aggregation_result & a,
                                                    const double_aggregation_result & b, aggregation_type k)
{
    return merge(a, b, k);
}

int64_aggregation_result merge_partial_aggregation(const int64_aggregation_result & a,
                                                   const int64_aggregation_result & b, aggregation_type k)
{
    return merge(a, b, k);
}

blob_aggregation_result merge_partial_aggregation(const blob_aggregation_result & a, const blob_aggregation_result & b,
                                                  aggregation_type k)
{
    return merge(a, b, k);
}

timestamp_aggregation_result merge_partial_aggregation(const timestamp_aggregation_result & a,
                                                       const timestamp_aggregation_result & b, aggregation_type k)
{
    return merge(a, b, k);
}

} // namespace kvn::kernel
