/*
 * Keeps a simulated time series store shared by the nodes of a cluster, and answers the nodes'
 * time series requests from it. A table holds columns, and each column keeps its points in buckets
 * numbered by time. Each bucket is given an owning node through the owner_of callback when it is
 * created, and respond answers as one given node using only the buckets that node owns. respond
 * reads a request, finds the table and column, checks the type, then passes control to the
 * aggregation, range, bitmap or expression writers, which append the reply to the answer's
 * content. Replies hold the store's mutex shared, while table creation and inserts hold it
 * exclusively.
 */
#include "kvn/simcluster/ts_store.hpp"

#include "node_errors.hpp"
#include "wire_writer.hpp"

#include "kvn/alias.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/client/timeseries/replies.hpp"
#include "kvn/client/timeseries/aggregation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <functional>
#include <type_traits>
#include <variant>

namespace kvn::simcluster {

namespace {

namespace kk = kvn::kernel;
using kvn::client::request_message;
using kvn::serialization::input_range;

constexpr std::int64_t ns_per_s = 1'000'000'000;
constexpr std::int64_t ns_per_ms = 1'000'000;

error_code incompatible_type() noexcept { return error_code(12, kernel_category()); }
error_code column_not_found() noexcept { return error_code(27, kernel_category()); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept
{
    // Rounds toward negative infinity: floor_div(-7, 2) is -4, where -7 / 2 gives -3. Bucket
    // numbers depend on this, so a time just before zero falls into bucket -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Nanoseconds since 1970, saturated to the 64-bit range.
std::int64_t to_ns(const kvn::timespec & t) noexcept
{
    // The product is formed in 128 bits, so a seconds value beyond the nanosecond range saturates
    // instead of overflowing. 10^10 seconds is 10^19 ns, above about 9.2 × 10^18, and becomes the
    // int64 maximum.
    const __int128 v = static_cast<__int128>(t.tv_sec) * ns_per_s + t.tv_nsec;
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Inverse of to_ns, with a nanosecond part that is never negative: -1 ns becomes {-1 s, 999999999
// ns}.
kvn::timespec from_ns(std::int64_t ns) noexcept { return {floor_div(ns, ns_per_s), ns - floor_div(ns, ns_per_s) * ns_per_s}; }

struct interval_ns
{
    std::int64_t begin{0};
    std::int64_t end{0}; // exclusive
};

interval_ns to_ns(const kvn::time::interval & i) noexcept { return {to_ns(i.begin), to_ns(i.end)}; }

} // namespace

struct ts_store::column_data
{
    struct bucket
    {
        // Index of the node that holds this bucket, set once when the bucket is first created.
        std::size_t owner{0};
        std::vector<ts_stored_point> points; // by time; equal times in arrival order
    };

    ts_column_info info;
    // Keyed by bucket number, floor(time_ns / bucket_ns), so iterating the map goes in time order.
    std::map<std::int64_t, bucket> buckets;
};

struct ts_store::table
{
    std::string name;
    // Alias hash of name, and also the key of this table in the store's map.
    kvn::id series{};
    // A number distinct for each table, used as handle_first of every column's handle;
    // handle_second counts the columns from 1.
    std::uint64_t series_value{0};
    // Bucket width in nanoseconds, never less than one second when set by create_table.
    std::int64_t bucket_ns{ns_per_s};
    std::vector<column_data> columns;

    const column_data * by_name(std::string_view n) const
    {
        // Linear search by name; the first column with that name wins.
        for (const auto & c : columns)
            if (c.info.name == n) return &c;
        return nullptr;
    }
    column_data * by_name(std::string_view n)
    {
        // The non-const overload reuses the const search and only casts the result.
        return const_cast<column_data *>(static_cast<const table *>(this)->by_name(n));
    }
    const column_data * by_handle(const kvn::client::ts_column_handle & h) const
    {
        for (const auto & c : columns)
            if (c.info.handle == h) return &c;
        return nullptr;
    }
};

namespace {

using column_data = ts_store::column_data;
using table = ts_store::table;

// Calls f(bucket number, bucket, point, row) for every point of the column in [begin, end), in
// time order; row counts from 0 at the first point of the range.
template <typename F>
void for_each_row(const table & t, const column_data & c, const interval_ns & range, F && f)
{
    // An empty or inverted range calls f for no point.
    if (range.end <= range.begin) return;
    std::uint64_t row = 0;
    // Starts at the bucket that holds range.begin, or at the next existing bucket after it.
    const std::int64_t first = floor_div(range.begin, t.bucket_ns);
    for (auto it = c.buckets.lower_bound(first); it != c.buckets.end(); ++it)
    {
        const auto & points = it->second.points;
        // Skips points before range.begin. Only the first bucket visited can hold such points,
        // because later buckets start at or after begin.
        auto p = std::lower_bound(points.begin(), points.end(), range.begin,
                                  [](const ts_stored_point & x, std::int64_t v) { return x.time_ns < v; });
        // A bucket with nothing at or after begin ends the walk once it lies beyond the bucket of
        // the last instant, end - 1. An earlier such bucket, for example one whose points all
        // precede begin, lets the walk go on.
        if (p == points.end() && it->first > floor_div(range.end - 1, t.bucket_ns)) break;
        for (; p != points.end() && p->time_ns < range.end; ++p) f(it->first, it->second, *p, row++);
        // A point at or after end stops the walk, because every later bucket holds only later
        // points.
        if (p != points.end()) break;
    }
}

// ---------------------------------------------------------------------------------------------
// Partial aggregations: each point is a partial result of its own, folded with the client's merge,
// which is what a node's kernels compute over its buckets.

kvn::shared_buffer blob_of(const std::string & s)
{
    // Copies the text into a new result buffer; a null buffer is returned as it is, without
    // copying.
    auto b = kvn::make_result_buffer(s.size());
    if (b && !s.empty()) std::copy(s.begin(), s.end(), b->data());
    return b;
}

template <typename T>
kvn::data_point<T> point_of(const ts_stored_point & p, T value)
{
    // A single point stands for itself: its own time and value, with a count of 1.
    return {from_ns(p.time_ns), std::move(value), 1};
}

kk::product_result product_of(double x)
{
    int e = 0;
    // frexp splits x into a mantissa whose magnitude lies in [0.5, 1) and a power of two: 8
    // becomes mantissa 0.5 with exponent 4. Zero gives mantissa 0.
    const double m = std::frexp(x, &e);
    return {1, m, e};
}

// Builds one point's own partial result for the kind, in the form that merge_partial_aggregation
// folds. Means and sums keep a count and a sum, the harmonic mean keeps the reciprocal, the
// quadratic mean and the sum of squares keep the square, and the higher moments keep raw powers.
// Kinds outside the list give an invalid result.
kk::double_aggregation_result single(const ts_stored_point & p, kk::aggregation_type k, double x)
{
    using A = kk::aggregation_type;
    switch (k)
    {
    case A::first: case A::last: case A::min: case A::max: case A::abs_min: case A::abs_max:
        return point_of(p, x);
    case A::count: return kk::count_aggregation_result{1};
    case A::arithmetic_mean: case A::sum: case A::product: return kk::accumulation_aggregation_result{1, x};
    // A value of zero gives an infinite reciprocal under IEEE arithmetic.
    case A::harmonic_mean: return kk::accumulation_aggregation_result{1, 1.0 / x};
    case A::quadratic_mean: case A::sum_of_squares: return kk::accumulation_aggregation_result{1, x * x};
    case A::geometric_mean: return product_of(x);
    case A::spread: return kk::minmax_result<kvn::data_point<double>>{1, point_of(p, x), point_of(p, x)};
    case A::sample_variance: case A::sample_stddev: case A::population_variance: case A::population_stddev:
        // A single value is its own mean, with a second moment of zero.
        return kk::moments_impl<2>{1, x, 0.0};
    case A::skewness: return kk::moments_impl<3>{1, x, x * x, x * x * x};
    case A::kurtosis: return kk::moments_impl<4>{1, x, x * x, x * x * x, x * x * x * x};
    default: return kk::invalid_aggregation_result{};
    }
}

std::int64_t wrapping_square(std::int64_t x) noexcept
{
    // Squares through unsigned arithmetic, so an out-of-range square wraps modulo 2^64 instead of
    // overflowing a signed type: 2^32 squared gives 0.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(x));
}

kk::int64_aggregation_result single(const ts_stored_point & p, kk::aggregation_type k, std::int64_t x)
{
    using A = kk::aggregation_type;
    const double d = static_cast<double>(x);
    switch (k)
    {
    case A::first: case A::last: case A::min: case A::max: case A::abs_min: case A::abs_max:
        return point_of(p, x);
    case A::count: return kk::count_aggregation_result{1};
    // Keeps the sum both as a double and as an exact integer.
    case A::arithmetic_mean: case A::sum: case A::product: return kk::int64_accumulation_aggregation_result{1, d, x};
    case A::harmonic_mean: return kk::accumulation_aggregation_result{1, 1.0 / d};
    case A::quadratic_mean: case A::sum_of_squares:
        return kk::int64_accumulation_aggregation_result{1, d * d, wrapping_square(x)};
    case A::geometric_mean: return product_of(d);
    case A::spread: return kk::minmax_result<kvn::data_point<std::int64_t>>{1, point_of(p, x), point_of(p, x)};
    case A::sample_variance: case A::sample_stddev: case A::population_variance: case A::population_stddev:
        return kk::moments_impl<2>{1, d, 0.0};
    case A::skewness: return kk::moments_impl<3>{1, d, d * d, d * d * d};
    case A::kurtosis: return kk::moments_impl<4>{1, d, d * d, d * d * d, d * d * d * d};
    default: return kk::invalid_aggregation_result{};
    }
}

template <typename Result, typename T>
Result single_point_or_count(const ts_stored_point & p, kk::aggregation_type k, T value)
{
    using A = kk::aggregation_type;
    // For timestamps and blobs, only count and the kinds whose expected alternative is 3, the
    // single kept point, apply; every other kind is invalid.
    if (k == A::count) return kk::count_aggregation_result{1};
    if (kk::expected_alternative<Result>(k) == 3) return point_of(p, std::move(value));
    return kk::invalid_aggregation_result{};
}

kk::timestamp_aggregation_result single(const ts_stored_point & p, kk::aggregation_type k, const kvn::timespec & x)
{
    return single_point_or_count<kk::timestamp_aggregation_result>(p, k, x);
}

kk::blob_aggregation_result single(const ts_stored_point & p, kk::aggregation_type k, const std::string & x)
{
    // Only the kinds that keep a point need the content.
    if (kk::expected_alternative<kk::blob_aggregation_result>(k) != 3)
        return single_point_or_count<kk::blob_aggregation_result>(p, k, kvn::shared_buffer{});
    return single_point_or_count<kk::blob_aggregation_result>(p, k, blob_of(x));
}

template <typename Result>
struct result_of_value;
// add reads p.value with std::get of this type, which throws if the point held another type.
// insert_many refuses points whose type differs from the column's, so stored points match.
template <> struct result_of_value<kk::double_aggregation_result> { using value = double; };
template <> struct result_of_value<kk::blob_aggregation_result> { using value = std::string; };
template <> struct result_of_value<kk::int64_aggregation_result> { using value = std::int64_t; };
template <> struct result_of_value<kk::timestamp_aggregation_result> { using value = kvn::timespec; };

// Folds the points that `pick` accepts into one partial result: empty when there is none, and
// for kind 21 (none) whatever the points.
template <typename Result>
struct partial_aggregation
{
    kk::aggregation_type kind;
    // Starts as the variant's first alternative; a spec that matches no point is written in this
    // state.
    Result result{};

    void add(const ts_stored_point & p)
    {
        // The kind equal to aggregation_kind_count folds nothing, so its result stays as
        // initialised.
        if (static_cast<unsigned>(kind) == kk::aggregation_kind_count) return;
        using V = typename result_of_value<Result>::value;
        // Each point becomes its own partial result and is then merged into the running result
        // with the kind's merge.
        result = kk::merge_partial_aggregation(result, single(p, kind, std::get<V>(p.value)), kind);
        keep_normal(result);
    }

private:
    // The merge multiplies mantissas as they are; over thousands of values their product would
    // leave the range of a double. Renormalised after every factor, the mantissa stays within
    // [0.5, 1) in magnitude and the scale is counted in the exponent.
    static void keep_normal(Result & r) noexcept
    {
        std::visit(
            [](auto & alternative) {
                if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, kk::product_result>)
                {
                    int e = 0;
                    // For example, a mantissa of 0.25 becomes 0.5 and the exponent goes down by
                    // one.
                    alternative.mantissa = std::frexp(alternative.mantissa, &e);
                    alternative.exponent += e;
                }
            },
            r);
    }
};

// ---------------------------------------------------------------------------------------------
// Writers of the reply records

void write_time(writer & w, const kvn::timespec & t)
{
    // Both parts are cast to unsigned before the varint, so a negative seconds value is sent as
    // its two's complement.
    w.varint(static_cast<std::uint64_t>(t.tv_sec));
    w.varint(static_cast<std::uint64_t>(t.tv_nsec));
}

void write_raw_time(writer & w, const kvn::timespec & t)
{
    // Fixed-width fields rather than varints; this form is used inside values and in the
    // expression reply.
    w.u64(t.tv_sec);
    w.u64(t.tv_nsec);
}

void write_value(writer & w, std::vector<std::uint8_t> &, double v) { w.u64(v); }
void write_value(writer & w, std::vector<std::uint8_t> &, std::int64_t v) { w.u64(v); }
void write_value(writer & w, std::vector<std::uint8_t> &, const kvn::timespec & v) { write_raw_time(w, v); }
void write_blob(writer & w, std::vector<std::uint8_t> & out, const std::uint8_t * data, std::size_t size)
{
    // A blob or text is written as the byte 0x04, the length as a varint, then the raw bytes
    // appended straight to out after whatever the writer has put there.
    w.byte(0x04);
    w.varint(size);
    out.insert(out.end(), data, data + size);
}
void write_value(writer & w, std::vector<std::uint8_t> & out, const kvn::shared_buffer & v)
{
    if (!v)
    {
        // A null buffer is written as the single byte 0x80, with no length and no content.
        w.byte(0x80);
        return;
    }
    write_blob(w, out, v->data(), v->size());
}
void write_value(writer & w, std::vector<std::uint8_t> & out, const std::string & v)
{
    write_blob(w, out, reinterpret_cast<const std::uint8_t *>(v.data()), v.size());
}

template <typename T>
void write_point(writer & w, std::vector<std::uint8_t> & out, const kvn::data_point<T> & p)
{
    // Time, then value, then the number of points the value stands for.
    write_time(w, p.timestamp);
    write_value(w, out, p.value);
    w.varint(p.count);
}

struct alternative_writer
{
    writer & w;
    std::vector<std::uint8_t> & out;

    void operator()(const kk::empty_aggregation_result &) const {}
    void operator()(const kk::invalid_aggregation_result &) const {}
    void operator()(const kk::count_aggregation_result & r) const { w.varint(r.count); }
    template <typename T>
    void operator()(const kvn::data_point<T> & p) const
    {
        write_point(w, out, p);
    }
    void operator()(const kk::accumulation_aggregation_result & r) const
    {
        w.varint(r.count);
        w.u64(r.sum);
    }
    void operator()(const kk::int64_accumulation_aggregation_result & r) const
    {
        w.varint(r.count);
        w.u64(r.sum);
        w.u64(r.exact_sum);
    }
    void operator()(const kk::product_result & r) const
    {
        w.varint(r.count);
        w.u64(r.mantissa);
        w.u64(r.exponent);
    }
    template <typename P>
    void operator()(const kk::minmax_result<P> & r) const
    {
        // A spread sends its count, then the minimum point and the maximum point, each in full.
        w.varint(r.count);
        write_point(w, out, r.min);
        write_point(w, out, r.max);
    }
    void operator()(const kk::moments_impl<2> & r) const
    {
        w.varint(r.count);
        // Second moments go out as mean and m2; higher moments go out as the raw power sums s1 up
        // to s3 or s4, as single built them.
        for (double v : {r.mean, r.m2}) w.u64(v);
    }
    void operator()(const kk::moments_impl<3> & r) const
    {
        w.varint(r.count);
        for (double v : {r.s1, r.s2, r.s3}) w.u64(v);
    }
    void operator()(const kk::moments_impl<4> & r) const
    {
        w.varint(r.count);
        for (double v : {r.s1, r.s2, r.s3, r.s4}) w.u64(v);
    }
};

template <typename Result>
void write_result(std::vector<std::uint8_t> & out, const Result & r)
{
    writer w(out);
    // The alternative's index comes first so that a reader knows which body follows. The empty and
    // invalid results write no body after it.
    w.byte(static_cast<std::uint8_t>(r.index()));
    std::visit(alternative_writer{w, out}, r);
}

// ---------------------------------------------------------------------------------------------
// Request readers

struct column_request
{
    kvn::id series{};
    kvn::client::ts_column_handle handle{};
};

error_code read_column_request(input_range & in, column_request & r) noexcept
{
    // A series id, then the two halves of the column handle, in that order.
    if (auto ec = kvn::serialization::read_id(in, r.series)) return ec;
    if (auto ec = kvn::serialization::read_varint(in, r.handle.handle_first)) return ec;
    return kvn::serialization::read_varint(in, r.handle.handle_second);
}

error_code read_interval(input_range & in, kvn::time::interval & i) noexcept
{
    if (auto ec = kvn::serialization::read_timespec(in, i.begin)) return ec;
    return kvn::serialization::read_timespec(in, i.end);
}

error_code read_intervals(input_range & in, std::vector<kvn::time::interval> & out)
{
    return kvn::serialization::read_vector(in, out, 4, [](input_range & r, kvn::time::interval & i) { return read_interval(r, i); });
}

error_code read_bitmap_ranges(input_range & in, std::vector<kvn::client::ts_bitmap_range> & out)
{
    return kvn::serialization::read_vector(in, out, 33, [](input_range & r, kvn::client::ts_bitmap_range & b) {
        if (auto ec = kvn::serialization::read_raw_timespec(r, b.range.begin)) return ec;
        if (auto ec = kvn::serialization::read_raw_timespec(r, b.range.end)) return ec;
        return kvn::serialization::read_row_bitmap(r, b.rows);
    });
}

bool bit(const kvn::client::row_bitmap & rows, std::uint64_t i) noexcept
{
    // A row past the bitmap's bit count, or past its stored words, reads as not selected. Row 70
    // reads bit 6 of word 1.
    if (i >= rows.bit_count || i / 64 >= rows.words.size()) return false;
    return (rows.words[i / 64] >> (i % 64)) & 1u;
}

// ---------------------------------------------------------------------------------------------
// Conditions of message 124, evaluated on one value of the column.

struct condition
{
    // Operator or leaf kind; it decides which of the fields below is used.
    std::uint8_t index{0};
    std::int64_t i{0};
    double d{0.0};
    bool b{false};
    kvn::timespec t{};
    std::string s;
    // Kinds 15 and 16 have one operand, kinds 7 to 14 and 17 to 25 have two, and the leaves 0 to 6
    // have none.
    std::vector<condition> operands;
};

constexpr int max_condition_depth = 64;

error_code read_condition(input_range & in, condition & c, int depth)
{
    // Nesting deeper than max_condition_depth is refused, which bounds the recursion both here and
    // in evaluate.
    if (depth > max_condition_depth) return error_code(3, serialization_category());
    if (auto ec = kvn::serialization::read_byte(in, c.index)) return ec;
    switch (c.index)
    {
    case 0: return kvn::serialization::read_u64(in, c.i);
    case 1: return kvn::serialization::read_u64(in, c.d);
    case 2:
    {
        std::uint8_t v = 0;
        if (auto ec = kvn::serialization::read_byte(in, v)) return ec;
        // Only the bytes 0x80 and 0x04 are accepted, and 0x80 reads as true.
        if (v != 0x80 && v != 0x04) return error_code(1, serialization_category());
        c.b = v == 0x80;
        return {};
    }
    case 3: return kvn::serialization::read_timespec(in, c.t);
    // Kinds 4, 5 and 6 all carry a text on the wire. evaluate uses the text of kind 4 as a value
    // and the text of kind 4 or 6 as a pattern.
    case 4: case 5: case 6: return kvn::serialization::read_string(in, c.s);
    case 15: case 16:
        c.operands.resize(1);
        return read_condition(in, c.operands[0], depth + 1);
    default:
        // Everything above 25 is refused; the remaining kinds read two operands, left then right.
        if (c.index > 25) return error_code(3, serialization_category());
        c.operands.resize(2);
        if (auto ec = read_condition(in, c.operands[0], depth + 1)) return ec;
        return read_condition(in, c.operands[1], depth + 1);
    }
}

// What a condition gives on one value: nothing (it does not apply), a number, a truth value, a
// time or a text.
using cell = std::variant<std::monostate, std::int64_t, double, bool, kvn::timespec, std::string>;

cell cell_of(const ts_value & v)
{
    // Each stored value converts into the cell alternative of its own type.
    return std::visit([](const auto & x) -> cell { return x; }, v);
}

std::optional<double> number(const cell & c)
{
    // An integer becomes a double; any other cell is not a number.
    if (const auto * i = std::get_if<std::int64_t>(&c)) return static_cast<double>(*i);
    if (const auto * d = std::get_if<double>(&c)) return *d;
    return std::nullopt;
}

// -1, 0, 1, or nothing when the two do not compare (a NaN compares with nothing).
std::optional<int> compare(const cell & a, const cell & b)
{
    // Two integers compare exactly, without going through double, where values above 2^53 would
    // lose precision.
    if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b))
    {
        const auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // An integer against a double compares as doubles. A number against something that is not a
    // number gives no order.
    if (auto x = number(a))
    {
        const auto y = number(b);
        if (!y || std::isnan(*x) || std::isnan(*y)) return std::nullopt;
        return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    if (std::holds_alternative<kvn::timespec>(a) && std::holds_alternative<kvn::timespec>(b))
    {
        const auto & x = std::get<kvn::timespec>(a);
        const auto & y = std::get<kvn::timespec>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b))
    {
        const int r = std::get<std::string>(a).compare(std::get<std::string>(b));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    return std::nullopt;
}

cell evaluate(const condition & c, const cell & column)
{
    // Only a bool cell holding true counts as true; numbers, texts and an empty cell all count as
    // false.
    auto truth = [](const cell & v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); };
    switch (c.index)
    {
    case 0: return c.i;
    case 1: return c.d;
    case 2: return c.b;
    case 3: return c.t;
    case 4: return c.s;
    case 5: return column;
    case 6: return std::monostate{};
    case 7: return truth(evaluate(c.operands[0], column)) && truth(evaluate(c.operands[1], column));
    case 8: return truth(evaluate(c.operands[0], column)) || truth(evaluate(c.operands[1], column));
    case 15: return !truth(evaluate(c.operands[0], column));
    case 16:
    {
        const cell v = evaluate(c.operands[0], column);
        // Negates through unsigned arithmetic, so the int64 minimum wraps to itself instead of
        // overflowing.
        if (const auto * i = std::get_if<std::int64_t>(&v)) return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*i));
        if (const auto * d = std::get_if<double>(&v)) return -*d;
        return std::monostate{};
    }
    case 9: case 10: case 11: case 12: case 13: case 14:
    {
        const auto r = compare(evaluate(c.operands[0], column), evaluate(c.operands[1], column));
        // When the two sides do not compare, every comparison gives false except kind 10, which
        // gives true, as != does with a NaN.
        if (!r) return c.index == 10;
        switch (c.index)
        {
        case 9: return *r == 0;
        case 10: return *r != 0;
        case 11: return *r < 0;
        case 12: return *r <= 0;
        case 13: return *r > 0;
        default: return *r >= 0;
        }
    }
    case 17: case 18: case 19: case 20:
    {
        const cell a = evaluate(c.operands[0], column);
        const cell b = evaluate(c.operands[1], column);
        if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b))
        {
            // Adding, subtracting and multiplying wrap modulo 2^64 by going through unsigned:
            // int64 max + 1 gives int64 min.
            const auto x = static_cast<std::uint64_t>(std::get<std::int64_t>(a));
            const auto y = static_cast<std::uint64_t>(std::get<std::int64_t>(b));
            switch (c.index)
            {
            case 17: return static_cast<std::int64_t>(x + y);
            case 18: return static_cast<std::int64_t>(x - y);
            case 19: return static_cast<std::int64_t>(x * y);
            default:
                // Integer division as the nodes do it, refusing what has no quotient.
                if (y == 0 || (std::get<std::int64_t>(a) == std::numeric_limits<std::int64_t>::min()
                               && std::get<std::int64_t>(b) == -1))
                    return std::monostate{};
                return std::get<std::int64_t>(a) / std::get<std::int64_t>(b);
            }
        }
        // Mixed or double operands are computed as doubles, so a division by zero here gives an
        // infinity or a NaN rather than an empty cell.
        const auto x = number(a), y = number(b);
        if (!x || !y) return std::monostate{};
        switch (c.index)
        {
        case 17: return *x + *y;
        case 18: return *x - *y;
        case 19: return *x * *y;
        default: return *x / *y;
        }
    }
    case 21:
    {
        const cell a = evaluate(c.operands[0], column);
        const cell b = evaluate(c.operands[1], column);
        if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b))
            return std::get<std::int64_t>(a) & std::get<std::int64_t>(b);
        return std::monostate{};
    }
    default: // 22 to 25: matches of a text against a pattern
    {
        const cell a = evaluate(c.operands[0], column);
        const condition & pattern = c.operands[1];
        // The pattern must be a text leaf of kind 4 or 6. A subject that is not a text, or any
        // other pattern, gives false for every kind, even the negated ones.
        if (!std::holds_alternative<std::string>(a) || (pattern.index != 6 && pattern.index != 4)) return false;
        // Kinds 24 and 25 ignore case, and kinds 23 and 25 negate the match, so kind 22 is a
        // plain, case-sensitive search.
        const bool insensitive = c.index >= 24;
        const bool negated = c.index == 23 || c.index == 25;
        try
        {
            auto flags = std::regex::ECMAScript;
            if (insensitive) flags |= std::regex::icase;
            // The expression is compiled anew for every row, and regex_search accepts a match
            // anywhere in the text.
            const bool found = std::regex_search(std::get<std::string>(a), std::regex(pattern.s, flags));
            return found != negated;
        }
        catch (const std::regex_error &)
        {
            // A pattern that does not compile gives false, also for the negated kinds.
            return false;
        }
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Answers

struct reply_writer
{
    std::vector<std::uint8_t> & out;
    writer w{out};
};

std::uint8_t column_type_of(std::uint16_t message_id) noexcept
{
    // Maps each aggregate request to the column type it expects. Every other message maps to
    // timestamp; respond calls this only for the four aggregate messages.
    switch (static_cast<request_message>(message_id))
    {
    case request_message::ts_aggregate_blob: return kvn_ts_column_blob;
    case request_message::ts_aggregate_double: return kvn_ts_column_double;
    case request_message::ts_aggregate_int64: return kvn_ts_column_int64;
    default: return kvn_ts_column_timestamp;
    }
}

template <typename Result>
void aggregate_into(std::vector<std::uint8_t> & out, const table & t, const column_data & c, std::size_t node,
                    const std::vector<kvn::client::ts_aggregation_spec> & specs)
{
    // The number of specs goes first, then one result for each spec, in the same order.
    writer(out).varint(specs.size());
    for (const auto & spec : specs)
    {
        partial_aggregation<Result> partial{spec.type};
        for_each_row(t, c, to_ns(spec.range), [&](std::int64_t, const column_data::bucket & b, const ts_stored_point & p,
                                                  std::uint64_t) {
            // Only points in buckets this node owns are folded, so the partial results of
            // different nodes cover disjoint sets of points.
            if (b.owner == node) partial.add(p);
        });
        write_result(out, partial.result);
    }
}

template <typename Result>
void bitmap_aggregate_into(std::vector<std::uint8_t> & out, const table & t, const column_data & c, std::size_t node,
                           kk::aggregation_type kind, const std::vector<kvn::client::ts_bitmap_range> & ranges)
{
    // One partial result over all ranges together, unlike aggregate_into, which answers each spec
    // separately.
    partial_aggregation<Result> partial{kind};
    for (const auto & r : ranges)
    {
        for_each_row(t, c, to_ns(r.range),
                     [&](std::int64_t, const column_data::bucket & b, const ts_stored_point & p, std::uint64_t row) {
                         // row counts from the first point of each range, which is the bit
                         // position of that row in the range's bitmap.
                         if (b.owner == node && bit(r.rows, row)) partial.add(p);
                     });
    }
    writer w(out);
    // A byte for the column's type comes before the result: 0 for blob, 1 for double, 2 for int64
    // and 3 for anything else.
    w.byte(static_cast<std::uint8_t>(c.info.type == kvn_ts_column_blob     ? 0
                                     : c.info.type == kvn_ts_column_double ? 1
                                     : c.info.type == kvn_ts_column_int64  ? 2
                                                                           : 3));
    write_result(out, partial.result);
}

// The points a node sends for a ranges request: per bucket it holds, the rows that `pick` keeps,
// as one range whose start time is the bucket's, in milliseconds.
struct range_collector
{
    const table & t;
    std::size_t node;
    // By bucket, runs of the bucket's points [first, last) in the order they came: a range brings
    // the points of a bucket one after another, so a million-row read keeps a few runs instead of a
    // node or a pointer per row (many reads at once would make the process's memory map the
    // bottleneck of every node).
    struct run
    {
        const ts_stored_point * first;
        const ts_stored_point * last;
    };
    // Keyed by bucket number, so the reply lists the buckets in time order.
    std::map<std::int64_t, std::vector<run>> rows;

    void add(std::int64_t bucket, const column_data::bucket & b, const ts_stored_point & p)
    {
        if (b.owner != node) return;
        std::vector<run> & runs = rows[bucket];
        // A point right after the end of the last run extends that run. Points of one bucket sit
        // next to each other in its vector, so a range's points within a bucket form a single run.
        if (!runs.empty() && runs.back().last == &p)
            ++runs.back().last;
        else
            runs.push_back({&p, &p + 1});
    }

    // Each point once, in address order, which within a bucket is time order: ranges that overlap
    // bring points twice, or out of order.
    void settle()
    {
        // std::less gives a total order on pointers, including pointers from different buckets'
        // vectors.
        const std::less<const ts_stored_point *> before;
        for (auto & [bucket, runs] : rows)
        {
            std::sort(runs.begin(), runs.end(), [&](const run & a, const run & b) { return before(a.first, b.first); });
            std::size_t kept = 0;
            for (std::size_t i = 1; i < runs.size(); ++i)
            {
                // Merges overlapping and touching runs. After the sort by start, a run that begins
                // beyond the kept run's end starts a new run; otherwise it can only extend the
                // kept one. Runs [0,3) and [2,5) become [0,5), and [0,3) and [3,4) join as well,
                // because 3 is not before 3.
                if (before(runs[kept].last, runs[i].first))
                    runs[++kept] = runs[i];
                else if (before(runs[kept].last, runs[i].last))
                    runs[kept].last = runs[i].last;
            }
            // An empty list stays empty; otherwise the kept + 1 merged runs remain.
            runs.resize(runs.empty() ? 0 : kept + 1);
        }
    }

    void write(std::vector<std::uint8_t> & out)
    {
        settle();
        // Room for every row at once (a time offset and a value of 8 bytes, mostly): a large reply
        // is not moved again and again as it grows.
        std::size_t count = 0;
        for (const auto & [bucket, runs] : rows)
            for (const run & r : runs) count += static_cast<std::size_t>(r.last - r.first);
        // Reserves about 20 bytes per bucket and 18 per row; this only affects allocation, not the
        // bytes written.
        out.reserve(out.size() + 20 * rows.size() + 18 * count);
        writer w(out);
        w.varint(rows.size());
        for (const auto & [bucket, runs] : rows)
        {
            // Rows go out as nanosecond offsets from the bucket's start, and the start itself is
            // sent in whole milliseconds.
            const std::int64_t base_ns = bucket * t.bucket_ns;
            w.varint(static_cast<std::uint64_t>(base_ns / ns_per_ms));
            std::size_t in_bucket = 0;
            for (const run & r : runs) in_bucket += static_cast<std::size_t>(r.last - r.first);
            // The count of rows after merging, so a point that several ranges reached is counted
            // once.
            w.varint(in_bucket);
            for (const run & r : runs)
            {
                for (const ts_stored_point * p = r.first; p != r.last; ++p)
                {
                    w.varint(static_cast<std::uint64_t>(p->time_ns - base_ns));
                    // Each value is written in the form of its own stored type.
                    std::visit([&](const auto & v) { write_value(w, out, v); }, p->value);
                }
            }
        }
    }
};

void evaluate_into(std::vector<std::uint8_t> & out, const table & t, const column_data & c, std::size_t node,
                   const std::vector<kvn::time::interval> & intervals, const condition & where)
{
    struct result
    {
        interval_ns range;
        std::int64_t bucket;
        std::vector<bool> rows;
        // Each row's time in nanoseconds after the range's begin truncated to milliseconds.
        std::vector<std::int64_t> offsets;
    };
    std::vector<result> results;
    for (const auto & i : intervals)
    {
        // Each interval is cut at the boundaries of this node's buckets, giving one result for
        // each bucket and interval that holds rows. With 10 s buckets, [5 s, 25 s) over owned
        // buckets 0, 1 and 2 gives [5,10), [10,20) and [20,25).
        const interval_ns whole = to_ns(i);
        // Every bucket of the column is looked at for each interval, not only the buckets the
        // interval reaches.
        for (const auto & [number, b] : c.buckets)
        {
            if (b.owner != node) continue;
            const std::int64_t start = number * t.bucket_ns;
            const interval_ns part{std::max(whole.begin, start), std::min(whole.end, start + t.bucket_ns)};
            if (part.end <= part.begin) continue;
            result r{part, number, {}, {}};
            // Offsets are measured from the part's begin rounded down to a whole millisecond.
            const std::int64_t base_ns = floor_div(part.begin, ns_per_ms) * ns_per_ms;
            for_each_row(t, c, part, [&](std::int64_t, const column_data::bucket &, const ts_stored_point & p, std::uint64_t) {
                const cell v = evaluate(where, cell_of(p.value));
                // A row is set only when the condition gives true. Any other cell, such as an
                // empty cell or a number, leaves the row clear.
                r.rows.push_back(std::holds_alternative<bool>(v) && std::get<bool>(v));
                r.offsets.push_back(p.time_ns - base_ns);
            });
            // Parts that hold no rows are left out of the reply.
            if (!r.rows.empty()) results.push_back(std::move(r));
        }
    }
    writer w(out);
    w.varint(results.size());
    for (const auto & r : results)
    {
        write_raw_time(w, from_ns(r.range.begin));
        write_raw_time(w, from_ns(r.range.end));
        w.varint(r.rows.size());
        // Rows are packed 64 to a word, row i at bit i % 64 of word i / 64, and each word is sent
        // as a varint. 70 rows give two words, the second using 6 bits.
        for (std::size_t word = 0; word * 64 < r.rows.size(); ++word)
        {
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < 64 && word * 64 + i < r.rows.size(); ++i)
                if (r.rows[word * 64 + i]) bits |= std::uint64_t{1} << i;
            w.varint(bits);
        }
        w.varint(static_cast<std::uint64_t>(r.bucket));
        // The byte length of the offsets, 8 per row, comes first, then each offset as a u64.
        w.varint(r.offsets.size() * 8);
        for (const std::int64_t offset : r.offsets) w.u64(offset);
    }
}

} // namespace

