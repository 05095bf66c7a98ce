/*
 * Decodes time-series replies from an input_range: timespecs, optional blobs, row bitmaps,
 * aggregation results, points, ranges of points, evaluation results and column descriptions. Each
 * reader advances the range and returns an error_code, stopping at the first failure. Aggregation
 * results are variants. An index byte selects a reader from a table built over the alternatives,
 * and that reader emplaces the alternative and reads its fields. Points are sorted by offset and
 * merged into what the output already holds. Ranges are keyed by start time, and the first range
 * with a given start is kept.
 */
#include "kvn/client/timeseries/replies.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <new>
#include <utility>

namespace kvn::serialization {

error_code read_timespec(input_range & in, kvn::timespec & out) noexcept
{
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    if (auto ec = read_varint(in, seconds)) return ec;
    // Both varints are cast to signed. tv_sec is stored before the second read, so a failure there
    // leaves it set.
    out.tv_sec = static_cast<std::int64_t>(seconds);
    if (auto ec = read_varint(in, nanoseconds)) return ec;
    out.tv_nsec = static_cast<std::int64_t>(nanoseconds);
    return {};
}

error_code read_raw_timespec(input_range & in, kvn::timespec & out) noexcept
{
    // This form uses two fixed 8-byte fields instead of varints.
    if (auto ec = read_u64(in, out.tv_sec)) return ec;
    return read_u64(in, out.tv_nsec);
}

namespace {
constexpr std::uint8_t blob_present = 0x04;
constexpr std::uint8_t blob_absent = 0x80;
} // namespace

error_code read_optional_blob(input_range & in, kvn::shared_buffer & out)
{
    std::uint8_t presence = 0;
    if (auto ec = read_byte(in, presence)) return ec;
    // Any presence byte other than these two is refused.
    if (presence == blob_absent)
    {
        out.reset();
        return {};
    }
    if (presence != blob_present) return make_error(errc::unexpected_byte);
    std::uint64_t length = 0;
    if (auto ec = read_varint(in, length)) return ec;
    // The length is checked against the bytes left before any allocation, so a corrupt length
    // cannot request a huge buffer.
    if (length > in.left) return make_error(errc::unexpected_end);
    kvn::writable_shared_buffer content;
    try
    {
        content = kvn::allocate_shared_buffer(static_cast<std::size_t>(length));
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    // The buffer must have exactly the requested size before it is filled.
    if (content->size() != length) return make_error(errc::inconsistent_result);
    if (length != 0) std::memcpy(content->data(), in.data, static_cast<std::size_t>(length));
    in.advance(length);
    out = std::move(content);
    return {};
}

error_code read_row_bitmap(input_range & in, kvn::client::row_bitmap & out)
{
    std::uint64_t bit_count = 0;
    if (auto ec = read_varint(in, bit_count)) return ec;
    // The bit count is rounded up to whole 64-bit words: 64 bits take 1 word, 65 take 2, and 0
    // take none.
    const std::uint64_t words = bit_count / 64 + (bit_count % 64 != 0 ? 1 : 0);
    // Each word takes at least one byte: a count the payload cannot hold is refused before the
    // words are allocated.
    if (words > in.left) return make_error(errc::unexpected_end);
    try
    {
        out.words.resize(static_cast<std::size_t>(words));
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    for (std::uint64_t & word : out.words)
    {
        if (auto ec = read_varint(in, word)) return ec;
    }
    // This is set only after every word is read. On a failure the words may already be resized
    // while bit_count keeps its old value.
    out.bit_count = bit_count;
    return {};
}

} // namespace kvn::serialization

namespace kvn::client {

namespace {

using namespace kvn::serialization;
using namespace kvn::kernel;

// Doubles and integers are taken as 8 raw bytes through read_u64.
error_code read_value(input_range & in, double & v) noexcept { return read_u64(in, v); }
error_code read_value(input_range & in, std::int64_t & v) noexcept { return read_u64(in, v); }
error_code read_value(input_range & in, kvn::timespec & v) noexcept { return read_raw_timespec(in, v); }
error_code read_value(input_range & in, kvn::shared_buffer & v) { return read_optional_blob(in, v); }

// The smallest encoding of a point's value.
template <typename Value>
constexpr std::size_t min_value_size = 8;
// A timespec's value is two 8-byte fields, and a blob's smallest is its presence byte alone.
template <>
constexpr std::size_t min_value_size<kvn::timespec> = 16;
template <>
constexpr std::size_t min_value_size<kvn::shared_buffer> = 1;

error_code read_fields(input_range &, empty_aggregation_result &) noexcept { return {}; }
error_code read_fields(input_range &, invalid_aggregation_result &) noexcept { return {}; }
error_code read_fields(input_range & in, count_aggregation_result & r) noexcept { return read_varint(in, r.count); }

template <typename T>
error_code read_fields(input_range & in, data_point<T> & p)
{
    if (auto ec = read_timespec(in, p.timestamp)) return ec;
    if (auto ec = read_value(in, p.value)) return ec;
    return read_varint(in, p.count);
}

error_code read_fields(input_range & in, accumulation_aggregation_result & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    return read_u64(in, r.sum);
}

error_code read_fields(input_range & in, int64_accumulation_aggregation_result & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_u64(in, r.sum)) return ec;
    return read_u64(in, r.exact_sum);
}

error_code read_fields(input_range & in, product_result & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_u64(in, r.mantissa)) return ec;
    return read_u64(in, r.exponent);
}

template <typename DataPoint>
error_code read_fields(input_range & in, minmax_result<DataPoint> & r)
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_fields(in, r.min)) return ec;
    return read_fields(in, r.max);
}

