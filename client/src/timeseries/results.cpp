/*
 * Converts decoded time-series replies into the C records and point arrays returned to callers.
 * Aggregation results arrive as a variant. Each record overload checks the record's requested kind
 * against the alternative that kind expects, then either copies a data point or count directly or
 * finishes a floating-point statistic from accumulated sums, moments or a split product. Point
 * ranges are flattened into one array from make_result_buffer: allocate_point_array sizes it,
 * fill_points writes each point with its time rebuilt by point_time, and register_point_array
 * records it in the tracker. Blob contents are handed to the tracker together with their buffers.
 */
#include "kvn/client/timeseries/results.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace kvn::client {

namespace {

using namespace kvn::kernel;

// Rounds toward negative infinity, whereas / truncates toward zero. For -1500 / 1000, q is -1 with
// remainder -500 and the signs differ, so the result is -2.
constexpr __int128 floor_div(__int128 a, __int128 b) noexcept
{
    const __int128 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Kinds at or above aggregation_kind_count are not aggregations, and each record overload refuses
// them.
bool is_aggregating(std::uint32_t kind) noexcept { return kind < aggregation_kind_count; }

// Kinds whose merged result is a data point (first, last, min, max, abs_min, abs_max).
bool is_data_point_kind(aggregation_type k) noexcept
{
    switch (k)
    {
    case aggregation_type::first:
    case aggregation_type::last:
    case aggregation_type::min:
    case aggregation_type::max:
    case aggregation_type::abs_min:
    case aggregation_type::abs_max: return true;
    default: return false;
    }
}

double as_double(std::uint64_t n) noexcept { return static_cast<double>(n); }

// The positive quiet NaN with only the top mantissa bit: the skewness of constant values.
const double skewness_of_constant = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});

// Values finished in floating point; nothing where the count does not allow one.
std::optional<double> finish(aggregation_type k, const accumulation_aggregation_result & r) noexcept
{
    const double n = as_double(r.count);
    switch (k)
    {
    case aggregation_type::arithmetic_mean:
        if (r.count != 0) return r.sum / n;
        return std::nullopt;
    case aggregation_type::harmonic_mean:
        if (!(r.sum == 0.0)) return n / r.sum; // a NaN sum counts as not 0
        return std::nullopt;
    case aggregation_type::quadratic_mean:
        if (r.count != 0) return std::sqrt(r.sum / n);
        return std::nullopt;
    default: return r.sum; // sum, sum_of_squares, product
    }
}

std::optional<double> finish(aggregation_type, const product_result & r) noexcept
{
    if (r.count == 0) return std::nullopt;
    // The n-th root is taken of the mantissa and of the power of two separately, so the full
    // product is never formed as a double. Mantissa 1, exponent 6 and count 3 give 1 * 2^2 = 4.
    const double inverse = 1.0 / as_double(r.count);
    return std::pow(r.mantissa, inverse) * std::pow(2.0, static_cast<double>(r.exponent) * inverse);
}

std::optional<double> finish(aggregation_type k, const moments_impl<2> & r) noexcept
{
    switch (k)
    {
    case aggregation_type::sample_variance:
    case aggregation_type::sample_stddev: {
        // The sample forms divide by count - 1, so zero or one value gives no result. The
        // population forms below divide by count.
        if (r.count <= 1) return std::nullopt;
        const double v = r.m2 / as_double(r.count - 1);
        return k == aggregation_type::sample_stddev ? std::sqrt(v) : v;
    }
    default: {
        if (r.count == 0) return std::nullopt;
        const double v = r.m2 / as_double(r.count);
        return k == aggregation_type::population_stddev ? std::sqrt(v) : v;
    }
    }
}

std::optional<double> finish(aggregation_type, const moments_impl<3> & r) noexcept
{
    if (r.count == 0) return std::nullopt;
    const double n = as_double(r.count);
    // Skewness comes from raw power sums. For values 1, 2, 3 the sums are 6, 14 and 36, mu is 2
    // and q is 14/3, so the numerator 12 - 28 + 16 is 0 and the skewness is 0.
    const double mu = r.s1 / n;
    const double q = r.s2 / n;
    const double h = std::pow(q - mu * mu, 1.5);
    // Equal values leave zero variance, so they get the fixed NaN instead of a division by zero.
    if (h == 0.0) return skewness_of_constant;
    return (r.s3 / n - 3.0 * q * mu + 2.0 * (mu * mu * mu)) / h;
}