// owner_of maps a bucket's alias id to a node index. It is called while the store's mutex is held
// exclusively, once for each new bucket.
ts_store::ts_store(std::function<std::size_t(const kvn::id &)> owner_of) : _owner_of(std::move(owner_of)) {}

ts_store::~ts_store() = default;

kvn::id ts_store::create_table(std::string_view name, std::vector<ts_column_spec> columns, std::int64_t bucket_seconds)
{
    auto t = std::make_unique<table>();
    t->name = std::string(name);
    t->series = kvn::alias_hash(t->name);
    // Widths below one second become one second, so 0 or a negative width gives 1 s buckets.
    t->bucket_ns = std::max<std::int64_t>(bucket_seconds, 1) * ns_per_s;
    std::unique_lock lock(_mutex);
    // Taken under the lock, so tables created concurrently get distinct values.
    t->series_value = _next_series_value++;
    std::uint64_t value = 1;
    for (auto & spec : columns)
    {
        column_data c;
        // Column handles are the table's series value paired with the column's position, counted
        // from 1.
        c.info = {std::move(spec.name), spec.type, {t->series_value, value++}};
        t->columns.push_back(std::move(c));
    }
    const kvn::id series = t->series;
    // A table with the same name hashes to the same series and replaces the old table, points and
    // all.
    _tables[series] = std::move(t);
    return series;
}

