// The array kernels at every level this machine has, against the generic level and against a model
// of the lane order that the vector sums follow; and the choice of the level per processor.

#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/client/kernels/array_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using kvn::kernel::double_array_ops;
using kvn::kernel::int64_array_ops;

// The generic level plus every vector level the running processor reports, so no test calls
// instructions this machine lacks.
std::vector<std::int32_t> levels_here()
{
    std::vector<std::int32_t> levels{kvn::kernel::level_generic};
    if (kvn::kernel::cpu_has_sse42()) levels.push_back(kvn::kernel::level_sse42);
    if (kvn::kernel::cpu_has_avx()) levels.push_back(kvn::kernel::level_avx);
    if (kvn::kernel::cpu_has_avx2()) levels.push_back(kvn::kernel::level_avx2);
    return levels;
}

// Only generic and sse42 are tried for int64, matching the int64 levels the table tests expect.
std::vector<std::int32_t> int64_levels_here()
{
    std::vector<std::int32_t> levels{kvn::kernel::level_generic};
    if (kvn::kernel::cpu_has_sse42()) levels.push_back(kvn::kernel::level_sse42);
    return levels;
}

// sse42 vectors are 16 bytes and every other level's are taken as 32. The models are only called
// for vector levels, since generic is skipped before the sums are checked.
std::size_t vector_bytes(std::int32_t level) { return level == kvn::kernel::level_sse42 ? 16 : 32; }

// The sums' order at a vector level: head and tail into one scalar, blocks into lanes, lanes
// combined as the level does it.
struct model_split
{
    // head is the count of leading elements before the first vector-aligned address, blocks the
    // count of whole vectors after it, and lanes the count of doubles per vector.
    std::size_t head, blocks, lanes;
};

// Computes the head as the elements up to the next multiple of the vector size, clamped to n. If
// no whole block fits after it, the whole range becomes head. Example at 32 bytes: an address that
// is 8 mod 32 gives (32 - 8) % 32 / 8 = 3. With n = 5 that leaves (5 - 3) / 4 = 0 blocks, so head
// becomes 5.
model_split split_of(const double * first, std::size_t n, std::int32_t level)
{
    const std::size_t bytes = vector_bytes(level);
    const std::size_t lanes = bytes / sizeof(double);
    std::size_t head = (bytes - reinterpret_cast<std::uintptr_t>(first) % bytes) % bytes / sizeof(double);
    if (head > n) head = n;
    std::size_t blocks = (n - head) / lanes;
    if (blocks == 0) head = n;
    return {head, blocks, lanes};
}

// Floating-point addition is not associative, so the order must be copied exactly. Head and tail
// go into one scalar; block elements go into their own lanes. Two lanes combine as (0 + 1), four
// as (0 + 2) + (1 + 3), and the scalar is added last.
double model_sum(const double * p, std::size_t n, std::int32_t level)
{
    const model_split s = split_of(p, n, level);
    double scalar = 0.0;
    for (std::size_t i = 0; i < s.head; ++i) scalar += p[i];
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t b = 0; b < s.blocks; ++b)
        for (std::size_t l = 0; l < s.lanes; ++l) lane[l] += p[s.head + b * s.lanes + l];
    for (std::size_t i = s.head + s.blocks * s.lanes; i < n; ++i) scalar += p[i];
    if (s.lanes == 2) return (lane[0] + lane[1]) + scalar;
    return ((lane[0] + lane[2]) + (lane[1] + lane[3])) + scalar;
}

// Unlike the sum, the lanes start from the first block's values, not from 1.0. They are then
// folded into the running head product one lane at a time, in lane order, before the tail.
double model_product(const double * p, std::size_t n, std::int32_t level)
{
    const model_split s = split_of(p, n, level);
    double r = 1.0;
    for (std::size_t i = 0; i < s.head; ++i) r *= p[i];
    if (s.blocks != 0)
    {
        double lane[4];
        for (std::size_t l = 0; l < s.lanes; ++l) lane[l] = p[s.head + l];
        for (std::size_t b = 1; b < s.blocks; ++b)
            for (std::size_t l = 0; l < s.lanes; ++l) lane[l] *= p[s.head + b * s.lanes + l];
        for (std::size_t l = 0; l < s.lanes; ++l) r *= lane[l];
    }
    for (std::size_t i = s.head + s.blocks * s.lanes; i < n; ++i) r *= p[i];
    return r;
}

