// The generic level: scalar code for every processor.

#include "array_kernels.hpp"

namespace kvn::kernel::detail {

// Named like the vector levels' namespaces, so that a level's fill brings in its own kernels only.
namespace scalar {

// The strict ordering every scalar kernel uses; a NaN is greater than nothing and nothing is
// greater than a NaN.
bool greater(double a, double b) noexcept { return a > b; }
bool greater(std::int64_t a, std::int64_t b) noexcept { return a > b; }
bool greater(const kvn::timespec & a, const kvn::timespec & b) noexcept { return a > b; }

bool abs_greater(double a, double b) noexcept { return magnitude_greater(a, b); }
bool abs_greater(std::int64_t a, std::int64_t b) noexcept { return magnitude_greater(a, b); }
bool abs_greater(const kvn::timespec & a, const kvn::timespec & b) noexcept { return magnitude(a) > magnitude(b); }

// Comparator types let one first_max and first_min template serve both the plain order and the
// magnitude order, chosen for each table entry.
struct by_value
{
    template <typename T>
    bool operator()(const T & a, const T & b) const noexcept { return greater(a, b); }
};

struct by_magnitude
{
    template <typename T>
    bool operator()(const T & a, const T & b) const noexcept { return abs_greater(a, b); }
};

// The first element that no later one is greater than: best moves only to a strictly greater one.
template <typename T, typename Greater>
const T * first_max(const T * first, const T * last) noexcept
{
    // An empty range returns last.
    if (first == last) return last;
    const T * best = first;
    for (const T * p = first + 1; p != last; ++p)
    {
        // Ties keep the earlier element: for 3, 7, 7 best stays at index 1.
        if (Greater{}(*p, *best)) best = p;
    }
    return best;
}

// The mirror of first_max: best moves only when it is strictly greater than the new element, so
// the first minimum is kept; for 5, 2, 2 the result is index 1.
template <typename T, typename Greater>
const T * first_min(const T * first, const T * last) noexcept
{
    if (first == last) return last;
    const T * best = first;
    for (const T * p = first + 1; p != last; ++p)
    {
        if (Greater{}(*best, *p)) best = p;
    }
    return best;
}

// Pairwise: about 3n/2 comparisons; the first minimal and the last maximal element.
template <typename T>
std::pair<const T *, const T *> minmax(const T * first, const T * last) noexcept
{
    if (first == last) return {last, last};
    const T * min = first;
    const T * max = first;
    const T * p = first + 1;
    // Each step orders one pair with a single comparison, then tests only the low side against min
    // and the high side against max, three comparisons for every two elements.
    for (; last - p >= 2; p += 2)
    {
        const T * low = p;
        const T * high = p + 1;
        if (greater(*p, *(p + 1)))
        {
            low = p + 1;
            high = p;
        }
        if (greater(*min, *low)) min = low;
        // !greater lets an equal high replace max, which is why the last maximum wins, while min
        // uses the strict test and keeps the first. For 4, 1, 4 the pair (1, 4) gives min 1, and
        // max moves to index 2 because 4 is not less than 4.
        if (!greater(*max, *high)) max = high;
    }
    // An odd element left over is tested against min first; if it is not below min, it may still
    // raise max.
    if (p != last)
    {
        if (greater(*min, *p)) min = p;
        else if (!greater(*max, *p)) max = p;
    }
    return {min, max};
}

double sum(const double * first, const double * last) noexcept
{
    double s = 0.0;
    for (; first != last; ++first) s += *first;
    return s;
}

double product(const double * first, const double * last) noexcept
{
    double r = 1.0;
    for (; first != last; ++first) r *= *first;
    return r;
}

double sum_of_squares(const double * first, const double * last) noexcept
{
    double s = 0.0;
    for (; first != last; ++first) s += *first * *first;
    return s;
}

// Adding in unsigned arithmetic makes overflow wrap modulo 2^64 instead of being undefined; the
// cast back gives the two's-complement result.
std::int64_t wrapping_sum(const std::int64_t * first, const std::int64_t * last) noexcept
{
    std::uint64_t s = 0;
    for (; first != last; ++first) s += static_cast<std::uint64_t>(*first);
    return static_cast<std::int64_t>(s);
}

kvn::timespec wrapping_sum(const kvn::timespec * first, const kvn::timespec * last) noexcept
{
    std::uint64_t seconds = 0;
    std::uint64_t nanoseconds = 0;
    for (; first != last; ++first)
    {
        // Seconds and nanoseconds are summed separately and never normalised, so the nanosecond
        // field of the result may exceed one second.
        seconds += static_cast<std::uint64_t>(first->tv_sec);
        nanoseconds += static_cast<std::uint64_t>(first->tv_nsec);
    }
    return {static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nanoseconds)};
}

template <typename T>
void fill_extremes(array_ops<T> & table) noexcept
{
    // Marks the table as generic; a vector fill called afterwards replaces this level along with
    // the kernels it provides.
    table.level = level_generic;
    table.min_element = &first_min<T, by_value>;
    table.max_element = &first_max<T, by_value>;
    table.minmax_element = &minmax<T>;
    table.abs_min_element = &first_min<T, by_magnitude>;
    table.abs_max_element = &first_max<T, by_magnitude>;
}

} // namespace scalar

void fill_generic(double_array_ops & table) noexcept
{
    using namespace scalar;
    fill_extremes(table);
    table.sum = &sum;
    table.product = &product;
    table.sum_of_squares = &sum_of_squares;
}

void fill_generic(int64_array_ops & table) noexcept
{
    using namespace scalar;
    fill_extremes(table);
    table.sum = &wrapping_sum;
}

void fill_generic(point_array_ops & table) noexcept
{
    using namespace scalar;
    fill_extremes(table);
    table.sum = &wrapping_sum;
}

} // namespace kvn::kernel::detail

namespace kvn::kernel {

// Compares with ==, so a NaN value is never found and 0.0 matches -0.0.
template <typename T>
static const T * first_equal(const T * first, const T * last, T value) noexcept
{
    for (; first != last; ++first)
    {
        if (*first == value) return first;
    }
    return last;
}

const double * find_equal(const double * first, const double * last, double value) noexcept
{
    return first_equal(first, last, value);
}

const std::int64_t * find_equal(const std::int64_t * first, const std::int64_t * last, std::int64_t value) noexcept
{
    return first_equal(first, last, value);
}

} // namespace kvn::kernel
