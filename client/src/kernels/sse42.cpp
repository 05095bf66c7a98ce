// The SSE4.2 level: two lanes of 16 bytes. Only the functions here use the instructions, each
// compiled for them by its own target attribute, so the library still runs on any x86-64.

#include "array_kernels.hpp"

#include <immintrin.h>

// The attribute allows each function below to use SSE4.2 instructions even though the rest of the
// build does not target them.
#define KVN_KERNEL_TARGET __attribute__((target("sse4.2")))

namespace kvn::kernel::detail {

namespace sse42_double {

using vec = __m128d;
// Two doubles fill one 128-bit vector. load and store use the aligned forms, so their pointers
// must be 16-byte aligned.
inline constexpr std::size_t lanes = 2;
inline constexpr std::size_t vector_bytes = 16;

KVN_KERNEL_TARGET inline vec load(const double * p) noexcept { return _mm_load_pd(p); }
KVN_KERNEL_TARGET inline vec set1(double v) noexcept { return _mm_set1_pd(v); }
KVN_KERNEL_TARGET inline vec zero() noexcept { return _mm_setzero_pd(); }
KVN_KERNEL_TARGET inline vec max_of(vec a, vec b) noexcept { return _mm_max_pd(a, b); }
KVN_KERNEL_TARGET inline vec min_of(vec a, vec b) noexcept { return _mm_min_pd(a, b); }
KVN_KERNEL_TARGET inline vec add(vec a, vec b) noexcept { return _mm_add_pd(a, b); }
KVN_KERNEL_TARGET inline vec mul(vec a, vec b) noexcept { return _mm_mul_pd(a, b); }
// Only the sign bit is cleared: -0.0 has just that bit set, and andnot keeps every other bit of a.
// So -3.5 becomes 3.5, and a NaN stays a NaN.
KVN_KERNEL_TARGET inline vec abs_of(vec a) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
KVN_KERNEL_TARGET inline vec gt(vec a, vec b) noexcept { return _mm_cmpgt_pd(a, b); }
KVN_KERNEL_TARGET inline vec lt(vec a, vec b) noexcept { return _mm_cmplt_pd(a, b); }
// In each lane, b is taken where the mask's top bit is set and a elsewhere. A result from gt or lt
// therefore picks whole lanes.
KVN_KERNEL_TARGET inline vec blend(vec a, vec b, vec mask) noexcept { return _mm_blendv_pd(a, b, mask); }
// Bit 0 is set when lane 0 compares equal and bit 1 when lane 1 does. A lane holding NaN never
// sets its bit.
KVN_KERNEL_TARGET inline int eq_mask(vec a, vec b) noexcept { return _mm_movemask_pd(_mm_cmpeq_pd(a, b)); }
KVN_KERNEL_TARGET inline void store(double * p, vec v) noexcept { _mm_store_pd(p, v); }

#include "double.inc"

} // namespace sse42_double

namespace sse42_int64 {

using split = aligned_split<std::int64_t, 16, 2>;

KVN_KERNEL_TARGET inline __m128i load(const std::int64_t * p) noexcept
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}

// Lane-wise a > b ? a : b and a < b ? a : b, signed.
KVN_KERNEL_TARGET inline __m128i max_of(__m128i a, __m128i b) noexcept
{
    // _mm_cmpgt_epi64 fills each 64-bit lane with all ones or all zeros, so the byte-wise blend
    // still moves whole lanes: a where a > b, otherwise b.
    return _mm_blendv_epi8(b, a, _mm_cmpgt_epi64(a, b));
}
KVN_KERNEL_TARGET inline __m128i min_of(__m128i a, __m128i b) noexcept
{
    // The comparison is reversed here, so a is taken only where b > a. On a tie b is taken, which
    // holds the same value.
    return _mm_blendv_epi8(b, a, _mm_cmpgt_epi64(b, a));
}

// True magnitudes, biased so that the signed comparison orders them as unsigned numbers.
KVN_KERNEL_TARGET inline __m128i biased_magnitude(__m128i x) noexcept
{
    // This mask is all ones in lanes holding a negative number and zero elsewhere. (x ^ sign) -
    // sign then negates the negative lanes only, in two's complement.
    const __m128i sign = _mm_cmpgt_epi64(_mm_setzero_si128(), x);
    const __m128i magnitude = _mm_sub_epi64(_mm_xor_si128(x, sign), sign);
    // Flipping the top bit makes signed comparison follow unsigned order. INT64_MIN negates to
    // itself, whose pattern read unsigned is 2^63, so after the flip it still ranks as the largest
    // magnitude.
    return _mm_xor_si128(magnitude, _mm_set1_epi64x(INT64_MIN));
}

KVN_KERNEL_TARGET const std::int64_t * search(const std::int64_t * first, const std::int64_t * last,
                                              std::int64_t value) noexcept
{
    // Elements before s.body are checked one at a time. Whole blocks of two from s.body to s.tail
    // use aligned loads, and the rest after s.tail are checked singly. The first match in memory
    // order is returned, or last when there is none.
    const split s(first, last);
    for (const std::int64_t * p = first; p != s.body; ++p)
    {
        if (*p == value) return p;
    }
    const __m128i wanted = _mm_set1_epi64x(value);
    for (const std::int64_t * p = s.body; p != s.tail; p += 2)
    {
        // The sign bits of the equality mask give one bit per lane, and the trailing-zero count
        // picks the lower matching lane. For example, a match in lane 1 only gives mask 2 and
        // returns p + 1.
        const int mask = _mm_movemask_pd(_mm_castsi128_pd(_mm_cmpeq_epi64(load(p), wanted)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    for (const std::int64_t * p = s.tail; p != last; ++p)
    {
        if (*p == value) return p;
    }
    return last;
}

template <bool Max>
KVN_KERNEL_TARGET std::int64_t reduce(const std::int64_t * first, const std::int64_t * last) noexcept
{
    const split s(first, last);
    // Seeding with *first needs a non-empty range, and every caller checks for that before
    // calling.
    std::int64_t acc = *first;
    for (const std::int64_t * p = first; p != s.body; ++p) acc = Max ? keep_greater(acc, *p) : keep_less(acc, *p);
    if (s.blocks != 0)
    {
        // Broadcasting acc gives both lanes a value already in the range, so no identity value is
        // needed. The two lanes are folded back into acc after the loop.
        __m128i v = _mm_set1_epi64x(acc);
        for (const std::int64_t * p = s.body; p != s.tail; p += 2) v = Max ? max_of(v, load(p)) : min_of(v, load(p));
        alignas(16) std::int64_t l[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
        acc = Max ? keep_greater(l[0], l[1]) : keep_less(l[0], l[1]);
    }
    for (const std::int64_t * p = s.tail; p != last; ++p) acc = Max ? keep_greater(acc, *p) : keep_less(acc, *p);
    return acc;
}

template <bool Larger>
KVN_KERNEL_TARGET bool replaces(std::int64_t candidate, std::int64_t kept) noexcept
{
    // The comparison is strict both ways, so an element of equal magnitude never replaces the one
    // kept. For the smallest magnitude, the arguments are swapped.
    return Larger ? magnitude_greater(candidate, kept) : magnitude_greater(kept, candidate);
}

template <bool Larger>
KVN_KERNEL_TARGET std::int64_t reduce_magnitude(const std::int64_t * first, const std::int64_t * last) noexcept
{
    const split s(first, last);
    std::int64_t kept = *first;
    for (const std::int64_t * p = first; p != s.body; ++p)
    {
        if (replaces<Larger>(*p, kept)) kept = *p;
    }
    if (s.blocks != 0)
    {
        __m128i v = _mm_set1_epi64x(kept);
        for (const std::int64_t * p = s.body; p != s.tail; p += 2)
        {
            const __m128i x = load(p);
            // The kept vector's magnitudes are recomputed for each block because v changes lane by
            // lane.
            const __m128i mx = biased_magnitude(x);
            const __m128i mv = biased_magnitude(v);
            // Each lane keeps the first value of strictly larger (or smaller) magnitude it meets.
            // Among equal magnitudes such as -5 and 5, whichever that lane saw first stays.
            v = _mm_blendv_epi8(v, x, Larger ? _mm_cmpgt_epi64(mx, mv) : _mm_cmpgt_epi64(mv, mx));
        }
        alignas(16) std::int64_t l[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
        kept = l[0];
        if (replaces<Larger>(l[1], kept)) kept = l[1];
    }
    for (const std::int64_t * p = s.tail; p != last; ++p)
    {
        if (replaces<Larger>(*p, kept)) kept = *p;
    }
    return kept;
}

KVN_KERNEL_TARGET const std::int64_t * max_element(const std::int64_t * first, const std::int64_t * last) noexcept
{
    if (first == last) return last;
    // The reduction gives a value, not a position. search then returns the first element equal to
    // it; for 3, 7, 7 that is the first 7.
    return search(first, last, reduce<true>(first, last));
}

KVN_KERNEL_TARGET const std::int64_t * min_element(const std::int64_t * first, const std::int64_t * last) noexcept
{
    if (first == last) return last;
    return search(first, last, reduce<false>(first, last));
}

KVN_KERNEL_TARGET std::pair<const std::int64_t *, const std::int64_t *> minmax_element(const std::int64_t * first,
                                                                                     const std::int64_t * last) noexcept
{
    if (first == last) return {last, last};
    // This runs two full reductions and two scans. The pair is returned as min then max.
    const std::int64_t * max = search(first, last, reduce<true>(first, last));
    const std::int64_t * min = search(first, last, reduce<false>(first, last));
    return {min, max};
}

KVN_KERNEL_TARGET const std::int64_t * abs_max_element(const std::int64_t * first, const std::int64_t * last) noexcept
{
    if (first == last) return last;
    // The reduced value is found by equality, so the pointer is to the first element holding
    // exactly that value, not the first element of that magnitude.
    return search(first, last, reduce_magnitude<true>(first, last));
}

KVN_KERNEL_TARGET const std::int64_t * abs_min_element(const std::int64_t * first, const std::int64_t * last) noexcept
{
    if (first == last) return last;
    return search(first, last, reduce_magnitude<false>(first, last));
}

KVN_KERNEL_TARGET std::int64_t sum(const std::int64_t * first, const std::int64_t * last) noexcept
{
    const split s(first, last);
    // All additions, scalar and vector alike, are done in 64-bit unsigned arithmetic, so the total
    // wraps modulo 2^64: INT64_MAX + 1 gives INT64_MIN.
    std::uint64_t rest = 0;
    for (const std::int64_t * p = first; p != s.body; ++p) rest += static_cast<std::uint64_t>(*p);
    __m128i v = _mm_setzero_si128();
    for (const std::int64_t * p = s.body; p != s.tail; p += 2) v = _mm_add_epi64(v, load(p));
    for (const std::int64_t * p = s.tail; p != last; ++p) rest += static_cast<std::uint64_t>(*p);
    alignas(16) std::uint64_t l[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
    // With no whole block the vector stays zero, and only rest counts.
    return static_cast<std::int64_t>(l[0] + l[1] + rest);
}

} // namespace sse42_int64

void fill_sse42(double_array_ops & table) noexcept
{
    using namespace sse42_double;
    // The slots are, in order: level, min, max, minmax, sum, product, sum of squares, abs min and
    // abs max.
    table = {level_sse42, &min_element, &max_element, &minmax_element, &sum, &product, &sum_of_squares,
             &abs_min_element, &abs_max_element};
}

void fill_sse42(int64_array_ops & table) noexcept
{
    using namespace sse42_int64;
    // At this level the int64 table leaves product and sum of squares as nullptr.
    table = {level_sse42, &min_element, &max_element, &minmax_element, &sum, nullptr, nullptr, &abs_min_element,
             &abs_max_element};
}

} // namespace kvn::kernel::detail
