/*
 * Checks the query engine's arithmetic kernels against fixed expectations. It covers combining two
 * points for each operator and value-type pair, converting and negating points, and the
 * column-level merge that pairs rows by time. A runtime op is turned into the matching operator
 * tag by with_operator, so one case table can drive every instantiation of combine_points and
 * combine_columns. Column cases cover single points, a single point against a series, and two
 * series, where rows of equal time pair up and unpaired rows follow rules set per operator. A
 * brute-force reference merge is compared with combine_columns on seeded random series.
 */
#include "../../shared/numbers.hpp"
#include "../column_builders.hpp"

#include "kvn/query/execution/column_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::test::at;
using kvn::test::column_of;
using kvn::test::rows_of;
using kvn::test::same_point;
using kvn::test::series;

using kvn::testing::int64_max;
using kvn::testing::int64_min;
// Used for its bits: as an int64 operand it acts as -1 (so uint64_max + 1 gives int64 0), and
// converted to double it rounds up to 2^64.
constexpr std::uint64_t uint64_max = std::numeric_limits<std::uint64_t>::max();
// Expected NaN results are written with this value, so the comparison helper has to match a NaN
// point with a NaN point, which == on doubles would not do.
const double nan = std::numeric_limits<double>::quiet_NaN();
// Exact powers of two written out in full, so they are exact doubles; these are the edges of the
// signed and unsigned 64-bit ranges in the conversion cases.
constexpr double two_to_63 = 9223372036854775808.0;
constexpr double two_to_64 = 18446744073709551616.0;

// A three-byte blob used wherever a non-numeric operand is needed; every point operator below
// rejects it.
const kvn_point_result_t blob = blob_point("abc", 3);
// A point of type none with both words zero; combining or negating it fails.
const kvn_point_result_t none = make_point(kvn_query_result_none, 0, 0);

// Runtime names for the operator tags, so one case table can mix operators and still reach the
// templated kernels.
enum class op
{
    plus,
    minus,
    times,
    divide,
    bitwise_and
};

// Calls f with the operator's tag.
template <typename F>
auto with_operator(op o, F && f)
{
    // Each branch returns what f returns for its tag, so f must yield the same type for every tag
    // or the deduced return type won't compile.
    switch (o)
    {
    case op::plus:
        return f(plus{});
    case op::minus:
        return f(minus{});
    case op::times:
        return f(times{});
    case op::divide:
        return f(divide{});
    case op::bitwise_and:
        return f(bitwise_and{});
    }
    // Reached only for a value outside the five enumerators, for example one cast from an integer.
    throw std::logic_error("no such operator");
}

// Point form of the dispatch; any kvn_error_t thrown by combine_points reaches the caller because
// the lambda catches nothing.
kvn_point_result_t combine(op o, const kvn_point_result_t & a, const kvn_point_result_t & b)
{
    return with_operator(o, [&](auto tag) { return combine_points<decltype(tag)>(a, b); });
}

// Column form of the same dispatch, for tables that vary the operator over column_values.
column_values combine(op o, const column_values & a, const column_values & b)
{
    return with_operator(o, [&](auto tag) { return combine_columns<decltype(tag)>(a, b); });
}

// nullopt: the pair fails with kvn_e_incompatible_type.
struct point_case
{
    // Passed to SCOPED_TRACE so a failing row names its case.
    const char * name;
    op o;
    kvn_point_result_t left;
    kvn_point_result_t right;
    std::optional<kvn_point_result_t> expected;
};

