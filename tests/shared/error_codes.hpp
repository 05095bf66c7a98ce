#pragma once

// The error codes that the suites expect, by name. They are written as numbers, not through the
// codec's own enumerations, so that a renumbered code fails the tests.

#include "kvn/util/error_category.hpp"

#include <boost/system/error_code.hpp>

namespace kvn::testing {

inline const kvn::error_code unexpected_byte(1, serialization_category());
inline const kvn::error_code end_of_input(2, serialization_category());
inline const kvn::error_code inconsistent(3, serialization_category());

inline const kvn::error_code invalid_key(1, crypto_category());
inline const kvn::error_code authentication_failed(2, crypto_category());

inline const kvn::error_code malformed(1, query_category());

inline bool has_condition(const kvn::error_code & ec, boost::system::errc::errc_t c)
{
    return ec == boost::system::errc::make_error_condition(c);
}

} // namespace kvn::testing
