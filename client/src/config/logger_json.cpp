/*
 * Converts logger settings to and from JSON: logger_to_json writes the logger's five settings into
 * an object, and read_log_level and read_seconds read the level and the flush interval back.
 */
#include "kvn/client/config/logger_json.hpp"

#include "kvn/client/config/json_read_string.hpp"

#include <cstdint>
#include <string>

namespace kvn::config {

void logger_to_json(const logger & settings, rapidjson::Value & object, rapidjson::Document::AllocatorType & allocator)
{
    // The level's byte is written as a signed number; for example, level 200 is written as -56,
    // and read_log_level turns -56 back into 200 through the same 8-bit cast.
    const auto level_bits = static_cast<std::int8_t>(static_cast<std::uint8_t>(settings.log_level));
    const std::string directory = settings.log_directory.string();

    object.AddMember("log_level", rapidjson::Value(static_cast<std::int64_t>(level_bits)), allocator);
    object.AddMember("flush_interval",
                     rapidjson::Value(static_cast<std::uint64_t>(settings.flush_interval.count())), allocator);
    object.AddMember("log_directory",
                     rapidjson::Value(directory.data(), static_cast<rapidjson::SizeType>(directory.size()), allocator),
                     allocator);
    object.AddMember("log_to_console", rapidjson::Value(settings.log_to_console), allocator);
    object.AddMember("log_to_syslog", rapidjson::Value(settings.log_to_syslog), allocator);
}

error_code read_log_level(const rapidjson::Value & value, log::level & out)
{
    // Any integer that fits in int64 is accepted, but only its low 8 bits are kept.
    if (!value.IsInt64()) return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
    out = static_cast<log::level>(static_cast<std::uint8_t>(value.GetInt64()));
    return {};
}

error_code read_seconds(const rapidjson::Value & value, std::chrono::seconds & out)
{
    std::uint64_t wide = 0;
    // This accepts anything read_unsigned accepts, so a fractional number of seconds is truncated.
    if (auto ec = json::read_unsigned(value, wide)) return ec;
    out = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(wide));
    return {};
}

} // namespace kvn::config