// Integer results wrap on overflow, and unsigned operands combine into an int64. A double with an
// integer gives a double, and a uint64 then counts as its unsigned value. Timestamps add and
// subtract field by field and then carry or borrow nanoseconds. A subtraction that would go below
// zero clamps to (0, 0). A timestamp with anything but a timestamp under plus or minus is
// incompatible.
TEST(column_kernels, points_combine_by_value_type_with_defined_edges)
{
    // Traces: (1, 600'000'000) + (2, 500'000'000) gives 3 s and 1'100'000'000 ns, carried to (4,
    // 100'000'000). (5, 100) - (2, 200) gives (3, -100), borrowed to (2, 999'999'900). Under
    // times, a factor scales both timestamp fields without renormalising: 2.9 truncates to 2 and
    // uint64_max acts as -1. NaN becomes int64_min as in the conversion test, so (1, 500'000'000)
    // gives int64_min seconds and 500'000'000 * -2^63, which wraps to 0. Integer division by zero
    // gives 0, double division by zero gives NaN, and -2^63 / -1 wraps to -2^63.
    const std::vector<point_case> cases = {
        // plus
        {"double + double", op::plus, double_point(1.5), double_point(2.25), double_point(3.75)},
        {"double + int64", op::plus, double_point(1.5), int64_point(2), double_point(3.5)},
        {"double + uint64 uses the unsigned value", op::plus, double_point(0.5), uint64_point(uint64_max),
         double_point(two_to_64)},
        {"int64 + double", op::plus, int64_point(2), double_point(0.5), double_point(2.5)},
        {"int64 + int64 wraps", op::plus, int64_point(int64_max), int64_point(1), int64_point(int64_min)},
        {"uint64 + int64 is an int64", op::plus, uint64_point(uint64_max), int64_point(1), int64_point(0)},
        {"uint64 + uint64 is an int64", op::plus, uint64_point(5), uint64_point(6), int64_point(11)},
        {"timestamp + timestamp carries", op::plus, timestamp_point(1, 600'000'000), timestamp_point(2, 500'000'000),
         timestamp_point(4, 100'000'000)},
        {"timestamp + int64", op::plus, timestamp_point(1, 0), int64_point(1), std::nullopt},
        {"int64 + timestamp", op::plus, int64_point(1), timestamp_point(1, 0), std::nullopt},
        {"blob + int64", op::plus, blob, int64_point(1), std::nullopt},
        {"double + blob", op::plus, double_point(1), blob, std::nullopt},
        {"none + double", op::plus, none, double_point(1), std::nullopt},
        // minus
        {"int64 - int64 wraps", op::minus, int64_point(int64_min), int64_point(1), int64_point(int64_max)},
        {"double - uint64", op::minus, double_point(1), uint64_point(2), double_point(-1)},
        {"uint64 - uint64 is an int64", op::minus, uint64_point(2), uint64_point(5), int64_point(-3)},
        {"timestamp - timestamp borrows", op::minus, timestamp_point(5, 100), timestamp_point(2, 200),
         timestamp_point(2, 999'999'900)},
        {"timestamp - later timestamp clamps", op::minus, timestamp_point(1, 0), timestamp_point(2, 0),
         timestamp_point(0, 0)},
        {"timestamp - nanoseconds below zero clamps", op::minus, timestamp_point(0, 100), timestamp_point(0, 200),
         timestamp_point(0, 0)},
        {"timestamp - half a second", op::minus, timestamp_point(1, 0), timestamp_point(0, 500'000'000),
         timestamp_point(0, 500'000'000)},
        {"timestamp - double", op::minus, timestamp_point(1, 0), double_point(1), std::nullopt},
        // times
        {"int64 * int64", op::times, int64_point(3), int64_point(4), int64_point(12)},
        {"int64 * int64 wraps", op::times, int64_point(int64_max), int64_point(2), int64_point(-2)},
        {"double * int64", op::times, double_point(2.5), int64_point(2), double_point(5)},
        {"timestamp * 2 carries", op::times, timestamp_point(1, 600'000'000), int64_point(2),
         timestamp_point(3, 200'000'000)},
        {"2 * timestamp", op::times, int64_point(2), timestamp_point(1, 600'000'000), timestamp_point(3, 200'000'000)},
        {"double * timestamp truncates the factor", op::times, double_point(2.9), timestamp_point(1, 0),
         timestamp_point(2, 0)},
        {"timestamp * -1 is not normalised", op::times, timestamp_point(1, 500'000'000), int64_point(-1),
         timestamp_point(-1, -500'000'000)},
        {"uint64 factor is its bits", op::times, uint64_point(uint64_max), timestamp_point(2, 0), timestamp_point(-2, 0)},
        {"timestamp * NaN scales by -2^63", op::times, timestamp_point(1, 500'000'000), double_point(nan),
         timestamp_point(int64_min, 0)},
        {"timestamp scale wraps", op::times, timestamp_point(1, 999'999'999), int64_point(int64_max),
         timestamp_point(-9'223'372'027'631'403'774, 854'775'809)},
        {"timestamp * timestamp", op::times, timestamp_point(1, 0), timestamp_point(1, 0), std::nullopt},
        {"blob * int64", op::times, blob, int64_point(1), std::nullopt},
        // divide
        {"7 / 2", op::divide, int64_point(7), int64_point(2), int64_point(3)},
        {"-7 / 2 truncates", op::divide, int64_point(-7), int64_point(2), int64_point(-3)},
        {"7 / 0", op::divide, int64_point(7), int64_point(0), int64_point(0)},
        {"-2^63 / -1 wraps", op::divide, int64_point(int64_min), int64_point(-1), int64_point(int64_min)},
        {"-2^63 / uint64 bits of -1", op::divide, int64_point(int64_min), uint64_point(uint64_max),
         int64_point(int64_min)},
        {"uint64 bits of -2^63 / -1", op::divide, uint64_point(0x8000000000000000), int64_point(-1),
         int64_point(int64_min)},
        {"uint64 / uint64 is unsigned", op::divide, uint64_point(uint64_max), uint64_point(2), int64_point(int64_max)},
        {"uint64 / uint64 0", op::divide, uint64_point(7), uint64_point(0), int64_point(0)},
        {"7.0 / 0", op::divide, double_point(7), int64_point(0), double_point(nan)},
        {"7.0 / -0.0", op::divide, double_point(7), double_point(-0.0), double_point(nan)},
        {"1.0 / NaN", op::divide, double_point(1), double_point(nan), double_point(nan)},
        {"int64 / double", op::divide, int64_point(7), double_point(2), double_point(3.5)},
        {"uint64 / double uses the unsigned value", op::divide, uint64_point(uint64_max), double_point(1),
         double_point(two_to_64)},
        {"timestamp / int64", op::divide, timestamp_point(4, 0), int64_point(2), std::nullopt},
        {"timestamp / timestamp", op::divide, timestamp_point(4, 0), timestamp_point(2, 0), std::nullopt},
        // bitwise_and
        {"6 & 3", op::bitwise_and, int64_point(6), int64_point(3), int64_point(2)},
        {"uint64 & int64 is an int64", op::bitwise_and, uint64_point(uint64_max), int64_point(5), int64_point(5)},
        {"1.5 & 3", op::bitwise_and, double_point(1.5), int64_point(3), double_point(nan)},
        {"int64 & timestamp", op::bitwise_and, int64_point(1), timestamp_point(1, 0), std::nullopt},
        {"blob & blob", op::bitwise_and, blob, blob, std::nullopt},
    };
    // Successful cases are compared with same_point and both points are printed on mismatch;
    // nullopt cases must throw.
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.expected)
        {
            const kvn_point_result_t result = combine(c.o, c.left, c.right);
            EXPECT_TRUE(same_point(result, *c.expected))
                << kvn::test::describe(result) << " instead of " << kvn::test::describe(*c.expected);
        }
        else
        {
            // EXPECT_THROW only checks the thrown type, so the call is made again to catch the
            // value and compare the error code itself.
            EXPECT_THROW(combine(c.o, c.left, c.right), kvn_error_t);
            try
            {
                combine(c.o, c.left, c.right);
            }
            catch (const kvn_error_t code)
            {
                EXPECT_EQ(code, kvn_e_incompatible_type);
            }
        }
    }
}

