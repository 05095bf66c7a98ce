#pragma once

#include <cstdint>
#include <string_view>

namespace kvn::log {

// Severities, least severe first. Held in 8 bits; values above panic are possible
// (configuration keeps the low 8 bits without a range check) and print as "unknown".
enum class level : std::uint8_t
{
    detailed = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    panic = 5,
};

// "detailed" ... "panic", or "unknown" for any other value.
std::string_view level_name(level l) noexcept;

// Levels compare as signed 8-bit values.
constexpr std::int8_t level_rank(level l) noexcept
{
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(l));
}

} // namespace kvn::log
