// Processor tests and the process-wide kernel tables.

#include "array_kernels.hpp"

#include <cpuid.h>

namespace kvn::kernel {

namespace {

// The operating system saves the upper halves of the AVX registers on a context switch only when
// it has enabled them in XCR0 (bits 1 and 2, SSE and AVX state); without that, AVX instructions
// fault or lose register contents whatever CPUID says the processor has.
bool os_saves_avx_state() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_OSXSAVE) == 0) return false; // XGETBV itself would fault
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6u) == 0x6u;
}

} // namespace

// __builtin_cpu_init runs first: the tests may be made from static initialisers, before the
// compiler's own processor detection has run. The builtins read leaf 7 only where the processor
// reports it.
bool cpu_has_sse42() noexcept
{
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2") != 0);
    return has;
}

bool cpu_has_avx() noexcept
{
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0 && os_saves_avx_state());
    return has;
}

bool cpu_has_avx2() noexcept
{
    static const bool has = cpu_has_avx() && (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has;
}

cpu_features detected_cpu_features() noexcept
{
    return {cpu_has_sse42(), cpu_has_avx(), cpu_has_avx2()};
}

void fill_double_array_ops(double_array_ops & table, const cpu_features & features) noexcept
{
    detail::fill_generic(table);
    if (features.avx2) detail::fill_avx2(table);
    else if (features.avx) detail::fill_avx(table);
    else if (features.sse42) detail::fill_sse42(table);
}

void fill_int64_array_ops(int64_array_ops & table, const cpu_features & features) noexcept
{
    detail::fill_generic(table);
    if (features.sse42) detail::fill_sse42(table);
}

void fill_point_array_ops(point_array_ops & table) noexcept
{
    detail::fill_generic(table);
}

void init_double_array_ops(double_array_ops & table) noexcept
{
    fill_double_array_ops(table, detected_cpu_features());
}

void init_int64_array_ops(int64_array_ops & table) noexcept
{
    fill_int64_array_ops(table, detected_cpu_features());
}

void init_point_array_ops(point_array_ops & table) noexcept
{
    fill_point_array_ops(table);
}

double_array_ops double_array_ops_of_level(std::int32_t level) noexcept
{
    double_array_ops table;
    detail::fill_generic(table);
    switch (level)
    {
    case level_sse42: detail::fill_sse42(table); break;
    case level_avx: detail::fill_avx(table); break;
    case level_avx2: detail::fill_avx2(table); break;
    default: break;
    }
    return table;
}

int64_array_ops int64_array_ops_of_level(std::int32_t level) noexcept
{
    int64_array_ops table;
    detail::fill_generic(table);
    if (level == level_sse42) detail::fill_sse42(table);
    return table;
}

namespace {

template <typename Table, void (*Init)(Table &) noexcept>
const Table & filled() noexcept
{
    static Table table;
    static const bool done = (Init(table), true);
    static_cast<void>(done);
    return table;
}

} // namespace

// Filled during static initialisation, before main and before any thread of the program; any
// static initialiser that reaches them first fills them then.
const double_array_ops & double_ops = filled<double_array_ops, init_double_array_ops>();
const int64_array_ops & int64_ops = filled<int64_array_ops, init_int64_array_ops>();
const point_array_ops & point_ops = filled<point_array_ops, init_point_array_ops>();

} // namespace kvn::kernel