// One conversion: a point, its target type, and the expected point, or nullopt when convert_point
// must throw.
struct conversion_case
{
    kvn_point_result_t point;
    kvn_query_result_value_type_t target;
    std::optional<kvn_point_result_t> expected;
};

// Doubles truncate toward zero, so -2.7 gives -2. NaN and out-of-range values such as 1e19 become
// int64_min, while -2^63 is in range and converts exactly. For uint64, -1.5 gives uint64_max, as
// if truncated to -1 and kept as bits. Values from 2^63 up to but not including 2^64 keep their
// unsigned value: 1.5 * 2^63 gives 0xC000000000000000. NaN and 2^64 itself both give
// 0x8000000000000000.
TEST(column_kernels, conversions_between_value_types)
{
    // Target none leaves the point as it is, and a blob converts to blob. The timestamp and blob
    // rows with nullopt below must all throw.
    const std::vector<conversion_case> cases = {
        {int64_point(5), kvn_query_result_none, int64_point(5)},
        {blob, kvn_query_result_blob, blob},
        {int64_point(-1), kvn_query_result_double, double_point(-1)},
        {uint64_point(uint64_max), kvn_query_result_double, double_point(two_to_64)},
        {double_point(-2.7), kvn_query_result_int64, int64_point(-2)},
        {double_point(nan), kvn_query_result_int64, int64_point(int64_min)},
        {double_point(1e19), kvn_query_result_int64, int64_point(int64_min)},
        {double_point(-two_to_63), kvn_query_result_int64, int64_point(int64_min)},
        {uint64_point(uint64_max), kvn_query_result_int64, int64_point(-1)},
        {int64_point(-1), kvn_query_result_uint64, uint64_point(uint64_max)},
        {double_point(-1.5), kvn_query_result_uint64, uint64_point(uint64_max)},
        {double_point(nan), kvn_query_result_uint64, uint64_point(0x8000000000000000)},
        {double_point(two_to_63), kvn_query_result_uint64, uint64_point(0x8000000000000000)},
        {double_point(1.5 * two_to_63), kvn_query_result_uint64, uint64_point(0xC000000000000000)},
        {double_point(two_to_64), kvn_query_result_uint64, uint64_point(0x8000000000000000)},
        {timestamp_point(1, 0), kvn_query_result_double, std::nullopt},
        {int64_point(1), kvn_query_result_timestamp, std::nullopt},
        {blob, kvn_query_result_int64, std::nullopt},
        {double_point(1), kvn_query_result_blob, std::nullopt},
    };
    for (const auto & c : cases)
    {
        // The target is printed as the enumerator's integer value.
        SCOPED_TRACE(kvn::test::describe(c.point) + " to " + std::to_string(static_cast<int>(c.target)));
        if (c.expected)
        {
            // Only cases with an expected point are converted here, so an unexpected throw fails
            // the test.
            const kvn_point_result_t result = convert_point(c.point, c.target);
            EXPECT_TRUE(same_point(result, *c.expected)) << kvn::test::describe(result);
        }
        else
            EXPECT_THROW(convert_point(c.point, c.target), kvn_error_t);
    }
}

