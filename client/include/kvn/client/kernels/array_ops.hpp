#pragma once

// Array primitives over contiguous doubles, signed 64-bit integers and 16-byte points (time
// points), reached through one table of function pointers per element type. The double and int64
// tables hold the fastest level this processor and its operating system support; the tables are
// filled before main and never change afterwards, so any thread reads them without a lock.
//
// A range is [first, last). Extreme-element primitives return a pointer into the range (last for
// an empty one). Orders: doubles numerically (a comparison with NaN is false), integers signed,
// points by seconds then nanoseconds. Magnitudes are those of kernel/aggregation.hpp: a double
// without its sign bit, an integer's true magnitude (2^63 for the most negative one), a point's
// whole duration.
//
// Generic level: the first minimal, first maximal element; minmax_element gives the first minimal
// and the last maximal one. Vector levels reduce the range to one kept value and return the first
// element equal to it; without NaN, min_element and max_element agree with the generic level,
// minmax_element gives the first maximal element, and the abs primitives give an element of the
// same magnitude. Sums at vector levels add in lanes, so double sums may round differently.

#include "kvn/timespec.hpp"

#include <cstdint>
#include <utility>

namespace kvn::kernel {

enum kernel_level : std::int32_t
{
    level_generic = 0,
    level_sse42 = 3,
    level_avx = 4,
    level_avx2 = 5,
};

template <typename T>
struct array_ops
{
    std::int32_t level{level_generic};
    const T * (*min_element)(const T * first, const T * last){nullptr};
    const T * (*max_element)(const T * first, const T * last){nullptr};
    std::pair<const T *, const T *> (*minmax_element)(const T * first, const T * last){nullptr};
    // Empty range: 0. Integer and point sums wrap (each word of a point separately).
    T (*sum)(const T * first, const T * last){nullptr};
    // Doubles only (null elsewhere). Empty range: 1.0 and 0.0.
    T (*product)(const T * first, const T * last){nullptr};
    T (*sum_of_squares)(const T * first, const T * last){nullptr};
    const T * (*abs_min_element)(const T * first, const T * last){nullptr};
    const T * (*abs_max_element)(const T * first, const T * last){nullptr};
};

using double_array_ops = array_ops<double>;
using int64_array_ops = array_ops<std::int64_t>;
using point_array_ops = array_ops<kvn::timespec>;

// The process-wide tables, filled by static initialisers of the library.
extern const double_array_ops & double_ops;
extern const int64_array_ops & int64_ops;
extern const point_array_ops & point_ops;

// Processor tests, each made once on first use and remembered. AVX counts only when the operating
// system saves the AVX register state (XGETBV); AVX2 needs AVX.
bool cpu_has_sse42() noexcept;
bool cpu_has_avx() noexcept;
bool cpu_has_avx2() noexcept;

struct cpu_features
{
    bool sse42{false};
    bool avx{false};
    bool avx2{false};
};

cpu_features detected_cpu_features() noexcept;

// Fill a table: the generic row, then the best row that the features allow (double: AVX2, AVX,
// SSE4.2; int64: SSE4.2; points: generic only).
void fill_double_array_ops(double_array_ops & table, const cpu_features & features) noexcept;
void fill_int64_array_ops(int64_array_ops & table, const cpu_features & features) noexcept;
void fill_point_array_ops(point_array_ops & table) noexcept;

// The same with this processor's features.
void init_double_array_ops(double_array_ops & table) noexcept;
void init_int64_array_ops(int64_array_ops & table) noexcept;
void init_point_array_ops(point_array_ops & table) noexcept;

// The row of one level alone (the generic row for a level the element type does not have), for
// comparing levels. Calling a row's kernels needs a processor that has the level.
double_array_ops double_array_ops_of_level(std::int32_t level) noexcept;
int64_array_ops int64_array_ops_of_level(std::int32_t level) noexcept;

// First element equal to the value, or last. For doubles: compares equal, so NaN matches nothing
// and -0.0 matches 0.0.
const double * find_equal(const double * first, const double * last, double value) noexcept;
const std::int64_t * find_equal(const std::int64_t * first, const std::int64_t * last, std::int64_t value) noexcept;

} // namespace kvn::kernel
