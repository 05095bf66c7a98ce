#pragma once

// Cells of the C query result as the library hands them over, for the tests that build or read
// query results.

#include "kvn/client/core/query_result.hpp"

#include <cstdint>
#include <string>

namespace kvn::testing {

inline kvn_point_result_t timestamp_cell(std::int64_t seconds, std::int64_t nanoseconds)
{
    kvn_point_result_t c{};
    c.type = kvn_query_result_timestamp;
    c.timestamp.tv_sec = seconds;
    c.timestamp.tv_nsec = nanoseconds;
    return c;
}

inline kvn_point_result_t double_cell(double v)
{
    kvn_point_result_t c{};
    c.type = kvn_query_result_double;
    c.double_value = v;
    return c;
}

inline kvn_point_result_t int64_cell(std::int64_t v)
{
    kvn_point_result_t c{};
    c.type = kvn_query_result_int64;
    c.int64_value = v;
    return c;
}

// A blob cell viewing the caller's bytes (it owns nothing).
inline kvn_point_result_t blob_cell(const std::string & bytes)
{
    kvn_point_result_t c{};
    c.type = kvn_query_result_blob;
    c.blob.content = bytes.data();
    c.blob.content_length = bytes.size();
    return c;
}

inline kvn_point_result_t typed_cell(kvn_query_result_value_type_t type, std::uint64_t word)
{
    kvn_point_result_t c{};
    c.type = type;
    c.uint64_value = word;
    return c;
}

} // namespace kvn::testing