std::optional<double> finish(aggregation_type, const moments_impl<4> & r) noexcept
{
    if (r.count == 0) return std::nullopt;
    const double n = as_double(r.count);
    const double mu = r.s1 / n;
    const double mu2 = mu * mu;
    const double v = r.s2 / n - mu2;
    // Zero variance gives positive infinity rather than a division by zero.
    if (v == 0.0) return std::numeric_limits<double>::infinity();
    // The fourth central moment, expanded from raw power sums, is divided by the squared variance,
    // and 3 is subtracted so that a normal distribution scores near 0.
    return (r.s4 / n - 4.0 * (r.s3 / n) * mu + 6.0 * (r.s2 / n) * mu2 - 3.0 * (mu2 * mu2)) / (v * v) - 3.0;
}

// A floating-point result as an integer: truncated toward zero, or the most negative integer for
// a NaN, an infinity or a value outside the 64-bit range.
std::int64_t truncated(double d) noexcept
{
    // The range test is negated so that a NaN, which fails every comparison, also takes the early
    // return. 9223372036854775808.0 is 2^63, the first double beyond the int64 range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The alternative that the kind needs, or null for a result of another one.
template <typename T, typename Result>
const T * needed(const Result & result, aggregation_type k) noexcept
{
    using R = std::decay_t<Result>;
    // The index check ties the answer to the variant slot the kind expects, not just to a matching
    // type.
    if (static_cast<int>(result.index()) != expected_alternative<R>(k)) return nullptr;
    return std::get_if<T>(&result);
}

// A kind above 20 is an error, not a result; a result of another alternative than the kind needs
// (the invalid one included) is an invalid reply.
template <typename Result>
kvn_error_t check_kind(std::int32_t type, const Result & result, aggregation_type & k) noexcept
{
    const auto kind = static_cast<std::uint32_t>(type);
    if (!is_aggregating(kind)) return kvn_e_internal_local;
    k = static_cast<aggregation_type>(kind);
    if (static_cast<int>(result.index()) != expected_alternative<Result>(k)) return kvn_e_invalid_reply;
    return kvn_e_ok;
}

template <typename Record, typename Value>
void write_point(Record & record, const data_point<Value> & p) noexcept
{
    // Each record type names the count, timestamp and value fields alike, which lets one template
    // serve them all.
    record.count = p.count;
    record.result.timestamp = p.timestamp;
    record.result.value = p.value;
}

// The double formula kinds of either column type: the alternative the kind needs, finished.
template <typename Result>
std::optional<std::optional<double>> finish_floating(const Result & result, aggregation_type k, std::uint64_t & count)
{
    // The outer optional is empty when the held alternative has no finish overload, and callers
    // treat that as an invalid reply. The inner one is empty when the count allows no value, for
    // example a sample variance of one point; then only count is written.
    return std::visit(
        [&](const auto & alternative) -> std::optional<std::optional<double>> {
            // The check is made per alternative at compile time, so the lambda compiles for every
            // alternative even though only some can be finished.
            if constexpr (requires { finish(k, alternative); })
            {
                count = alternative.count;
                return finish(k, alternative);
            }
            else
            {
                return std::nullopt;
            }
        },
        result);
}

template <typename Value>
void fill_points(const ts_ranges<Value> & ranges, tracker & t, auto * out) noexcept
{
    // Ranges are walked in order and their points written back to back. out must already have room
    // for the total point count, as allocate_points provides.
    for (const auto & [start, points] : ranges)
    {
        for (const ts_point<Value> & p : points)
        {
            // point_time treats start as milliseconds and the offset as nanoseconds.
            out->timestamp = point_time(start, p.offset);
            if constexpr (std::is_same_v<Value, kvn::shared_buffer>)
            {
                // The content is reset first so that an absent or empty blob reads as null with
                // length 0.
                out->content = nullptr;
                out->content_length = 0;
                if (p.value && !p.value->empty())
                {
                    // The blob's buffer is given to the tracker under its data pointer before that
                    // pointer is handed out.
                    t.track(p.value->data(), p.value);
                    out->content = p.value->data();
                    out->content_length = p.value->size();
                }
            }
            else
            {
                out->value = p.value;
            }
            ++out;
        }
    }
}

template <typename Point, typename Value>
kvn_error_t allocate_points(tracker & t, const ts_ranges<Value> & ranges, Point *& out, std::uint64_t & count)
{
    out = nullptr;
    count = 0;
    std::uint64_t n = 0;
    for (const auto & entry : ranges) n += entry.second.size();
    // With no points nothing is allocated: out stays null and count stays 0, which convert_points
    // takes as done.
    if (n == 0) return kvn_e_ok;
    const kvn::writable_shared_buffer array = kvn::make_result_buffer(static_cast<std::size_t>(n) * sizeof(Point));
    // A null buffer or one of another size is reported as out of memory.
    if (!array || array->size() != n * sizeof(Point)) return kvn_e_no_memory_local;
    out = reinterpret_cast<Point *>(array->data());
    count = n;
    // The array's buffer is tracked under its data pointer, and register_point_array later records
    // the array again with its kind and count.
    t.track(array->data(), array);
    return kvn_e_ok;
}

template <typename Point, typename Value>
kvn_error_t convert_points(tracker & t, const ts_ranges<Value> & ranges, Point *& out, std::uint64_t & count)
{
    // This calls the public overload, which forwards to allocate_points. Filling and registering
    // happen only after a successful, non-empty allocation.
    const kvn_error_t allocated = allocate_point_array(t, ranges, out, count);
    if (kvn_is_failure(allocated) || count == 0) return allocated;
    fill_points(ranges, t, out);
    register_point_array(t, out, count);
    return kvn_e_ok;
}

} // namespace

