#pragma once

#include "kvn/chord/messages.hpp"
#include "kvn/client/core/api_error.hpp"
#include "kvn/util/error_category.hpp"

#include <cstdint>
#include <utility>

namespace kvn::client {

// An internal error together with the API code it gives.
using translated_error = std::pair<error_code, kvn_error_t>;

// Turns an internal error code into the API code of the C interface. origin is
// kvn_e_origin_system_local for errors that arose in this process; any other value counts as
// remote. Errors of the operating system's categories are matched by the condition they name and
// also leave their number in errno, so a caller given a system code can read the system's own one.
// A node's system and generic codes (read from its replies, in its Windows numbering) are matched
// by the conditions their categories map them to, and leave this machine's number of that
// condition in errno (EIO when it has none here).
kvn_error_t to_api_error(const error_code & e, std::uint32_t origin) noexcept;

// The two origins every client call reports its errors under: this process, or a node's reply.
inline kvn_error_t local_api_error(const error_code & e) noexcept { return to_api_error(e, kvn_e_origin_system_local); }
inline kvn_error_t remote_api_error(const error_code & e) noexcept { return to_api_error(e, kvn_e_origin_system_remote); }

// The error of a carrier reply whose result the caller did not expect: the result's own error,
// translated as a node's, or chord error 4 (an unexpected reply) when it carries none. Logs the
// result first.
translated_error unexpected_carrier_reply_error(const kvn::protocol::result & r);

// The error of a reply of an alternative the caller did not expect: a protocol result is handled
// as above; any other alternative is logged by its type's name and gives chord error 4.
translated_error unexpected_message_error(const kvn::chord::chord_message & m);

} // namespace kvn::client
