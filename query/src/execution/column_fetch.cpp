/*
 * Fetches one selected column of a table from the cluster into a column_values, either as its
 * points or as aggregation results, and loads the as-of time points. fetch_column and
 * fetch_asof_column choose a column_fetch instantiation by the column's type through
 * by_column_type. Each traits struct names the client functions for its type and says how a point
 * or record becomes a result cell. A non-empty row selection from the where clause sends each
 * fetch path to the client calls that take bitmaps; otherwise the requests are built from the
 * context's windows. Arrays that the client returns are tracked by the handle and released once
 * their content is read, and large intermediate arrays are charged to the current memory budget
 * while they are held.
 */
#include "kvn/query/execution/select_engine.hpp"

#include "kvn/client/core/tracker.hpp"
#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/client/timeseries/results.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/timespec.hpp"

#include <boost/container/small_vector.hpp>
#include <tbb/scalable_allocator.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace kvn::query {

namespace {

using kvn::kernel::aggregation_type;

// A content copy that the column owns; the select result later hands it to the C result.
kvn_point_result_t copy_blob(const void * content, std::uint64_t size)
{
    // An absent or empty content becomes a null blob cell without any allocation; otherwise the
    // copy comes from scalable_malloc, and an allocation failure is thrown as bad_alloc.
    if (content == nullptr || size == 0) return blob_point(nullptr, 0);
    void * copy = scalable_malloc(static_cast<std::size_t>(size));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, content, static_cast<std::size_t>(size));
    return blob_point(copy, size);
}

// Means, variances, deviations and moments of integers are fractions: the record carries them as
// its double result.
bool has_fraction(aggregation_type kind) noexcept
{
    switch (kind)
    {
    case aggregation_type::arithmetic_mean:
    case aggregation_type::harmonic_mean:
    case aggregation_type::geometric_mean:
    case aggregation_type::quadratic_mean:
    case aggregation_type::sample_variance:
    case aggregation_type::sample_stddev:
    case aggregation_type::population_variance:
    case aggregation_type::population_stddev:
    case aggregation_type::skewness:
    case aggregation_type::kurtosis: return true;
    default: return false;
    }
}

// column_fetch reaches the client functions only through these member names, so the four traits
// structs must keep the same members.
struct double_column
{
    using aggregation = kvn_ts_double_aggregation_t;
    using point = kvn_ts_double_point_t;
    static constexpr auto aggregate = &ts_double_aggregate_fn;
    static constexpr auto apply_bitmap_and_aggregate = &ts_double_apply_bitmap_and_aggregate_fn;
    static constexpr auto get_ranges = &ts_double_get_ranges_fn;
    static constexpr auto get_ranges_with_bitmaps = &ts_double_get_ranges_with_bitmaps_fn;
    using value = double;
    static kvn_point_result_t cell(const point & p) { return double_point(p.value); }
    static kvn_point_result_t value_cell(double v) { return double_point(v); }
    // A NaN double result counts as no value, and its window gets no row.
    static bool has_value(const aggregation & a) { return !std::isnan(a.result.value); }
    static kvn_point_result_t cell(const aggregation & a) { return double_point(a.result.value); }
};

// Blob has no value type or value_cell, so column_fetch::points never instantiates decoded_points
// for it and reads blobs through the C array instead.
struct blob_column
{
    using aggregation = kvn_ts_blob_aggregation_t;
    using point = kvn_ts_blob_point_t;
    static constexpr auto aggregate = &ts_blob_aggregate_fn;
    static constexpr auto apply_bitmap_and_aggregate = &ts_blob_apply_bitmap_and_aggregate_fn;
    static constexpr auto get_ranges = &ts_blob_get_ranges_fn;
    static constexpr auto get_ranges_with_bitmaps = &ts_blob_get_ranges_with_bitmaps_fn;
    static kvn_point_result_t cell(const point & p) { return copy_blob(p.content, p.content_length); }
    // An empty blob result counts as no value.
    static bool has_value(const aggregation & a) { return a.result.content_length != 0; }
    static kvn_point_result_t cell(const aggregation & a) { return cell(a.result); }
};

