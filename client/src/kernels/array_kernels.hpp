#pragma once

// The rows of the array kernels, one per level, and what the vector levels share.

#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/client/kernels/array_ops.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kvn::kernel::detail {

void fill_generic(double_array_ops & table) noexcept;
void fill_generic(int64_array_ops & table) noexcept;
void fill_generic(point_array_ops & table) noexcept;
void fill_sse42(double_array_ops & table) noexcept;
void fill_sse42(int64_array_ops & table) noexcept;
void fill_avx(double_array_ops & table) noexcept;
void fill_avx2(double_array_ops & table) noexcept;

// A range cut for aligned loads: the head before the first Bytes-aligned address, whole blocks of
// Lanes elements, and the tail. Without a whole block the head is the whole range.
template <typename T, std::size_t Bytes, std::size_t Lanes>
struct aligned_split
{
    const T * body;
    const T * tail;
    std::size_t blocks;

    aligned_split(const T * first, const T * last) noexcept
    {
        const auto n = static_cast<std::size_t>(last - first);
        const auto address = reinterpret_cast<std::uintptr_t>(first);
        std::size_t head = n;
        if (address % sizeof(T) == 0)
        {
            head = (Bytes - address % Bytes) % Bytes / sizeof(T);
            if (head > n) head = n;
        }
        blocks = (n - head) / Lanes;
        if (blocks == 0)
        {
            body = last;
            tail = last;
        }
        else
        {
            body = first + head;
            tail = body + blocks * Lanes;
        }
    }
};

// Scalar steps of the reductions, in the operand order that the vector instructions use:
// (a > b ? a : b) yields b when either is NaN.
inline double keep_greater(double a, double b) noexcept { return a > b ? a : b; }
inline double keep_less(double a, double b) noexcept { return a < b ? a : b; }
inline std::int64_t keep_greater(std::int64_t a, std::int64_t b) noexcept { return a > b ? a : b; }
inline std::int64_t keep_less(std::int64_t a, std::int64_t b) noexcept { return a < b ? a : b; }

inline bool magnitude_greater(double a, double b) noexcept { return std::fabs(a) > std::fabs(b); }
inline bool magnitude_greater(std::int64_t a, std::int64_t b) noexcept { return magnitude(a) > magnitude(b); }

} // namespace kvn::kernel::detail
