/*
 * Evaluates the binary operators plus, minus, times, divide and bitwise_and on query values,
 * either on single points or on whole columns of timestamped points. Each point_rules
 * specialisation supplies an operator's point rule and what a point without a partner becomes.
 * combine_points applies the rule alone. combine_columns either joins two single points, applies
 * one single point against every row of a series, or merges two ascending series timestamp by
 * timestamp. Type mismatches throw kvn_e_incompatible_type, and truncate_to_int64,
 * unsigned_to_double and convert_point fix the rounding and out-of-range results the kernels
 * depend on.
 */
#include "kvn/query/execution/column_kernels.hpp"

#include "kvn/query/language/wrapping_arithmetic.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/query/language/duration.hpp"
#include "kvn/timespec.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace kvn::query {

namespace {

// Bounds for 64-bit conversions, exact as doubles: truncate_to_int64 accepts [-two_to_63,
// two_to_63), and the two_to_64 shift handles values whose top bit is set.
constexpr double two_to_63 = 9223372036854775808.0;
constexpr double two_to_64 = 18446744073709551616.0;
constexpr std::uint64_t sign_bit = 0x8000000000000000;
// Bit pattern that every NaN result in this file is built from.
constexpr std::uint64_t quiet_nan_bits = 0x7FF8000000000000;

// Every type mismatch in these kernels ends here, with kvn_e_incompatible_type thrown as an
// exception rather than returned.
[[noreturn]] void incompatible()
{
    throw kvn_e_incompatible_type;
}

// Only the three numeric types count; a timestamp or any other type fails require_numbers.
bool is_number(const kvn_point_result_t & p) noexcept
{
    return p.type == kvn_query_result_double || p.type == kvn_query_result_int64 ||
           p.type == kvn_query_result_uint64;
}

bool is_timestamp(const kvn_point_result_t & p) noexcept
{
    return p.type == kvn_query_result_timestamp;
}

void require_numbers(const kvn_point_result_t & a, const kvn_point_result_t & b)
{
    if (!is_number(a) || !is_number(b)) incompatible();
}

bool either_double(const kvn_point_result_t & a, const kvn_point_result_t & b) noexcept
{
    return a.type == kvn_query_result_double || b.type == kvn_query_result_double;
}

// A number as a double: an int64 rounded to the nearest, a uint64 by its unsigned value.
double as_double(const kvn_point_result_t & p) noexcept
{
    switch (p.type)
    {
    case kvn_query_result_double:
        return double_of(p);
    case kvn_query_result_int64:
        return static_cast<double>(int64_of(p));
    default:
        return unsigned_to_double(value_word(p));
    }
}

// The point with another value word: its type and extra word stay.
kvn_point_result_t with_value(const kvn_point_result_t & p, std::uint64_t value) noexcept
{
    return make_point(p.type, value, extra_word(p));
}

// A numeric result carries the left point's extra word.
kvn_point_result_t double_result(double value, const kvn_point_result_t & left) noexcept
{
    // The double's bit pattern becomes the value word unchanged, so NaN payloads and negative zero
    // survive.
    return make_point(kvn_query_result_double, std::bit_cast<std::uint64_t>(value), extra_word(left));
}

kvn_point_result_t int64_result(std::int64_t value, const kvn_point_result_t & left) noexcept
{
    return make_point(kvn_query_result_int64, static_cast<std::uint64_t>(value), extra_word(left));
}

kvn_point_result_t nan_result(const kvn_point_result_t & left) noexcept
{
    return make_point(kvn_query_result_double, quiet_nan_bits, extra_word(left));
}

// The factor by which a number scales a timestamp: a double truncated, an integer's 64 bits.
std::int64_t scale_factor(const kvn_point_result_t & number) noexcept
{
    // Out-of-range and NaN doubles truncate to the int64 minimum, so a factor of 1e19 scales by
    // that minimum, while 2.9 scales by 2.
    return number.type == kvn_query_result_double ? truncate_to_int64(double_of(number)) : int64_of(number);
}

// Seconds and nanoseconds both scaled, the nanoseconds' whole seconds carried; products wrap and
// nothing is normalised, so a negative factor gives negative fields.
kvn_point_result_t scale_timestamp(const kvn_point_result_t & timestamp, std::int64_t factor) noexcept
{
    const kvn::timespec t = timestamp_of(timestamp);
    // The nanosecond product is split with C++ truncating division, so with factor -3 a positive
    // tv_nsec gives a carry of zero or below and a remainder of zero or below.
    const std::int64_t nanoseconds = wrapping_mul(factor, t.tv_nsec);
    return timestamp_point(wrapping_add(wrapping_mul(factor, t.tv_sec), nanoseconds / nanoseconds_per_second),
                           nanoseconds % nanoseconds_per_second);
}

// A point set to the zero of its type; none and blob have none.
kvn_point_result_t zero_of(const kvn_point_result_t & p)
{
    switch (p.type)
    {
    case kvn_query_result_double:
        return with_value(p, std::bit_cast<std::uint64_t>(0.0));
    case kvn_query_result_int64:
    case kvn_query_result_uint64:
        return with_value(p, 0);
    case kvn_query_result_timestamp:
        // A timestamp's zero is built fresh, so unlike the numeric cases it does not keep the
        // extra word.
        return timestamp_point(0, 0);
    default:
        // None, blob and any other type throw.
        incompatible();
    }
}

// Per operator: the point rule, and what a point without a partner becomes in a merge.
template <typename Op>
struct point_rules;

template <>
struct point_rules<plus>
{
    // Two timestamps add, but a timestamp with a number throws through require_numbers. Any double
    // operand makes the sum a double. Otherwise both operands are read through int64_of, and the
    // result is int64 even for two uint64s.
    static kvn_point_result_t apply(const kvn_point_result_t & a, const kvn_point_result_t & b)
    {
        if (is_timestamp(a) && is_timestamp(b)) return add_timestamp_points(a, b);
        require_numbers(a, b);
        if (either_double(a, b)) return double_result(as_double(a) + as_double(b), a);
        return int64_result(wrapping_add(int64_of(a), int64_of(b)), a);
    }
    // A point missing its partner in a merge passes through unchanged, as if added to zero.
    static kvn_point_result_t unpaired_left(const kvn_point_result_t & p) { return p; }
    static kvn_point_result_t unpaired_right(const kvn_point_result_t & p) { return p; }
};

template <>
struct point_rules<minus>
{
    static kvn_point_result_t apply(const kvn_point_result_t & a, const kvn_point_result_t & b)
    {
        if (is_timestamp(a) && is_timestamp(b)) return subtract_timestamp_points(a, b);
        require_numbers(a, b);
        if (either_double(a, b)) return double_result(as_double(a) - as_double(b), a);
        return int64_result(wrapping_sub(int64_of(a), int64_of(b)), a);
    }
    static kvn_point_result_t unpaired_left(const kvn_point_result_t & p) { return p; }
    // A missing left operand acts as zero, so the right point is negated: 0 - r.
    static kvn_point_result_t unpaired_right(const kvn_point_result_t & p) { return negate_point(p); }
};

template <>
struct point_rules<times>
{
    static kvn_point_result_t apply(const kvn_point_result_t & a, const kvn_point_result_t & b)
    {
        // Timestamp times number, in either order, scales the timestamp. Two timestamps reach
        // require_numbers and throw.
        if (is_timestamp(a) && is_number(b)) return scale_timestamp(a, scale_factor(b));
        if (is_number(a) && is_timestamp(b)) return scale_timestamp(b, scale_factor(a));
        require_numbers(a, b);
        if (either_double(a, b)) return double_result(as_double(a) * as_double(b), a);
        return int64_result(wrapping_mul(int64_of(a), int64_of(b)), a);
    }
    // A missing partner makes the product the zero of the present point's type.
    static kvn_point_result_t unpaired_left(const kvn_point_result_t & p) { return zero_of(p); }
    static kvn_point_result_t unpaired_right(const kvn_point_result_t & p) { return zero_of(p); }
};

template <>
struct point_rules<divide>
{
    static kvn_point_result_t apply(const kvn_point_result_t & a, const kvn_point_result_t & b)
    {
        require_numbers(a, b);
        if (either_double(a, b))
        {
            // Both zeros count as zero; a NaN divisor does not, and divides into a NaN.
            const double divisor = as_double(b);
            if (divisor == 0.0) return nan_result(a);
            return double_result(as_double(a) / divisor, a);
        }
        // Two uint64s divide as unsigned values, but the quotient is typed int64. A zero divisor
        // gives 0 rather than a division.
        if (a.type == kvn_query_result_uint64 && b.type == kvn_query_result_uint64)
        {
            const std::uint64_t divisor = value_word(b);
            return make_point(kvn_query_result_int64, divisor == 0 ? 0 : value_word(a) / divisor, extra_word(a));
        }
        // Any other integer mix, int64 with uint64 included, divides both as int64 through
        // wrapping_div.
        return int64_result(wrapping_div(int64_of(a), int64_of(b)), a);
    }
    static kvn_point_result_t unpaired_left(const kvn_point_result_t & p)
    {
        // With no divisor, a double acts as if divided by zero and becomes NaN, matching the
        // zero-divisor case in apply; integers become zero.
        if (p.type == kvn_query_result_double) return with_value(p, quiet_nan_bits);
        return zero_of(p);
    }
    // With no dividend, the result is the zero of the divisor's type.
    static kvn_point_result_t unpaired_right(const kvn_point_result_t & p) { return zero_of(p); }
};

template <>
struct point_rules<bitwise_and>
{
    static kvn_point_result_t apply(const kvn_point_result_t & a, const kvn_point_result_t & b)
    {
        require_numbers(a, b);
        // Doubles are not ANDed bitwise: any double operand gives NaN.
        if (either_double(a, b)) return nan_result(a);
        return int64_result(int64_of(a) & int64_of(b), a);
    }
    static kvn_point_result_t unpaired_left(const kvn_point_result_t & p)
    {
        switch (p.type)
        {
        case kvn_query_result_double:
            return with_value(p, quiet_nan_bits);
        case kvn_query_result_int64:
        case kvn_query_result_uint64:
            return with_value(p, 0);
        default:
            incompatible();
        }
    }
    // Either side missing acts like ANDing with zero: 0 for integers, NaN for doubles, and a throw
    // for any other type.
    static kvn_point_result_t unpaired_right(const kvn_point_result_t & p) { return unpaired_left(p); }
};

// Where two single points meet: their common timestamp, or the one that is not (0, 0), or (0, 0).
kvn::timespec single_point_timestamp(const kvn::timespec & left, const kvn::timespec & right) noexcept
{
    constexpr kvn::timespec zero{};
    if (left == right) return left;
    if (right == zero) return left;
    if (left == zero) return right;
    return zero;
}

bool earlier(const timestamped_point & row, const kvn::timespec & t) noexcept
{
    // Comparator that std::lower_bound uses to search rows by timestamp.
    return row.timestamp < t;
}

} // namespace

