#pragma once

#include <cstdint>

namespace kvn::query {

// Two's-complement arithmetic modulo 2^64: the defined result that query arithmetic gives where a
// signed operation would overflow.
constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

constexpr std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// -(-2^63) is -2^63.
constexpr std::int64_t wrapping_neg(std::int64_t a) noexcept
{
    return static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(a));
}

// The quotient truncated toward zero. A zero divisor gives 0, and -2^63 / -1, whose quotient has
// no int64 value, wraps to -2^63 like the other int64 arithmetic: no division traps.
constexpr std::int64_t wrapping_div(std::int64_t a, std::int64_t b) noexcept
{
    if (b == 0) return 0;
    if (b == -1) return wrapping_neg(a);
    return a / b;
}

// |n| as an unsigned value; the magnitude of -2^63 is 2^63.
constexpr std::uint64_t magnitude(std::int64_t n) noexcept
{
    return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

} // namespace kvn::query