struct int64_column
{
    using aggregation = kvn_ts_int64_aggregation_t;
    using point = kvn_ts_int64_point_t;
    static constexpr auto aggregate = &ts_int64_aggregate_fn;
    static constexpr auto apply_bitmap_and_aggregate = &ts_int64_apply_bitmap_and_aggregate_fn;
    static constexpr auto get_ranges = &ts_int64_get_ranges_fn;
    static constexpr auto get_ranges_with_bitmaps = &ts_int64_get_ranges_with_bitmaps_fn;
    using value = std::int64_t;
    static kvn_point_result_t cell(const point & p) { return int64_point(p.value); }
    static kvn_point_result_t value_cell(std::int64_t v) { return int64_point(v); }
    // Integer and timestamp aggregations always have a value; only the record count can drop their
    // row.
    static bool has_value(const aggregation &) { return true; }
    static kvn_point_result_t cell(const aggregation & a)
    {
        // The record's type chooses the cell. For example, an arithmetic_mean over 1 and 2 gives
        // the double 1.5 from double_result, while a sum gives an int64 from result.value.
        return has_fraction(static_cast<aggregation_type>(a.type)) ? double_point(a.double_result)
                                                                    : int64_point(a.result.value);
    }
};

struct timestamp_column
{
    using aggregation = kvn_ts_timestamp_aggregation_t;
    using point = kvn_ts_timestamp_point_t;
    static constexpr auto aggregate = &ts_timestamp_aggregate_fn;
    static constexpr auto apply_bitmap_and_aggregate = &ts_timestamp_apply_bitmap_and_aggregate_fn;
    static constexpr auto get_ranges = &ts_timestamp_get_ranges_fn;
    static constexpr auto get_ranges_with_bitmaps = &ts_timestamp_get_ranges_with_bitmaps_fn;
    using value = kvn::timespec;
    static kvn_point_result_t cell(const point & p) { return timestamp_point(p.value.tv_sec, p.value.tv_nsec); }
    static kvn_point_result_t value_cell(const kvn::timespec & v) { return timestamp_point(v.tv_sec, v.tv_nsec); }
    static bool has_value(const aggregation &) { return true; }
    static kvn_point_result_t cell(const aggregation & a) { return cell(a.result); }
};

// Up to 16 windows build their request without an allocation of its own.
template <typename Record>
using aggregation_records = boost::container::small_vector<Record, 16>;

kvn::client::ts_column_reference column_reference(const identifier & column)
{
    // The reference carries both the column's id and its name.
    return kvn::client::ts_column_reference{column.id, column.name};
}

kvn_ts_range_t to_range(const kvn::time::interval & i) noexcept
{
    return kvn_ts_range_t{i.begin, i.end};
}

std::vector<kvn_ts_range_t> to_ranges(counted_span<const kvn::time::interval> windows)
{
    std::vector<kvn_ts_range_t> ranges;
    ranges.reserve(windows.count);
    for (std::uint64_t i = 0; i < windows.count; ++i) ranges.push_back(to_range(windows.data[i]));
    return ranges;
}

// Rows of aggregation records. A window without rows yields a row for a count only: no other
// aggregation has a value there, whatever the record's result holds.
template <typename Column, typename Records>
std::uint64_t collect_aggregations(const Records & records, const kvn::time::duration & group_by, column_values & out)
{
    // The count adds up every record's rows, including the records that are skipped below, so it
    // reports the rows read rather than the rows output.
    std::uint64_t count = 0;
    out.points.reserve(out.points.size() + records.size());
    for (const auto & record : records)
    {
        count += record.count;
        // A count record always yields a row, so a window with no rows still gives a count of 0.
        const bool is_count = record.type == static_cast<std::int32_t>(aggregation_type::count);
        if (!is_count && (record.count == 0 || !Column::has_value(record))) continue;
        const kvn::timespec at = record.result.timestamp;
        // With no group-by, a record whose result carries a timestamp, such as the time of the
        // maximum point, is keyed there. With a group-by, or with a zero result timestamp, the key
        // is the window's begin, so each window's row sits at its start.
        const kvn::timespec key = group_by.is_zero() && at != kvn::timespec{} ? at : record.range.begin;
        out.points.insert(key, is_count ? uint64_point(record.count) : Column::cell(record));
    }
    return count;
}