void check_request_deadline()
{
    // Throws kvn_e_timeout, instead of returning it, once request_deadline_passed reports true.
    if (kvn::sys::request_deadline_passed()) throw kvn_e_timeout;
}

std::int64_t truncate_to_int64(double value) noexcept
{
    // The half-open range is exactly where the cast is defined, and the cast truncates toward
    // zero, so -3.9 gives -3. NaN fails both comparisons and, like values outside the range, gives
    // the int64 minimum.
    if (value >= -two_to_63 && value < two_to_63) return static_cast<std::int64_t>(value);
    return std::numeric_limits<std::int64_t>::min();
}

double unsigned_to_double(std::uint64_t value) noexcept
{
    // Values with the top bit set read as negative here, and adding 2^64 restores them. For
    // example, 2^64-1 reads as -1, becomes -1.0, and -1.0 + 2^64 rounds to 2^64.
    const auto as_signed = static_cast<std::int64_t>(value);
    double result = static_cast<double>(as_signed);
    if (as_signed < 0) result += two_to_64;
    return result;
}

kvn_point_result_t convert_point(const kvn_point_result_t & point, kvn_query_result_value_type_t target)
{
    // Either no target or the same type returns the point untouched, extra word included; every
    // other conversion builds a new point.
    if (target == kvn_query_result_none || target == point.type) return point;
    switch (target)
    {
    case kvn_query_result_double:
        if (point.type == kvn_query_result_int64) return double_point(static_cast<double>(int64_of(point)));
        if (point.type == kvn_query_result_uint64) return double_point(unsigned_to_double(value_word(point)));
        break;
    case kvn_query_result_int64:
        if (point.type == kvn_query_result_double) return int64_point(truncate_to_int64(double_of(point)));
        // int64 and uint64 convert by keeping the 64 bits, so -1 becomes 2^64-1 and back again;
        // the extra word is reset to 0.
        if (point.type == kvn_query_result_uint64) return make_point(target, value_word(point), 0);
        break;
    case kvn_query_result_uint64:
        if (point.type == kvn_query_result_int64) return make_point(target, value_word(point), 0);
        if (point.type == kvn_query_result_double)
        {
            const double value = double_of(point);
            // Below 2^63 (negative values and NaN included) through the int64 truncation.
            if (!(value >= two_to_63)) return uint64_point(static_cast<std::uint64_t>(truncate_to_int64(value)));
            // From 2^63 upward, 2^63 is subtracted so the truncation stays in range, and the top
            // bit is then added back. For example, 1.5·2^63 becomes 2^62 and then 2^62 + sign_bit,
            // which equals 1.5·2^63.
            if (value < two_to_64)
                return uint64_point(static_cast<std::uint64_t>(truncate_to_int64(value - two_to_63)) + sign_bit);
            // 2^64 and above, +infinity included, give just the sign bit, the same result NaN
            // reaches through the truncation.
            return uint64_point(sign_bit);
        }
        break;
    default:
        break;
    }
    // Conversions to or from timestamps, and any pair not handled above, throw.
    incompatible();
}

