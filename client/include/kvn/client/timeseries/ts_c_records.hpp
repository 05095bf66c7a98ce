#pragma once

// Records of the time-series part of the C interface: ranges, points and aggregation records.
// The caller sets an aggregation record's `type` and `range`; the library writes `count` and
// `result` (and `double_result` of int64 records) and leaves every field it does not write as the
// caller put it.

#include "kvn/client/core/c_records.hpp"

#include <cstddef>
#include <cstdint>

// The type of a time-series column, one byte on the wire.
enum kvn_ts_column_type_t : std::uint8_t
{
    kvn_ts_column_double = 0,
    kvn_ts_column_blob = 1,
    kvn_ts_column_int64 = 2,
    kvn_ts_column_timestamp = 3,
};

struct kvn_ts_range_t
{
    kvn_timespec_t begin;
    kvn_timespec_t end;
};

struct kvn_ts_double_point_t
{
    kvn_timespec_t timestamp;
    double value;
};

struct kvn_ts_int64_point_t
{
    kvn_timespec_t timestamp;
    std::int64_t value;
};

struct kvn_ts_timestamp_point_t
{
    kvn_timespec_t timestamp;
    kvn_timespec_t value;
};

// `type` holds a kvn::kernel::aggregation_type value (0 "first" to 20 "kurtosis").
struct kvn_ts_double_aggregation_t
{
    std::int32_t type;
    kvn_ts_range_t range;
    std::uint64_t count;
    kvn_ts_double_point_t result;
};

struct kvn_ts_int64_aggregation_t
{
    std::int32_t type;
    kvn_ts_range_t range;
    std::uint64_t count;
    kvn_ts_int64_point_t result;
    double double_result; // the same result in floating point
};

struct kvn_ts_timestamp_aggregation_t
{
    std::int32_t type;
    kvn_ts_range_t range;
    std::uint64_t count;
    kvn_ts_timestamp_point_t result;
};

struct kvn_ts_blob_aggregation_t
{
    std::int32_t type;
    kvn_ts_range_t range;
    std::uint64_t count;
    kvn_ts_blob_point_t result; // content owned by the handle until released through it
};

static_assert(sizeof(kvn_ts_double_point_t) == 24 && sizeof(kvn_ts_int64_point_t) == 24);
static_assert(sizeof(kvn_ts_timestamp_point_t) == 32 && sizeof(kvn_ts_blob_point_t) == 32);
static_assert(offsetof(kvn_ts_double_aggregation_t, range) == 8 && offsetof(kvn_ts_double_aggregation_t, count) == 40);
static_assert(offsetof(kvn_ts_int64_aggregation_t, double_result) == 72);