template <typename Column>
struct column_fetch
{
    using aggregation = typename Column::aggregation;
    using point = typename Column::point;

    // The point array belongs to the handle's tracker until it is handed back.
    struct tracked_points
    {
        // The destructor returns the array only when the client gave one and the handle is still
        // valid.
        kvn::client::handle & h;
        point * data{nullptr};
        std::uint64_t count{0};
        kvn::sys::memory_charge charge{};
        ~tracked_points()
        {
            if (data != nullptr && kvn::client::is_valid_handle(&h)) kvn::client::release_tracked_buffer(h.tracker(), data);
        }
    };

    // Blob results are tracked contents; every other record has none.
    static void release_results(kvn::client::handle & h, aggregation_records<aggregation> & records)
    {
        // Only blob records hold tracked content; for every other type this function does nothing.
        if constexpr (std::is_same_v<Column, blob_column>)
            for (auto & record : records)
                if (record.result.content != nullptr) kvn::client::release_tracked_buffer(h.tracker(), record.result.content);
    }

    static fetch_result aggregate(const column_fetch_context & c, column_values & out, aggregation_type kind)
    {
        // The shape is set before any request, so even a failed fetch leaves out marked as an
        // aggregate.
        out.shape = column_shape::aggregate;
        aggregation_records<aggregation> records;
        // With a selection, the nodes aggregate the selected rows into a single record with no
        // range set: there is one value for the whole selection rather than one per window, and a
        // default fetch_result is returned instead of the records' count.
        if (!c.selection.empty())
        {
            records.push_back(aggregation{});
            records.back().type = static_cast<std::int32_t>(kind);
            const kvn_error_t e = Column::apply_bitmap_and_aggregate(
                c.handle, c.token, c.table.identifier.id, c.series_value, c.column_type, c.column_value, c.selection,
                counted_span<aggregation>{1, records.data()});
            if (kvn_is_failure(e)) return fetch_result{0, e};
            collect_aggregations<Column>(records, c.group_by, out);
            release_results(c.handle, records);
            return fetch_result{};
        }
        // A record per window: a fine group-by over a long range makes a million of them.
        const kvn::sys::memory_charge records_charge = kvn::sys::charge_current_budget(c.windows.count * sizeof(aggregation));
        records.resize(c.windows.count);
        for (std::uint64_t i = 0; i < c.windows.count; ++i)
        {
            records[i] = aggregation{};
            records[i].type = static_cast<std::int32_t>(kind);
            records[i].range = to_range(c.windows.data[i]);
        }
        const kvn_error_t e = Column::aggregate(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                                counted_span<aggregation>{records.size(), records.data()});
        if (kvn_is_failure(e)) return fetch_result{0, e};
        // count covers every window, including windows that produced no row.
        const std::uint64_t count = collect_aggregations<Column>(records, c.group_by, out);
        release_results(c.handle, records);
        return fetch_result{count, kvn_e_ok};
    }

    static kvn_error_t read_points(const column_fetch_context & c, tracked_points & points)
    {
        kvn_error_t e = kvn_e_ok;
        if (!c.selection.empty())
        {
            e = Column::get_ranges_with_bitmaps(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                                c.selection, points.data, points.count);
        }
        else
        {
            // The span passed below points into ranges, which lives until the call returns.
            const std::vector<kvn_ts_range_t> ranges = to_ranges(c.windows);
            e = Column::get_ranges(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                   ts_ranges_span{ranges.size(), ranges.data()}, points.data, points.count);
        }
        // The nodes' points are held until the column is made of them.
        if (!kvn_is_failure(e)) points.charge = kvn::sys::charge_current_budget(points.count * sizeof(point));
        return e;
    }

