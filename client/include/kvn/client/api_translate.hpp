#pragma once

#include "kvn/client/api_error.hpp"
#include "kvn/util/error_category.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kvn::client {

// An internal error together with the API code it gives.
using translated_error = std::pair<error_code, kvn_error_t>;

// Turns an internal error code into the API code of the C interface. origin is
// kvn_e_origin_system_local for errors that arose in this process; any other value counts as
// remote. Errors of the operating system's categories are matched by the condition they name and
// also leave their number in errno, so a caller given a system code can read the system's own one.
kvn_error_t to_api_error(const error_code & e, std::uint32_t origin) noexcept;

// The error for a protocol result of a carrier reply (or a result received on its own) that the
// caller did not expect: the result's own error, translated as a remote one, or chord error 4
// (an unexpected reply) when the result carries none. Logs the result first.
translated_error unexpected_result_error(const error_code & error, std::uint64_t value, std::uint64_t content_size);

// The error for a reply of a chord message alternative other than a protocol result: logs
// "got an unexpected <type> message" and gives chord error 4 with kvn_e_invalid_reply.
translated_error unexpected_alternative_error(std::size_t alternative_index);

// The name of the type held by alternative index of a chord message, as the logs print it.
std::string_view chord_alternative_type_name(std::size_t alternative_index) noexcept;

} // namespace kvn::client
