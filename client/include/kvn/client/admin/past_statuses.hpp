#pragma once

// Past statuses: a node's statuses over time, kept by the cluster as the time series
// "kvn.statistics.<node id>" whose blob column "snapshot" holds one encoded status per point, read
// between two dates for one node or for the whole cluster and printed as JSON for the bridge:
//
//     std::string text;
//     kvn_error_t e = kvn::admin::node_past_statuses_json(start, end, h, endpoint, text);
//     if (e == kvn_e_alias_not_found) kvn::admin::empty_past_statuses_json(text, start, end);
//     e = kvn::admin::cluster_past_statuses_json(start, end, h, text);   // totals per 5 minutes
//
// Dates are signed 64-bit counts of 100-ns ticks since 1970. A node contributes at most
// max_past_statuses records; the cluster's histories meet in buckets of bucket_seconds, following
// the node with the most buckets. A history that cannot be read (the node refuses, does not answer
// in time, or sends a record that does not decode) fails the entry with its code: a total is never
// made of the nodes that happened to answer. A series that does not exist yet is not a failure of
// the cluster entry (that node has no past); the node entry reports it as kvn_e_alias_not_found.
// Everything runs on the caller's thread; the output is written only on success.

#include "kvn/client/admin/node_status.hpp"
#include "kvn/alias.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::client {
class transaction_token;
}

namespace kvn::admin {

inline constexpr std::size_t max_past_statuses = 300;
inline constexpr std::int64_t bucket_seconds = 300;
inline constexpr std::string_view statistics_prefix = "kvn.statistics.";
inline constexpr std::string_view snapshot_column = "snapshot";

// The record behind the cluster document.
struct past_statuses_document
{
    std::uint16_t count{0};
    std::int64_t start_date{0};
    std::int64_t end_date{0};
    std::vector<cluster_status> results;
};

// The key of a series: the id of its name and the name.
struct series_key
{
    kvn::id id{};
    std::string name;
};

// The statistics series of the node with this id: "kvn.statistics." and the id text.
std::string statistics_alias(const kvn::id & node);

// Keeps every s-th record (s = n / 300 + 1) when there are more than 300, in order.
void thin_statuses(std::vector<node_status> & records);

// Records by bucket (seconds since 1970 rounded down to 300); a bucket keeps its first record.
using status_buckets = std::map<std::int64_t, node_status>;
status_buckets bucket_statuses(const std::vector<node_status> & records);

// One total per bucket of the node with the most buckets (the first such), in ascending order,
// summing the records the other nodes hold under the same bucket; other buckets are dropped.
std::vector<cluster_status> merge_buckets(std::vector<status_buckets> nodes);

// The series name of the node that answers at the endpoint (its arc's center); empty with the
// ping's code when it does not answer.
std::string node_statistics_alias(kvn_handle_t handle, const kvn::network::endpoint & node, kvn_error_t & error);

// The node's records between the dates (inclusive start, exclusive end), thinned. 0, the column
// lookup's code (kvn_e_alias_not_found for a series that does not exist), the read's code, or the
// decoder's code for a record that does not decode; each failure logged with the series name.
kvn_error_t node_statistics_snapshots(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                      const series_key & key, std::int64_t start, std::int64_t end,
                                      std::vector<node_status> & records);

kvn_error_t node_past_statuses_json(const std::int64_t * start, const std::int64_t * end, kvn_handle_t handle,
                                    const kvn::network::endpoint & node, std::string & out);
kvn_error_t cluster_past_statuses_json(const std::int64_t * start, const std::int64_t * end, kvn_handle_t handle,
                                       std::string & out);
void empty_past_statuses_json(std::string & out, const std::int64_t * start, const std::int64_t * end);

// The documents from their parts (count, dates, results).
std::string node_past_statuses_text(std::int64_t start, std::int64_t end, const std::vector<node_status> & records);
std::string cluster_past_statuses_text(const past_statuses_document & document);

} // namespace kvn::admin

namespace kvn {

// The id of a name: Skein-256 over its bytes and its NUL, whatever its length.
inline id hash_alias(const std::string & name) noexcept { return alias_hash(name); }

} // namespace kvn
