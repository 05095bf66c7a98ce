#pragma once

// A simulated cluster: one object plays a ring of nodes, each listening on its own TCP port, and
// answers the messages that the client library sends to cluster nodes.
//
//     kvn::simcluster::cluster ring(3);                        // ephemeral loopback ports
//     if (auto ec = ring.start()) ...;                         // binds every node, starts its threads
//     auto ep = ring.at(0).listening_endpoint();               // connect a client here
//     ring.at(1).set_fault(kvn::simcluster::fault::silent);    // node 1 stops answering
//     ring.stop();                                             // closes everything, joins the threads
//
// Every node has its own id (kvn::positional_id 1/N ... N/N) and its arc on the ring (predecessor,
// itself, successor). Any node answers for any id with the arc of the id's owner, as the ring walk
// of the client expects.
//
// Threads: each node answers on its own, as the nodes of a cluster do. A node's listener and
// connections live on its I/O thread; its requests are answered on threads of its own, one per
// request being answered (up to 64, then requests wait for one), so that a node building a large
// reply holds up neither the other nodes nor its own other connections. A connection's requests are
// answered one after another. Handlers thus run on many threads at once: what they share must be
// safe for that (the cluster's own state is).
//
// Entries: the ring keeps blobs in memory by id, as they are stored (plain, or compressed with the
// payload header). The entry get (message 1) is answered by the key's owner with the stored bytes,
// or with kernel error 1 (alias not found) for an unknown id; a node that does not own the key (and
// is not one of its replicas for a request that allows them) answers with the owner's arc instead.
//
// Transactions: a transaction state request (message 8, one byte: 2 commit, 3 roll back) is answered
// with success by whichever node gets it and recorded (transaction_states()).
//
// Time series: see ts_store.hpp. The column lookup (116) and the column list (117) are routed like
// the entry get: a node that does not own the table's id answers with the owner's arc.
//
// Administration: the node status (message 21) is answered with node_status_of(i) in its wire form;
// the configuration request with the node's configuration JSON text (config_json_of(i)).
//
// Wire: every message travels in a frame (14 00, the LEB128 length of what follows, the content).
// When the cluster has security keys, the first frame of a connection must be the client's
// 248-byte handshake request (a raw byte string); the node answers with its 248-byte reply and
// every later frame is plain. Frames announcing more than 1 GiB, frames of another version and
// lengths without a terminating byte close the connection; nothing a peer announces is allocated
// before it arrives.
//
// Answers are looked up in two tables that callers may extend: one handler per chord message
// alternative, and, for carrier requests (alone or in a vector), one handler per request message
// id (the first two bytes of the carried payload). A chord alternative or a message id without a
// handler is answered with protocol error 2 ("not implemented"); a message that does not decode,
// with a protocol result carrying the decoder's error. Success travels as 00 00 (generic 0). A
// handler that throws gets no answer sent: the failure is logged at error level with the node and
// what was asked (on the standard error stream when the process has no logger), the connection is
// closed, and the node serves on.

#include "kvn/client/admin/node_status.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/id.hpp"
#include "kvn/serialization/codec.hpp"
#include "kvn/simcluster/entry_store.hpp"
#include "kvn/simcluster/ts_store.hpp"
#include "kvn/sys/turn_gate.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvn::simcluster {

using endpoint = boost::asio::ip::tcp::endpoint;
using kvn::serialization::const_range;

struct security_keys; // security.hpp

// Misbehaviours a node can be switched into, each on its own, at any time.
enum class fault : unsigned
{
    wrong_alternative,   // a chord reply of the wrong kind: a carrier reply where something else is due
                         // (a ping is answered with a carrier reply), an arc where carrier replies are due
    trailing_bytes,      // three bytes EE EE EE after the reply's message, counted in the frame length
    oversized_reply,     // reply frames announce 2^30 + 1 bytes (more than 1 GiB); the real content follows
    close_after_request, // a connection is closed as soon as a request frame has been read, unanswered
    close_idle,          // connections are closed whenever they wait between requests: the idle ones at
                         // once when the switch is set, the others as soon as their reply is written
    silent,              // request frames are read and never answered; the connection stays open
    wrong_version,       // reply frames open with version 21 (15 00)
    short_vector,        // a vector of carrier replies comes with its last reply left out
    close_mid_reply,     // the first half of a reply frame is written, then the connection is closed
};
inline constexpr std::size_t fault_count = 9;

// How the nodes answer the time-series requests about one series (its column lookup and its reads).
enum class series_fault : unsigned
{
    none,
    refuse, // answered with kernel error 25 (access denied)
    silent, // never answered; the connection stays open
};

