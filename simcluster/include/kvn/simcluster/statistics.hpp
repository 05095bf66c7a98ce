#pragma once

// The statistics history of the simulated nodes: each node keeps its past statuses as the time
// series "kvn.statistics.<node id>" with the blob column "snapshot", one encoded node status per
// point (the status reply's layout), as the past-status routes read them.
//
//     kvn::simcluster::seed_statistics_history(ring, now_ticks, std::chrono::hours(48));
//     kvn::simcluster::append_statistics_records(ring, now_ticks);          // once a minute
//     kvn::simcluster::set_statistics_fault(ring, 1, kvn::simcluster::series_fault::refuse);
//
// Records are a deterministic function of the node and the time: memory, processor times, disk,
// entries and operation counters move smoothly over a day, differently for every node. Times are
// 100-ns ticks since 1970. Call these once the cluster has started (records carry the endpoints).

#include "kvn/client/admin/node_status.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn::simcluster {

inline constexpr std::int64_t statistics_bucket_seconds = 3600;
inline constexpr std::int64_t statistics_step_seconds = 60;

// "kvn.statistics." and the node's id text, and that name's id.
std::string statistics_series_name(const cluster & ring, std::size_t node);
kvn::id statistics_series(const cluster & ring, std::size_t node);

// The status node i records at the time.
kvn::admin::node_status statistics_record(const cluster & ring, std::size_t node, std::int64_t ticks);

// Creates every node's series (replacing one that exists) and fills it with one record a minute
// over `span` up to `now` (the minute at or before it, included).
void seed_statistics_history(cluster & ring, std::int64_t now, std::chrono::minutes span);

// Appends one record for every node at the time; the series are created when missing.
void append_statistics_records(cluster & ring, std::int64_t now);

// How the nodes answer reads of node i's statistics series.
void set_statistics_fault(cluster & ring, std::size_t node, series_fault f);

} // namespace kvn::simcluster