error_code read_fields(input_range & in, moments_impl<2> & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_u64(in, r.mean)) return ec;
    return read_u64(in, r.m2);
}

error_code read_fields(input_range & in, moments_impl<3> & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_u64(in, r.s1)) return ec;
    if (auto ec = read_u64(in, r.s2)) return ec;
    return read_u64(in, r.s3);
}

error_code read_fields(input_range & in, moments_impl<4> & r) noexcept
{
    if (auto ec = read_varint(in, r.count)) return ec;
    if (auto ec = read_u64(in, r.s1)) return ec;
    if (auto ec = read_u64(in, r.s2)) return ec;
    if (auto ec = read_u64(in, r.s3)) return ec;
    return read_u64(in, r.s4);
}

// A variant's dispatch table: one reader per alternative, indexed by the alternative's number.
// Each makes its alternative afresh (initial values) and reads its fields into it.
template <typename Variant>
using alternative_reader = error_code (*)(input_range &, Variant &);

template <typename Variant, std::size_t I>
error_code read_alternative(input_range & in, Variant & v)
{
    return read_fields(in, v.template emplace<I>());
}

template <typename Variant, std::size_t... I>
constexpr std::array<alternative_reader<Variant>, sizeof...(I)> make_readers(std::index_sequence<I...>) noexcept
{
    // There is one pointer per alternative in index order, so readers<Variant>[i] emplaces
    // alternative i.
    return {&read_alternative<Variant, I>...};
}

template <typename Variant>
inline constexpr auto readers = make_readers<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <typename Variant>
error_code read_variant(input_range & in, Variant & out)
{
    std::uint8_t index = 0;
    if (auto ec = read_byte(in, index)) return ec;
    // An index past the last alternative is refused before the table is used. If the reader fails,
    // out already holds the new alternative, partly read.
    if (index >= readers<Variant>.size()) return make_error(errc::inconsistent_result);
    return readers<Variant>[index](in, out);
}

template <typename Result>
error_code read_results(input_range & in, std::vector<Result> & out)
{
    // Every result takes at least its index byte.
    return read_vector(in, out, 1, [](input_range & r, Result & element) { return read_variant(r, element); });
}

// The most bytes a point of a value of fixed size takes: its offset's varint and its value.
template <typename Value>
constexpr std::size_t max_fixed_point_size = 10 + min_value_size<Value>;

template <typename Value>
error_code read_point(input_range & in, ts_point<Value> & p)
{
    // A million points come in one reply: while the bytes left can hold the longest point, its
    // offset is read without a bound check per byte, to the same value and the same error.
    if constexpr (!std::is_same_v<Value, kvn::shared_buffer>)
    {
        // Only with this many bytes left can every unchecked read below stay in bounds. Shorter
        // input and blobs take the checked path at the end.
        if (in.left >= max_fixed_point_size<Value>)
        {
            const std::uint8_t * const bytes = in.data;
            std::uint64_t offset = 0;
            std::size_t used = 0;
            for (;;)
            {
                // Reaching ten bytes means an eleventh would be needed, so the varint is refused.
                if (used == 10) return make_error(errc::unexpected_end);
                const std::uint8_t byte = bytes[used];
                // Seven bits per byte, low group first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150
                // with used 2. The modulo keeps the shift below 64; at the tenth byte the shift is
                // 63, so only that byte's low bit lands.
                offset |= static_cast<std::uint64_t>(byte & 0x7F) << ((7 * used) % 64);
                ++used;
                if (byte < 0x80) break;
            }
            p.offset = static_cast<std::int64_t>(offset);
            if constexpr (std::is_same_v<Value, kvn::timespec>)
            {
                std::memcpy(&p.value.tv_sec, bytes + used, 8);
                std::memcpy(&p.value.tv_nsec, bytes + used + 8, 8);
            }
            else
            {
                // The value's 8 bytes are copied raw into place.
                std::memcpy(&p.value, bytes + used, sizeof(Value));
            }
            in.advance(used + min_value_size<Value>);
            return {};
        }
    }
    std::uint64_t offset = 0;
    if (auto ec = read_varint(in, offset)) return ec;
    p.offset = static_cast<std::int64_t>(offset);
    return read_value(in, p.value);
}