bool ts_store::insert(const kvn::id & series, std::string_view column, kvn::timespec time, ts_value value)
{
    std::vector<std::pair<kvn::timespec, ts_value>> one;
    one.emplace_back(time, std::move(value));
    // A single point goes through the same path as a batch, with the same type checks and lock.
    return insert_many(series, column, std::move(one));
}

bool ts_store::insert_many(const kvn::id & series, std::string_view column,
                           std::vector<std::pair<kvn::timespec, ts_value>> points)
{
    std::unique_lock lock(_mutex);
    const auto it = _tables.find(series);
    if (it == _tables.end()) return false;
    table & t = *it->second;
    column_data * c = t.by_name(column);
    if (c == nullptr) return false;
    for (const auto & p : points)
        if (p.second.index() != c->info.type) return false;
    for (auto & [time, value] : points)
    {
        const std::int64_t ns = to_ns(time);
        const std::int64_t number = floor_div(ns, t.bucket_ns);
        auto [b, created] = c->buckets.try_emplace(number);
        // A new bucket's owner is chosen once, from the alias of the series and bucket number, and
        // later points simply join the bucket.
        if (created) b->second.owner = _owner_of(kvn::ts_bucket_alias(t.series, number).id);
        auto & v = b->second.points;
        // upper_bound places a point after any point of equal time, keeping arrival order among
        // equal times.
        const auto at = std::upper_bound(v.begin(), v.end(), ns,
                                         [](std::int64_t x, const ts_stored_point & p) { return x < p.time_ns; });
        v.insert(at, ts_stored_point{ns, std::move(value)});
    }
    return true;
}