// Thrown by a handler whose request gets no answer at all: the node reads on and sends nothing.
struct unanswered
{
};

// The three bytes that the trailing-bytes fault appends.
inline constexpr std::uint8_t trailing_byte = 0xEE;
inline constexpr std::size_t trailing_byte_count = 3;
// The frame length that the oversized-reply fault announces.
inline constexpr std::uint64_t oversized_frame_length = (std::uint64_t{1} << 30) + 1;

// The hex log keeps the most recent frames, each cut after this many bytes.
inline constexpr std::size_t max_logged_frames = 1024;
inline constexpr std::size_t max_logged_frame_bytes = 16384;

// Upper-case hex bytes separated by single blanks: "14 00 01 00".
std::string to_hex(const_range bytes);

namespace detail {
class node_server;
class connection;
class port_hold;
class thread_clocks;
} // namespace detail

class cluster;

// Installs the answers of the entry store (entry_answers.cpp).
void install_entry_handlers(cluster & ring);

// One node of the ring. Observers and switches may be used from any thread.
class node
{
public:
    node(cluster & ring, std::size_t index, const kvn::id & id);
    ~node();
    node(const node &) = delete;
    node & operator=(const node &) = delete;

    std::size_t index() const noexcept { return _index; }
    const kvn::id & id() const noexcept { return _id; }
    // The listening endpoint; unspecified before the cluster has started.
    endpoint listening_endpoint() const;
    kvn::chord::node_info info() const { return {_id, listening_endpoint()}; }
    // Predecessor, this node, successor.
    kvn::chord::arc arc() const;

    // Takes effect for the next frame the node reads or writes. Setting close_idle on a running
    // node also closes its idle connections before it returns; one still finishing its reply write
    // is closed when that write ends, even if the switch has been turned off meanwhile.
    void set_fault(fault f, bool on = true);
    bool has_fault(fault f) const noexcept;
    void clear_faults();

    // Every reply of the node is written this long after its request was read (0: at once), while
    // the other nodes answer as usual. Requests that arrive meanwhile wait their turn.
    void set_reply_delay(std::chrono::milliseconds delay) noexcept { _reply_delay_ms.store(delay.count()); }
    std::chrono::milliseconds reply_delay() const noexcept { return std::chrono::milliseconds(_reply_delay_ms.load()); }

    // Takes the node down for good while the others run on: its listener and connections close, so
    // connections to it are refused. When it returns every connection the node had is closed, those
    // it was still accepting included, so that nothing answers a request sent after it, on a new
    // connection or an old one (unless called on the node's I/O thread, which cannot wait for the
    // ones being accepted). A reply being made meanwhile is dropped unsent. The node's place on the
    // ring stays (the others still name it).
    // Its port stays bound, never listening, until the node listens there again or the cluster
    // starts again or is gone: no other socket can take it meanwhile (none but one that sets
    // SO_REUSEPORT as the same user), so a test that expects the port to refuse finds it refusing.
    void shut_down();
    // Brings a node that was shut down back on the endpoint it had, with no connection open. A node
    // that is listening is left alone. Invalid argument while the cluster is not running; the bind
    // error when the port cannot be had.
    error_code restart();

    // Every frame received since the start (or the last clear), oldest first, as to_hex text. A frame
    // refused at its head is logged with the bytes received up to the refusal.
    std::vector<std::string> received_frames() const;
    void clear_received_frames();

    // Connections accepted since the start.
    std::uint64_t accepted_connections() const noexcept { return _accepted.load(); }
    // Connections open right now.
    std::uint64_t open_connections() const noexcept { return _open.load(); }

    // The turns the node's heavy answers (reads of a large table) wait for, while the node runs
    // (null otherwise): its share of the processors the process may use.
    kvn::sys::turn_gate * heavy_turns() noexcept;

private:
    friend class cluster;
    friend class detail::node_server;
    friend class detail::connection;

    void log_frame(const_range bytes);

    cluster & _ring;
    const std::size_t _index;
    const kvn::id _id;
    endpoint _endpoint;
    std::atomic<std::uint32_t> _faults{0};
    std::atomic<std::int64_t> _reply_delay_ms{0};
    std::atomic<std::uint64_t> _accepted{0};
    std::atomic<std::uint64_t> _open{0};
    mutable std::mutex _log_mutex;
    std::deque<std::string> _log;
    std::unique_ptr<detail::node_server> _server;
    // The node's port while the node is down (shut_down).
    std::unique_ptr<detail::port_hold> _hold;
};

