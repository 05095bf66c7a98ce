#pragma once

// The outcomes that the socket, session and asynchronous code of the node client tell apart.

#include "kvn/util/error_category.hpp"

#include <boost/system/error_code.hpp>

#include <cerrno>

namespace kvn::network::client::detail {

inline bool is_aborted(const error_code & ec) noexcept { return ec == boost::system::errc::operation_canceled; }

inline error_code timed_out() noexcept { return make_system_error(ETIMEDOUT); }

} // namespace kvn::network::client::detail