    // The column made straight from the nodes' decoded ranges, without the C array between: the
    // same points in the same order.
    static fetch_result decoded_points(const column_fetch_context & c, column_values & out)
    {
        using value = typename Column::value;
        // The decoded reply holds, per range, its start time and its points as offsets from it;
        // point_time rebuilds each timestamp from the two.
        kvn::client::ts_ranges<value> ranges;
        kvn_error_t e = kvn_e_ok;
        if (!c.selection.empty())
            e = ts_get_ranges_with_bitmaps_decoded(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                                   c.selection, ranges);
        else
        {
            const std::vector<kvn_ts_range_t> windows = to_ranges(c.windows);
            e = ts_get_ranges_decoded(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                      ts_ranges_span{windows.size(), windows.data()}, ranges);
        }
        if (kvn_is_failure(e)) return fetch_result{0, e};
        std::uint64_t count = 0;
        // The points are counted first so that the reserve and the charge each happen once.
        for (const auto & range : ranges) count += range.second.size();
        // The nodes' points are held until the column is made of them.
        const kvn::sys::memory_charge held =
            kvn::sys::charge_current_budget(count * sizeof(kvn::client::ts_point<value>));
        out.points.reserve(count);
        for (const auto & [start, points] : ranges)
            for (const kvn::client::ts_point<value> & p : points)
                out.points.insert(kvn::client::point_time(start, p.offset), Column::value_cell(p.value));
        return fetch_result{count, kvn_e_ok};
    }

    static fetch_result points(const column_fetch_context & c, column_values & out)
    {
        out.shape = column_shape::series;
        // Only blobs take the C-array path: their contents are copied into owned buffers by
        // copy_blob.
        if constexpr (!std::is_same_v<Column, blob_column>)
        {
            return decoded_points(c, out);
        }
        else
        {
            // The tracked array is released by the destructor of points on every return, including
            // the early return on failure.
            tracked_points points{c.handle};
            if (const kvn_error_t e = read_points(c, points); kvn_is_failure(e)) return fetch_result{0, e};
            out.points.reserve(points.count);
            for (std::uint64_t i = 0; i < points.count; ++i)
                out.points.insert(points.data[i].timestamp, Column::cell(points.data[i]));
            return fetch_result{points.count, kvn_e_ok};
        }
    }

    // The last point of each as-of range [previous, p + 1 ns), from the node's aggregations.
    static fetch_result asof_last(const column_fetch_context & c, column_values & out,
                                  const std::vector<kvn::timespec> & asof_points)
    {
        const kvn::sys::memory_charge records_charge = kvn::sys::charge_current_budget(asof_points.size() * sizeof(aggregation));
        // asof_points must be ascending, as load_asof_points leaves them; otherwise a range would
        // end before it begins.
        aggregation_records<aggregation> records(asof_points.size());
        // The first range starts at the single window's begin, and each later range starts where
        // the one before it ended. For example, with a window beginning at 10 s and as-of points
        // at 12 s and 15 s, the ranges are [10 s, 12 s + 1 ns) and [12 s + 1 ns, 15 s + 1 ns), so
        // a point exactly at 12 s falls in the first range.
        kvn::timespec previous = c.windows.data[0].begin;
        for (std::size_t i = 0; i < asof_points.size(); ++i)
        {
            records[i] = aggregation{};
            records[i].type = static_cast<std::int32_t>(aggregation_type::last);
            records[i].range = kvn_ts_range_t{previous, next_nanosecond(asof_points[i])};
            previous = records[i].range.end;
        }
        const kvn_error_t e = Column::aggregate(c.handle, c.token, c.table.identifier.id, column_reference(c.column),
                                                counted_span<aggregation>{records.size(), records.data()});
        if (kvn_is_failure(e)) return fetch_result{0, e};
        std::uint64_t count = 0;
        out.points.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
        {
            count += records[i].count;
            // A range with no point yields no row at its as-of point.
            if (records[i].count == 0 || !Column::has_value(records[i])) continue;
            out.points.insert(asof_points[i], Column::cell(records[i]));
        }
        release_results(c.handle, records);
        return fetch_result{count, kvn_e_ok};
    }

