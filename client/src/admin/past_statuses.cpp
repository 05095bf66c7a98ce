/*
 * Builds the JSON history of node statuses, either for one node or for the whole cluster. For a
 * node, node_past_statuses_json finds the node's statistics alias through its ring arc and hashes
 * it to an id. It then prepares a transaction token, reads the blob snapshots in the time range,
 * decodes each one into a node_status and thins them to at most max_past_statuses before writing
 * count, start_date, end_date and results. For the cluster, the same read runs for each listed
 * node with one shared token, each node's statuses are grouped into time buckets, and matching
 * buckets are summed into cluster_status totals. Both paths turn memory exhaustion into an error
 * code through no_memory_as_code.
 */
#include "kvn/client/admin/past_statuses.hpp"

#include "entry.hpp"

#include "kvn/client/admin/cluster_status.hpp"
#include "kvn/client/admin/node_status_json.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/admin/node_status_reader.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/client/timeseries/ts_operations.hpp"
#include "kvn/json/document.hpp"
#include "kvn/log/logger.hpp"

#include <algorithm>
#include <utility>

namespace kvn::admin {

namespace {

using kvn::client::detail::no_memory_as_code;

// Timestamps are counted in 100-nanosecond ticks, which is why ticks_to_timespec multiplies the
// leftover ticks by 100 to get nanoseconds.
constexpr std::int64_t ticks_per_second = 10'000'000;

// The "snapshot" column as the range read names it: its id, and its name with the NUL counted.
const kvn::client::ts_column_reference & snapshot_reference()
{
    // Both statics are built once on first call and live for the rest of the program, so the
    // reference handed out stays valid across calls.
    static const std::string name = std::string(snapshot_column) + '\0';
    static const kvn::client::ts_column_reference reference{kvn::hash_alias(std::string(snapshot_column)), name};
    return reference;
}

kvn::timespec ticks_to_timespec(std::int64_t ticks) noexcept
{
    // Example: 25'000'003 ticks gives 2 seconds and 5'000'003 × 100 = 500'000'300 nanoseconds.
    return {ticks / ticks_per_second, (ticks % ticks_per_second) * 100};
}

void log_read_failure(const std::string & series, kvn_error_t code)
{
    // Every read failure path shares this message, which names the series by its alias text rather
    // than its hashed id.
    kvn::log::write(kvn::log::level::error, "cannot get statistics for {}: {}", series, kvn_error_message(code));
}

// A token for the key: the ring and the key's owner, with a stamp asked of that owner when it gives
// one (a stamp that cannot be had leaves it zero).
kvn_error_t prepare_token(kvn::client::transaction_token & token, kvn::client::handle & h, const kvn::id & key)
{
    kvn::uuid stamp{};
    {
        kvn::client::transaction_token first;
        // The first token is built only so its stamp can be read, and it is discarded when this
        // block ends.
        if (kvn::client::make_transaction_token(first, h, key, false, true) == kvn_e_ok) stamp = first.stamp;
    }
    // This second build, with the last flag false, is the token actually handed back, and its
    // failure is returned to the caller.
    const kvn_error_t built = kvn::client::make_transaction_token(token, h, key, false, false);
    if (kvn_is_failure(built)) return built;
    token.stamp = stamp;
    return kvn_e_ok;
}

rapidjson::Value date_value(std::int64_t ticks, rapidjson::Document::AllocatorType & allocator)
{
    const std::string text = kvn::json::ticks_to_date_text(ticks);
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// count, start_date, end_date and the results, each written by `add`.
template <typename Records, typename Add>
std::string past_statuses_text(std::uint64_t count, std::int64_t start, std::int64_t end, const Records & records,
                               Add && add)
{
    // The document and its allocator are local to this call, and every value added to it is
    // allocated from that allocator, the date strings included, so nothing outlives the returned
    // string.
    rapidjson::Document document(rapidjson::kObjectType);
    auto & allocator = document.GetAllocator();
    document.AddMember("count", rapidjson::Value(count), allocator);
    document.AddMember("start_date", date_value(start, allocator), allocator);
    document.AddMember("end_date", date_value(end, allocator), allocator);
    rapidjson::Value results(rapidjson::kArrayType);
    for (const auto & record : records)
    {
        rapidjson::Value object(rapidjson::kObjectType);
        // Each record gets a fresh empty object, and the caller's add decides which members it
        // holds (node form or cluster form).
        add(record, object, allocator);
        results.PushBack(object, allocator);
    }
    document.AddMember("results", results, allocator);
    return kvn::json::document_to_string(document);
}

} // namespace

// The alias is statistics_prefix followed by the node id's text, and callers hash this alias to
// locate the node's series.
std::string statistics_alias(const kvn::id & node) { return std::string(statistics_prefix) + kvn::id_to_string(node); }

void thin_statuses(std::vector<node_status> & records)
{
    const std::size_t n = records.size();
    // At or below the limit the vector is left untouched; above it, evenly spaced records are
    // kept, always including the first.
    if (n <= max_past_statuses) return;
    // step is one more than the quotient, so ceil(n / step) never exceeds the limit. Example with
    // a limit of 100 and n = 250: step = 3, and records 0, 3, ..., 249 are kept, 84 in all.
    const std::size_t step = n / max_past_statuses + 1;
    // Record 0 stays where it is: moving it onto itself would empty its strings.
    std::size_t kept = 1;
    // kept always stays below i, so this in-place compaction never overwrites a record before it
    // has been moved.
    for (std::size_t i = step; i < n; i += step) records[kept++] = std::move(records[i]);
    records.resize(kept);
}

status_buckets bucket_statuses(const std::vector<node_status> & records)
{
    status_buckets buckets;
    for (const node_status & record : records)
    {
        // Rounded down, not toward zero: before 1970 too every bucket spans bucket_seconds.
        const std::int64_t width = bucket_seconds * ticks_per_second;
        // Example with bucket_seconds = 60 (a width of 600'000'000 ticks): a timestamp of -1
        // divides to 0 with remainder -1, so bucket becomes -1 and the key is -60.
        std::int64_t bucket = record.timestamp / width;
        if (record.timestamp % width < 0) --bucket;
        // Keys are bucket starts in seconds, not ticks, and merge_buckets matches the nodes' maps
        // on these keys.
        buckets.emplace(bucket * bucket_seconds, record);
    }
    return buckets;
}

std::vector<cluster_status> merge_buckets(std::vector<status_buckets> nodes)
{
    std::vector<cluster_status> totals;
    if (nodes.empty()) return totals;
    // The node with the most buckets becomes the reference: only its buckets produce totals, so a
    // bucket present on other nodes but missing from it is not counted.
    const auto most = std::max_element(nodes.begin(), nodes.end(), [](const status_buckets & a, const status_buckets & b) {
        return a.size() < b.size();
    });
    // Swapping the reference to the front lets the search below start at index 1.
    std::swap(*most, nodes.front());

    std::vector<node_status> collected;
    for (const auto & [bucket, record] : nodes.front())
    {
        // The vector is reused across buckets to avoid reallocating, and clearing it makes each
        // total cover only this bucket's records.
        collected.clear();
        collected.push_back(record);
        for (std::size_t i = 1; i < nodes.size(); ++i)
        {
            const auto found = nodes[i].find(bucket);
            if (found != nodes[i].end()) collected.push_back(found->second);
        }
        // Totals come out one per reference bucket, in the reference map's iteration order.
        totals.push_back(kvn::client::accumulate_node_statuses(collected.begin(), collected.end(), cluster_status{}));
    }
    return totals;
}

std::string node_statistics_alias(kvn_handle_t handle, const kvn::network::endpoint & node, kvn_error_t & error)
{
    std::string name;
    // The lambda runs only once the node's arc is known, and no_memory_as_code turns an allocation
    // failure while building the alias into an error code.
    error = kvn::client::detail::with_node_arc(handle, node, true,
                                               [&](kvn::client::handle &, const kvn::chord::arc & node_arc) {
                                                   return no_memory_as_code([&] {
                                                       name = statistics_alias(node_arc.center.id);
                                                       return kvn_e_ok;
                                                   });
                                               });
    if (error != kvn_e_ok)
    {
        kvn::log::write(kvn::log::level::error, "could not get the node ({}) arc: {}",
                        kvn::network::endpoint_to_string(node), kvn_error_message(error));
        // A failure always leaves an empty name, so callers must check error before using the
        // result.
        name.clear();
    }
    return name;
}

kvn_error_t node_statistics_snapshots(kvn::client::handle & h, const kvn::client::transaction_token & token,
                                      const series_key & key, std::int64_t start, std::int64_t end,
                                      std::vector<node_status> & records)
{
    // The snapshot column is requested as blobs, and a request that cannot be prepared reports its
    // failure through request.error.
    kvn::client::ts_get_ranges_request request =
        h.prepare_ts_get_ranges_request(key.id, snapshot_reference(), kvn_ts_column_blob);
    kvn_error_t code = request.error;
    kvn::client::ts_ranges<kvn::shared_buffer> points;
    if (code == kvn_e_ok)
    {
        // The range is a single interval from start to end, with both bounds converted from ticks.
        request.intervals = {{ticks_to_timespec(start), ticks_to_timespec(end)}};
        code = h.ts_blob_get_ranges(token, request, points);
    }
    if (code != kvn_e_ok)
    {
        log_read_failure(key.name, code);
        return code;
    }

    std::vector<node_status> read;
    // Points from every returned range are flattened into one vector in the order they are read.
    for (const auto & [base, list] : points)
    {
        for (const auto & point : list)
        {
            // A point without content holds no status.
            if (!point.value || point.value->size() == 0) continue;
            node_status status;
            kvn::serialization::input_range in(point.value->view());
            // One snapshot that cannot be decoded fails the whole read, and its error is mapped
            // with the local-system origin.
            if (const error_code ec = kvn::client::read_node_status(in, status))
            {
                code = kvn::client::to_api_error(ec, kvn_e_origin_system_local);
                log_read_failure(key.name, code);
                return code;
            }
            read.push_back(std::move(status));
        }
    }
    // Thinning runs after empty points were skipped, so those points do not count toward the
    // limit.
    thin_statuses(read);
    // records is replaced only on success; on any failure it keeps whatever the caller passed in.
    records = std::move(read);
    return kvn_e_ok;
}

kvn_error_t node_past_statuses_json(const std::int64_t * start, const std::int64_t * end, kvn_handle_t handle,
                                    const kvn::network::endpoint & node, std::string & out)
{
    // Both bounds are required here, whereas empty_past_statuses_json is the path that tolerates
    // null bounds.
    if (start == nullptr || end == nullptr) return kvn_e_invalid_argument;
    kvn_error_t error = kvn_e_ok;
    series_key key;
    key.name = node_statistics_alias(handle, node, error);
    if (kvn_is_failure(error)) return error;
    return no_memory_as_code([&] {
        key.id = kvn::hash_alias(key.name);
        kvn::client::transaction_token token;
        // A nonzero code from building the token or from the read is returned unchanged, and out
        // is left untouched.
        if (const kvn_error_t prepared = prepare_token(token, *handle, key.id)) return prepared;
        std::vector<node_status> records;
        if (const kvn_error_t read = node_statistics_snapshots(*handle, token, key, *start, *end, records)) return read;
        out = node_past_statuses_text(*start, *end, records);
        return kvn_e_ok;
    });
}

kvn_error_t cluster_past_statuses_json(const std::int64_t * start, const std::int64_t * end, kvn_handle_t handle,
                                       std::string & out)
{
    if (start == nullptr || end == nullptr) return kvn_e_invalid_argument;
    kvn_error_t error = kvn_e_ok;
    const std::vector<kvn::chord::node_info> nodes = kvn::admin::list_ring_nodes(handle, error);
    if (error != kvn_e_ok) return error;
    // A ring that lists no nodes is treated as a bad reply, not as an empty history.
    if (nodes.empty()) return kvn_e_invalid_reply;
    return no_memory_as_code([&] {
        std::vector<series_key> keys;
        keys.reserve(nodes.size());
        for (const kvn::chord::node_info & node : nodes)
        {
            series_key key;
            // This writes the outer error, so a failure to resolve any one node ends the whole
            // call with that node's code.
            key.name = node_statistics_alias(handle, node.endpoint, error);
            if (kvn_is_failure(error)) return error;
            key.id = kvn::hash_alias(key.name);
            keys.push_back(std::move(key));
        }
        kvn::client::transaction_token token;
        // One token serves every node's read, and it is built against a default id rather than any
        // one series key.
        if (const kvn_error_t prepared = prepare_token(token, *handle, kvn::id{})) return prepared;

        std::vector<status_buckets> maps;
        maps.reserve(keys.size());
        for (const series_key & key : keys)
        {
            std::vector<node_status> records;
            const kvn_error_t read = node_statistics_snapshots(*handle, token, key, *start, *end, records);
            // A node without a series yet has no past to add; any other failure leaves the totals
            // incomplete, and an incomplete total would read as a quieter cluster.
            if (read != kvn_e_ok && read != kvn_e_alias_not_found) return read;
            // For a series that is not found, records stays empty, so the node adds an empty map;
            // if every map is empty, the results and count are empty too.
            maps.push_back(bucket_statuses(records));
        }

        past_statuses_document document;
        document.start_date = *start;
        document.end_date = *end;
        document.results = merge_buckets(std::move(maps));
        // count is the number of merged buckets, not the number of raw statuses read.
        document.count = static_cast<std::uint16_t>(document.results.size());
        out = cluster_past_statuses_text(document);
        return kvn_e_ok;
    });
}

void empty_past_statuses_json(std::string & out, const std::int64_t * start, const std::int64_t * end)
{
    // A null bound becomes tick 0 before it is rendered as a date.
    out = node_past_statuses_text(start ? *start : 0, end ? *end : 0, {});
}

std::string node_past_statuses_text(std::int64_t start, std::int64_t end, const std::vector<node_status> & records)
{
    // count here is the record count after thinning, so it matches the length of results.
    return past_statuses_text(records.size(), start, end, records,
                              [](const node_status & s, rapidjson::Value & o, kvn::json::allocator_type & a) {
                                  kvn::json::write_members(s, o, a);
                              });
}

std::string cluster_past_statuses_text(const past_statuses_document & document)
{
    return past_statuses_text(document.count, document.start_date, document.end_date, document.results,
                              [](const cluster_status & s, rapidjson::Value & o, kvn::json::allocator_type & a) {
                                  kvn::json::write_members(s, o, a);
                              });
}

} // namespace kvn::admin