// Takes no lock; every caller holds _mutex, and the pointer stays valid only while it does.
const ts_store::table * ts_store::find_table(const kvn::id & series) const
{
    const auto it = _tables.find(series);
    return it == _tables.end() ? nullptr : it->second.get();
}

std::optional<ts_column_info> ts_store::column(const kvn::id & series, std::string_view name) const
{
    std::shared_lock lock(_mutex);
    const table * t = find_table(series);
    if (t == nullptr) return std::nullopt;
    const column_data * c = t->by_name(name);
    if (c == nullptr) return std::nullopt;
    return c->info;
}

std::vector<ts_column_info> ts_store::columns(const kvn::id & series) const
{
    std::shared_lock lock(_mutex);
    std::vector<ts_column_info> out;
    if (const table * t = find_table(series))
        for (const auto & c : t->columns) out.push_back(c.info);
    return out;
}

std::vector<std::pair<std::int64_t, std::size_t>> ts_store::buckets(const kvn::id & series, std::string_view column) const
{
    std::shared_lock lock(_mutex);
    std::vector<std::pair<std::int64_t, std::size_t>> out;
    const table * t = find_table(series);
    const column_data * c = t ? t->by_name(column) : nullptr;
    if (c != nullptr)
        for (const auto & [number, b] : c->buckets) out.emplace_back(number, b.owner);
    return out;
}

