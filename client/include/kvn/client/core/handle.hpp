#pragma once

// The client handle: one connection context to one cluster, behind the C interface's kvn_handle_t.
//
//     kvn::client::handle h(60);                       // time-out of synchronous requests, seconds
//     kvn_error_t e = kvn_connect(&h, "kvn://127.0.0.1:2836");
//     const void * content = nullptr; std::uint64_t size = 0;
//     e = kvn_blob_get(&h, &key, &content, &size, 0, 0);
//     ...
//     kvn::client::release_tracked_buffer(h.tracker(), content);
//
// A handle owns its keys, the clients broker that pools its sessions, the ring client, the node
// directory (the cached ring) and the tracker of the buffers it hands out. Any number of threads
// may use one handle; construction and destruction are single-threaded.

#include "kvn/client/admin/node_status.hpp"
#include "kvn/client/core/api_error.hpp"
#include "kvn/client/core/broker.hpp"
#include "kvn/client/core/node_directory.hpp"
#include "kvn/client/core/ring_client.hpp"
#include "kvn/client/core/tracker.hpp"
#include "kvn/client/timeseries/results.hpp"
#include "kvn/client/core/uri.hpp"
#include "kvn/client/config/node_config.hpp"
#include "kvn/crypto/key_pair.hpp"
#include "kvn/sys/request_deadline.hpp"

#include <oneapi/tbb/concurrent_vector.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kvn::client {

class transaction_token;
struct column_list_reply;
struct column_list_request;

// A column as the time-series operations name it: its id (the alias hash of its name, not used
// here) and its name, whose bytes the column lookup sends as they are.
struct ts_column_reference
{
    kvn::id id{};
    std::string_view name;
};

using ts_evaluation_results = tbb::concurrent_vector<ts_evaluation_result>;

class handle
{
public:
    // The longest user name the credentials accept, in bytes.
    static constexpr std::size_t max_user_name_length = 120;
    static constexpr std::uint64_t default_find_limit = 100003;

    // Allocates the key blocks, generates the session key pair and starts the broker. Throws
    // std::system_error when the keys cannot be had (guarded memory exhausted). A broker that does
    // not start is recorded (broker_start_error) and refused by the asynchronous paths
    // (asynchronous_ready). The handle passes is_valid_handle once constructed.
    explicit handle(std::int64_t timeout_seconds);
    // Fails the handle check from its first step; stops the broker, frees everything still tracked
    // (logged), wipes the keys.
    ~handle();

    handle(const handle &) = delete;
    handle & operator=(const handle &) = delete;

    // kvn_connect: parses the URI, makes its endpoints the bootstrap endpoints (empty on a parse
    // error) and connects to them.
    kvn_error_t connect(const char * uri);
    // Replaces the directory's endpoints by the set and walks the ring. Success also when the ring
    // proved unstable or the replication factor could not be read (logged): the request paths
    // connect again when they find the directory empty.
    //
    // One attempt at a time: a call that finds an attempt to the same endpoints under way waits for
    // it and takes its code, failure included, instead of trying again behind it; one that finds an
    // attempt to other endpoints waits for it to end first. Every such wait, and the wait for a key
    // change under way, ends at the calling thread's request deadline (kvn::sys::request_deadline)
    // with kvn_e_timeout.
    kvn_error_t connect_endpoints(const kvn::network::endpoint_set & endpoints);
    // connect_endpoints on the bootstrap endpoints; kvn_e_not_connected when there are none.
    kvn_error_t reconnect();
    // A copy of the bootstrap endpoints.
    kvn::network::endpoint_set bootstrap_endpoints() const;
    // When a connection attempt is under way: waits for it to end and gives its code, or
    // kvn_e_timeout once the calling thread's request deadline has passed. Nothing, at once, when
    // no attempt is under way.
    std::optional<kvn_error_t> await_connection_attempt();

    // Hands a copy of the text (with its NUL, counted in the size) to the caller through the tracker.
    kvn_error_t copy_to_api_buffer(std::string_view text, const char ** data, std::size_t * size);

    // The configuration of the node whose arc is given, read into the record.
    kvn_error_t request_node_config(const kvn::chord::arc & node_arc, kvn::config::node_config & config);

