#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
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

// Room for the longest printed id: four 16-digit words and three separators.
inline constexpr std::size_t id_text_capacity = 68;

// Writes the printed form (w3-w2-w1-w0, lower-case hexadecimal, no leading zeros) without a
// terminating NUL and returns its length, 7 to 67.
std::size_t format_id(const id & value, char (&out)[id_text_capacity]) noexcept;

// The printed form as a string.
std::string id_to_string(const id & value);

std::ostream & operator<<(std::ostream & os, const id & value);

} // namespace kvn

// "{}" prints an id as id_to_string does; width and alignment apply as to a string.
template <>
struct fmt::formatter<kvn::id> : fmt::formatter<fmt::string_view>
{
    template <typename FormatContext>
    auto format(const kvn::id & value, FormatContext & ctx) const -> decltype(ctx.out())
    {
        char text[kvn::id_text_capacity];
        const std::size_t length = kvn::format_id(value, text);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text, length), ctx);
    }
};
