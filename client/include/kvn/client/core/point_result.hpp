#pragma once

// The typed cell of the C query result, which is also the point of every column the query layer
// computes: a value type, then a 16-byte value read according to the type.

#include <cstdint>

enum kvn_query_result_value_type_t : std::int32_t
{
    kvn_query_result_none = -1,
    kvn_query_result_double = 0,
    kvn_query_result_blob = 1,
    kvn_query_result_int64 = 2,
    kvn_query_result_timestamp = 3,
    kvn_query_result_uint64 = 4,
};

struct kvn_point_result_t
{
    kvn_query_result_value_type_t type;
    union
    {
        double double_value;
        struct
        {
            const void * content;
            std::uint64_t content_length;
        } blob;
        std::int64_t int64_value;
        struct
        {
            std::int64_t tv_sec;
            std::int64_t tv_nsec;
        } timestamp;
        std::uint64_t uint64_value;
    };
};

static_assert(sizeof(kvn_point_result_t) == 24);
