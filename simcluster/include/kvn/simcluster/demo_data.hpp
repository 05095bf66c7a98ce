#pragma once

// The small deterministic data set that kvn_simcluster loads unless told not to.

#include "kvn/id.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::simcluster {

class cluster;

struct demo_blob
{
    std::string alias;
    std::string content;
    bool compressed;
};

// The blobs of the demo, in the order they are stored.
std::vector<demo_blob> demo_blobs();

// The demo time series: table "demo_ts", buckets of one day, with the columns "value" (double),
// "payload" (blob), "counter" (int64) and "stamp" (timestamp), one point every six hours of each
// from 1969-12-30T00:00:00Z for eight days (32 points a column over eight buckets), among them
// NaN, an empty blob and negative numbers. Point i of every column is at -172800 + 21600 i s.
inline constexpr const char * demo_ts_table = "demo_ts";
inline constexpr std::int64_t demo_ts_first_second = -172800;
inline constexpr std::int64_t demo_ts_step_seconds = 21600;
inline constexpr std::size_t demo_ts_points = 32;
kvn::id seed_demo_time_series(cluster & ring);

// Two tables that one find names: "demo_room_a" and "demo_room_b", entries of type ts tagged
// "demo_rooms", buckets of one day, with the columns "temperature" (double) and "humidity" (int64),
// one point an hour of each for two days from 2017-01-01T00:00:00Z (48 points a column).
inline constexpr const char * demo_rooms_tag = "demo_rooms";
inline constexpr const char * demo_room_tables[] = {"demo_room_a", "demo_room_b"};
inline constexpr std::int64_t demo_rooms_first_second = 1483228800; // 2017-01-01T00:00:00Z
inline constexpr std::size_t demo_rooms_points = 48;
void seed_demo_rooms(cluster & ring);
// The points of room `room` (0 or 1) at hour `hour` (0 to 47) after the first second: a daily swing,
// the second room two degrees warmer and five points drier.
double demo_room_temperature(std::int64_t room, std::int64_t hour) noexcept;
std::int64_t demo_room_humidity(std::int64_t room, std::int64_t hour) noexcept;

// A table for benchmarks: "demo_large", buckets of one hour, columns "value" (double) and "counter"
// (int64) with `rows` points one second apart from 2020-01-01T00:00:00Z.
inline constexpr const char * large_ts_table = "demo_large";
kvn::id seed_large_time_series(cluster & ring, std::size_t rows);

// Tagged entries: "demo_entry_0" ... "demo_entry_299", of types blob, integer, hset, deque, stream
// and ts in turn (entry i has type number i % 6 of that list); every one carries "demo_all", the
// even ones "demo_even", those whose number is a multiple of 3 "demo_three", of 10 "demo_ten".
inline constexpr std::size_t demo_entry_count = 300;
void seed_demo_entries(cluster & ring);

// Stores every demo blob, the tagged entries and the demo time series (with the rooms) in the ring.
void seed_demo_data(cluster & ring);

} // namespace kvn::simcluster