// The lanes start from the first block's squares and are added into the head's total in lane order
// before the tail, the same shape as the product model.
double model_sum_of_squares(const double * p, std::size_t n, std::int32_t level)
{
    const model_split s = split_of(p, n, level);
    double r = 0.0;
    for (std::size_t i = 0; i < s.head; ++i) r += p[i] * p[i];
    if (s.blocks != 0)
    {
        double lane[4];
        for (std::size_t l = 0; l < s.lanes; ++l) lane[l] = p[s.head + l] * p[s.head + l];
        for (std::size_t b = 1; b < s.blocks; ++b)
            for (std::size_t l = 0; l < s.lanes; ++l)
            {
                const double x = p[s.head + b * s.lanes + l];
                lane[l] += x * x;
            }
        for (std::size_t l = 0; l < s.lanes; ++l) r += lane[l];
    }
    for (std::size_t i = s.head + s.blocks * s.lanes; i < n; ++i) r += p[i] * p[i];
    return r;
}

// Compares bit patterns, so -0.0 differs from 0.0 and a sum that differs only in its last rounding
// fails. Plain == would hide both.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lengths 0 to 3L + 8 (L = 4, the widest), starting at every element offset from a 32-byte boundary.
constexpr std::size_t max_length = 3 * 4 + 8;

struct aligned_doubles
{
    // 64-byte alignment puts storage on a 32-byte boundary, so offsets 0 to 3 doubles reach every
    // element position in a 32-byte vector. The 8 spare slots hold the largest offset, 3, plus
    // max_length, 20.
    alignas(64) double storage[max_length + 8];
};

TEST(ArrayKernels, DoubleLevelsAgreeWithGenericAndFollowTheirLaneOrder)
{
    const double_array_ops generic = kvn::kernel::double_array_ops_of_level(kvn::kernel::level_generic);
    // A fixed seed makes a failing round repeat on every run.
    std::mt19937_64 random(20261213);
    // Few distinct values: ties, both signs of one magnitude, and zeros of both signs.
    const double pool[] = {-3.0, -1.5, -0.0, 0.0, 1.5, 3.0, 7.25, -7.25, 1e300, -1e-300};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    // Odd rounds draw from a wide real range where ties are rare, against the tie-heavy pool of
    // the even rounds.
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    aligned_doubles buffer;
    for (const std::int32_t level : levels_here())
    {
        const double_array_ops ops = kvn::kernel::double_array_ops_of_level(level);
        ASSERT_EQ(ops.level, level);
        for (int round = 0; round < 20; ++round)
        {
            for (std::size_t offset = 0; offset < 4; ++offset)
            {
                for (std::size_t n = 0; n <= max_length; ++n)
                {
                    double * first = buffer.storage + offset;
                    double * last = first + n;
                    for (double * p = first; p != last; ++p) *p = round % 2 == 0 ? pool[pick(random)] : real(random);
                    SCOPED_TRACE(testing::Message() << "level " << level << " offset " << offset << " length " << n
                                                    << " round " << round);

                    // The very same pointer is required, so every level must break ties toward the
                    // same element as generic.
                    EXPECT_EQ(ops.min_element(first, last), generic.min_element(first, last));
                    EXPECT_EQ(ops.max_element(first, last), generic.max_element(first, last));
                    const auto [min, max] = ops.minmax_element(first, last);
                    const auto [generic_min, generic_max] = generic.minmax_element(first, last);
                    EXPECT_EQ(min, generic_min);
                    // At vector levels minmax's maximum must be the first maximal element. The
                    // generic minmax can differ, as the small case shows, where it returns the
                    // second of two equal values.
                    if (level == kvn::kernel::level_generic) EXPECT_EQ(max, generic_max);
                    else EXPECT_EQ(max, generic.max_element(first, last)); // the first maximal one
                    for (const auto & [slot, generic_slot] :
                         {std::pair{ops.abs_min_element, generic.abs_min_element},
                          std::pair{ops.abs_max_element, generic.abs_max_element}})
                    {
                        // Magnitudes can tie between x and -x, so only the magnitude is compared
                        // with generic. The found element must also be the first one numerically
                        // equal to its own value; find_equal counts -0.0 and 0.0 as equal, so
                        // among zeros it must be the earliest of either sign.
                        const double * got = slot(first, last);
                        const double * expected = generic_slot(first, last);
                        if (n == 0)
                        {
                            EXPECT_EQ(got, last);
                            continue;
                        }
                        ASSERT_NE(got, last);
                        EXPECT_EQ(std::fabs(*got), std::fabs(*expected));
                        EXPECT_EQ(kvn::kernel::find_equal(first, last, *got), got);
                    }
                    // Generic has no lane order to model, and the other tests already check its
                    // sums.
                    if (level == kvn::kernel::level_generic) continue;
                    EXPECT_TRUE(same_bits(ops.sum(first, last), model_sum(first, n, level)));
                    EXPECT_TRUE(same_bits(ops.product(first, last), model_product(first, n, level)));
                    EXPECT_TRUE(same_bits(ops.sum_of_squares(first, last), model_sum_of_squares(first, n, level)));
                }
            }
        }
    }
}