kvn::timespec point_time(std::int64_t base_ms, std::int64_t offset_ns) noexcept
{
    // In 64 bits while the sum of milliseconds fits (always, for real times); divisions by
    // constants then compile to multiplications.
    std::int64_t offset_ms = offset_ns / 1'000'000;
    std::int64_t rest = offset_ns % 1'000'000;
    // The remainder is shifted to be non-negative. An offset of -1 ns gives offset_ms -1 and rest
    // 999999, so with a base of 1000 ms the result is {0, 999999999}.
    if (rest < 0)
    {
        rest += 1'000'000;
        --offset_ms;
    }
    if (std::int64_t ms = 0; !__builtin_add_overflow(base_ms, offset_ms, &ms))
    {
        std::int64_t seconds = ms / 1000;
        std::int64_t rest_ms = ms % 1000;
        // Seconds are floored the same way, so the nanosecond field always lies in 0 to 999999999.
        if (rest_ms < 0)
        {
            rest_ms += 1000;
            --seconds;
        }
        return {seconds, rest_ms * 1'000'000 + rest};
    }
    // This path runs only on overflow. The 128-bit sum stays below about 2^64 in magnitude, so the
    // seconds from floor_div fit in 64 bits and rest_ms lies in 0 to 999.
    const __int128 ms = static_cast<__int128>(base_ms) + offset_ms;
    const __int128 seconds = floor_div(ms, 1000);
    const __int128 rest_ms = ms - seconds * 1000;
    return {static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(rest_ms * 1'000'000 + rest)};
}

kvn_error_t aggregation_result_to_c(tracker &, kvn_ts_double_aggregation_t & record,
                                    const double_aggregation_result & result)
{
    // An empty result counts as success and leaves the record as the caller gave it.
    if (std::holds_alternative<empty_aggregation_result>(result)) return kvn_e_ok;
    aggregation_type k{};
    if (const kvn_error_t refused = check_kind(record.type, result, k)) return refused;

    if (is_data_point_kind(k))
    {
        write_point(record, std::get<data_point<double>>(result));
        return kvn_e_ok;
    }
    // A count result gives the count itself as the value.
    if (const auto * c = needed<count_aggregation_result>(result, k))
    {
        record.count = c->count;
        record.result.value = as_double(c->count);
        return kvn_e_ok;
    }
    if (const auto * m = needed<minmax_result<data_point<double>>>(result, k))
    {
        record.count = m->count;
        // A min-max result gives max minus min as the value.
        record.result.value = m->max.value - m->min.value;
        return kvn_e_ok;
    }
    std::uint64_t count = 0;
    const auto value = finish_floating(result, k, count);
    // When the held alternative has no finish overload, the reply does not fit the kind.
    if (!value) return kvn_e_invalid_reply;
    record.count = count;
    // With no finished value, only count is set and the value field keeps what it held.
    if (*value) record.result.value = **value;
    return kvn_e_ok;
}

