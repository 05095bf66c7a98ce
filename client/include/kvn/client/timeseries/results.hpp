#pragma once

// Merged time-series results turned into the records of the C interface: aggregation records
// finished from merged partial results, and point arrays built from the ranges of point replies.
// Both run on the calling thread once every node has answered.

#include "kvn/client/core/tracker.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/client/timeseries/replies.hpp"
#include "kvn/client/timeseries/aggregation.hpp"

#include <cstdint>

namespace kvn::client {

// The time of a point: its range's start time in milliseconds plus the point's offset in
// nanoseconds. Divisions round down, so that times before 1970 keep their nanoseconds in
// 0..999,999,999 (a point 1 ns before 1970 is -1 s and 999,999,999 ns); exact for every input.
kvn::timespec point_time(std::int64_t base_ms, std::int64_t offset_ns) noexcept;

// Finishes a merged result into its record by the record's kind and returns 0, or:
// an empty result leaves the record as it is and returns 0;
// a kind above 20 returns kvn_e_internal_local (blob records: kvn_e_invalid_reply);
// a kind that the column type cannot finish returns kvn_e_invalid_reply (blob) or
// kvn_e_not_implemented (timestamp);
// a result of another alternative than the kind needs (the invalid one included) returns
// kvn_e_invalid_reply, with the record as it was.
// Fields the kind does not finish keep what the caller put there. A blob result's content is
// recorded in the tracker, so that it lives until the caller releases it through the handle.
kvn_error_t aggregation_result_to_c(tracker & t, kvn_ts_double_aggregation_t & record,
                                    const kvn::kernel::double_aggregation_result & result);
kvn_error_t aggregation_result_to_c(tracker & t, kvn_ts_int64_aggregation_t & record,
                                    const kvn::kernel::int64_aggregation_result & result);
kvn_error_t aggregation_result_to_c(tracker & t, kvn_ts_timestamp_aggregation_t & record,
                                    const kvn::kernel::timestamp_aggregation_result & result);
kvn_error_t aggregation_result_to_c(tracker & t, kvn_ts_blob_aggregation_t & record,
                                    const kvn::kernel::blob_aggregation_result & result);

// One tracked array for all points of all ranges: null and 0 when there is none (nothing is
// allocated then); kvn_e_no_memory_local when the array cannot be had.
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<double> & ranges, kvn_ts_double_point_t *& out,
                                 std::uint64_t & count);
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<std::int64_t> & ranges, kvn_ts_int64_point_t *& out,
                                 std::uint64_t & count);
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<kvn::timespec> & ranges,
                                 kvn_ts_timestamp_point_t *& out, std::uint64_t & count);
kvn_error_t allocate_point_array(tracker & t, const ts_ranges<kvn::shared_buffer> & ranges,
                                 kvn_ts_blob_point_t *& out, std::uint64_t & count);

// Records the array's kind and point count, so that releasing its address through the handle also
// releases the blob contents that its points hold.
void register_point_array(tracker & t, const kvn_ts_double_point_t * points, std::uint64_t count);
void register_point_array(tracker & t, const kvn_ts_int64_point_t * points, std::uint64_t count);
void register_point_array(tracker & t, const kvn_ts_timestamp_point_t * points, std::uint64_t count);
void register_point_array(tracker & t, const kvn_ts_blob_point_t * points, std::uint64_t count);

// The points of all ranges, in start-time then offset order, as one C array tracked by the
// handle. No point: 0, a null array and a count of 0. The allocator's failure ends it before
// anything is written.
kvn_error_t points_to_c(tracker & t, const ts_ranges<double> & ranges, kvn_ts_double_point_t *& out,
                        std::uint64_t & count);
kvn_error_t points_to_c(tracker & t, const ts_ranges<std::int64_t> & ranges, kvn_ts_int64_point_t *& out,
                        std::uint64_t & count);
kvn_error_t points_to_c(tracker & t, const ts_ranges<kvn::timespec> & ranges, kvn_ts_timestamp_point_t *& out,
                        std::uint64_t & count);
kvn_error_t points_to_c(tracker & t, const ts_ranges<kvn::shared_buffer> & ranges, kvn_ts_blob_point_t *& out,
                        std::uint64_t & count);

} // namespace kvn::client