    // With a row selection the nodes return the selected points, of which each as-of range keeps
    // its last: a row that fails the where clause never stands for an as-of point.
    static fetch_result asof_selected(const column_fetch_context & c, column_values & out,
                                      const std::vector<kvn::timespec> & asof_points)
    {
        tracked_points points{c.handle};
        if (const kvn_error_t e = read_points(c, points); kvn_is_failure(e)) return fetch_result{0, e};
        out.points.reserve(asof_points.size());
        kvn::timespec previous = c.windows.data[0].begin;
        std::uint64_t next = 0;
        for (const kvn::timespec & p : asof_points)
        {
            const point * last = nullptr;
            // One pass over the selected points, which are read in order: next advances through
            // every point up to and including p, and only the points at or after previous can
            // become last. For example, with points at 11, 12 and 14 and as-of points 12 and 15,
            // the rows hold 12 and 14. Points after the final as-of point are never read.
            for (; next < points.count && !(p < points.data[next].timestamp); ++next)
                if (!(points.data[next].timestamp < previous)) last = &points.data[next];
            if (last != nullptr) out.points.insert(p, Column::cell(*last));
            previous = next_nanosecond(p);
        }
        // The count is every selected point read, not the number of rows output.
        return fetch_result{points.count, kvn_e_ok};
    }
};

template <typename F>
fetch_result by_column_type(std::uint8_t type, F && f)
{
    switch (type)
    {
    case kvn_ts_column_double: return f(column_fetch<double_column>{});
    case kvn_ts_column_blob: return f(column_fetch<blob_column>{});
    case kvn_ts_column_int64: return f(column_fetch<int64_column>{});
    case kvn_ts_column_timestamp: return f(column_fetch<timestamp_column>{});
    // A column type outside the four is answered as kvn_e_not_implemented without any request.
    default: return fetch_result{0, kvn_e_not_implemented};
    }
}

template <typename Point>
void append_times(std::vector<kvn::timespec> & times, const Point * points, std::uint64_t count)
{
    // inplace_merge needs both halves sorted: times stays sorted from earlier merges, and each
    // column's points must arrive ascending. For example, {1, 3} merged with {2, 4} gives {1, 2,
    // 3, 4}; duplicates stay until load_asof_points removes them.
    const std::size_t middle = times.size();
    for (std::uint64_t i = 0; i < count; ++i) times.push_back(points[i].timestamp);
    std::inplace_merge(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(middle), times.end());
}

template <typename Point, typename GetRanges>
kvn_error_t load_column_times(kvn::client::handle & h, const kvn::client::transaction_token & token,
                              const identifier & table, const column_entry & column,
                              const std::vector<kvn_ts_range_t> & ranges, std::vector<kvn::timespec> & times,
                              GetRanges get_ranges)
{
    Point * points = nullptr;
    std::uint64_t count = 0;
    const kvn_error_t e = get_ranges(h, token, table.id, column_reference(column.identifier),
                                     ts_ranges_span{ranges.size(), ranges.data()}, points, count);
    if (kvn_is_failure(e)) return e;
    // A success with a null array leaves nothing to merge and nothing to release.
    if (points == nullptr) return kvn_e_ok;
    // When a push_back throws, the tracked array is still returned before the exception goes on.
    try
    {
        append_times(times, points, count);
    }
    catch (...)
    {
        kvn::client::release_tracked_buffer(h.tracker(), points);
        throw;
    }
    kvn::client::release_tracked_buffer(h.tracker(), points);
    return kvn_e_ok;
}

} // namespace

kvn::timespec next_nanosecond(const kvn::timespec & p) noexcept
{
    // For example, {5, 999999999} becomes {6, 0}, and {5, 3} becomes {5, 4}.
    if (p.tv_nsec + 1 >= nanoseconds_per_second) return kvn::timespec{p.tv_sec + 1, 0};
    return kvn::timespec{p.tv_sec, p.tv_nsec + 1};
}

