#pragma once

#include "kvn/log/level.hpp"
#include "kvn/timespec.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kvn::log {

namespace detail {

// The wall clock of log records: 100-ns resolution, seconds and nanoseconds since 1970 UTC.
kvn::timespec packet_clock_now() noexcept;

// Arguments fmt knows print as they are; object pointers print as addresses; anything else
// prints through its stream operator.
template <typename T>
decltype(auto) loggable(const T & value)
{
    if constexpr (std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
    {
        return static_cast<const void *>(value);
    }
    else if constexpr (fmt::is_formattable<T>::value)
    {
        return (value);
    }
    else
    {
        return fmt::streamed(value);
    }
}

} // namespace detail

// One log record: fixed size, no heap data, so the writer frees it by returning its block.
struct log_packet
{
    static constexpr std::size_t max_text = 255;

    kvn::timespec timestamp;
    std::int32_t level;
    std::uint32_t thread_id;
    std::uint32_t process_id;
    std::uint64_t length;
    char text[max_text + 1];

    // Never throws. A text longer than 255 characters is cut to its first 255 so that no
    // message, a panic least of all, is lost; a bad format string leaves the record empty.
    template <typename... Args>
    log_packet(log::level l, std::uint32_t tid, std::uint32_t pid, fmt::string_view format, const Args &... args) noexcept
        : timestamp{detail::packet_clock_now()}
        , level{static_cast<std::int32_t>(static_cast<std::uint8_t>(l))}
        , thread_id{tid}
        , process_id{pid}
        , length{0}
    {
        try
        {
            const auto result = fmt::format_to_n(text, max_text, fmt::runtime(format), detail::loggable(args)...);
            length = std::min<std::size_t>(result.size, max_text);
        }
        catch (...)
        {
            length = 0;
        }
        text[length] = '\0';
    }
};

} // namespace kvn::log
