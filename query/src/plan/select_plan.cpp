/*
 * Combines per-column row bitmaps for a select plan. A range_bitmap is a segment of rows: a
 * millisecond base, a nanosecond offset per row in time order, and one bit per row. A
 * column_result is a list of such segments. and_with, or_with and apply pair every segment of one
 * result with every segment of another. They combine whole words when both segments hold the same
 * rows, and otherwise walk both by time and combine only rows at equal times. The plan side looks
 * columns up by binary search, registers selected functions and accepts only well-formed segments.
 */
#include "kvn/query/plan/select_plan.hpp"

#include "kvn/timespec.hpp"

#include <algorithm>

namespace kvn::query {

namespace {

bool row_bit(const range_bitmap & segment, std::size_t r) noexcept
{
    // Row r is bit r % 64 of word r / 64, so row 70 is bit 6 of word 1.
    return ((segment.bitmap[r / 64] >> (r % 64)) & 1u) != 0;
}

void set_row_bit(range_bitmap & segment, std::size_t r, bool value) noexcept
{
    const std::uint64_t mask = std::uint64_t{1} << (r % 64);
    if (value)
        segment.bitmap[r / 64] |= mask;
    else
        segment.bitmap[r / 64] &= ~mask;
}

// Walks both segments' rows in time order and combines the bits of rows of equal times into a.
template <typename Combine>
void merge_rows(range_bitmap & a, const range_bitmap & b, Combine combine) noexcept
{
    // With either segment empty, a keeps its bits.
    if (a.rows() == 0 || b.rows() == 0) return;
    std::size_t i = 0;
    std::size_t j = 0;
    kvn::timespec ta = range_bitmap::row_time(a, 0);
    kvn::timespec tb = range_bitmap::row_time(b, 0);
    // A two-pointer walk that relies on both segments' rows being in ascending time. Rows of a
    // with no equal time in b keep their bits, and times of b missing from a are skipped.
    while (j < b.rows())
    {
        if (ta == tb)
        {
            set_row_bit(a, i, combine(row_bit(a, i), row_bit(b, j)));
            ta = range_bitmap::row_time(a, ++i);
            tb = range_bitmap::row_time(b, ++j);
        }
        else if (ta < tb)
        {
            ta = range_bitmap::row_time(a, ++i);
        }
        else
        {
            tb = range_bitmap::row_time(b, ++j);
        }
        // Past a's last row, row_time would return a zero time, so the walk stops instead of
        // comparing against it.
        if (i >= a.rows()) break;
    }
}

// Each left segment is combined with every right segment in turn, by words when their rows match
// and by rows (a member of range_bitmap) otherwise.
template <typename Words, typename Rows>
void combine_results(column_result & left, const column_result & right, Words words, Rows rows) noexcept
{
    for (auto & a : left.segments)
        for (const auto & b : right.segments)
        {
            if (a.same_rows(b))
            {
                for (std::size_t k = 0; k < a.bitmap.size(); ++k) a.bitmap[k] = words(a.bitmap[k], b.bitmap[k]);
            }
            else
            {
                (a.*rows)(b);
            }
        }
}

} // namespace

bool range_bitmap::is_whole() const noexcept
{
    // Offsets and bits must cover the same rows. For 65 rows there must be 65 offsets and exactly
    // 2 words.
    return row_count == offsets.size() && bitmap.size() == row_count / 64 + (row_count % 64 != 0 ? 1 : 0);
}

kvn::timespec range_bitmap::row_time(const range_bitmap & segment, std::size_t r) noexcept
{
    if (r >= segment.rows()) return kvn::timespec{};
    const std::int64_t offset = segment.offsets[r];
    // base counts milliseconds: its remainder adds base % 1000 × 10^6 ns to the offset's
    // sub-second nanoseconds, and its quotient adds whole seconds.
    const std::int64_t n = (segment.base % 1000) * 1'000'000 + offset % nanoseconds_per_second;
    // n lies within two seconds either side of 0: c is its carry, rounded toward minus infinity.
    const std::int64_t c = n >= 0 ? n / nanoseconds_per_second : -((-n + nanoseconds_per_second - 1) / nanoseconds_per_second);
    // base 1500 and offset 700 000 000 give n = 1.2 × 10^9 and c = 1, so {2 s, 200 000 000 ns}.
    // base −1500 and offset 0 give n = −5 × 10^8 and c = −1, so {−2 s, 500 000 000 ns}.
    return kvn::timespec{segment.base / 1000 + offset / nanoseconds_per_second + c, n - c * nanoseconds_per_second};
}

bool range_bitmap::same_rows(const range_bitmap & other) const noexcept
{
    // Only the rows are compared, and the bits may differ.
    return base == other.base && offsets == other.offsets;
}

void range_bitmap::and_rows(const range_bitmap & other) noexcept
{
    merge_rows(*this, other, [](bool a, bool b) { return a && b; });
}

void range_bitmap::or_rows(const range_bitmap & other) noexcept
{
    merge_rows(*this, other, [](bool a, bool b) { return a || b; });
}

void range_bitmap::assign_rows(const range_bitmap & other) noexcept
{
    // Takes b's bit at each shared time and leaves a's other rows untouched.
    merge_rows(*this, other, [](bool, bool b) { return b; });
}

void range_bitmap::assign(const range_bitmap & other)
{
    // With different rows, only bits at shared times are copied, and the row count stays.
    if (!same_rows(other))
    {
        assign_rows(other);
        return;
    }
    if (this == &other) return;
    bitmap = other.bitmap;
    row_count = other.row_count;
}

void column_result::and_with(const column_result & other) noexcept
{
    combine_results(*this, other, [](std::uint64_t a, std::uint64_t b) { return a & b; }, &range_bitmap::and_rows);
}

void column_result::or_with(const column_result & other) noexcept
{
    combine_results(*this, other, [](std::uint64_t a, std::uint64_t b) { return a | b; }, &range_bitmap::or_rows);
}

// Every where segment is assigned to each segment in turn, so where two where segments share a
// time, the later one's bit wins.
void column_result::apply(const column_result & where)
{
    for (auto & a : segments)
        for (const auto & b : where.segments) a.assign(b);
}

const column_entry * find_column(const table_entry & table, const identifier & column) noexcept
{
    // The binary search requires table.columns sorted by identifier; nullptr when the exact name
    // is absent.
    const auto found = std::lower_bound(table.columns.begin(), table.columns.end(), column,
                                        [](const column_entry & entry, const identifier & name) {
                                            return entry.identifier < name;
                                        });
    return found != table.columns.end() && found->identifier == column ? &*found : nullptr;
}

void select_plan::add_function(const native_function & function, const selected_column & column)
{
    functions.emplace(function, column);
}

boost::container::flat_map<identifier, native_function> select_plan::columns_by_identifier() const
{
    boost::container::flat_map<identifier, native_function> columns;
    columns.reserve(functions.size());
    // Keyed by column: when several functions read one column, flat_map's emplace keeps the first
    // met and drops the rest.
    for (const auto & entry : functions) columns.emplace(entry.first.column, entry.first);
    return columns;
}

kvn_error_t select_plan::store_column_result(const identifier & column, range_bitmap segment)
{
    // A segment whose bitmap or offsets do not match its row count is refused as an invalid reply.
    // Accepted segments are appended, and the column's result is created on first use.
    if (!segment.is_whole()) return kvn_e_invalid_reply;
    column_results[column].segments.push_back(std::move(segment));
    return kvn_e_ok;
}

} // namespace kvn::query