// The values i * 7 % 11 - 5 lie in -5..5 (i = 3 gives 21 % 11 - 5 = 5). Their sums and sums of
// squares are exact in double at these lengths, so every order gives the same result and plain
// equality with generic holds.
TEST(ArrayKernels, IntegerValuedSumsAreIdenticalAtEveryLevel)
{
    const double_array_ops generic = kvn::kernel::double_array_ops_of_level(kvn::kernel::level_generic);
    aligned_doubles buffer;
    for (const std::int32_t level : levels_here())
    {
        const double_array_ops ops = kvn::kernel::double_array_ops_of_level(level);
        for (std::size_t offset = 0; offset < 4; ++offset)
        {
            for (std::size_t n = 0; n <= max_length; ++n)
            {
                double * first = buffer.storage + offset;
                for (std::size_t i = 0; i < n; ++i) first[i] = static_cast<double>(static_cast<int>(i * 7 % 11) - 5);
                EXPECT_EQ(ops.sum(first, first + n), generic.sum(first, first + n));
                EXPECT_EQ(ops.sum_of_squares(first, first + n), generic.sum_of_squares(first, first + n));
            }
        }
    }
}

TEST(ArrayKernels, Int64LevelsAgreeWithGeneric)
{
    const int64_array_ops generic = kvn::kernel::int64_array_ops_of_level(kvn::kernel::level_generic);
    std::mt19937_64 random(7);
    // The extremes make sums wrap and test the magnitude of the most negative value.
    const std::int64_t pool[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 -5, 5, 0, -1, 1, 3};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    alignas(64) std::int64_t storage[max_length + 8];
    for (const std::int32_t level : int64_levels_here())
    {
        const int64_array_ops ops = kvn::kernel::int64_array_ops_of_level(level);
        ASSERT_EQ(ops.level, level);
        // The int64 table leaves product and sum_of_squares empty at every level.
        EXPECT_EQ(ops.product, nullptr);
        EXPECT_EQ(ops.sum_of_squares, nullptr);
        for (int round = 0; round < 20; ++round)
        {
            // A 16-byte vector holds two int64 values, so offsets 0 and 1 cover both positions
            // within it.
            for (std::size_t offset = 0; offset < 2; ++offset)
            {
                for (std::size_t n = 0; n <= max_length; ++n)
                {
                    std::int64_t * first = storage + offset;
                    std::int64_t * last = first + n;
                    for (std::int64_t * p = first; p != last; ++p)
                    {
                        *p = round % 2 == 0 ? pool[pick(random)] : static_cast<std::int64_t>(random());
                    }
                    SCOPED_TRACE(testing::Message() << "level " << level << " offset " << offset << " length " << n);
                    EXPECT_EQ(ops.min_element(first, last), generic.min_element(first, last));
                    EXPECT_EQ(ops.max_element(first, last), generic.max_element(first, last));
                    EXPECT_EQ(ops.minmax_element(first, last).first, generic.minmax_element(first, last).first);
                    EXPECT_EQ(ops.sum(first, last), generic.sum(first, last));
                    for (const auto & [slot, generic_slot] :
                         {std::pair{ops.abs_min_element, generic.abs_min_element},
                          std::pair{ops.abs_max_element, generic.abs_max_element}})
                    {
                        const std::int64_t * got = slot(first, last);
                        if (n == 0)
                        {
                            EXPECT_EQ(got, last);
                            continue;
                        }
                        // As with doubles, magnitude ties between x and -x allow a different
                        // element, so only magnitudes are compared.
                        EXPECT_EQ(kvn::kernel::magnitude(*got), kvn::kernel::magnitude(*generic_slot(first, last)));
                    }
                }
            }
        }
    }
}