    // The status of one node, asked at the endpoint its own arc names; written only on success.
    kvn_error_t get_node_status(const kvn::chord::node_info & node, kvn::admin::node_status & status);
    // The node's arc; a connection failure drops the node from the directory.
    kvn_error_t ping_node(const kvn::chord::node_info & node, kvn::chord::arc & out);
    // One chord message to the node; a connection failure drops the node. The code is untranslated.
    operation_result send_client_request(const kvn::chord::node_info & node, const kvn::chord::chord_message & request,
                                         kvn::chord::chord_message & reply);
    // A transaction stamp from the node; an all-zero stamp with the code on failure.
    static std::pair<kvn::uuid, kvn_error_t> request_timestamp(handle * h, const kvn::chord::node_info & node);

    // Sends every node group of the token to its node as one vector of carrier requests: on this
    // thread for a single target, else in parallel on the multiplexer, the nodes in an order drawn
    // from the shuffle generator, each awaited in bounded time. The first failing node in that
    // order decides the (internal) result. The policy data is shared with the per-node completions.
    // Instantiated for commit_batch_policy and update_results_batch_policy (batch.cpp).
    template <typename Policy>
    error_code dispatch_carrier_batch(transaction_token & token, const std::shared_ptr<typename Policy::data> & data);
    template <typename Policy>
    error_code send_single_node_batch(transaction_token & token, const kvn::chord::node_info & target,
                                      const std::shared_ptr<typename Policy::data> & data);

    // The column list of the request's table, from the node that owns it (column_list.hpp). Connects
    // first when the directory is empty. The reply keeps the payload buffer whenever the node sent
    // a carrier reply, also when it carries an error.
    kvn_error_t run_column_list_request(column_list_reply & reply, const column_list_request & request);

    // Time series (ts_operations.hpp). Each returns a kvn_error_t; the caller's token is only
    // read. The column lookup asks the node that owns the series for a column's type and handle;
    // `entry` gets the stamp record that the reply carries.
    kvn_error_t lookup_column(ts_column_description & column, kvn::uuid & entry, const kvn::id & series,
                              std::string_view name);
    kvn_error_t lookup_ts_column(const kvn::id & series, const ts_column_reference & column,
                                 ts_column_description & description, kvn::uuid & entry);

    kvn_error_t ts_double_aggregate(const transaction_token & token, const kvn::id & series,
                                    const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                    kvn_ts_double_aggregation_t * aggregations);
    kvn_error_t ts_blob_aggregate(const transaction_token & token, const kvn::id & series,
                                  const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                  kvn_ts_blob_aggregation_t * aggregations);
    kvn_error_t ts_int64_aggregate(const transaction_token & token, const kvn::id & series,
                                   const ts_column_reference & column, std::uint8_t expected_type, std::uint64_t count,
                                   kvn_ts_int64_aggregation_t * aggregations);
    kvn_error_t ts_timestamp_aggregate(const transaction_token & token, const kvn::id & series,
                                       const ts_column_reference & column, std::uint8_t expected_type,
                                       std::uint64_t count, kvn_ts_timestamp_aggregation_t * aggregations);