kvn_error_t aggregation_result_to_c(tracker &, kvn_ts_int64_aggregation_t & record,
                                    const int64_aggregation_result & result)
{
    if (std::holds_alternative<empty_aggregation_result>(result)) return kvn_e_ok;
    aggregation_type k{};
    if (const kvn_error_t refused = check_kind(record.type, result, k)) return refused;

    if (is_data_point_kind(k))
    {
        write_point(record, std::get<data_point<std::int64_t>>(result));
        return kvn_e_ok;
    }
    if (const auto * c = needed<count_aggregation_result>(result, k))
    {
        record.count = c->count;
        // A count above the int64 maximum wraps negative in the integer field, while the double
        // field keeps the magnitude.
        record.result.value = static_cast<std::int64_t>(c->count);
        record.double_result = as_double(c->count);
        return kvn_e_ok;
    }
    if (const auto * m = needed<minmax_result<data_point<std::int64_t>>>(result, k))
    {
        record.count = m->count;
        // Subtracting as unsigned wraps modulo 2^64 instead of overflowing a signed type. A max of
        // INT64_MAX and a min of -1 give INT64_MIN.
        record.result.value = static_cast<std::int64_t>(static_cast<std::uint64_t>(m->max.value) -
                                                        static_cast<std::uint64_t>(m->min.value));
        return kvn_e_ok;
    }
    if (const auto * a = needed<int64_accumulation_aggregation_result>(result, k))
    {
        record.count = a->count;
        const double n = as_double(a->count);
        switch (k)
        {
        case aggregation_type::arithmetic_mean:
            if (a->count != 0)
            {
                // In 128 bits: exact for every count, and the most negative sum over a count
                // of 2^64 - 1 cannot trap.
                record.result.value = static_cast<std::int64_t>(static_cast<__int128>(a->exact_sum) /
                                                                static_cast<__int128>(a->count));
                record.double_result = a->sum / n;
            }
            break;
        case aggregation_type::quadratic_mean:
            if (a->count != 0)
            {
                // exact_sum is read as unsigned, and the integer mean is truncated before its
                // square root. With both sums 10 and a count of 3, the mean is 3 and the value 1,
                // while double_result is sqrt(10 / 3), about 1.83.
                const std::uint64_t mean = static_cast<std::uint64_t>(a->exact_sum) / a->count;
                record.result.value = static_cast<std::int64_t>(std::sqrt(static_cast<double>(mean)));
                record.double_result = std::sqrt(a->sum / n);
            }
            break;
        default: // sum, sum_of_squares, product
            // Both the exact integer sum and the double sum are passed through unchanged.
            record.result.value = a->exact_sum;
            record.double_result = a->sum;
            break;
        }
        return kvn_e_ok;
    }
    std::uint64_t count = 0;
    const auto value = finish_floating(result, k, count);
    if (!value) return kvn_e_invalid_reply;
    record.count = count;
    if (*value)
    {
        record.double_result = **value;
        // The integer field takes the double truncated toward zero, or the int64 minimum when it
        // cannot be represented.
        record.result.value = truncated(**value);
    }
    return kvn_e_ok;
}

kvn_error_t aggregation_result_to_c(tracker &, kvn_ts_timestamp_aggregation_t & record,
                                    const timestamp_aggregation_result & result)
{
    if (std::holds_alternative<empty_aggregation_result>(result)) return kvn_e_ok;
    const auto kind = static_cast<std::uint32_t>(record.type);
    // Unlike the double and int64 overloads, which refuse through check_kind, this one reports a
    // kind with no timestamp alternative as not implemented.
    if (!is_aggregating(kind)) return kvn_e_internal_local;
    const auto k = static_cast<aggregation_type>(kind);
    if (expected_alternative<timestamp_aggregation_result>(k) < 0) return kvn_e_not_implemented;
    if (const auto * p = needed<data_point<kvn::timespec>>(result, k))
    {
        write_point(record, *p);
        return kvn_e_ok;
    }
    if (const auto * c = needed<count_aggregation_result>(result, k))
    {
        record.count = c->count;
        return kvn_e_ok;
    }
    return kvn_e_invalid_reply;
}

