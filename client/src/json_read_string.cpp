/*
 * Copies a JSON string into out by its stored length; any non-string value yields
 * invalid_argument.
 */
#include "kvn/json/read_string.hpp"

namespace kvn::json {

error_code read_string(const rapidjson::Value & value, std::string & out)
{
    if (!value.IsString()) return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
    out.assign(value.GetString(), value.GetStringLength());
    return {};
}

} // namespace kvn::json