fetch_result fetch_column(const column_fetch_context & context, column_values & out, const selected_column & function)
{
    const aggregation_type kind = function.function.function;
    return by_column_type(context.column_type, [&](auto fetch) {
        // aggregation_type::none means plain points; any other kind is aggregated.
        if (kind != aggregation_type::none) return fetch.aggregate(context, out, kind);
        return fetch.points(context, out);
    });
}

fetch_result fetch_asof_column(const column_fetch_context & context, column_values & out,
                               const std::vector<kvn::timespec> & asof_points, const selected_column & function)
{
    // An as-of fetch accepts exactly one window and no aggregation; anything else is
    // kvn_e_invalid_argument before any request is made.
    if (context.windows.count != 1 || function.function.function != aggregation_type::none)
        return fetch_result{0, kvn_e_invalid_argument};
    return by_column_type(context.column_type, [&](auto fetch) {
        out.shape = column_shape::series;
        if (!context.selection.empty()) return fetch.asof_selected(context, out, asof_points);
        return fetch.asof_last(context, out, asof_points);
    });
}

kvn_error_t load_asof_points(kvn::client::handle & h, const kvn::client::transaction_token & token,
                             const select_statement & statement, const table_entries & tables,
                             std::vector<kvn::timespec> & asof_points)
{
    // An empty as-of name means the statement has no as-of clause, and asof_points is left as it
    // was.
    if (statement.asof.name.empty()) return kvn_e_ok;
    // lower_bound needs tables ordered by name, as collect_table_columns leaves them.
    const auto table = std::lower_bound(tables.begin(), tables.end(), statement.asof,
                                        [](const table_entry & t, const identifier & name) { return t.identifier < name; });
    // A missing as-of table is reported as kvn_e_column_not_found.
    if (table == tables.end() || !(table->identifier == statement.asof)) return kvn_e_column_not_found;
    std::vector<kvn_ts_range_t> ranges;
    ranges.reserve(statement.ranges.size());
    for (const auto & range : statement.ranges) ranges.push_back(to_range(range));
    kvn_error_t code = kvn_e_ok;
    // Each column of the as-of table adds its point times, so an as-of point is any time at which
    // any of its columns has a point.
    for (const column_entry & column : table->columns)
    {
        switch (column.type)
        {
        case kvn_ts_column_double:
            code = load_column_times<kvn_ts_double_point_t>(h, token, table->identifier, column, ranges, asof_points,
                                                            &ts_double_get_ranges_fn);
            break;
        case kvn_ts_column_blob:
            code = load_column_times<kvn_ts_blob_point_t>(h, token, table->identifier, column, ranges, asof_points,
                                                          &ts_blob_get_ranges_fn);
            break;
        case kvn_ts_column_int64:
            code = load_column_times<kvn_ts_int64_point_t>(h, token, table->identifier, column, ranges, asof_points,
                                                           &ts_int64_get_ranges_fn);
            break;
        case kvn_ts_column_timestamp:
            code = load_column_times<kvn_ts_timestamp_point_t>(h, token, table->identifier, column, ranges, asof_points,
                                                               &ts_timestamp_get_ranges_fn);
            break;
        default:
            kvn::log::write(kvn::log::level::error, "tried to load asof points for unknown type {}",
                            static_cast<int>(column.type));
            code = kvn_e_invalid_argument;
            break;
        }
        // The first failure stops the loop; the times merged so far stay and are still
        // deduplicated below.
        if (kvn_is_failure(code)) break;
    }
    // std::unique removes only adjacent duplicates; the merges keep the vector sorted, so every
    // duplicate is adjacent. For example, {1, 2, 2, 3} becomes {1, 2, 3}.
    asof_points.erase(std::unique(asof_points.begin(), asof_points.end()), asof_points.end());
    return code;
}

} // namespace kvn::query