kvn_error_t aggregation_result_to_c(tracker & t, kvn_ts_blob_aggregation_t & record,
                                    const blob_aggregation_result & result)
{
    if (std::holds_alternative<empty_aggregation_result>(result)) return kvn_e_ok;
    const auto kind = static_cast<std::uint32_t>(record.type);
    // Every refusal in this overload is reported as an invalid reply, including a kind that is not
    // an aggregation.
    if (!is_aggregating(kind)) return kvn_e_invalid_reply;
    const auto k = static_cast<aggregation_type>(kind);
    if (expected_alternative<blob_aggregation_result>(k) < 0) return kvn_e_invalid_reply;
    if (const auto * p = needed<data_point<kvn::shared_buffer>>(result, k))
    {
        record.count = p->count;
        record.result.timestamp = p->timestamp;
        // No content is no pointer: what the caller's record held before must not read as this result.
        record.result.content = nullptr;
        record.result.content_length = 0;
        if (p->value && !p->value->empty())
        {
            t.track(p->value->data(), p->value);
            record.result.content = p->value->data();
            record.result.content_length = p->value->size();
        }
        return kvn_e_ok;
    }
    if (const auto * c = needed<count_aggregation_result>(result, k))
    {
        record.count = c->count;
        return kvn_e_ok;
    }
    return kvn_e_invalid_reply;
}

// These non-template overloads, one per point type, forward to allocate_points, and convert_points
// reaches them through overload resolution.
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<double> & ranges, kvn_ts_double_point_t *& out,
                                 std::uint64_t & count)
{
    return allocate_points(t, ranges, out, count);
}
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<std::int64_t> & ranges, kvn_ts_int64_point_t *& out,
                                 std::uint64_t & count)
{
    return allocate_points(t, ranges, out, count);
}
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<kvn::timespec> & ranges,
                                 kvn_ts_timestamp_point_t *& out, std::uint64_t & count)
{
    return allocate_points(t, ranges, out, count);
}
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<kvn::shared_buffer> & ranges,
                                 kvn_ts_blob_point_t *& out, std::uint64_t & count)
{
    return allocate_points(t, ranges, out, count);
}

void register_point_array(tracker & t, const kvn_ts_double_point_t * points, std::uint64_t count)
{
    // The filled array is recorded with its count under a tracked kind that differs per point
    // type.
    t.insert<tracked_kind::double_points>(points, count);
}
void register_point_array(tracker & t, const kvn_ts_int64_point_t * points, std::uint64_t count)
{
    t.insert<tracked_kind::int64_points>(points, count);
}
void register_point_array(tracker & t, const kvn_ts_timestamp_point_t * points, std::uint64_t count)
{
    t.insert<tracked_kind::timestamp_points>(points, count);
}
void register_point_array(tracker & t, const kvn_ts_blob_point_t * points, std::uint64_t count)
{
    t.insert<tracked_kind::blob_points>(points, count);
}

kvn_error_t points_to_c(tracker & t, const ts_ranges<double> & ranges, kvn_ts_double_point_t *& out,
                        std::uint64_t & count)
{
    // On an allocation failure, out is left null, count is 0 and the error is returned.
    return convert_points(t, ranges, out, count);
}
kvn_error_t points_to_c(tracker & t, const ts_ranges<std::int64_t> & ranges, kvn_ts_int64_point_t *& out,
                        std::uint64_t & count)
{
    return convert_points(t, ranges, out, count);
}
kvn_error_t points_to_c(tracker & t, const ts_ranges<kvn::timespec> & ranges, kvn_ts_timestamp_point_t *& out,
                        std::uint64_t & count)
{
    return convert_points(t, ranges, out, count);
}
kvn_error_t points_to_c(tracker & t, const ts_ranges<kvn::shared_buffer> & ranges, kvn_ts_blob_point_t *& out,
                        std::uint64_t & count)
{
    return convert_points(t, ranges, out, count);
}

} // namespace kvn::client
