#pragma once

// Records of the C interface that the library reads back when a caller gives a result array
// back through the handle's release.

#include "kvn/client/core/api_error.hpp"
#include "kvn/timespec.hpp"

#include <cstddef>
#include <cstdint>

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds.
using kvn_timespec_t = kvn::timespec;

// The kind of one operation of a batch of entry operations.
enum kvn_operation_type_t : std::int32_t
{
    kvn_op_blob_get = 0,
    kvn_op_blob_put = 1,
    kvn_op_blob_update = 2,
    kvn_op_blob_compare_and_swap = 4,
    kvn_op_blob_get_and_update = 5,
    kvn_op_has_tag = 8,
    kvn_op_int_put = 9,
    kvn_op_int_update = 10,
    kvn_op_int_get = 11,
    kvn_op_int_add = 12,
    kvn_op_get_entry_type = 13,
};

struct kvn_blob_get_fields_t
{
    const void * content;
    std::uint64_t content_size;
    std::uint64_t get_argument;
};

struct kvn_blob_compare_and_swap_fields_t
{
    const void * old_content;
    std::uint64_t old_content_size;
    const void * new_content;
    std::uint64_t new_content_size;
    const void * comparand;
    std::uint64_t comparand_size;
    std::uint64_t unused;
    std::int64_t expiry;
};

struct kvn_blob_get_and_update_fields_t
{
    const void * old_content;
    std::uint64_t old_content_size;
    const void * new_content;
    std::uint64_t new_content_size;
    std::int64_t expiry;
};

struct kvn_has_tag_fields_t
{
    const char * tag;
};

struct kvn_int_get_fields_t
{
    std::int64_t result;
};

struct kvn_int_add_fields_t
{
    std::int64_t result;
    std::int64_t addend;
};

// The C entry type: -1 uninitialized, 0 blob, 1 integer, 2 hset, 3 tag, 4 deque, 5 stream, 6 ts.
using kvn_entry_type_t = std::int32_t;

struct kvn_get_entry_type_fields_t
{
    kvn_entry_type_t entry_type;
};

// One operation of a batch of entry operations. The per-kind fields share the storage of the
// union; the content that the library hands out (kinds 0, 4 and 5) is always its first word.
struct kvn_operation_t
{
    kvn_operation_type_t type;
    const char * alias;
    kvn_error_t error;
    union
    {
        kvn_blob_get_fields_t blob_get;
        kvn_blob_compare_and_swap_fields_t blob_compare_and_swap;
        kvn_blob_get_and_update_fields_t blob_get_and_update;
        kvn_has_tag_fields_t has_tag;
        kvn_int_get_fields_t int_get;
        kvn_int_add_fields_t int_add;
        kvn_get_entry_type_fields_t get_entry_type;
        std::uint64_t words[8];
    };
};

static_assert(sizeof(kvn_operation_t) == 24 + 64, "the union holds eight 64-bit words after the three fields");
static_assert(offsetof(kvn_blob_compare_and_swap_fields_t, expiry) == 56);

// One point of a blob column read from a time series.
struct kvn_ts_blob_point_t
{
    kvn_timespec_t timestamp;
    const void * content;
    std::uint64_t content_length;
};
