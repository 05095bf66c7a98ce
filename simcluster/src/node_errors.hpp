#pragma once

// The error codes the simulated nodes answer with, in the categories a real node sends them in.

#include "kvn/util/error_category.hpp"

#include <boost/system/error_code.hpp>

namespace kvn::simcluster {

inline error_code invalid_argument() noexcept
{
    return kvn::make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

// A message this node does not answer.
inline error_code message_not_implemented() noexcept { return error_code(2, protocol_category()); }

// An operation the node's storage does not offer for a column or entry.
inline error_code operation_not_implemented() noexcept { return error_code(4, kernel_category()); }

// The entry is unknown (alias not found), as the nodes' storage reports it.
inline error_code entry_not_found() noexcept { return error_code(1, kernel_category()); }

} // namespace kvn::simcluster
