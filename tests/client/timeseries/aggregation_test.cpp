// Merging the partial results of several nodes, kind by kind and column type by column type.

#include "kvn/client/timeseries/aggregation.hpp"

#include "../../shared/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>
#include <variant>

namespace {

using namespace kvn::kernel;
using kvn::data_point;
using k = aggregation_type;

using kvn::testing::int64_max;
using kvn::testing::int64_min;
using kvn::testing::nan;

// Builds a point as {timestamp {seconds, nanoseconds}, value, count}; nanoseconds default to 0, so
// only the cases that test sub-second order pass them.
template <typename T>
data_point<T> point(std::int64_t seconds, T value, std::uint64_t count, std::int64_t nanoseconds = 0)
{
    return {{seconds, nanoseconds}, value, count};
}

// Results compare field by field; NaN fields compare equal to NaN.
bool equal_or_both_nan(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// One merge check: `a` and `b` are the partial results of two nodes, passed in that order, so
// every tie case tests that the left operand is the one kept.
template <typename Result>
struct merge_case
{
    std::string name;
    aggregation_type kind;
    Result a;
    Result b;
    Result expected;
};

// Runs each case under its name and checks the variant alternative first, so the later std::get on
// `expected` cannot throw. Double data points are compared field by field because a NaN value
// would fail the whole-value EXPECT_EQ even when both sides hold NaN. The `continue` skips that
// comparison for them, and all other alternatives and result types use the variant's own equality.
template <typename Result>
void expect_merges(const std::vector<merge_case<Result>> & cases)
{
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result merged = merge_partial_aggregation(c.a, c.b, c.kind);
        ASSERT_EQ(merged.index(), c.expected.index());
        if constexpr (std::is_same_v<Result, double_aggregation_result>)
        {
            if (const auto * p = std::get_if<data_point<double>>(&merged))
            {
                const auto & e = std::get<data_point<double>>(c.expected);
                EXPECT_EQ(p->timestamp, e.timestamp);
                EXPECT_TRUE(equal_or_both_nan(p->value, e.value));
                EXPECT_EQ(p->count, e.count);
                continue;
            }
        }
        EXPECT_EQ(merged, c.expected);
    }
}

// Covers every double kind, including ties, NaN and zero counts. For most point kinds the merged
// count is the sum of both counts whichever point wins: min of 3.0 (count 1) and 2.0 (count 2)
// gives 2.0 with count 3. For first and last, the winning point keeps its own count instead.
TEST(AggregationMerge, DoubleKinds)
{
    using R = double_aggregation_result;
    using dp = data_point<double>;
    using mm = minmax_result<dp>;
    // Worked examples from the table: geometric_mean multiplies mantissas 1.5×0.75=1.125, adds
    // exponents 3+(−1)=2 and adds counts 2+1=3. The moment pairs {2,1.0,2.0} and {2,3.0,2.0}
    // become {4,2.0,8.0}, which matches a combined mean of 2 and 2+2+(3−1)²·2·2/4=8. Skewness and
    // kurtosis instead add each power sum, as in 8+27=35. A zero count on either side yields the
    // other side untouched, and an empty side yields the other even when that one is invalid.
    const std::vector<merge_case<R>> cases = {
        {"first: earlier b wins whole", k::first, point(2, 1.0, 1), point(1, 5.0, 2), point(1, 5.0, 2)},
        {"first: tie keeps a with its count", k::first, point(1, 1.0, 1), point(1, 2.0, 3), point(1, 1.0, 1)},
        {"first: nanoseconds decide", k::first, point(1, 1.0, 1, 5), point(1, 2.0, 3, 4), point(1, 2.0, 3, 4)},
        {"last: later b wins", k::last, point(1, 1.0, 1), point(2, 5.0, 2), point(2, 5.0, 2)},
        {"last: tie keeps a", k::last, point(2, 1.0, 1), point(2, 5.0, 2), point(2, 1.0, 1)},
        {"min: smaller b, counts added", k::min, point(1, 3.0, 1), point(2, 2.0, 2), point(2, 2.0, 3)},
        {"min: tie keeps a", k::min, point(1, 2.0, 1), point(2, 2.0, 2), point(1, 2.0, 3)},
        {"min: NaN in a keeps a", k::min, point(1, nan, 1), point(2, 1.0, 2), point(1, nan, 3)},
        {"min: NaN in b keeps a", k::min, point(1, 1.0, 1), point(2, nan, 2), point(1, 1.0, 3)},
        {"max: larger b", k::max, point(1, 3.0, 1), point(2, 4.0, 2), point(2, 4.0, 3)},
        {"max: NaN in b keeps a", k::max, point(1, 3.0, 1), point(2, nan, 2), point(1, 3.0, 3)},
        {"abs_min: smaller magnitude", k::abs_min, point(1, -2.0, 1), point(2, 1.0, 1), point(2, 1.0, 2)},
        {"abs_min: equal magnitude keeps a", k::abs_min, point(1, -2.0, 1), point(2, 2.0, 1), point(1, -2.0, 2)},
        {"abs_max: larger magnitude", k::abs_max, point(1, 1.0, 1), point(2, -3.0, 1), point(2, -3.0, 2)},
        {"abs_max: NaN keeps a", k::abs_max, point(1, 1.0, 1), point(2, nan, 1), point(1, 1.0, 2)},
        {"count: 0 loses whatever its time", k::first, point(0, 9.0, 0), point(5, 1.0, 1), point(5, 1.0, 1)},
        {"count 0 in b gives a", k::max, point(5, 1.0, 2), point(0, 9.0, 0), point(5, 1.0, 2)},
        {"arithmetic_mean adds", k::arithmetic_mean, accumulation_aggregation_result{2, 3.0},
         accumulation_aggregation_result{3, 4.5}, accumulation_aggregation_result{5, 7.5}},
        {"harmonic_mean adds", k::harmonic_mean, accumulation_aggregation_result{1, 0.5},
         accumulation_aggregation_result{1, 0.25}, accumulation_aggregation_result{2, 0.75}},
        {"quadratic_mean adds", k::quadratic_mean, accumulation_aggregation_result{1, 4.0},
         accumulation_aggregation_result{1, 9.0}, accumulation_aggregation_result{2, 13.0}},
        {"sum adds", k::sum, accumulation_aggregation_result{1, 1.5}, accumulation_aggregation_result{1, 2.0},
         accumulation_aggregation_result{2, 3.5}},
        {"sum_of_squares adds", k::sum_of_squares, accumulation_aggregation_result{1, 1.0},
         accumulation_aggregation_result{2, 8.0}, accumulation_aggregation_result{3, 9.0}},
        {"product multiplies", k::product, accumulation_aggregation_result{2, 3.0},
         accumulation_aggregation_result{3, 4.0}, accumulation_aggregation_result{5, 12.0}},
        {"geometric_mean multiplies mantissas, adds exponents", k::geometric_mean, product_result{2, 1.5, 3},
         product_result{1, 0.75, -1}, product_result{3, 1.125, 2}},
        {"count adds", k::count, count_aggregation_result{3}, count_aggregation_result{4}, count_aggregation_result{7}},
        {"spread: strictly smaller min, tie keeps a's max", k::spread, mm{2, point(1, 1.0, 1), point(2, 5.0, 1)},
         mm{1, point(3, 0.0, 1), point(4, 5.0, 1)}, mm{3, point(3, 0.0, 1), point(2, 5.0, 1)}},
        {"sample_variance", k::sample_variance, moments_impl<2>{2, 1.0, 2.0}, moments_impl<2>{2, 3.0, 2.0},
         moments_impl<2>{4, 2.0, 8.0}},
        {"sample_stddev", k::sample_stddev, moments_impl<2>{2, 1.0, 2.0}, moments_impl<2>{2, 3.0, 2.0},
         moments_impl<2>{4, 2.0, 8.0}},
        {"population_variance", k::population_variance, moments_impl<2>{1, 0.0, 0.0}, moments_impl<2>{3, 4.0, 6.0},
         moments_impl<2>{4, 3.0, 18.0}},
        {"population_stddev: count 0 gives b", k::population_stddev, moments_impl<2>{0, 9.0, 9.0},
         moments_impl<2>{3, 4.0, 6.0}, moments_impl<2>{3, 4.0, 6.0}},
        {"skewness adds the power sums", k::skewness, moments_impl<3>{1, 2.0, 4.0, 8.0},
         moments_impl<3>{1, 3.0, 9.0, 27.0}, moments_impl<3>{2, 5.0, 13.0, 35.0}},
        {"kurtosis adds the power sums", k::kurtosis, moments_impl<4>{1, 2.0, 4.0, 8.0, 16.0},
         moments_impl<4>{1, 3.0, 9.0, 27.0, 81.0}, moments_impl<4>{2, 5.0, 13.0, 35.0, 97.0}},
        {"empty a gives b unchanged", k::min, R{}, R{invalid_aggregation_result{}}, R{invalid_aggregation_result{}}},
        {"empty b gives a", k::sum, accumulation_aggregation_result{1, 1.0}, R{}, accumulation_aggregation_result{1, 1.0}},
        {"kind 21 is empty", k::none, point(1, 1.0, 1), point(2, 2.0, 1), R{}},
        {"kind 21 with one node is empty too", k::none, R{}, point(2, 2.0, 1), R{}},
        {"kinds past 21 are invalid", static_cast<aggregation_type>(22), point(1, 1.0, 1), point(2, 2.0, 1),
         R{invalid_aggregation_result{}}},
    };
    expect_merges(cases);
}

// Int64 kinds keep an exact integer total next to the double one. That total wraps on overflow, so
// int64_max+1 gives int64_min and int64_max·2 gives −2, while the double part is computed normally
// (3.0·2.0=6.0).
TEST(AggregationMerge, Int64Kinds)
{
    using R = int64_aggregation_result;
    using dp = data_point<std::int64_t>;
    using acc = int64_accumulation_aggregation_result;
    // abs_min and abs_max rank int64_min above int64_max, since its magnitude is one larger.
    // harmonic_mean holds the plain double accumulation, not the int64 one. geometric_mean's
    // exponent sum wraps the same way, so int64_max+1 gives int64_min.
    const std::vector<merge_case<R>> cases = {
        {"min signed", k::min, point<std::int64_t>(1, -1, 1), point<std::int64_t>(2, -7, 1), point<std::int64_t>(2, -7, 2)},
        {"max signed", k::max, point<std::int64_t>(1, -1, 1), point<std::int64_t>(2, -7, 1), point<std::int64_t>(1, -1, 2)},
        {"abs_min: the most negative integer has the largest magnitude", k::abs_min,
         point<std::int64_t>(1, int64_min, 1), point<std::int64_t>(2, int64_max, 1), point<std::int64_t>(2, int64_max, 2)},
        {"abs_max: the most negative integer wins", k::abs_max, point<std::int64_t>(1, int64_max, 1),
         point<std::int64_t>(2, int64_min, 1), point<std::int64_t>(2, int64_min, 2)},
        {"abs_max: equal magnitude keeps a", k::abs_max, point<std::int64_t>(1, 5, 1), point<std::int64_t>(2, -5, 1),
         point<std::int64_t>(1, 5, 2)},
        {"arithmetic_mean wraps the exact sum", k::arithmetic_mean, acc{1, 1.0, int64_max}, acc{1, 1.0, 1},
         acc{2, 2.0, int64_min}},
        {"sum", k::sum, acc{1, 2.0, 2}, acc{2, 3.0, 3}, acc{3, 5.0, 5}},
        {"sum_of_squares", k::sum_of_squares, acc{1, 4.0, 4}, acc{1, 9.0, 9}, acc{2, 13.0, 13}},
        {"quadratic_mean", k::quadratic_mean, acc{1, 4.0, 4}, acc{1, 9.0, 9}, acc{2, 13.0, 13}},
        {"product multiplies both, wrapping", k::product, acc{1, 3.0, int64_max}, acc{1, 2.0, 2}, acc{2, 6.0, -2}},
        {"harmonic_mean uses the plain accumulation", k::harmonic_mean, accumulation_aggregation_result{1, 0.5},
         accumulation_aggregation_result{1, 0.5}, accumulation_aggregation_result{2, 1.0}},
        {"geometric_mean", k::geometric_mean, product_result{1, 0.5, int64_max}, product_result{1, 0.5, 1},
         product_result{2, 0.25, int64_min}},
        {"spread", k::spread, minmax_result<dp>{1, point<std::int64_t>(1, 3, 1), point<std::int64_t>(1, 3, 1)},
         minmax_result<dp>{2, point<std::int64_t>(2, -1, 1), point<std::int64_t>(3, 9, 1)},
         minmax_result<dp>{3, point<std::int64_t>(2, -1, 1), point<std::int64_t>(3, 9, 1)}},
        {"variance", k::population_variance, moments_impl<2>{2, 1.0, 2.0}, moments_impl<2>{2, 3.0, 2.0},
         moments_impl<2>{4, 2.0, 8.0}},
        {"count", k::count, count_aggregation_result{1}, count_aggregation_result{2}, count_aggregation_result{3}},
        {"kind 21", k::none, count_aggregation_result{1}, count_aggregation_result{2}, R{}},
    };
    expect_merges(cases);
}

// Timestamp values compare as whole durations, seconds first and then nanoseconds, where negative
// seconds carry positive nanoseconds. So T{−1, 500'000'000} is −0.5 s, whose magnitude is below 1
// s, and T{−2, 999'999'999} is about −1.000000001 s, whose magnitude is below 1.5 s.
TEST(AggregationMerge, TimestampKinds)
{
    using R = timestamp_aggregation_result;
    using T = kvn::timespec;
    // Wraps one timestamp point in the result variant so the cases stay short.
    const auto p = [](std::int64_t at, T value, std::uint64_t count) { return R{point<T>(at, value, count)}; };
    const std::vector<merge_case<R>> cases = {
        {"min compares seconds then nanoseconds", k::min, p(1, T{5, 2}, 1), p(2, T{5, 1}, 1), p(2, T{5, 1}, 2)},
        {"max", k::max, p(1, T{5, 2}, 1), p(2, T{-5, 9}, 1), p(1, T{5, 2}, 2)},
        {"abs_min: half a second before 1970 is smaller than one second", k::abs_min, p(1, T{1, 0}, 1),
         p(2, T{-1, 500'000'000}, 1), p(2, T{-1, 500'000'000}, 2)},
        {"abs_max: the whole duration counts", k::abs_max, p(1, T{-2, 999'999'999}, 1), p(2, T{1, 500'000'000}, 1),
         p(2, T{1, 500'000'000}, 2)},
        {"abs_max: equal durations keep a", k::abs_max, p(1, T{-2, 0}, 1), p(2, T{2, 0}, 1), p(1, T{-2, 0}, 2)},
        {"first", k::first, p(3, T{0, 0}, 1), p(2, T{1, 0}, 4), p(2, T{1, 0}, 4)},
        {"count", k::count, count_aggregation_result{2}, count_aggregation_result{2}, count_aggregation_result{4}},
    };
    expect_merges(cases);
    // Beyond the table, every kind index below aggregation_kind_count that is not skipped must
    // merge to an invalid result; the skipped indices are the ones this type accepts. The index is
    // streamed so that a failure names it.
    for (unsigned kind = 0; kind < aggregation_kind_count; ++kind)
    {
        const bool merges = kind <= 3 || kind == 8 || kind == 16 || kind == 17;
        if (merges) continue;
        EXPECT_TRUE(std::holds_alternative<invalid_aggregation_result>(
            merge_partial_aggregation(p(1, T{}, 1), p(2, T{}, 1), static_cast<aggregation_type>(kind))))
            << kind;
    }
}

// Blob points carry a shared buffer. first picks `early` at time 1 and last picks `late` at time
// 2, even though `late`'s buffer is null.
TEST(AggregationMerge, BlobKinds)
{
    using R = blob_aggregation_result;
    const auto content = kvn::make_shared_buffer_from_string("x");
    const kvn::shared_buffer shared = content;
    const R early{point<kvn::shared_buffer>(1, shared, 1)};
    const R late{point<kvn::shared_buffer>(2, nullptr, 1)};
    EXPECT_EQ(merge_partial_aggregation(late, early, k::first), early);
    EXPECT_EQ(merge_partial_aggregation(late, early, k::last), late);
    // The winner's buffer is the very object `shared` points at, not a copy of its bytes.
    EXPECT_EQ(std::get<data_point<kvn::shared_buffer>>(merge_partial_aggregation(late, early, k::first)).value.get(),
              shared.get());
    EXPECT_EQ(merge_partial_aggregation(R{count_aggregation_result{1}}, R{count_aggregation_result{1}}, k::count),
              R{count_aggregation_result{2}});
    // Apart from indices 0, 1 and 8, every kind must give an invalid result for blobs.
    for (unsigned kind = 0; kind < aggregation_kind_count; ++kind)
    {
        if (kind == 0 || kind == 1 || kind == 8) continue;
        EXPECT_TRUE(std::holds_alternative<invalid_aggregation_result>(
            merge_partial_aggregation(early, late, static_cast<aggregation_type>(kind))))
            << kind;
    }
}

// Starting from the default empty result, it merges one to four node points under none. The result
// stays empty at every step, so even a single node's point is not passed through.
TEST(AggregationMerge, KindNoneIsEmptyWhateverTheNumberOfNodes)
{
    double_aggregation_result merged;
    for (int node = 1; node <= 4; ++node)
    {
        merged = merge_partial_aggregation(merged, double_aggregation_result{point(node, 1.0, 1)}, k::none);
        EXPECT_TRUE(std::holds_alternative<empty_aggregation_result>(merged)) << node << " nodes";
    }
}

// A node result of the wrong alternative for the kind makes the merge throw
// std::bad_variant_access in either operand order.
TEST(AggregationMerge, WrongAlternativeRaisesAndChangesNothing)
{
    const double_aggregation_result a{point(1, 1.0, 1)};
    const double_aggregation_result b{count_aggregation_result{3}};
    EXPECT_THROW(merge_partial_aggregation(a, b, k::min), std::bad_variant_access);
    EXPECT_THROW(merge_partial_aggregation(b, a, k::min), std::bad_variant_access);
    // An invalid result from a node is of the wrong alternative too.
    EXPECT_THROW(merge_partial_aggregation(a, double_aggregation_result{invalid_aggregation_result{}}, k::max),
                 std::bad_variant_access);
    EXPECT_EQ(a, double_aggregation_result{point(1, 1.0, 1)});
}

TEST(AggregationKinds, NamesAndAlternativeOrder)
{
    EXPECT_EQ(aggregation_name(k::first), "first");
    EXPECT_EQ(aggregation_name(k::abs_max), "abs_max");
    EXPECT_EQ(aggregation_name(k::kurtosis), "kurtosis");
    EXPECT_EQ(aggregation_name(k::none), "");
    // The alternative indices are fixed: moments_impl<4> sits at 9 in the double result and at 10
    // in the int64 one, and a timestamp result sits at 3 in any_aggregation_result. Reordering any
    // of these variants breaks these checks.
    EXPECT_EQ(double_aggregation_result{moments_impl<4>{}}.index(), 9u);
    EXPECT_EQ(int64_aggregation_result{moments_impl<4>{}}.index(), 10u);
    EXPECT_EQ(any_aggregation_result{timestamp_aggregation_result{}}.index(), 3u);
    // A default product_result starts at mantissa 1.0, the neutral value for multiplying
    // mantissas.
    EXPECT_EQ(product_result{}.mantissa, 1.0);
}

} // namespace