// An empty range yields its end pointer for every search. The sums yield +0.0 (bitwise, not -0.0),
// the product yields 1.0, and a time point sum yields {0, 0}.
TEST(ArrayKernels, EmptyRanges)
{
    const double d = 0.0;
    for (const std::int32_t level : levels_here())
    {
        const double_array_ops ops = kvn::kernel::double_array_ops_of_level(level);
        EXPECT_EQ(ops.min_element(&d, &d), &d);
        EXPECT_EQ(ops.max_element(&d, &d), &d);
        EXPECT_EQ(ops.abs_min_element(&d, &d), &d);
        EXPECT_EQ(ops.abs_max_element(&d, &d), &d);
        EXPECT_EQ(ops.minmax_element(&d, &d), std::make_pair(&d, &d));
        EXPECT_TRUE(same_bits(ops.sum(&d, &d), 0.0));
        EXPECT_TRUE(same_bits(ops.product(&d, &d), 1.0));
        EXPECT_TRUE(same_bits(ops.sum_of_squares(&d, &d), 0.0));
    }
    const std::int64_t i = 0;
    for (const std::int32_t level : int64_levels_here())
    {
        const int64_array_ops ops = kvn::kernel::int64_array_ops_of_level(level);
        EXPECT_EQ(ops.minmax_element(&i, &i), std::make_pair(&i, &i));
        EXPECT_EQ(ops.sum(&i, &i), 0);
    }
    const kvn::timespec t{};
    EXPECT_EQ(kvn::kernel::point_ops.max_element(&t, &t), &t);
    EXPECT_EQ(kvn::kernel::point_ops.minmax_element(&t, &t), std::make_pair(&t, &t));
    EXPECT_EQ(kvn::kernel::point_ops.sum(&t, &t), (kvn::timespec{0, 0}));
}

