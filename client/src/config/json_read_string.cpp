/*
 * Reads strings, unsigned integers and booleans from rapidjson values and looks up object members
 * by name; each reader returns an invalid-argument error code when the value has the wrong kind.
 */
#include "kvn/client/config/json_read_string.hpp"

#include <cmath>

namespace kvn::json {

namespace {

error_code invalid_argument()
{
    return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

} // namespace

error_code read_string(const rapidjson::Value & value, std::string & out)
{
    if (!value.IsString()) return invalid_argument();
    out.assign(value.GetString(), value.GetStringLength());
    return {};
}

const rapidjson::Value * find_member(const rapidjson::Value & object, std::string_view key)
{
    // The key is wrapped without a copy and with an explicit length, so it need not be
    // NUL-terminated.
    const auto it = object.FindMember(
        rapidjson::Value(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size()))));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

error_code read_unsigned(const rapidjson::Value & value, std::uint64_t & out)
{
    if (value.IsUint64())
    {
        out = value.GetUint64();
        return {};
    }
    // A negative integer is neither Uint64 nor a stored double, so it is refused here.
    if (!value.IsDouble()) return invalid_argument();
    const double d = value.GetDouble();
    // Written as !(d >= 0.0) so that NaN is refused along with negative values.
    if (!(d >= 0.0)) return invalid_argument();
    constexpr double two_to_64 = 18446744073709551616.0;
    double whole = std::trunc(d);
    // The fraction is dropped, and values from 2^64 upward wrap modulo 2^64; for example, 3.9
    // reads as 3 and 2^64 + 4096 reads as 4096.
    if (whole >= two_to_64) whole = std::fmod(whole, two_to_64);
    out = static_cast<std::uint64_t>(whole);
    return {};
}

error_code read_bool(const rapidjson::Value & value, bool & out)
{
    if (!value.IsBool()) return invalid_argument();
    out = value.GetBool();
    return {};
}

} // namespace kvn::json
