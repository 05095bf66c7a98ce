#pragma once

#include "kvn/util/error_category.hpp"

namespace kvn::serialization {

// Values of the serialization category that the codec reports.
enum class errc : int
{
    unexpected_byte = 1,     // a tag or kind byte with no meaning
    unexpected_end = 2,      // the input ends inside a field, or a count cannot fit the input
    inconsistent_result = 3, // an index out of range, a destination that did not take the bytes
    unsupported = 4,
    too_large = 5,           // a size beyond what the reader accepts
};

inline error_code make_error(errc e) noexcept
{
    return error_code(static_cast<int>(e), serialization_category());
}

// Generic 12: storage for a decoded vector or a buffer could not be had.
inline error_code out_of_memory_error() noexcept
{
    return make_generic_error(static_cast<int>(boost::system::errc::not_enough_memory));
}

} // namespace kvn::serialization