kvn_point_result_t negate_point(const kvn_point_result_t & point)
{
    switch (point.type)
    {
    case kvn_query_result_double:
        // Flipping the sign bit negates any double, zeros and NaN included, without arithmetic.
        return with_value(point, value_word(point) ^ sign_bit);
    case kvn_query_result_int64:
        return with_value(point, static_cast<std::uint64_t>(wrapping_neg(int64_of(point))));
    case kvn_query_result_uint64:
        // A uint64 negates into an int64 point that keeps its extra word.
        return make_point(kvn_query_result_int64, static_cast<std::uint64_t>(wrapping_neg(int64_of(point))),
                          extra_word(point));
    case kvn_query_result_timestamp: {
        const kvn::timespec t = timestamp_of(point);
        // Both fields are negated separately with no normalisation.
        return timestamp_point(wrapping_neg(t.tv_sec), wrapping_neg(t.tv_nsec));
    }
    default:
        incompatible();
    }
}

kvn_point_result_t add_timestamp_points(const kvn_point_result_t & left, const kvn_point_result_t & right) noexcept
{
    const kvn::timespec sum = kvn::add_time_points(timestamp_of(left), timestamp_of(right));
    return timestamp_point(sum.tv_sec, sum.tv_nsec);
}

kvn_point_result_t subtract_timestamp_points(const kvn_point_result_t & left,
                                             const kvn_point_result_t & right) noexcept
{
    const kvn::timespec difference = kvn::subtract_time_points(timestamp_of(left), timestamp_of(right));
    return timestamp_point(difference.tv_sec, difference.tv_nsec);
}