bool offset_less_by(std::int64_t a, std::int64_t b) noexcept { return a < b; }

template <typename Value>
error_code read_points(input_range & in, ts_points<Value> & out)
{
    ts_points<Value> points;
    // Points are read into a local vector, so out stays untouched when decoding fails. Each point
    // takes at least a one-byte offset plus its value's smallest size.
    const error_code ec = read_vector(in, points, 1 + min_value_size<Value>,
                                      [](input_range & r, ts_point<Value> & p) { return read_point(r, p); });
    if (ec) return ec;
    const auto by_offset = [](const ts_point<Value> & a, const ts_point<Value> & b) {
        return offset_less_by(a.offset, b.offset);
    };
    // Nodes send points in time order; sorting is only for those that do not, and is stable so
    // that equal offsets keep their order of arrival.
    if (!std::is_sorted(points.begin(), points.end(), by_offset))
    {
        std::stable_sort(points.begin(), points.end(), by_offset);
    }
    // Moving the points in avoids the merge when out holds nothing yet.
    if (out.empty())
    {
        out = std::move(points);
        return {};
    }
    try
    {
        const auto middle = out.size();
        out.insert(out.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
        // This needs out already sorted by offset, as each earlier call leaves it. The stable
        // merge puts out's points before new ones with an equal offset.
        std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(middle), out.end(), by_offset);
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    return {};
}

template <typename Value>
error_code read_ranges(input_range & in, ts_ranges<Value> & out)
{
    using entry = std::pair<std::int64_t, ts_points<Value>>;
    std::uint64_t count = 0;
    if (auto ec = read_varint(in, count)) return ec;
    // A range takes at least its start time and its point count.
    if (count > in.left / 2) return make_error(errc::unexpected_end);
    std::vector<entry> read;
    error_code ec;
    try
    {
        read.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count && !ec; ++i)
        {
            std::uint64_t base = 0;
            if ((ec = read_varint(in, base))) break;
            entry & e = read.emplace_back(static_cast<std::int64_t>(base), ts_points<Value>{});
            // A range is kept only once it is read whole.
            if ((ec = read_points(in, e.second))) read.pop_back();
        }
        // What was read stays, also when a later range failed. The first range of a start time
        // wins: a stable sort keeps the order of arrival, and the map keeps what it held.
        const auto by_start = [](const entry & a, const entry & b) { return a.first < b.first; };
        if (!std::is_sorted(read.begin(), read.end(), by_start)) std::stable_sort(read.begin(), read.end(), by_start);
        // After the stable sort, unique keeps the first entry of each start time. That gives the
        // sorted, duplicate-free input that ordered_unique_range requires.
        const auto last = std::unique(read.begin(), read.end(),
                                      [](const entry & a, const entry & b) { return a.first == b.first; });
        out.insert(boost::container::ordered_unique_range, std::make_move_iterator(read.begin()),
                   std::make_move_iterator(last));
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    // The error of a failed range is returned even though earlier ranges were inserted.
    return ec;
}

error_code read_evaluation_result(input_range & in, ts_evaluation_result & r)
{
    // The four fixed 8-byte fields are bounds-checked once together, so the results of their reads
    // can be dropped.
    if (in.left < 32) return make_error(errc::unexpected_end);
    static_cast<void>(read_u64(in, r.range.begin.tv_sec));
    static_cast<void>(read_u64(in, r.range.begin.tv_nsec));
    static_cast<void>(read_u64(in, r.range.end.tv_sec));
    static_cast<void>(read_u64(in, r.range.end.tv_nsec));
    if (auto ec = read_row_bitmap(in, r.rows)) return ec;
    if (auto ec = read_varint(in, r.bucket)) return ec;
    std::uint64_t length = 0;
    if (auto ec = read_varint(in, length)) return ec;
    if (length > in.left) return make_error(errc::unexpected_end);
    try
    {
        // For example, a length of 20 gives 2 words, copies 16 bytes and still advances by 20.
        r.values.resize(static_cast<std::size_t>(length / 8));
    }
    catch (const std::bad_alloc &)
    {
        return out_of_memory_error();
    }
    // Words are little-endian; bytes past the last whole word carry nothing and are skipped.
    if (!r.values.empty()) std::memcpy(r.values.data(), in.data, r.values.size() * 8);
    in.advance(length);
    return {};
}

// The smallest evaluation result: the range, a bit count, a bucket and a values length.
constexpr std::size_t min_evaluation_result_size = 32 + 1 + 1 + 1;

template <typename Variant, std::size_t I>
error_code read_any_alternative(input_range & in, any_aggregation_result & out)
{
    return read_variant(in, out.template emplace<I>());
}

// The order must match the alternatives of any_aggregation_result, since entry i emplaces
// alternative i.
constexpr std::array<alternative_reader<any_aggregation_result>, 4> any_readers = {
    &read_any_alternative<blob_aggregation_result, 0>,
    &read_any_alternative<double_aggregation_result, 1>,
    &read_any_alternative<int64_aggregation_result, 2>,
    &read_any_alternative<timestamp_aggregation_result, 3>,
};

} // namespace