// In {3, 7, 7, 1}, max_element returns the first 7 at every level. minmax returns the second 7 at
// generic and the first at vector levels.
TEST(ArrayKernels, SmallCasesAtEveryLevel)
{
    alignas(32) double values[] = {3.0, 7.0, 7.0, 1.0};
    const double inf = std::numeric_limits<double>::infinity();
    alignas(32) double infinities[] = {inf, inf, inf, inf, inf, inf, inf, inf, inf};
    for (const std::int32_t level : levels_here())
    {
        SCOPED_TRACE(level);
        const double_array_ops ops = kvn::kernel::double_array_ops_of_level(level);
        EXPECT_EQ(ops.max_element(values, values + 4), values + 1);
        const auto [min, max] = ops.minmax_element(values, values + 4);
        EXPECT_EQ(min, values + 3);
        EXPECT_EQ(max, level == kvn::kernel::level_generic ? values + 2 : values + 1);
        for (std::size_t start = 0; start < 4; ++start)
        {
            // All nine values are equal, so from each start the first element must win. This holds
            // even when lanes tie and the length leaves a tail.
            EXPECT_EQ(ops.min_element(infinities + start, infinities + 9), infinities + start);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double with_nan[] = {nan, 1.0, 2.0};
    // Checked only at level 0, the generic level: a leading NaN is returned as the maximum.
    EXPECT_EQ(kvn::kernel::double_array_ops_of_level(0).max_element(with_nan, with_nan + 3), with_nan);
}

TEST(ArrayKernels, MostNegativeIntegerHasTheLargestMagnitude)
{
    const std::int64_t values[] = {5, std::numeric_limits<std::int64_t>::min(), -5};
    for (const std::int32_t level : int64_levels_here())
    {
        const int64_array_ops ops = kvn::kernel::int64_array_ops_of_level(level);
        // The most negative value outranks both 5 and -5 in magnitude. Among the tie of 5 and -5
        // for the smallest, the first one wins.
        EXPECT_EQ(ops.abs_max_element(values, values + 3), values + 1);
        EXPECT_EQ(ops.abs_min_element(values, values + 3), values);
    }
}

TEST(ArrayKernels, PointsOrderBySecondsThenNanosecondsAndSumPerWord)
{
    const kvn::timespec points[] = {{1, 5}, {1, 7}};
    // Points compare by seconds, then nanoseconds, so {1, 7} is above {1, 5}.
    EXPECT_EQ(kvn::kernel::point_ops.max_element(points, points + 2), points + 1);
    EXPECT_EQ(kvn::kernel::point_ops.min_element(points, points + 2), points);
    // Each word is summed on its own: {1, 5} + {1, 7} gives {2, 12}, with no carry from
    // nanoseconds into seconds.
    EXPECT_EQ(kvn::kernel::point_ops.sum(points, points + 2), (kvn::timespec{2, 12}));
    const kvn::timespec wrapping[] = {{std::numeric_limits<std::int64_t>::max(), 1}, {1, 1}};
    // The seconds wrap from the largest value to the smallest instead of saturating.
    EXPECT_EQ(kvn::kernel::point_ops.sum(wrapping, wrapping + 2),
              (kvn::timespec{std::numeric_limits<std::int64_t>::min(), 2}));
    // Magnitude of the whole duration: -0.5 s is smaller than 1 s.
    const kvn::timespec durations[] = {{1, 0}, {-1, 500'000'000}};
    EXPECT_EQ(kvn::kernel::point_ops.abs_min_element(durations, durations + 2), durations + 1);
    EXPECT_EQ(kvn::kernel::point_ops.abs_max_element(durations, durations + 2), durations);
}

TEST(ArrayKernels, FindEqualComparesAsNumbers)
{
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 2.0};
    // 0.0 finds -0.0 because the comparison is numeric. A NaN never equals anything, not even
    // another NaN, so its search ends at the range's end.
    EXPECT_EQ(kvn::kernel::find_equal(values, values + 3, 0.0), values + 1);
    EXPECT_EQ(kvn::kernel::find_equal(values, values + 3, std::numeric_limits<double>::quiet_NaN()), values + 3);
}

TEST(KernelTables, LevelChosenPerProcessor)
{
    using kvn::kernel::cpu_features;
    struct row
    {
        cpu_features features;
        std::int32_t double_level;
        std::int32_t int64_level;
    };
    // The flags are sse42, avx, avx2. Levels are 0 generic, 3 sse42, 4 avx and 5 avx2. The last
    // row gives avx2 doubles with no sse42 flag, while int64 falls back to generic.
    const row rows[] = {
        {{false, false, false}, 0, 0},
        {{true, false, false}, 3, 3},
        {{true, true, false}, 4, 3},
        {{true, true, true}, 5, 3},
        {{false, true, true}, 5, 0},
    };
    for (const row & r : rows)
    {
        double_array_ops d;
        int64_array_ops i;
        kvn::kernel::point_array_ops p;
        kvn::kernel::fill_double_array_ops(d, r.features);
        kvn::kernel::fill_int64_array_ops(i, r.features);
        // The point table does not depend on the processor and is always level 0.
        kvn::kernel::fill_point_array_ops(p);
        EXPECT_EQ(d.level, r.double_level);
        EXPECT_EQ(i.level, r.int64_level);
        EXPECT_EQ(p.level, 0);
        // The whole row of the chosen level, never a mixture.
        const double_array_ops expected = kvn::kernel::double_array_ops_of_level(r.double_level);
        EXPECT_EQ(d.min_element, expected.min_element);
        EXPECT_EQ(d.abs_max_element, expected.abs_max_element);
        EXPECT_EQ(d.sum, expected.sum);
        EXPECT_EQ(i.sum, kvn::kernel::int64_array_ops_of_level(r.int64_level).sum);
        EXPECT_EQ(i.product, nullptr);
        EXPECT_EQ(p.product, nullptr);
        EXPECT_EQ(p.sum_of_squares, nullptr);
        EXPECT_NE(p.abs_max_element, nullptr);
    }
    // AVX2 keeps the AVX sums and products.
    const double_array_ops avx = kvn::kernel::double_array_ops_of_level(kvn::kernel::level_avx);
    const double_array_ops avx2 = kvn::kernel::double_array_ops_of_level(kvn::kernel::level_avx2);
    EXPECT_EQ(avx2.sum, avx.sum);
    EXPECT_EQ(avx2.product, avx.product);
    EXPECT_EQ(avx2.sum_of_squares, avx.sum_of_squares);
    // max_element is the one entry shown here to change between avx and avx2.
    EXPECT_NE(avx2.max_element, avx.max_element);
}

TEST(KernelTables, ProcessTablesHoldThisProcessorsLevel)
{
    const auto features = kvn::kernel::detected_cpu_features();
    // The detected features must never claim avx2 without avx.
    EXPECT_TRUE(!features.avx2 || features.avx);
    const std::int32_t expected = features.avx2 ? 5 : features.avx ? 4 : features.sse42 ? 3 : 0;
    // The process-wide tables must hold the level the detected features select, by the same rule
    // as the rows above.
    EXPECT_EQ(kvn::kernel::double_ops.level, expected);
    EXPECT_EQ(kvn::kernel::int64_ops.level, features.sse42 ? 3 : 0);
    EXPECT_EQ(kvn::kernel::point_ops.level, 0);
}

} // namespace
