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

// |n| as an unsigned value; the magnitude of -2^63 is 2^63.
constexpr std::uint64_t magnitude(std::int64_t n) noexcept
{
    return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

} // namespace kvn::query
