// The array kernels at every level this machine has, over 16 KiB (cache), 256 KiB, 4 MiB and
// 64 MiB (memory) of elements, against a read-bandwidth baseline in the same program: an XOR over
// the same bytes with eight AVX2 accumulators. Figures are bytes read per second.
//
// The extreme-element kernels reduce the range and then search for the first element equal to the
// kept value; the extreme sits at the front here, so the search ends at once and the figure is that
// of the reduce pass.

#include "kvn/client/kernels/array_ops.hpp"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t sizes[] = {16 << 10, 256 << 10, 4 << 20, 64 << 20};
constexpr std::size_t largest = 64 << 20;

// One aligned area for all runs, filled once: random values, the smallest and the largest of
// each element type, and a zero (the smallest magnitude), at the front.
struct arrays
{
    double * doubles;
    std::int64_t * integers;

    arrays()
    {
        doubles = static_cast<double *>(std::aligned_alloc(64, largest));
        integers = static_cast<std::int64_t *>(std::aligned_alloc(64, largest));
        std::mt19937_64 random(1);
        std::uniform_real_distribution<double> real(-1e3, 1e3);
        for (std::size_t i = 0; i < largest / sizeof(double); ++i)
        {
            doubles[i] = real(random);
            integers[i] = static_cast<std::int64_t>(random() >> 8) - (std::int64_t{1} << 54);
        }
        doubles[0] = -1e9;
        doubles[1] = 1e9;
        doubles[2] = 0.0;
        integers[0] = -(std::int64_t{1} << 60);
        integers[1] = std::int64_t{1} << 60;
        integers[2] = 0;
    }
};

const arrays & data()
{
    static const arrays a;
    return a;
}

__attribute__((target("avx2"))) std::uint64_t xor_reduce(const std::uint8_t * p, std::size_t n)
{
    __m256i acc[8];
    for (auto & a : acc) a = _mm256_setzero_si256();
    const std::uint8_t * end = p + n;
    for (; p + 256 <= end; p += 256)
    {
        for (int i = 0; i < 8; ++i)
        {
            acc[i] = _mm256_xor_si256(acc[i], _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 32 * i)));
        }
    }
    __m256i all = acc[0];
    for (int i = 1; i < 8; ++i) all = _mm256_xor_si256(all, acc[i]);
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), all);
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
}

void baseline(benchmark::State & state, std::size_t bytes)
{
    const auto * p = reinterpret_cast<const std::uint8_t *>(data().doubles);
    for (auto _ : state) benchmark::DoNotOptimize(xor_reduce(p, bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename T, typename Kernel>
void run(benchmark::State & state, const T * first, std::size_t bytes, Kernel kernel)
{
    const T * last = first + bytes / sizeof(T);
    for (auto _ : state) benchmark::DoNotOptimize(kernel(first, last));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

std::string size_name(std::size_t bytes)
{
    return bytes >= (1 << 20) ? std::to_string(bytes >> 20) + "MiB" : std::to_string(bytes >> 10) + "KiB";
}

template <typename T>
void register_table(const std::string & element, const kvn::kernel::array_ops<T> & table, const T * (*first)())
{
    for (const std::size_t bytes : sizes)
    {
        const std::string suffix = "/level" + std::to_string(table.level) + "/" + size_name(bytes);
        const auto add = [&](const char * name, auto kernel) {
            if (kernel == nullptr) return;
            benchmark::RegisterBenchmark((element + "_" + name + suffix).c_str(),
                                         [=](benchmark::State & s) { run(s, first(), bytes, kernel); });
        };
        add("min_element", table.min_element);
        add("max_element", table.max_element);
        add("minmax_element", table.minmax_element);
        add("sum", table.sum);
        add("product", table.product);
        add("sum_of_squares", table.sum_of_squares);
        add("abs_min_element", table.abs_min_element);
        add("abs_max_element", table.abs_max_element);
    }
}

const double * doubles() { return data().doubles; }
const std::int64_t * integers() { return data().integers; }

bool register_all()
{
    if (kvn::kernel::cpu_has_avx2())
    {
        for (const std::size_t bytes : sizes)
        {
            benchmark::RegisterBenchmark(("baseline_xor_avx2/" + size_name(bytes)).c_str(),
                                         [=](benchmark::State & s) { baseline(s, bytes); });
        }
    }
    std::vector<std::int32_t> levels{kvn::kernel::level_generic};
    if (kvn::kernel::cpu_has_sse42()) levels.push_back(kvn::kernel::level_sse42);
    if (kvn::kernel::cpu_has_avx()) levels.push_back(kvn::kernel::level_avx);
    if (kvn::kernel::cpu_has_avx2()) levels.push_back(kvn::kernel::level_avx2);
    for (const std::int32_t level : levels)
    {
        register_table("double", kvn::kernel::double_array_ops_of_level(level), &doubles);
    }
    for (const std::int32_t level : levels)
    {
        if (level > kvn::kernel::level_sse42) break;
        register_table("int64", kvn::kernel::int64_array_ops_of_level(level), &integers);
    }
    return true;
}

const bool registered = register_all();

} // namespace