    // The column was looked up before: its handle is (handle_first, handle_second). The list must
    // hold exactly one record.
    kvn_error_t ts_double_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                     std::uint64_t handle_first, std::uint8_t column_type,
                                                     std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                     std::uint64_t count, kvn_ts_double_aggregation_t * aggregations);
    kvn_error_t ts_blob_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                   std::uint64_t handle_first, std::uint8_t column_type,
                                                   std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                   std::uint64_t count, kvn_ts_blob_aggregation_t * aggregations);
    kvn_error_t ts_int64_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                    std::uint64_t handle_first, std::uint8_t column_type,
                                                    std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                    std::uint64_t count, kvn_ts_int64_aggregation_t * aggregations);
    kvn_error_t ts_timestamp_apply_bitmap_and_aggregate(const transaction_token & token, const kvn::id & series,
                                                        std::uint64_t handle_first, std::uint8_t column_type,
                                                        std::uint64_t handle_second, const ts_evaluation_results & rows,
                                                        std::uint64_t count, kvn_ts_timestamp_aggregation_t * aggregations);

    // The request records come from the preparations below.
    ts_get_ranges_request prepare_ts_get_ranges_request(const kvn::id & series, const ts_column_reference & column,
                                                        std::uint8_t expected_type);
    ts_bitmap_ranges_request prepare_ts_bitmap_ranges_request(const kvn::id & series, const ts_column_reference & column,
                                                              std::uint8_t expected_type);
    kvn_error_t ts_double_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                     ts_ranges<double> & points);
    kvn_error_t ts_blob_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                   ts_ranges<kvn::shared_buffer> & points);
    kvn_error_t ts_int64_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                    ts_ranges<std::int64_t> & points);
    kvn_error_t ts_timestamp_get_ranges(const transaction_token & token, const ts_get_ranges_request & request,
                                        ts_ranges<kvn::timespec> & points);
    kvn_error_t ts_double_get_ranges_with_bitmaps(const transaction_token & token, const ts_bitmap_ranges_request & request,
                                                  ts_ranges<double> & points);
    kvn_error_t ts_blob_get_ranges_with_bitmaps(const transaction_token & token, const ts_bitmap_ranges_request & request,
                                                ts_ranges<kvn::shared_buffer> & points);
    kvn_error_t ts_int64_get_ranges_with_bitmaps(const transaction_token & token, const ts_bitmap_ranges_request & request,
                                                 ts_ranges<std::int64_t> & points);
    kvn_error_t ts_timestamp_get_ranges_with_bitmaps(const transaction_token & token,
                                                     const ts_bitmap_ranges_request & request,
                                                     ts_ranges<kvn::timespec> & points);

    // Evaluates a single-column condition on every node into row selections. The condition type
    // has its ts_condition_traits, which also name the type of the column's identifier; the
    // identifier's name is sent with its terminating NUL.
    template <typename Condition>
    using ts_identifier = typename ts_condition_traits<Condition>::identifier;
    template <typename Condition>
    kvn_error_t ts_evaluate_expression(const transaction_token & token, const kvn::id & series,
                                       const ts_identifier<Condition> & column, std::uint8_t expected_type,
                                       std::uint64_t count, const kvn::time::interval * intervals,
                                       const Condition & where, ts_evaluation_results & results);
    template <typename Condition>
    ts_evaluate_request<Condition> prepare_ts_evaluate_request(const kvn::id & series,
                                                               const ts_identifier<Condition> & column,
                                                               std::uint8_t expected_type);
    template <typename Condition>
    kvn_error_t run_ts_evaluate_request(const transaction_token & token, const ts_evaluate_request<Condition> & request,
                                        ts_evaluation_results & results);

    // One tracked C array for every point of the ranges (null and 0 for none).
    template <typename Value, typename Point>
    kvn_error_t allocate_ts_points(const ts_ranges<Value> & ranges, Point *& points, std::uint64_t & count)
    {
        return allocate_point_array(_tracker, ranges, points, count);
    }

    // The keys (kvn_set_cluster_public_key, kvn_set_user_credentials). Each success drops the
    // pooled sessions and the cached ring; a failure leaves the handle's keys as they were.
    kvn_error_t set_cluster_public_key(std::string_view key_text);
    kvn_error_t set_user_credentials(std::string_view user_name, std::string_view secret_key_text);

    // Whether the asynchronous paths can run: the broker's start error, translated, while it is
    // not running.
    kvn_error_t asynchronous_ready() const;
    const error_code & broker_start_error() const noexcept { return _broker_start_error; }

    // Draws of the two generators; safe from any thread.
    std::uint32_t next_node_choice() noexcept;
    std::uint64_t next_shuffle() noexcept;

    std::uint32_t replication_factor() const noexcept { return _replication_factor.load(std::memory_order_relaxed); }
    std::uint64_t find_limit() const noexcept { return _find_limit; }

    kvn::network::client::broker & broker() noexcept { return _broker; }
    kvn::chord::ring_client & ring() noexcept { return _ring; }
    node_directory & directory() noexcept { return _directory; }
    client::tracker & tracker() noexcept { return _tracker; }
    const kvn::network::client::credentials & credentials() const noexcept { return _credentials; }
    const kvn::network::client::security_options & security() const noexcept { return _security; }

    // True when the directory holds at least one arc (shared lock).
    bool connected();
    // Forgets every arc (exclusive lock).
    void clear_directory();

    // Its cluster could not be reached, or did not answer: what the handle knows of it (the ring,
    // the idle sessions) is not to be trusted any more, and the handle is to be set up again, as a
    // new one would be, by the next request (forget_cluster, then a connection). Lock-free; the mark
    // stays until taken.
    void mark_for_set_up() noexcept { _set_up_due.store(true, std::memory_order_release); }
    bool set_up_due() const noexcept { return _set_up_due.load(std::memory_order_acquire); }
    // Whether the handle was marked, the mark taken: only one of the callers that race for it sees true.
    bool take_set_up_mark() noexcept { return _set_up_due.exchange(false, std::memory_order_acq_rel); }
    // Forgets the ring and the idle sessions, so that the next connection starts from the bootstrap
    // endpoints; the keys and the broker stay. Waits for a connection or key change under way, up to
    // the calling thread's request deadline (kvn_e_timeout).
    kvn_error_t forget_cluster();

