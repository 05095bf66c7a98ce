#pragma once

// Hexadecimal text of numbers and bytes, written into the caller's memory: nothing is allocated,
// so the crash handler can format with it from a signal handler.

#include <cstddef>
#include <cstdint>

namespace kvn::util {

enum class hex_case
{
    lower,
    upper,
};

namespace detail {
inline constexpr char lower_hex_digits[] = "0123456789abcdef";
inline constexpr char upper_hex_digits[] = "0123456789ABCDEF";
} // namespace detail

// The digits of `value`, most significant first, without leading zeros but at least `min_digits`
// of them (filled with zeros). `out` must have room for the larger of 16 and `min_digits`; nothing
// else is written (no terminator). Returns the number of digits.
constexpr std::size_t format_hex(char * out, std::uint64_t value, std::size_t min_digits = 1,
                                 hex_case letters = hex_case::lower) noexcept
{
    const char * digits = letters == hex_case::lower ? detail::lower_hex_digits : detail::upper_hex_digits;
    std::size_t count = 1;
    for (std::uint64_t rest = value >> 4; rest != 0; rest >>= 4) ++count;
    if (count < min_digits) count = min_digits;
    for (std::size_t i = count; i-- > 0;)
    {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
    return count;
}

// The two digits of a byte at `out`.
constexpr void format_hex_byte(char * out, std::uint8_t byte, hex_case letters = hex_case::lower) noexcept
{
    format_hex(out, byte, 2, letters);
}

} // namespace kvn::util
