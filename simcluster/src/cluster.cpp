/*
 * Simulates a ring of nodes in one process: each node has an id that grows with its position and,
 * while the cluster runs, a server with its own I/O thread that answers chord messages. `start`
 * binds every node's port, either a fixed consecutive range or a system-picked range that is
 * retried, then starts the threads; `stop` closes everything on those threads and joins them. An
 * incoming chord message goes through `answer` to a handler from the chord table; carrier requests
 * go through `answer_carrier`, which reads the carried message id and calls the request handler
 * stored for it. Blobs, series faults, transaction records and the time-series and entry stores
 * are shared by all nodes. `owner_of` and `serves` decide which node answers a key.
 */
#include "kvn/simcluster/cluster.hpp"

#include "node_errors.hpp"
#include "node_server.hpp"

#include "kvn/alias.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/compression.hpp"
#include "kvn/id_text.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/simcluster/node_status_writer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

namespace kvn::simcluster {

namespace asio = boost::asio;
using kvn::chord::message_index;

namespace {

// 2024-01-01T00:00:00Z in 100-ns ticks since 1970.
constexpr std::int64_t demo_startup_ticks = 1704067200LL * 10'000'000;

// Each fault value is a bit position in a node's `_faults` mask, so several faults can be on at
// once; value 3 gives the mask 0b1000.
std::uint32_t fault_bit(fault f) noexcept { return std::uint32_t{1} << static_cast<unsigned>(f); }

// Nanoseconds since 2008-01-01T00:00:00Z, the epoch of the nodes' time points.
std::uint64_t node_time_now() noexcept
{
    using namespace std::chrono;
    // `sys_days` counts days from 1970. Subtracting this point from now gives the time since 2008
    // as a signed duration, which is then cast to unsigned nanoseconds.
    constexpr auto epoch_2008 = sys_days{year{2008} / January / 1};
    const auto since = system_clock::now() - system_clock::time_point(epoch_2008);
    return static_cast<std::uint64_t>(duration_cast<nanoseconds>(since).count());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// node

node::node(cluster & ring, std::size_t index, const kvn::id & id) : _ring(ring), _index(index), _id(id) {}

node::~node() = default;

endpoint node::listening_endpoint() const { return _endpoint; }

// Null while the node has no server, that is before `start` and after `stop` or a failed start.
kvn::sys::turn_gate * node::heavy_turns() noexcept { return _server ? &_server->heavy : nullptr; }

// Predecessor, self and successor, taken from the ring's order of nodes.
kvn::chord::arc node::arc() const { return _ring.arc_of(_index); }

void node::set_fault(fault f, bool on)
{
    // The bit is flipped atomically, so node threads that test faults never need a lock.
    if (on)
        _faults.fetch_or(fault_bit(f));
    else
        _faults.fetch_and(~fault_bit(f));
    // Only `close_idle` acts at once, on the node's thread. Turning it off reopens nothing, and
    // when the cluster is not running nothing is closed.
    if (on && f == fault::close_idle)
    {
        _ring.run_on_node_thread(*this, [this] {
            if (_server) _server->close_idle_connections();
        });
    }
}

bool node::has_fault(fault f) const noexcept { return (_faults.load() & fault_bit(f)) != 0; }

// Clears every fault bit in one store.
void node::clear_faults() { _faults.store(0); }

void node::shut_down()
{
    // The close runs on the node's I/O thread. If the cluster is not running, `ran` is false and
    // nothing is closed.
    const bool ran = _ring.run_on_node_thread(*this, [this] {
        if (_server) _server->close_all();
    });
    // A connection that the I/O thread accepted just before the listener closed waits in its queue,
    // behind the close, to be taken up; it is closed unserved when its turn comes. Everything queued
    // by then runs ahead of this second turn, so that when it is over nothing of the node is open but
    // the hold of its port.
    if (ran) _ring.run_on_node_thread(*this, [] {});
}

error_code node::restart()
{
    error_code result;
    // Reopens only a server that is stopping. A running node, or one without a server, is left
    // alone and `result` stays empty (success). `invalid_argument` is returned only when the
    // cluster is not running.
    const bool ran = _ring.run_on_node_thread(*this, [this, &result] {
        if (!_server || !_server->stopping) return;
        result = _server->open(_endpoint, true);
        if (result) return;
        // The port's hold is dropped only after the reopen succeeded; when the open fails the node
        // keeps its hold.
        _hold.reset();
        _server->stopping = false;
        _server->start_accepting();
    });
    return ran ? result : invalid_argument();
}

std::vector<std::string> node::received_frames() const
{
    std::lock_guard lock(_log_mutex);
    // A copy taken under the lock, oldest frame first.
    return {_log.begin(), _log.end()};
}

void node::clear_received_frames()
{
    std::lock_guard lock(_log_mutex);
    _log.clear();
}

void node::log_frame(const_range bytes)
{
    // The hex text is made outside the lock. At most `max_logged_frame_bytes` bytes are shown, and
    // " ..." marks a frame that was cut.
    std::string text = to_hex(bytes.first(std::min(bytes.size(), max_logged_frame_bytes)));
    if (bytes.size() > max_logged_frame_bytes) text += " ...";
    std::lock_guard lock(_log_mutex);
    // The log keeps at most `max_logged_frames` entries, dropping the oldest first.
    if (_log.size() == max_logged_frames) _log.pop_front();
    _log.push_back(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// reply storage

const_range reply_storage::keep(std::vector<std::uint8_t> bytes)
{
    _blocks.push_back(std::move(bytes));
    // The returned range points into the kept block, so it stays usable as long as this storage
    // holds that block.
    return const_range(_blocks.back().data(), _blocks.back().size());
}

// ---------------------------------------------------------------------------------------------
// cluster

cluster::cluster(cluster_options options)
    : _options(std::move(options))
    , _replication_factor(_options.replication_factor)
    , _clocks(std::make_unique<detail::thread_clocks>())
{
    // The node count is capped at `max_nodes` here; `start` rejects an out-of-range count.
    const std::size_t n = std::min(_options.nodes, max_nodes);
    _nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) _nodes.push_back(std::make_unique<node>(*this, i, kvn::positional_id(i + 1, n)));
    // Both stores ask the cluster which node owns an id. The cluster owns them, so the captured
    // `this` outlives the stores.
    _time_series = std::make_unique<ts_store>([this](const kvn::id & id) { return owner_of(id); });
    _entries = std::make_unique<entry_store>([this](const kvn::id & id) { return owner_of(id); });
    install_default_handlers();
    install_entry_handlers(*this);
}

// Default options except for the node count.
cluster::cluster(std::size_t nodes) : cluster([nodes] {
    cluster_options options;
    options.nodes = nodes;
    return options;
}())
{
}

// Stopping here joins every node thread before the members they use are destroyed.
cluster::~cluster() { stop(); }

std::optional<endpoint> cluster::refused_endpoint() const
{
    std::lock_guard life(_life_mutex);
    return _refused;
}

error_code cluster::start()
{
    std::lock_guard life(_life_mutex);
    if (_started) return invalid_argument();
    _refused.reset();
    // Example: base port 65534 with 3 nodes needs 65534 to 65536, and 65536 fails the range check,
    // so the call returns `invalid_argument`. An unparsable host is refused the same way, before
    // any port is bound and without a refused endpoint.
    if (_options.nodes == 0 || _options.nodes > max_nodes) return invalid_argument();
    if (_options.base_port != 0 && _options.base_port + _options.nodes - 1 > 65535) return invalid_argument();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(_options.host, ec);
    if (ec) return invalid_argument();

    // Drops any port hold left from an earlier run, so that the new servers can bind those ports.
    for (auto & n : _nodes) n->_hold.reset();
    for (auto & n : _nodes) n->_server = std::make_unique<detail::node_server>(*n, *this, *_clocks);

    auto close_listeners = [this] {
        for (auto & n : _nodes) n->_server->close_listener();
    };
    // Binds nodes `first` onward: node i gets `port + (i - first)`, or port 0 (any) for every node
    // when `port` is 0. The first failure records its endpoint in `_refused` and stops the loop.
    auto bind_from = [&](std::size_t first, std::uint16_t port) -> error_code {
        for (std::size_t i = first; i < _nodes.size(); ++i)
        {
            const auto p = port == 0 ? 0 : static_cast<std::uint16_t>(port + (i - first));
            if (auto e = _nodes[i]->_server->open(endpoint(address, p)))
            {
                _refused = endpoint(address, p);
                return e;
            }
        }
        return {};
    };

    error_code result;
    // One pass over a known range, e.g. base 2836 with 3 nodes binds 2836, 2837 and 2838.
    if (_options.base_port != 0 || !_options.consecutive_ports)
    {
        result = bind_from(0, _options.base_port);
    }
    else
    {
        // The system picks the first port; the others must follow it. When one of them is taken,
        // start again elsewhere.
        for (int attempt = 0; attempt < 64; ++attempt)
        {
            // Drops the listeners of the previous attempt before the system picks a new first
            // port.
            close_listeners();
            result = _nodes[0]->_server->open(endpoint(address, 0));
            if (result)
            {
                _refused = endpoint(address, 0);
                break;
            }
            const std::uint16_t first = _nodes[0]->_server->local_endpoint().port();
            // Example: a first port of 65534 with 3 nodes would need 65536. This is counted as "in
            // use" so that the next attempt picks again.
            if (first + _nodes.size() - 1 > 65535)
            {
                result = asio::error::address_in_use;
                continue;
            }
            result = bind_from(1, static_cast<std::uint16_t>(first + 1));
            // Success, or any error other than "address in use", ends the search. After 64 refused
            // attempts the last error is returned.
            if (result != asio::error::address_in_use) break;
        }
    }
    if (result)
    {
        // On failure no server remains and `_started` stays false; `_refused` keeps the port that
        // was refused.
        close_listeners();
        for (auto & n : _nodes) n->_server.reset();
        return result;
    }

    for (auto & n : _nodes)
    {
        // Read after binding, so nodes bound to port 0 report the port they actually got.
        // Accepting is set up on every node before any thread runs.
        n->_endpoint = n->_server->local_endpoint();
        n->_server->start_accepting();
    }
    // The ports are bound: a node whose thread cannot start leaves them to the stop that follows.
    std::size_t started = 0;
    try
    {
        // `started` counts the threads that did start. A thread that cannot be created throws
        // `std::system_error`, and then every node is closed, stopped and dropped.
        for (; started < _nodes.size(); ++started) _nodes[started]->_server->start_thread();
    }
    catch (const std::system_error & e)
    {
        for (auto & n : _nodes) n->_server->close_all();
        for (auto & n : _nodes) n->_server->stop_thread();
        for (auto & n : _nodes) n->_server.reset();
        // The failure is returned as its value in the generic category.
        return error_code(e.code().value(), boost::system::generic_category());
    }
    _started = true;
    std::lock_guard lock(_post_mutex);
    // Set under `_post_mutex`, so `run_on_node_thread` sees a running cluster only once every
    // server and thread exists.
    _running.store(true);
    return {};
}

void cluster::stop()
{
    std::lock_guard life(_life_mutex);
    // Does nothing when not started, so the destructor and a second stop are no-ops.
    if (!_started) return;
    {
        std::lock_guard lock(_post_mutex);
        // Once this is false, `run_on_node_thread` posts nothing more. Each close is queued behind
        // the tasks already posted, then the threads are joined and the servers destroyed.
        _running.store(false);
        for (auto & n : _nodes)
        {
            detail::node_server & server = *n->_server;
            asio::post(server.io, [&server] { server.close_all(); });
        }
    }
    for (auto & n : _nodes) n->_server->stop_thread();
    for (auto & n : _nodes) n->_server.reset();
    _started = false;
}

bool cluster::run_on_node_thread(node & n, const std::function<void()> & f)
{
    // The server stays while the cluster runs; a stop that takes it waits for this caller's task.
    std::unique_lock lock(_post_mutex);
    // False when the cluster is not running. Callers such as `restart` use this to tell that
    // nothing ran.
    if (!_running.load()) return false;
    detail::node_server & server = *n._server;
    if (server.on_thread())
    {
        // Already on the node's thread: waiting on a posted task there would block the very thread
        // that has to run it, so `f` runs inline.
        lock.unlock();
        f();
        return true;
    }
    // The handler shares the task, so that the task outlives the handler's last step even when the
    // caller, woken by it, has returned already.
    auto task = std::make_shared<std::packaged_task<void()>>([&f] { f(); });
    auto done = task->get_future();
    asio::post(server.io, [task] { (*task)(); });
    lock.unlock();
    // Blocks until the node thread has run `f`; an exception thrown by `f` is rethrown here.
    done.get();
    return true;
}

std::chrono::nanoseconds cluster::cpu_time() const { return _clocks->total(); }

std::vector<endpoint> cluster::endpoints() const
{
    std::vector<endpoint> result;
    result.reserve(_nodes.size());
    for (const auto & n : _nodes) result.push_back(n->listening_endpoint());
    return result;
}

kvn::chord::arc cluster::arc_of(std::size_t i) const
{
    const std::size_t n = _nodes.size();
    if (n == 0) return {};
    i %= n;
    // Wraps around, e.g. with 3 nodes and i = 0 the arc is nodes 2, 0 and 1. An empty ring gives a
    // default arc.
    return {_nodes[(i + n - 1) % n]->info(), _nodes[i]->info(), _nodes[(i + 1) % n]->info()};
}

std::size_t cluster::owner_of(const kvn::id & id) const noexcept
{
    // Ids grow with the position, so the nodes are in ring order.
    const auto it = std::lower_bound(_nodes.begin(), _nodes.end(), id,
                                     [](const std::unique_ptr<node> & n, const kvn::id & x) { return n->id() < x; });
    // The first node whose id is not below `id` owns it. An id above the last node's id wraps to
    // node 0.
    return it == _nodes.end() ? 0 : static_cast<std::size_t>(it - _nodes.begin());
}

bool cluster::routed(std::uint16_t message_id) const
{
    std::lock_guard lock(_handlers_mutex);
    return _routed_messages.count(message_id) != 0;
}

bool cluster::serves(std::size_t i, const kvn::id & key, bool replica_allowed) const noexcept
{
    const std::size_t n = _nodes.size();
    if (n == 0) return false;
    const std::size_t owner = owner_of(key);
    if (i == owner) return true;
    if (!replica_allowed) return false;
    const std::uint64_t copies = std::max<std::uint64_t>(replication_factor(), 1);
    // The owner and the next `copies - 1` nodes serve a key, and a replication factor of 0 counts
    // as 1. Example with 3 nodes, factor 2 and owner 2: node 0 gives (0+3-2)%3 = 1 < 2 and serves;
    // node 1 gives 2 and does not.
    return (i + n - owner) % n < copies;
}

void cluster::put_blob(const kvn::id & key, std::vector<std::uint8_t> stored)
{
    std::lock_guard lock(_data_mutex);
    _blobs[key] = std::move(stored);
}

kvn::id cluster::put_blob(std::string_view alias, std::string_view content, bool compress)
{
    // The key is the alias hash. `entry_get` returns the stored bytes as they are, compressed or
    // not.
    const kvn::id key = kvn::alias_hash(std::string(alias));
    const auto * bytes = reinterpret_cast<const std::uint8_t *>(content.data());
    kvn::payload_codec codec;
    codec.input = bytes;
    codec.input_size = content.size();
    codec.mode = compress ? 1 : 0;
    // Mode 1 runs the compressor; otherwise the output is the input itself.
    if (compress) kvn::compress_entry_payload(codec);
    else
    {
        codec.output = codec.input;
        codec.output_size = codec.input_size;
    }
    // The bytes are copied out of the codec's output before the codec goes out of scope.
    put_blob(key, std::vector<std::uint8_t>(codec.output, codec.output + codec.output_size));
    return key;
}

bool cluster::erase_blob(const kvn::id & key)
{
    std::lock_guard lock(_data_mutex);
    return _blobs.erase(key) != 0;
}

std::optional<std::vector<std::uint8_t>> cluster::stored_blob(const kvn::id & key) const
{
    std::lock_guard lock(_data_mutex);
    const auto it = _blobs.find(key);
    if (it == _blobs.end()) return std::nullopt;
    return it->second;
}

std::size_t cluster::blob_count() const
{
    std::lock_guard lock(_data_mutex);
    return _blobs.size();
}

void cluster::set_series_fault(const kvn::id & series, series_fault f)
{
    std::lock_guard lock(_data_mutex);
    // `none` removes the entry, so the map holds only series that have a fault.
    if (f == series_fault::none)
        _series_faults.erase(series);
    else
        _series_faults[series] = f;
}

series_fault cluster::series_fault_of(const kvn::id & series) const
{
    std::lock_guard lock(_data_mutex);
    const auto found = _series_faults.find(series);
    return found == _series_faults.end() ? series_fault::none : found->second;
}

kvn::admin::node_status cluster::node_status_of(std::size_t i) const
{
    const node & self = *_nodes.at(i);
    // Every figure grows with k = i + 1, so each node reports different numbers. For node 0:
    // 1,000,000 of 64e9 bytes of virtual memory and 63 of 64 sessions free.
    const std::uint64_t k = i + 1;
    kvn::admin::node_status s;
    s.memory.vm = {k * 1'000'000, 64'000'000'000};
    s.memory.physmem = {k * 500'000, 16'000'000'000};
    s.cpu_times = {static_cast<std::int64_t>(k * 900'000), static_cast<std::int64_t>(k * 50'000),
                   static_cast<std::int64_t>(k * 70'000)};
    s.disk_usage = {100'000'000'000 - k * 1'000'000, 500'000'000'000};
    s.network.listening_endpoint = self.listening_endpoint();
    s.network.partitions.count = 2;
    s.network.partitions.max_sessions = 64;
    s.network.partitions.available_sessions = {64 - k, 64};
    s.node_id = self.id();
    s.operating_system = "Linux (simulated)";
    s.hardware_concurrency = 4;
    s.startup = demo_startup_ticks;
    // 36e9 ticks are 3600 s, so node i's timestamp is k hours after the fixed startup.
    s.timestamp = demo_startup_ticks + static_cast<std::int64_t>(k) * 36'000'000'000;
    s.engine_version = "simcluster 1.0";
    // 864e9 ticks are one day, so the build date is one day before startup.
    s.engine_build_date = demo_startup_ticks - 864'000'000'000;
    {
        std::lock_guard lock(_data_mutex);
        for (const auto & [key, bytes] : _blobs)
        {
            // Counts only the blobs this node owns; persisted figures are the same as resident
            // ones.
            if (owner_of(key) != i) continue;
            ++s.entries.resident.count;
            s.entries.resident.size += bytes.size();
        }
    }
    s.entries.persisted = s.entries.resident;
    for (std::size_t kind = 0; kind < s.operations.kinds.size(); ++kind)
    {
        auto & o = s.operations.kinds[kind];
        // Kind j has count k*10 + j, exactly one failure, and in/out bytes of 100 and 200 per
        // operation; `overall` is their sum.
        o.count = k * 10 + kind;
        o.successes = o.count - 1;
        o.failures = 1;
        o.in_bytes = o.count * 100;
        o.out_bytes = o.count * 200;
        s.overall = kvn::admin::add_operation_statistics(s.overall, o);
    }
    return s;
}

std::string cluster::config_json_of(std::size_t i) const
{
    {
        std::lock_guard lock(_data_mutex);
        // A configuration set with `set_config_json` is returned for every node. Otherwise the
        // text is built from this node's endpoint and id and the replication factor.
        if (_config_json) return *_config_json;
    }
    const node & self = *_nodes.at(i);
    return R"({"local":{"network":{"server_sessions":64,"partitions_count":2,"listen_on":")"
        + kvn::network::endpoint_to_string(self.listening_endpoint()) + R"("},"chord":{"node_id":")"
        + kvn::id_to_string(self.id()) + R"(","no_stabilization":true}},"global":{"cluster":{"replication_factor":)"
        + std::to_string(replication_factor()) + "}}}";
}

void cluster::set_config_json(std::optional<std::string> text)
{
    std::lock_guard lock(_data_mutex);
    _config_json = std::move(text);
}

std::vector<transaction_state_event> cluster::transaction_states() const
{
    std::lock_guard lock(_data_mutex);
    return _transaction_states;
}

void cluster::clear_transaction_states()
{
    std::lock_guard lock(_data_mutex);
    _transaction_states.clear();
}

kvn::uuid cluster::next_stamp(const node & self) noexcept
{
    kvn::uuid stamp;
    // `value_a` counts from 1 across the whole cluster; `value_b` is node time in nanoseconds
    // since 2008.
    stamp.value_a = _stamp_counter.fetch_add(1) + 1;
    stamp.value_b = node_time_now();
    stamp.id = self.id();
    return stamp;
}

void cluster::set_chord_handler(message_index alternative, chord_handler handler)
{
    const auto i = static_cast<std::size_t>(alternative);
    // An alternative beyond the table is ignored.
    if (i >= _chord_handlers.size()) return;
    std::lock_guard lock(_handlers_mutex);
    _chord_handlers[i] = std::move(handler);
}

void cluster::set_request_handler(std::uint16_t message_id, request_handler handler)
{
    std::lock_guard lock(_handlers_mutex);
    // An empty handler removes the entry, so that message then gets "not implemented".
    if (handler)
        _request_handlers[message_id] = std::move(handler);
    else
        _request_handlers.erase(message_id);
}

chord_handler cluster::chord_handler_for(message_index alternative) const
{
    const auto i = static_cast<std::size_t>(alternative);
    std::lock_guard lock(_handlers_mutex);
    // Handlers are returned by copy, so they run without holding `_handlers_mutex`.
    return i < _chord_handlers.size() ? _chord_handlers[i] : chord_handler{};
}

request_handler cluster::request_handler_for(std::uint16_t message_id) const
{
    std::lock_guard lock(_handlers_mutex);
    const auto it = _request_handlers.find(message_id);
    return it == _request_handlers.end() ? request_handler{} : it->second;
}

kvn::chord::chord_message cluster::answer(node & self, const kvn::chord::chord_message & request,
                                          reply_storage & storage)
{
    const auto handler = chord_handler_for(static_cast<message_index>(request.index()));
    // A chord message with no handler gets a "not implemented" result.
    if (!handler) return kvn::protocol::result{message_not_implemented(), {}, {}, 0, {}};
    request_context context{*this, self, storage};
    return handler(context, request);
}

kvn::chord::chord_carrier_reply cluster::answer_carrier(request_context & context,
                                                        const kvn::chord::chord_carrier_request & request)
{
    kvn::chord::chord_carrier_reply reply;
    reply.target = context.self.info();
    reply.stamp = request.stamp;
    reply.request_id = request.request_id;
    kvn::serialization::input_range arguments(request.payload);
    std::uint16_t message_id = 0;
    // The carried payload starts with a 16-bit message id. A decode failure is returned as the
    // reply's error, and the handler reads whatever follows.
    if (auto ec = kvn::serialization::read_u16(arguments, message_id))
    {
        reply.result.error = ec;
        return reply;
    }
    const auto handler = request_handler_for(message_id);
    if (!handler)
    {
        reply.result.error = message_not_implemented();
        return reply;
    }
    handler(context, request, arguments, reply.result);
    // Success travels as value 0 of the generic category (00 00), whichever category it came in.
    if (!reply.result.error) reply.result.error = kvn::make_generic_error(0);
    return reply;
}

void cluster::install_default_handlers()
{
    using kvn::chord::chord_message;

    // A ping answers with this node's arc.
    _chord_handlers[static_cast<std::size_t>(message_index::ping)] = [](request_context & c, const chord_message &) {
        return chord_message(c.self.arc());
    };
    _chord_handlers[static_cast<std::size_t>(message_index::timestamp)] = [](request_context & c, const chord_message &) {
        return chord_message(c.ring.next_stamp(c.self));
    };
    _chord_handlers[static_cast<std::size_t>(message_index::get_successor_of)] =
        [](request_context & c, const chord_message & m) {
            const auto & request = std::get<kvn::chord::chord_request_get_successor_of>(m);
            // Answers with the arc of the node that owns the id, whichever node is asked.
            return chord_message(c.ring.arc_of(c.ring.owner_of(request.id)));
        };
    _chord_handlers[static_cast<std::size_t>(message_index::carrier_requests)] =
        [](request_context & c, const chord_message & m) {
            const auto & requests = std::get<kvn::chord::carrier_requests>(m);
            kvn::chord::carrier_replies replies;
            replies.reserve(requests.size());
            // Each carried request is answered in order, with no ownership check, unlike the
            // single carrier request below.
            for (const auto & r : requests) replies.push_back(c.ring.answer_carrier(c, r));
            return chord_message(std::move(replies));
        };

    _chord_handlers[static_cast<std::size_t>(message_index::config)] = [](request_context & c, const chord_message &) {
        const std::string text = c.ring.config_json_of(c.self.index());
        kvn::protocol::result result;
        result.error = kvn::make_generic_error(0);
        result.content = c.storage.keep(std::vector<std::uint8_t>(text.begin(), text.end()));
        return chord_message(std::move(result));
    };
    // A request about a key that this node does not serve is answered with the owner's arc.
    _chord_handlers[static_cast<std::size_t>(message_index::carrier_request)] =
        [](request_context & c, const chord_message & m) {
            const auto & request = std::get<kvn::chord::chord_carrier_request>(m);
            // Only message ids marked as routed are checked. Flag bit 2 lets a replica answer,
            // within the replication factor.
            if (c.ring.routed(detail::carried_message_id(request))
                && !c.ring.serves(c.self.index(), request.key, (request.flags & 2u) != 0))
                return chord_message(c.ring.arc_of(c.ring.owner_of(request.key)));
            return chord_message(c.ring.answer_carrier(c, request));
        };

    const auto entry_get = static_cast<std::uint16_t>(kvn::client::request_message::entry_get);
    _routed_messages.insert(entry_get);
    _routed_messages.insert(static_cast<std::uint16_t>(kvn::client::request_message::entry_metadata));
    // The two varints and the flag are read only to check that the request is well formed; the
    // reply is the stored blob bytes, or "entry not found".
    _request_handlers[entry_get] = [](request_context & c, const kvn::chord::chord_carrier_request & request,
                                      kvn::serialization::input_range & arguments, kvn::protocol::result & result) {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::uint8_t flag = 0;
        error_code ec = kvn::serialization::read_varint(arguments, first);
        if (!ec) ec = kvn::serialization::read_varint(arguments, second);
        if (!ec) ec = kvn::serialization::read_byte(arguments, flag);
        if (ec)
        {
            result.error = ec;
            return;
        }
        auto stored = c.ring.stored_blob(request.key);
        if (!stored)
        {
            result.error = entry_not_found();
            return;
        }
        result.content = c.storage.keep(std::move(*stored));
    };

    _request_handlers[static_cast<std::uint16_t>(kvn::client::request_message::node_status)] =
        [](request_context & c, const kvn::chord::chord_carrier_request &, kvn::serialization::input_range &,
           kvn::protocol::result & result) {
            result.content = c.storage.keep(encode_node_status(c.ring.node_status_of(c.self.index())));
        };

    _request_handlers[static_cast<std::uint16_t>(kvn::client::request_message::transaction_state)] =
        [](request_context & c, const kvn::chord::chord_carrier_request & request, kvn::serialization::input_range & arguments,
           kvn::protocol::result & result) {
            std::uint8_t state = 0;
            if (auto ec = kvn::serialization::read_byte(arguments, state))
            {
                result.error = ec;
                return;
            }
            // Only states 2 and 3 are recorded, together with the node, key, request id and stamp;
            // any other state gets "not implemented".
            if (state != 2 && state != 3)
            {
                result.error = message_not_implemented();
                return;
            }
            std::lock_guard lock(c.ring._data_mutex);
            c.ring._transaction_states.push_back({c.self.index(), request.key, request.request_id, request.stamp, state});
        };

    using kvn::client::request_message;
    auto time_series = [](request_context & c, const kvn::chord::chord_carrier_request & request,
                          kvn::serialization::input_range & arguments, kvn::protocol::result & result) {
        // The lookups are addressed to the series; the other requests name it first.
        kvn::id series = request.key;
        const auto message = static_cast<request_message>(detail::carried_message_id(request));
        if (message != request_message::ts_column_lookup && message != request_message::column_list)
        {
            // Peeks through a copy, so `respond` still reads the series id from `arguments`.
            kvn::serialization::input_range peek = arguments;
            if (kvn::serialization::read_id(peek, series)) series = kvn::id{};
        }
        switch (c.ring.series_fault_of(series))
        {
        case series_fault::none: break;
        // `refuse` answers kernel error 25. `silent` throws `unanswered`, so the request gets no
        // reply at all.
        case series_fault::refuse: result.error = error_code(25, kernel_category()); return;
        case series_fault::silent: throw unanswered{};
        }
        // A read of a large table waits for one of the node's turns, held until its reply's frame is
        // made; a node stopping meanwhile leaves it unanswered.
        if (message != request_message::ts_column_lookup && message != request_message::column_list
            && c.self._server && !c.storage.holds_turn()
            && c.ring.time_series().row_count(series) >= detail::heavy_read_rows)
        {
            // Waits without a deadline. An empty turn means the node is stopping, and the request
            // is left unanswered.
            kvn::sys::turn t = c.self._server->heavy.take(kvn::sys::no_deadline);
            if (!t) throw unanswered{};
            c.storage.hold(std::move(t));
        }
        ts_store::answer a =
            c.ring.time_series().respond(c.self.index(), detail::carried_message_id(request), request.key, arguments);
        result.error = a.error;
        if (!a.error) result.content = c.storage.keep(std::move(a.content));
    };
    // These ten messages share one handler. Only the column lookup and the column list are routed
    // to the table's owner; the others are answered by whichever node gets them, for the buckets
    // it holds.
    for (request_message m : {request_message::ts_aggregate_blob, request_message::ts_aggregate_double,
                              request_message::ts_ranges, request_message::ts_column_lookup, request_message::column_list,
                              request_message::ts_aggregate_int64, request_message::ts_aggregate_timestamp,
                              request_message::ts_expression, request_message::ts_ranges_with_bitmaps,
                              request_message::ts_bitmap_aggregation})
        _request_handlers[static_cast<std::uint16_t>(m)] = time_series;
    _routed_messages.insert(static_cast<std::uint16_t>(request_message::ts_column_lookup));
    _routed_messages.insert(static_cast<std::uint16_t>(request_message::column_list));

    // The answer travels in the result's value, with no content.
    _request_handlers[static_cast<std::uint16_t>(kvn::client::request_message::get_replication_factor)] =
        [](request_context & c, const kvn::chord::chord_carrier_request &, kvn::serialization::input_range &,
           kvn::protocol::result & result) { result.value = c.ring.replication_factor(); };
}

} // namespace kvn::simcluster