private:
    // A connection under way: the endpoints it connects to and, once it has ended, its code.
    struct connection_attempt
    {
        kvn::network::endpoint_set endpoints;
        bool ended{false};
        kvn_error_t code{kvn_e_ok};
    };

    kvn_error_t connect_once(const kvn::network::endpoint_set & endpoints);
    kvn_error_t connect_locked(const kvn::network::endpoint_set & endpoints);
    void forget_sessions_and_ring();

    // handle_magic while alive, handle_destroyed_magic once destroyed: what a memory dump shows.
    // The handle check goes by the registry of live handles and never reads it.
    std::uint32_t _magic{handle_magic};
    kvn::network::client::credentials _credentials;
    kvn::network::client::security_options _security;
    kvn::network::client::broker _broker;
    error_code _broker_start_error{};
    kvn::chord::ring_client _ring;
    node_directory _directory;
    client::tracker _tracker;
    // Serialises key changes and connections. Taken before the directory's lock and the
    // credentials' keys_mutex, never after either. Sessions read the keys under keys_mutex alone;
    // everything that changes them holds both. A connection holds it across its round trips, so
    // waits for it are bounded by the request deadline.
    kvn::sys::deadline_mutex _connection_mutex;
    // The attempt under way, if any (connect_once); _attempt_ended tells its end to those waiting.
    std::mutex _attempt_mutex;
    std::condition_variable _attempt_ended;
    std::shared_ptr<connection_attempt> _attempt;
    // Guards the bootstrap endpoints; never held across a round trip.
    mutable std::mutex _bootstrap_mutex;
    kvn::network::endpoint_set _bootstrap;
    std::atomic<bool> _set_up_due{false};
    std::atomic<std::uint32_t> _replication_factor{1};
    std::atomic<std::uint32_t> _node_choice{1};
    std::atomic<std::uint64_t> _shuffle{0};
    std::uint64_t _find_limit{default_find_limit};
};

// How a new handle gets the guarded blocks of a key pair (key_pair::allocate unless replaced).
using key_allocator = error_code (*)(kvn::crypto::key_pair & keys) noexcept;
// Test seam: replaces the key allocator of handles constructed from now on (nullptr restores the
// default) and returns the previous one.
key_allocator set_key_allocator(key_allocator allocator) noexcept;

// Whether an exchange's error shows that the connection to the node failed: network and protocol
// errors, and connections aborted, refused, reset or whose host is unreachable.
bool is_connection_failure(const error_code & ec) noexcept;

// Seeds of the generators (a node-choice seed is never 0).
std::uint32_t node_choice_seed(std::uint32_t random_draw) noexcept;

// A draw in [0, bound) from the minimal-standard generator behind `next`; with bound 0, one draw.
template <typename Next>
std::uint32_t weighted_pick_draw(Next && next, std::uint32_t bound)
{
    // The generator yields 1 .. 2^31 - 2; values past the last whole multiple of the bound are
    // rejected so that every result is equally likely.
    constexpr std::uint32_t span = 0x7FFFFFFEu;
    if (bound == 0) return next();
    const std::uint32_t limit = span - span % bound;
    for (;;)
    {
        const std::uint32_t v = next() - 1;
        if (v < limit) return v % bound;
    }
}

} // namespace kvn::client

using kvn_handle_t = kvn::client::handle *;

kvn_error_t kvn_connect(kvn_handle_t handle, const char * uri);
// The arc of the node at the endpoint.
kvn_error_t kvn_node_topology(kvn_handle_t handle, const kvn::network::endpoint & node, kvn::chord::arc * out);
// The configuration of the node at the endpoint.
kvn_error_t kvn_node_config(kvn_handle_t handle, const kvn::network::endpoint & node, kvn::config::node_config * out);

// The key texts ('P' or 'S' and the Base64 key) are byte strings with a length.
kvn_error_t kvn_set_cluster_public_key(kvn_handle_t handle, const char * key_text, std::size_t key_length);
kvn_error_t kvn_set_user_credentials(kvn_handle_t handle, const char * user_name, std::size_t user_name_length,
                                     const char * secret_key_text, std::size_t key_length);

// The content of the entry with the id: null and 0 for an empty entry; otherwise the bytes
// (decompressed when stored compressed), which stay the handle's until released through its tracker.
kvn_error_t kvn_blob_get(kvn_handle_t handle, const kvn::id * key, const void ** content, std::uint64_t * content_length,
                         std::uint64_t first_argument, std::uint64_t second_argument);