std::size_t ts_store::point_count(const kvn::id & series, std::string_view column) const
{
    std::shared_lock lock(_mutex);
    const table * t = find_table(series);
    const column_data * c = t ? t->by_name(column) : nullptr;
    std::size_t n = 0;
    if (c != nullptr)
        for (const auto & [number, b] : c->buckets) n += b.points.size();
    return n;
}

std::size_t ts_store::row_count(const kvn::id & series) const
{
    std::shared_lock lock(_mutex);
    const table * t = find_table(series);
    // The largest point count of any column, since columns may hold different numbers of points.
    std::size_t most = 0;
    if (t != nullptr)
        for (const auto & c : t->columns)
        {
            std::size_t n = 0;
            for (const auto & [number, b] : c.buckets) n += b.points.size();
            most = std::max(most, n);
        }
    return most;
}

std::int64_t ts_store::bucket_seconds(const kvn::id & series) const
{
    std::shared_lock lock(_mutex);
    const table * t = find_table(series);
    // 0 for an unknown table; a known table reports at least 1.
    return t ? t->bucket_ns / ns_per_s : 0;
}

ts_store::answer ts_store::respond(std::size_t node, std::uint16_t message_id, const kvn::id & key,
                                   input_range & in) const
{
    answer a;
    // Held shared until the reply is written, so inserts wait, and the point pointers that the
    // range collector keeps stay valid.
    std::shared_lock lock(_mutex);
    const auto id = static_cast<request_message>(message_id);

    // These two messages address the table by its series id in key; the other messages carry the
    // series and the handle in the body.
    if (id == request_message::ts_column_lookup || id == request_message::column_list)
    {
        const table * t = find_table(key);
        if (t == nullptr)
        {
            a.error = entry_not_found();
            return a;
        }
        writer w(a.content);
        if (id == request_message::column_list)
        {
            // A leading 0, the table's series value and the column count, then each column's name
            // with a NUL appended, its type and its position.
            w.varint(0);
            w.varint(t->series_value);
            w.varint(t->columns.size());
            for (const auto & c : t->columns)
            {
                w.string(std::string(c.info.name) + '\0');
                w.byte(c.info.type);
                w.varint(c.info.handle.handle_second);
            }
            return a;
        }
        kvn::serialization::const_range name;
        if ((a.error = kvn::serialization::read_bytes(in, name))) return a;
        std::string_view text(reinterpret_cast<const char *>(name.data()), name.size());
        // A name may come with its terminating NUL counted.
        if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
        const column_data * c = t->by_name(text);
        if (c == nullptr)
        {
            a.error = column_not_found();
            return a;
        }
        // The lookup reply is the column's handle halves with its type between them.
        w.varint(c->info.handle.handle_first);
        w.byte(c->info.type);
        w.varint(c->info.handle.handle_second);
        return a;
    }

    column_request r;
    if ((a.error = read_column_request(in, r))) return a;
    const table * t = find_table(r.series);
    if (t == nullptr)
    {
        a.error = entry_not_found();
        return a;
    }
    // Columns are found by handle, so a handle from another table does not match here.
    const column_data * c = t->by_handle(r.handle);
    if (c == nullptr)
    {
        a.error = column_not_found();
        return a;
    }

    switch (id)
    {
    case request_message::ts_aggregate_blob:
    case request_message::ts_aggregate_double:
    case request_message::ts_aggregate_int64:
    case request_message::ts_aggregate_timestamp:
    {
        // The message names the type, and a column of another type is refused before the specs are
        // read.
        if (c->info.type != column_type_of(message_id))
        {
            a.error = incompatible_type();
            return a;
        }
        std::vector<kvn::client::ts_aggregation_spec> specs;
        // Each spec is an interval and a kind byte. A kind that single does not list gives an
        // invalid result for that spec rather than an error.
        a.error = kvn::serialization::read_vector(in, specs, 5, [](input_range & x, kvn::client::ts_aggregation_spec & s) {
            std::uint8_t type = 0;
            if (auto ec = read_interval(x, s.range)) return ec;
            if (auto ec = kvn::serialization::read_byte(x, type)) return ec;
            s.type = static_cast<kk::aggregation_type>(type);
            return error_code{};
        });
        if (a.error) return a;
        switch (c->info.type)
        {
        case kvn_ts_column_double: aggregate_into<kk::double_aggregation_result>(a.content, *t, *c, node, specs); break;
        case kvn_ts_column_blob: aggregate_into<kk::blob_aggregation_result>(a.content, *t, *c, node, specs); break;
        case kvn_ts_column_int64: aggregate_into<kk::int64_aggregation_result>(a.content, *t, *c, node, specs); break;
        default: aggregate_into<kk::timestamp_aggregation_result>(a.content, *t, *c, node, specs); break;
        }
        return a;
    }
    case request_message::ts_ranges:
    {
        std::vector<kvn::time::interval> intervals;
        std::uint8_t type = 0;
        if ((a.error = read_intervals(in, intervals))) return a;
        if ((a.error = kvn::serialization::read_byte(in, type))) return a;
        // The whole body is read before the type check, so a malformed body is reported ahead of a
        // type mismatch.
        if (type != c->info.type)
        {
            a.error = incompatible_type();
            return a;
        }
        range_collector points{*t, node, {}};
        // Intervals that overlap may reach the same points; write settles these so that each point
        // is sent once.
        for (const auto & i : intervals)
            for_each_row(*t, *c, to_ns(i), [&](std::int64_t number, const column_data::bucket & b,
                                               const ts_stored_point & p, std::uint64_t) { points.add(number, b, p); });
        points.write(a.content);
        return a;
    }
    case request_message::ts_ranges_with_bitmaps:
    case request_message::ts_bitmap_aggregation:
    {
        std::uint8_t type = 0;
        std::uint8_t kind = 0;
        std::vector<kvn::client::ts_bitmap_range> ranges;
        if ((a.error = kvn::serialization::read_byte(in, type))) return a;
        // Only the aggregation carries a kind byte, and it sits between the type and the ranges.
        if (id == request_message::ts_bitmap_aggregation && (a.error = kvn::serialization::read_byte(in, kind))) return a;
        if ((a.error = read_bitmap_ranges(in, ranges))) return a;
        if (type != c->info.type)
        {
            a.error = incompatible_type();
            return a;
        }
        if (id == request_message::ts_ranges_with_bitmaps)
        {
            range_collector points{*t, node, {}};
            for (const auto & r : ranges)
                for_each_row(*t, *c, to_ns(r.range),
                             [&](std::int64_t number, const column_data::bucket & b, const ts_stored_point & p,
                                 std::uint64_t row) {
                                 // A point is kept only when its row's bit is set in the bitmap of
                                 // the range that reached it.
                                 if (bit(r.rows, row)) points.add(number, b, p);
                             });
            points.write(a.content);
            return a;
        }
        // Addressed to one bucket: only its holder has the rows.
        if (_owner_of(key) != node)
        {
            // Any other node answers not found, even when it owns buckets that the ranges reach.
            a.error = entry_not_found();
            return a;
        }
        const auto k = static_cast<kk::aggregation_type>(kind);
        switch (c->info.type)
        {
        case kvn_ts_column_double: bitmap_aggregate_into<kk::double_aggregation_result>(a.content, *t, *c, node, k, ranges); break;
        case kvn_ts_column_blob: bitmap_aggregate_into<kk::blob_aggregation_result>(a.content, *t, *c, node, k, ranges); break;
        case kvn_ts_column_int64: bitmap_aggregate_into<kk::int64_aggregation_result>(a.content, *t, *c, node, k, ranges); break;
        default: bitmap_aggregate_into<kk::timestamp_aggregation_result>(a.content, *t, *c, node, k, ranges); break;
        }
        return a;
    }
    case request_message::ts_expression:
    {
        kvn::serialization::const_range text;
        std::vector<kvn::time::interval> intervals;
        std::uint8_t type = 0;
        condition where;
        if ((a.error = kvn::serialization::read_bytes(in, text))) return a;
        if ((a.error = read_intervals(in, intervals))) return a;
        if ((a.error = kvn::serialization::read_byte(in, type))) return a;
        if ((a.error = read_condition(in, where, 0))) return a;
        if (type != c->info.type)
        {
            a.error = incompatible_type();
            return a;
        }
        // The condition is evaluated on each row of the node's buckets within the intervals.
        evaluate_into(a.content, *t, *c, node, intervals, where);
        return a;
    }
    // Every other message gets operation_not_implemented and an empty content.
    default: a.error = operation_not_implemented(); return a;
    }
}

} // namespace kvn::simcluster