// Bytes that the views of a reply point at, kept until the reply is written.
class reply_storage
{
public:
    // Keeps the bytes and returns a view of them that stays valid while the storage lives.
    const_range keep(std::vector<std::uint8_t> bytes);

    // Keeps the node's turn for a heavy answer until the reply's frame is made of the views.
    void hold(kvn::sys::turn t) noexcept { _turn = std::move(t); }
    bool holds_turn() const noexcept { return static_cast<bool>(_turn); }

private:
    std::deque<std::vector<std::uint8_t>> _blocks;
    kvn::sys::turn _turn;
};

// A transaction state request as a node received it: which node, the entry, the request's index
// and stamp, and the state asked for (2 commit, 3 roll back).
struct transaction_state_event
{
    std::size_t node{0};
    kvn::id key{};
    std::uint64_t request_id{0};
    kvn::uuid stamp{};
    std::uint8_t state{0};
};

// What a handler knows of the request it answers.
struct request_context
{
    cluster & ring;
    node & self;
    reply_storage & storage;
};

// Answers one chord message with one chord message.
using chord_handler = std::function<kvn::chord::chord_message(request_context &, const kvn::chord::chord_message &)>;

// Fills the result of one carrier request. `arguments` holds the request message after its id.
// The cluster fills the rest of the carrier reply (target, stamp, request id).
using request_handler = std::function<void(request_context &, const kvn::chord::chord_carrier_request &,
                                           kvn::serialization::input_range & arguments, kvn::protocol::result &)>;

struct cluster_options
{
    std::size_t nodes = 3;
    std::string host = "127.0.0.1";
    // 0: ports chosen by the system. Otherwise node i listens on base_port + i.
    std::uint16_t base_port = 0;
    // With base_port 0: the first node takes a port of the system's choice and the others the
    // ports that follow it (tried again on another port when one of them is taken).
    bool consecutive_ports = false;
    // The value of the replication factor reply.
    std::uint64_t replication_factor = 1;
    // With keys, every connection starts with the handshake; without, frames are plain from the start.
    std::shared_ptr<const security_keys> security;
};

inline constexpr std::size_t max_nodes = 1024;

class cluster
{
public:
    explicit cluster(cluster_options options = {});
    // n nodes on ports of the system's choice, with the other settings at their defaults.
    explicit cluster(std::size_t nodes);
    ~cluster();
    cluster(const cluster &) = delete;
    cluster & operator=(const cluster &) = delete;

    // Binds every node and starts its I/O thread. Invalid argument for 0 or more than max_nodes
    // nodes or a host that is not a numeric address; the bind error when a port cannot be had (then
    // nothing is left listening). Starting a running cluster is an invalid argument. The ports of
    // an earlier run are given up first; the nodes take new ones as the first start did.
    error_code start();
    // After a start that failed on a port: the endpoint that could not be had (port 0 when the
    // system was to pick it); nothing after one that failed before it asked for a port.
    std::optional<endpoint> refused_endpoint() const;
    // Closes every listener and connection and joins the nodes' threads, once the answers being made
    // are done. Idempotent; safe while other threads use the cluster (their calls that wait for a
    // node's I/O thread return: refused once the stop has begun). Not to be called from a handler.
    // Every node keeps its port as one shut down does, until the cluster starts again or is gone.
    void stop();
    bool running() const noexcept { return _running.load(); }

    std::size_t size() const noexcept { return _nodes.size(); }
    node & at(std::size_t i) { return *_nodes.at(i); }
    const node & at(std::size_t i) const { return *_nodes.at(i); }
    std::vector<endpoint> endpoints() const;

    // The arc of node i, and the arc of the node that owns an id: the first node whose id is not
    // below it, or the first node when every id is below it.
    kvn::chord::arc arc_of(std::size_t i) const;
    std::size_t owner_of(const kvn::id & id) const noexcept;

    void set_replication_factor(std::uint64_t value) noexcept { _replication_factor.store(value); }
    std::uint64_t replication_factor() const noexcept { return _replication_factor.load(); }

    // Replace or add entries of the answer tables; usable while running.
    void set_chord_handler(kvn::chord::message_index alternative, chord_handler handler);
    void set_request_handler(std::uint16_t message_id, request_handler handler);
    // The handler of a message id (empty when none), so that a replacement can wrap it.
    request_handler request_handler_for(std::uint16_t message_id) const;

    const security_keys * security() const noexcept { return _options.security.get(); }

