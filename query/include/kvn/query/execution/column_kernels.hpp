#pragma once

// The binary operators of select expressions over whole columns: plus, minus, times, divide and
// bitwise_and pair the points of two columns by timestamp and combine them by value type.
//
// Every result is defined: int64 arithmetic wraps modulo 2^64, an integer division by zero gives
// 0 and -2^63 / -1 gives -2^63, a timestamp scale wraps, and a double that meets a timestamp or an
// integer is truncated with a range check. A pair of types an operator does not define throws the
// code kvn_e_incompatible_type.

#include "kvn/client/core/api_error.hpp"
#include "kvn/query/execution/column_values.hpp"
#include "kvn/query/language/condition.hpp"

#include <cstddef>
#include <cstdint>

namespace kvn::query {

// Column operations look at the request's deadline (kvn::sys::request_deadline) before they start
// and again after every this many rows, so that an expression over millions of rows ends soon
// after its deadline: a look costs a clock read, a batch a few hundred microseconds.
inline constexpr std::size_t deadline_check_rows = std::size_t{1} << 16;

// Throws kvn_e_timeout once the calling thread's request deadline has passed.
void check_request_deadline();

// A row counter that looks at the deadline once a batch of rows has gone by.
class deadline_rows
{
public:
    void next()
    {
        if ((++_rows & (deadline_check_rows - 1)) == 0) check_request_deadline();
    }

private:
    std::size_t _rows{0};
};

// Truncated toward zero; NaN and doubles outside the int64 range give -2^63.
std::int64_t truncate_to_int64(double value) noexcept;

// The 64 bits read as signed, then 2^64 added when that is negative (so rounding happens twice).
double unsigned_to_double(std::uint64_t value) noexcept;

// The point converted to the target type (none, or its own type: unchanged). Defined between
// double, int64 and uint64; the result's extra word is 0. Throws kvn_e_incompatible_type otherwise.
kvn_point_result_t convert_point(const kvn_point_result_t & point, kvn_query_result_value_type_t target);

// The point negated by value type: a double's sign bit flipped, an int64 negated (wrapping), a
// timestamp's seconds and nanoseconds both negated (not normalised), a uint64 becomes the negated
// int64. Throws kvn_e_incompatible_type for none and blob points.
kvn_point_result_t negate_point(const kvn_point_result_t & point);

// Timestamp + timestamp and timestamp - timestamp, the latter clamping at (0, 0).
kvn_point_result_t add_timestamp_points(const kvn_point_result_t & left, const kvn_point_result_t & right) noexcept;
kvn_point_result_t subtract_timestamp_points(const kvn_point_result_t & left,
                                             const kvn_point_result_t & right) noexcept;

// Two points under the operator (one of plus, minus, times, divide, bitwise_and). A numeric result
// keeps the left point's extra word. Throws kvn_e_incompatible_type.
template <typename Op>
kvn_point_result_t combine_points(const kvn_point_result_t & left, const kvn_point_result_t & right);

// Two columns under the operator:
// - two single points give one row, `constant` when both are, `aggregate` otherwise, at their
//   common timestamp, or at the one that is not (0, 0), or else at (0, 0);
// - a single point against a column gives a `series` with the column's timestamps;
// - otherwise the k-th left row of a timestamp pairs with the k-th right row of that timestamp;
//   rows without a partner follow the operator's rule for them, and unpaired right rows are then
//   converted to the type of the result's earliest row from the left column. Within a timestamp the
//   rows from the left come first, in left order, then the unpaired right rows.
// Linear in the rows of both columns; the result's storage is sized once. The right column may be
// released by the caller afterwards (nothing of it is kept but blob content pointers). Throws
// kvn_e_timeout, between batches of rows, once the request's deadline has passed.
template <typename Op>
column_values combine_columns(const column_values & left, const column_values & right);

} // namespace kvn::query