// Negation flips a double's sign and wraps for int64, so int64_min stays int64_min. A uint64
// becomes a negative int64, and a timestamp has both fields negated without normalising. Blob and
// none throw.
TEST(column_kernels, negation_by_value_type)
{
    // Doubles are checked on their raw word because -0.0 == 0.0 and NaN != NaN, so comparing
    // values could not show the sign.
    EXPECT_EQ(value_word(negate_point(double_point(0.0))), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(value_word(negate_point(double_point(nan))), 0xFFF8000000000000u);
    EXPECT_TRUE(same_point(negate_point(int64_point(5)), int64_point(-5)));
    EXPECT_TRUE(same_point(negate_point(int64_point(int64_min)), int64_point(int64_min)));
    EXPECT_TRUE(same_point(negate_point(uint64_point(5)), int64_point(-5)));
    EXPECT_TRUE(same_point(negate_point(timestamp_point(1, 2)), timestamp_point(-1, -2)));
    EXPECT_THROW(negate_point(blob), kvn_error_t);
    EXPECT_THROW(negate_point(none), kvn_error_t);
}

// Two single points give exactly one row. Two literals stay a constant at time 0, and any
// aggregate operand makes the result an aggregate.
TEST(column_kernels, single_points_give_one_row_at_their_common_time)
{
    // A literal column holds one row at time 0.
    const auto constant = [](const kvn_point_result_t & p) { return constant_column(p); };
    // Builds a one-row aggregate at time t.
    const auto aggregate = [](kvn::timespec t, const kvn_point_result_t & p) {
        return column_of(column_shape::aggregate, {{t, p}});
    };

    // 2 + 3 with both operands literals, so the result stays a literal.
    const column_values two_plus_three = combine_columns<plus>(constant(int64_point(2)), constant(int64_point(3)));
    EXPECT_EQ(two_plus_three.shape, column_shape::constant);
    EXPECT_EQ(rows_of(two_plus_three), rows_of(column_shape::constant, {{at(0), int64_point(5)}}));

    struct case_
    {
        const char * name;
        column_values left;
        column_values right;
        kvn::timespec expected;
    };
    // An aggregate lends its time to the result. Two aggregates keep their time only when it
    // matches; otherwise the row falls back to time 0, as in the last case.
    const std::vector<case_> cases = {
        {"literal and aggregate", constant(int64_point(1)), aggregate(at(7), int64_point(2)), at(7)},
        {"aggregate and literal", aggregate(at(7, 5), int64_point(2)), constant(int64_point(1)), at(7, 5)},
        {"equal times", aggregate(at(3), int64_point(1)), aggregate(at(3), int64_point(2)), at(3)},
        {"different times", aggregate(at(3), int64_point(1)), aggregate(at(4), int64_point(2)), at(0)},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const column_values result = combine_columns<plus>(c.left, c.right);
        EXPECT_EQ(result.shape, column_shape::aggregate);
        EXPECT_EQ(rows_of(result), rows_of(column_shape::aggregate, {{c.expected, int64_point(3)}}));
    }
}

// A single point is combined with every series row in operand order, and the result keeps each
// series time, duplicates included.
TEST(column_kernels, a_single_point_against_a_series_keeps_the_series_times)
{
    const column_values s = series({{at(1), int64_point(10)}, {at(2), int64_point(20)}, {at(2), int64_point(25)}});
    const column_values plus_one = combine_columns<plus>(s, constant_column(int64_point(1)));
    EXPECT_EQ(plus_one.shape, column_shape::series);
    EXPECT_EQ(rows_of(plus_one), rows_of(column_shape::series, {{at(1), int64_point(11)},
                                                                {at(2), int64_point(21)},
                                                                {at(2), int64_point(26)}}));
    // Operand order holds: the literal stays on the left, so 10 - 20 gives -10 at time 2.
    const column_values ten_minus = combine_columns<minus>(constant_column(int64_point(10)), s);
    EXPECT_EQ(rows_of(ten_minus), rows_of(column_shape::series, {{at(1), int64_point(0)},
                                                                 {at(2), int64_point(-10)},
                                                                 {at(2), int64_point(-15)}}));
    // A one-row series is not a single point: the merge pairs by time.
    const column_values one_row = series({{at(5), int64_point(1)}});
    // No left row is at time 5, so under plus each row passes through unchanged and the result has
    // four rows.
    EXPECT_EQ(rows_of(combine_columns<plus>(s, one_row)),
              rows_of(column_shape::series, {{at(1), int64_point(10)},
                                             {at(2), int64_point(20)},
                                             {at(2), int64_point(25)},
                                             {at(5), int64_point(1)}}));
    // Empty columns against a literal stay empty series.
    for (const column_shape shape : {column_shape::empty, column_shape::series})
    {
        // Both the empty shape and an empty series yield an empty series, not a literal or an
        // empty-shaped column.
        const column_values result = combine_columns<times>(column_of(shape, {}), constant_column(int64_point(2)));
        EXPECT_EQ(result.shape, column_shape::series);
        EXPECT_TRUE(result.points.empty());
    }
}

// Rows at times 2 and 3 pair; times 1 and 4 each have a row on one side only and follow the
// operator's rule for a missing partner.
TEST(column_kernels, merged_series_pair_equal_times_and_apply_the_unpaired_rules)
{
    const column_values ints_left = series({{at(1), int64_point(1)}, {at(2), int64_point(2)}, {at(3), int64_point(3)}});
    const column_values ints_right =
        series({{at(2), int64_point(20)}, {at(3), int64_point(30)}, {at(4), int64_point(40)}});
    const column_values doubles_left =
        series({{at(1), double_point(1)}, {at(2), double_point(2)}, {at(3), double_point(3)}});
    const column_values doubles_right =
        series({{at(2), double_point(20)}, {at(3), double_point(30)}, {at(4), double_point(40)}});

    struct case_
    {
        const char * name;
        op o;
        const column_values & left;
        const column_values & right;
        std::vector<std::string> expected;
    };
    // Plus keeps an unpaired row. Minus keeps a lone left row and negates a lone right one (40
    // becomes -40). Times gives 0. Integer divide gives 0 either way, while double divide gives
    // NaN for a lone left row and 0 for a lone right one. Bitwise_and gives 0 for integers (2 & 20
    // = 0, 3 & 30 = 2) and NaN whenever doubles are involved.
    const std::vector<case_> cases = {
        {"plus", op::plus, ints_left, ints_right,
         rows_of(column_shape::series,
                 {{at(1), int64_point(1)}, {at(2), int64_point(22)}, {at(3), int64_point(33)}, {at(4), int64_point(40)}})},
        {"minus negates the right", op::minus, ints_left, ints_right,
         rows_of(column_shape::series, {{at(1), int64_point(1)},
                                        {at(2), int64_point(-18)},
                                        {at(3), int64_point(-27)},
                                        {at(4), int64_point(-40)}})},
        {"times zeroes both", op::times, ints_left, ints_right,
         rows_of(column_shape::series,
                 {{at(1), int64_point(0)}, {at(2), int64_point(40)}, {at(3), int64_point(90)}, {at(4), int64_point(0)}})},
        {"divide: NaN left, zero right", op::divide, doubles_left, doubles_right,
         rows_of(column_shape::series,
                 {{at(1), double_point(nan)}, {at(2), double_point(0.1)}, {at(3), double_point(0.1)}, {at(4), double_point(0)}})},
        {"divide: integers", op::divide, ints_right, ints_left,
         rows_of(column_shape::series,
                 {{at(1), int64_point(0)}, {at(2), int64_point(10)}, {at(3), int64_point(10)}, {at(4), int64_point(0)}})},
        {"bitwise_and", op::bitwise_and, ints_left, ints_right,
         rows_of(column_shape::series,
                 {{at(1), int64_point(0)}, {at(2), int64_point(0)}, {at(3), int64_point(2)}, {at(4), int64_point(0)}})},
        {"bitwise_and: doubles", op::bitwise_and, doubles_left, doubles_right,
         rows_of(column_shape::series,
                 {{at(1), double_point(nan)}, {at(2), double_point(nan)}, {at(3), double_point(nan)}, {at(4), double_point(nan)}})},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // Uses the column overload of combine, so each case's op picks the tag.
        const column_values result = combine(c.o, c.left, c.right);
        EXPECT_EQ(result.shape, column_shape::series);
        EXPECT_EQ(rows_of(result), c.expected);
    }
}

// Rows at one time pair by position, the k-th left row with the k-th right row; extra right rows
// come after, unchanged under plus.
TEST(column_kernels, the_kth_rows_of_a_time_pair_and_unpaired_right_rows_follow)
{
    const column_values left = series({{at(5), int64_point(1)}, {at(5), int64_point(2)}});
    const column_values right = series({{at(5), int64_point(10)}, {at(5), int64_point(20)}, {at(5), int64_point(30)}});
    // Trace: 1 + 10 = 11 and 2 + 20 = 22, then the third right row, 30, has no partner.
    EXPECT_EQ(rows_of(combine_columns<plus>(left, right)),
              rows_of(column_shape::series, {{at(5), int64_point(11)}, {at(5), int64_point(22)}, {at(5), int64_point(30)}}));
    // The other way round, the left row without partner comes before nothing from the right.
    EXPECT_EQ(rows_of(combine_columns<minus>(right, left)),
              rows_of(column_shape::series, {{at(5), int64_point(9)}, {at(5), int64_point(18)}, {at(5), int64_point(30)}}));
}

// When the left column has rows, each unpaired right row is converted to the type of the row
// produced for the earliest left row. That is the row's own type when unpaired, or its combined
// result's type when paired. Paired results are never converted.
TEST(column_kernels, unpaired_right_rows_take_the_type_of_the_earliest_left_row)
{
    struct case_
    {
        const char * name;
        column_values left;
        column_values right;
        std::vector<std::string> expected;
    };
    // First case: the left row at 1 is an unpaired int64, so 2.7 becomes 2 and -4.9 becomes -4 by
    // truncation, while the pair at 3 stays the double 3.5.
    const std::vector<case_> cases = {
        {"an unpaired int64 first: right doubles truncated",
         series({{at(1), int64_point(1)}, {at(3), int64_point(3)}}),
         series({{at(2), double_point(2.7)}, {at(3), double_point(0.5)}, {at(4), double_point(-4.9)}}),
         rows_of(column_shape::series,
                 {{at(1), int64_point(1)}, {at(2), int64_point(2)}, {at(3), double_point(3.5)}, {at(4), int64_point(-4)}})},
        {"a paired first row: its double result decides", series({{at(1), int64_point(1)}}),
         series({{at(1), double_point(0.5)}, {at(2), double_point(2.5)}}),
         rows_of(column_shape::series, {{at(1), double_point(1.5)}, {at(2), double_point(2.5)}})},
        {"right rows before every left row are converted too", series({{at(5), int64_point(1)}}),
         series({{at(1), double_point(2.5)}}),
         rows_of(column_shape::series, {{at(1), int64_point(2)}, {at(5), int64_point(1)}})},
        {"an empty left keeps the right rows as they are", series({}),
         series({{at(1), double_point(2.5)}, {at(2), int64_point(3)}, {at(3), blob}}),
         rows_of(column_shape::series, {{at(1), double_point(2.5)}, {at(2), int64_point(3)}, {at(3), blob}})},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // Plus is used so unpaired values pass through and only the type conversion shows.
        const column_values result = combine_columns<plus>(c.left, c.right);
        EXPECT_EQ(result.shape, column_shape::series);
        EXPECT_EQ(rows_of(result), c.expected);
    }
}

// A column fails when a paired combination fails, or when an unpaired row's rule cannot apply to
// its type. Examples are an int64 that cannot convert to timestamp and a blob that cannot be
// negated or zeroed.
TEST(column_kernels, columns_fail_where_a_point_or_an_unpaired_rule_fails)
{
    const column_values timestamps = series({{at(1), timestamp_point(1, 0)}});
    struct case_
    {
        const char * name;
        op o;
        column_values left;
        column_values right;
    };
    const std::vector<case_> cases = {
        {"timestamp + integer", op::plus, timestamps, constant_column(int64_point(1))},
        {"unpaired right integer into a timestamp column", op::plus, timestamps, series({{at(2), int64_point(1)}})},
        {"unpaired right blob under minus", op::minus, series({{at(1), int64_point(1)}}), series({{at(2), blob}})},
        {"unpaired left timestamp under bitwise_and", op::bitwise_and, timestamps, series({{at(2), int64_point(1)}})},
        {"unpaired left blob under times", op::times, series({{at(1), blob}}), series({{at(2), int64_point(1)}})},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the thrown type is checked here, not the error code.
        EXPECT_THROW(combine(c.o, c.left, c.right), kvn_error_t);
    }
    // Later paired timestamps clamp at (0, 0).
    EXPECT_EQ(rows_of(combine_columns<minus>(series({{at(1), timestamp_point(1, 0)}, {at(2), timestamp_point(2, 0)}}),
                                             series({{at(1), timestamp_point(5, 0)}, {at(2), timestamp_point(2, 1)}}))),
              rows_of(column_shape::series, {{at(1), timestamp_point(0, 0)}, {at(2), timestamp_point(0, 0)}}));
}

// The merge as first described: each left row searches the right rows not yet paired for the first
// one of its time, which is then taken out; the rest of the right follows, each row placed after
// every row not later than its own.
std::vector<std::string> reference_plus(const column_values & left, const column_values & right)
{
    // Right rows are copied so each partner can be erased once used; left rows are visited in the
    // column's time order.
    std::vector<timestamped_point> rest(right.points.begin(), right.points.end());
    timestamp_value_map out;
    for (const auto & row : left.points)
    {
        // Takes the first unused right row at the same time, which gives k-th-with-k-th pairing
        // because earlier partners were already erased.
        const auto partner = std::find_if(rest.begin(), rest.end(),
                                          [&](const timestamped_point & r) { return r.timestamp == row.timestamp; });
        if (partner != rest.end())
        {
            // Sums the int64 values directly, which fits the random columns below since they hold
            // only int64 points.
            out.insert(row.timestamp, int64_point(int64_of(row.point) + int64_of(partner->point)));
            rest.erase(partner);
        }
        else
            out.insert(row.timestamp, row.point);
    }
    // Leftover right rows are inserted after all left rows, and the map keeps equal times in
    // insertion order, so they sort after every left row of their time.
    for (const auto & row : rest) out.insert(row.timestamp, row.point);
    column_values result;
    result.shape = column_shape::series;
    result.points = out;
    return rows_of(result);
}

TEST(column_kernels, the_merge_agrees_with_pairing_row_by_row)
{
    // A fixed seed makes the 200 rounds the same on each run, so a failing round can be replayed.
    std::mt19937_64 random(17);
    for (int round = 0; round < 200; ++round)
    {
        column_values left;
        column_values right;
        left.shape = right.shape = column_shape::series;
        const auto fill = [&](column_values & column, std::int64_t base) {
            // Each column gets 0 to 11 rows.
            const auto rows = static_cast<int>(random() % 12);
            // Times come from only 5 seconds and 2 nanosecond values, so equal times and several
            // rows at one time are common. Values start at 100 on the left and 1000 on the right,
            // so a wrong pairing changes a sum.
            for (int i = 0; i < rows; ++i)
                column.points.insert(at(static_cast<std::int64_t>(random() % 5), static_cast<std::int64_t>(random() % 2)),
                                     int64_point(base + i));
        };
        fill(left, 100);
        fill(right, 1000);
        // The round number identifies which random columns failed.
        SCOPED_TRACE(round);
        EXPECT_EQ(rows_of(combine_columns<plus>(left, right)), reference_plus(left, right));
    }
}

} // namespace