    // The answer to one decoded chord message, as a node of this cluster gives it (faults aside).
    kvn::chord::chord_message answer(node & self, const kvn::chord::chord_message & request, reply_storage & storage);

    // Blobs by id, as stored. put_blob with an alias hashes it as the client does; `compress` stores
    // the content compressed when that makes it shorter.
    void put_blob(const kvn::id & key, std::vector<std::uint8_t> stored);
    kvn::id put_blob(std::string_view alias, std::string_view content, bool compress = false);
    bool erase_blob(const kvn::id & key);
    std::optional<std::vector<std::uint8_t>> stored_blob(const kvn::id & key) const;
    std::size_t blob_count() const;

    // Whether node i answers a request about the key: it owns it, or `replica_allowed` and it is one
    // of the replication-factor nodes from the owner on.
    bool serves(std::size_t i, const kvn::id & key, bool replica_allowed) const noexcept;
    // Whether carrier requests of the message id are answered only by the nodes that serve the key.
    bool routed(std::uint16_t message_id) const;

    // The time series the nodes keep (ts_store.hpp); requests 113 to 126 and the column list (117)
    // are answered from it.
    ts_store & time_series() noexcept { return *_time_series; }

    // Entries of every type, tags and tag links (entry_store.hpp); the entry metadata (2), the
    // prefix listing (10) and the prefix count (15) are answered from it.
    entry_store & entries() noexcept { return *_entries; }
    const entry_store & entries() const noexcept { return *_entries; }
    const ts_store & time_series() const noexcept { return *_time_series; }

    // Switches the answers about one series (series_fault); none restores them.
    void set_series_fault(const kvn::id & series, series_fault f);
    series_fault series_fault_of(const kvn::id & series) const;

    // The status node i reports: deterministic values, its endpoint and id.
    kvn::admin::node_status node_status_of(std::size_t i) const;
    // The configuration text node i sends; replaced for every node by set_config_json.
    std::string config_json_of(std::size_t i) const;
    void set_config_json(std::optional<std::string> text);

    // The transaction state requests (message 8) answered so far, oldest first. A state other than
    // 2 or 3 is answered with protocol error 2 and not recorded.
    std::vector<transaction_state_event> transaction_states() const;
    void clear_transaction_states();

    // Stamps for the timestamp request: value_a counts up across the cluster.
    kvn::uuid next_stamp(const node & self) noexcept;

    // The processor time the nodes' threads have taken since the cluster was made: what the
    // simulated cluster costs a process that runs it beside other work.
    std::chrono::nanoseconds cpu_time() const;

private:
    friend class detail::node_server;
    friend class node;

    // Runs f on the node's I/O thread and waits for it; at once when called on that thread. False,
    // with f not run, while the cluster is not running or is stopping. A stop lets every f handed
    // over before it run first, so no caller is left waiting. What f throws reaches the caller.
    bool run_on_node_thread(node & n, const std::function<void()> & f);

    chord_handler chord_handler_for(kvn::chord::message_index alternative) const;
    kvn::chord::chord_carrier_reply answer_carrier(request_context & context,
                                                   const kvn::chord::chord_carrier_request & request);
    void install_default_handlers();

    cluster_options _options;
    std::vector<std::unique_ptr<node>> _nodes;
    std::atomic<std::uint64_t> _replication_factor;
    std::atomic<std::uint64_t> _stamp_counter{0};

    mutable std::mutex _handlers_mutex;
    std::array<chord_handler, kvn::chord::alternative_count> _chord_handlers;
    std::map<std::uint16_t, request_handler> _request_handlers;
    // Request messages that only the key's owner (or a replica) answers.
    std::set<std::uint16_t> _routed_messages;

    mutable std::mutex _data_mutex;
    std::map<kvn::id, std::vector<std::uint8_t>> _blobs;
    std::optional<std::string> _config_json;
    std::vector<transaction_state_event> _transaction_states;
    std::unique_ptr<ts_store> _time_series;
    std::map<kvn::id, series_fault> _series_faults;
    std::unique_ptr<entry_store> _entries;

    // Start and stop one at a time; _started and _refused are touched only under this lock.
    mutable std::mutex _life_mutex;
    std::optional<endpoint> _refused;
    bool _started{false};
    // Work handed to a node's I/O thread is posted under this lock, and only while _running: a stop
    // clears _running under it, so everything posted before comes ahead of the stop's own handler
    // and runs before the loop ends.
    std::mutex _post_mutex;
    std::atomic<bool> _running{false};
    std::unique_ptr<detail::thread_clocks> _clocks;
};

} // namespace kvn::simcluster