template <typename Op>
kvn_point_result_t combine_points(const kvn_point_result_t & left, const kvn_point_result_t & right)
{
    return point_rules<Op>::apply(left, right);
}

template <typename Op>
column_values combine_columns(const column_values & left, const column_values & right)
{
    using rules = point_rules<Op>;
    column_values result;
    const bool left_single = left.is_single_point();
    const bool right_single = right.is_single_point();
    if (left_single && right_single)
    {
        // Only two constants stay constant; if either single point is an aggregate, the result is
        // an aggregate.
        const bool both_constant = left.shape == column_shape::constant && right.shape == column_shape::constant;
        result.shape = both_constant ? column_shape::constant : column_shape::aggregate;
        result.points.insert(single_point_timestamp(left.points[0].timestamp, right.points[0].timestamp),
                             rules::apply(left.points[0].point, right.points[0].point));
        return result;
    }

    // From here at least one side has more than one point, so the result is a series.
    result.shape = column_shape::series;
    timestamp_value_map & out = result.points;
    deadline_rows rows;
    if (left_single)
    {
        // The single point stays the left operand for every row, which keeps operand order for
        // minus and divide. Rows keep their timestamps and order.
        const kvn_point_result_t & point = left.points[0].point;
        out.reserve(right.points.size());
        for (const auto & row : right.points)
        {
            rows.next();
            out.insert(row.timestamp, rules::apply(point, row.point));
        }
        return result;
    }
    if (right_single)
    {
        const kvn_point_result_t & point = right.points[0].point;
        out.reserve(left.points.size());
        for (const auto & row : left.points)
        {
            rows.next();
            out.insert(row.timestamp, rules::apply(row.point, point));
        }
        return result;
    }

    // Both columns are ascending, so one pass pairs the k-th left and the k-th right row of each
    // timestamp and writes the result in order.
    const timestamp_value_map & l = left.points;
    const timestamp_value_map & r = right.points;
    const std::size_t left_rows = l.size();
    const std::size_t right_rows = r.size();
    // Each input row yields at most one output row, so this reserve is an upper bound.
    out.reserve(left_rows + right_rows);

    // Unpaired right points take the type of the earliest row made from the left column: that of
    // the first left row, paired with the first right row of its timestamp when there is one.
    kvn_query_result_value_type_t target = kvn_query_result_none;
    // With no left rows, target stays none and convert_point leaves unpaired right points
    // unchanged.
    if (left_rows != 0)
    {
        // First right row at or after the first left timestamp; lower_bound needs r to be
        // ascending.
        const auto partner = std::lower_bound(r.begin(), r.end(), l[0].timestamp, earlier);
        target = partner != r.end() && partner->timestamp == l[0].timestamp
                     ? rules::apply(l[0].point, partner->point).type
                     : rules::unpaired_left(l[0].point).type;
    }

    // Each pass takes the smaller pending timestamp t and pairs the left and right rows of t in
    // order. Extra left rows go through unpaired_left, and extra right rows go through
    // unpaired_right converted to target. Example with times, left timestamps [1,1,2] and right
    // [1,3]: at 1 the first rows pair and the second left row becomes zero; at 2 the left row
    // becomes zero; at 3 the right row becomes zero converted to target.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left_rows || j < right_rows)
    {
        rows.next();
        // t always equals the current row of a side that still has rows, so each pass consumes at
        // least one row and the loop ends.
        const kvn::timespec t =
            j == right_rows || (i < left_rows && l[i].timestamp < r[j].timestamp) ? l[i].timestamp : r[j].timestamp;
        for (; i < left_rows && l[i].timestamp == t; ++i)
        {
            if (j < right_rows && r[j].timestamp == t)
                out.insert(t, rules::apply(l[i].point, r[j++].point));
            else
                out.insert(t, rules::unpaired_left(l[i].point));
        }
        for (; j < right_rows && r[j].timestamp == t; ++j)
            out.insert(t, convert_point(rules::unpaired_right(r[j].point), target));
    }
    return result;
}

// A new operator needs a point_rules specialisation and an entry here before other translation
// units can link combine_points and combine_columns for it.
#define KVN_COLUMN_OPERATOR(Op)                                                                                        \
    template kvn_point_result_t combine_points<Op>(const kvn_point_result_t &, const kvn_point_result_t &);            \
    template column_values combine_columns<Op>(const column_values &, const column_values &);

KVN_COLUMN_OPERATOR(plus)
KVN_COLUMN_OPERATOR(minus)
KVN_COLUMN_OPERATOR(times)
KVN_COLUMN_OPERATOR(divide)
KVN_COLUMN_OPERATOR(bitwise_and)

#undef KVN_COLUMN_OPERATOR

} // namespace kvn::query
