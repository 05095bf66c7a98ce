#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kvn {

// A 256-bit id of the ring: w3 is the most significant word. Ids order as unsigned 256-bit numbers.
struct id
{
    std::uint64_t w0{0};
    std::uint64_t w1{0};
    std::uint64_t w2{0};
    std::uint64_t w3{0};

    // Adds modulo 2^256.
    id & operator+=(const id & other) noexcept;

    friend constexpr bool operator==(const id &, const id &) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const id & a, const id & b) noexcept
    {
        if (auto c = a.w3 <=> b.w3; c != 0) return c;
        if (auto c = a.w2 <=> b.w2; c != 0) return c;
        if (auto c = a.w1 <=> b.w1; c != 0) return c;
        return a.w0 <=> b.w0;
    }
};

} // namespace kvn