// These are the public entry points, one per column type, all going through read_results.
error_code read_aggregation_results(input_range & in, std::vector<double_aggregation_result> & out)
{
    return read_results(in, out);
}
error_code read_aggregation_results(input_range & in, std::vector<int64_aggregation_result> & out)
{
    return read_results(in, out);
}
error_code read_aggregation_results(input_range & in, std::vector<blob_aggregation_result> & out)
{
    return read_results(in, out);
}
error_code read_aggregation_results(input_range & in, std::vector<timestamp_aggregation_result> & out)
{
    return read_results(in, out);
}

// A single result has only its index byte before its fields, with no count.
error_code read_aggregation_result(input_range & in, double_aggregation_result & out) { return read_variant(in, out); }
error_code read_aggregation_result(input_range & in, int64_aggregation_result & out) { return read_variant(in, out); }
error_code read_aggregation_result(input_range & in, blob_aggregation_result & out) { return read_variant(in, out); }
error_code read_aggregation_result(input_range & in, timestamp_aggregation_result & out)
{
    return read_variant(in, out);
}

error_code read_any_aggregation_result(input_range & in, any_aggregation_result & out)
{
    std::uint8_t index = 0;
    if (auto ec = read_byte(in, index)) return ec;
    // There are two index bytes: this one picks the column type, and the one read_variant reads
    // picks the result kind.
    if (index >= any_readers.size()) return make_error(errc::inconsistent_result);
    return any_readers[index](in, out);
}

error_code read_evaluation_results(input_range & in, std::vector<ts_evaluation_result> & out)
{
    return read_vector(in, out, min_evaluation_result_size, read_evaluation_result);
}

error_code read_ts_ranges(input_range & in, ts_ranges<double> & out) { return read_ranges(in, out); }
error_code read_ts_ranges(input_range & in, ts_ranges<std::int64_t> & out) { return read_ranges(in, out); }
error_code read_ts_ranges(input_range & in, ts_ranges<kvn::timespec> & out) { return read_ranges(in, out); }
error_code read_ts_ranges(input_range & in, ts_ranges<kvn::shared_buffer> & out) { return read_ranges(in, out); }

error_code read_ts_points(input_range & in, ts_points<double> & out) { return read_points(in, out); }
error_code read_ts_points(input_range & in, ts_points<std::int64_t> & out) { return read_points(in, out); }
error_code read_ts_points(input_range & in, ts_points<kvn::timespec> & out) { return read_points(in, out); }
error_code read_ts_points(input_range & in, ts_points<kvn::shared_buffer> & out) { return read_points(in, out); }

error_code read_ts_column_description(input_range & in, ts_column_description & out) noexcept
{
    // Fields are read in order, so a failure leaves the earlier ones set.
    if (auto ec = read_varint(in, out.handle_first)) return ec;
    if (auto ec = read_byte(in, out.column_type)) return ec;
    return read_varint(in, out.handle_second);
}

} // namespace kvn::client
