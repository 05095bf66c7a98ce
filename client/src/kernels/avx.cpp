// The AVX and AVX2 levels: four lanes of 32 bytes. The same code is compiled twice, each time for
// its own target; AVX2 keeps the AVX sums.

#include "array_kernels.hpp"

#include <immintrin.h>

namespace kvn::kernel::detail {

// Expands to the vector primitives that double.inc is written against, each marked with whatever
// KVN_KERNEL_TARGET means at the point of expansion, so one body serves both targets. load and
// store are the aligned forms and need 32-byte-aligned addresses; abs_of clears the sign bit with
// -0.0, and the max and min intrinsics return their second operand when either operand is NaN,
// matching keep_greater and keep_less.
#define KVN_AVX_VECTOR_OPERATIONS                                                                                     \
    using vec = __m256d;                                                                                              \
    inline constexpr std::size_t lanes = 4;                                                                           \
    inline constexpr std::size_t vector_bytes = 32;                                                                   \
    KVN_KERNEL_TARGET inline vec load(const double * p) noexcept { return _mm256_load_pd(p); }                       \
    KVN_KERNEL_TARGET inline vec set1(double v) noexcept { return _mm256_set1_pd(v); }                               \
    KVN_KERNEL_TARGET inline vec zero() noexcept { return _mm256_setzero_pd(); }                                      \
    KVN_KERNEL_TARGET inline vec max_of(vec a, vec b) noexcept { return _mm256_max_pd(a, b); }                       \
    KVN_KERNEL_TARGET inline vec min_of(vec a, vec b) noexcept { return _mm256_min_pd(a, b); }                       \
    KVN_KERNEL_TARGET inline vec add(vec a, vec b) noexcept { return _mm256_add_pd(a, b); }                          \
    KVN_KERNEL_TARGET inline vec mul(vec a, vec b) noexcept { return _mm256_mul_pd(a, b); }                          \
    KVN_KERNEL_TARGET inline vec abs_of(vec a) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }        \
    KVN_KERNEL_TARGET inline vec gt(vec a, vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }               \
    KVN_KERNEL_TARGET inline vec lt(vec a, vec b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }               \
    KVN_KERNEL_TARGET inline vec blend(vec a, vec b, vec mask) noexcept { return _mm256_blendv_pd(a, b, mask); }     \
    KVN_KERNEL_TARGET inline int eq_mask(vec a, vec b) noexcept                                                      \
    {                                                                                                                 \
        return _mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_EQ_OQ));                                                   \
    }                                                                                                                 \
    KVN_KERNEL_TARGET inline void store(double * p, vec v) noexcept { _mm256_store_pd(p, v); }

// Each namespace gets its own copy of the primitives and kernels, so the two compilations do not
// clash; the macro is undefined after each so that the next definition is not a redefinition.
#define KVN_KERNEL_TARGET __attribute__((target("avx")))
namespace avx_double {
KVN_AVX_VECTOR_OPERATIONS
#include "double.inc"
} // namespace avx_double
#undef KVN_KERNEL_TARGET

#define KVN_KERNEL_TARGET __attribute__((target("avx2")))
namespace avx2_double {
KVN_AVX_VECTOR_OPERATIONS
#include "double.inc"
} // namespace avx2_double
#undef KVN_KERNEL_TARGET

// Overwrites every entry of the table with the AVX kernels; fill_double_array_ops calls it only
// when AVX is present and AVX2 is not.
void fill_avx(double_array_ops & table) noexcept
{
    using namespace avx_double;
    // The values are assigned by position, so their order must follow the member order of
    // double_array_ops.
    table = {level_avx, &min_element, &max_element, &minmax_element, &sum, &product, &sum_of_squares,
             &abs_min_element, &abs_max_element};
}

void fill_avx2(double_array_ops & table) noexcept
{
    using namespace avx2_double;
    // Qualified names pick sum, product and sum_of_squares from the AVX compilation over the ones
    // in avx2_double.
    table = {level_avx2, &min_element, &max_element, &minmax_element, &avx_double::sum, &avx_double::product,
             &avx_double::sum_of_squares, &abs_min_element, &abs_max_element};
}

} // namespace kvn::kernel::detail
