#include "kvn/simcluster/cluster.hpp"

#include "node_server.hpp"

#include "kvn/chord/request_messages.hpp"
#include "kvn/id_text.hpp"
#include "kvn/serialization/errors.hpp"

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

error_code invalid_argument() noexcept
{
    return kvn::make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

error_code not_implemented() noexcept { return error_code(2, protocol_category()); }

std::uint32_t fault_bit(fault f) noexcept { return std::uint32_t{1} << static_cast<unsigned>(f); }

// Nanoseconds since 2008-01-01T00:00:00Z, the epoch of the nodes' time points.
std::uint64_t node_time_now() noexcept
{
    using namespace std::chrono;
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

kvn::chord::arc node::arc() const { return _ring.arc_of(_index); }

void node::set_fault(fault f, bool on)
{
    if (on)
        _faults.fetch_or(fault_bit(f));
    else
        _faults.fetch_and(~fault_bit(f));
    if (on && f == fault::close_idle)
    {
        _ring.run_on_io_thread([this] {
            if (_server) _server->close_idle_connections();
        });
    }
}

bool node::has_fault(fault f) const noexcept { return (_faults.load() & fault_bit(f)) != 0; }

void node::clear_faults() { _faults.store(0); }

std::vector<std::string> node::received_frames() const
{
    std::lock_guard lock(_log_mutex);
    return {_log.begin(), _log.end()};
}

void node::clear_received_frames()
{
    std::lock_guard lock(_log_mutex);
    _log.clear();
}

void node::log_frame(const_range bytes)
{
    std::string text = to_hex(bytes.first(std::min(bytes.size(), max_logged_frame_bytes)));
    if (bytes.size() > max_logged_frame_bytes) text += " ...";
    std::lock_guard lock(_log_mutex);
    if (_log.size() == max_logged_frames) _log.pop_front();
    _log.push_back(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// reply storage

const_range reply_storage::keep(std::vector<std::uint8_t> bytes)
{
    _blocks.push_back(std::move(bytes));
    return const_range(_blocks.back().data(), _blocks.back().size());
}

// ---------------------------------------------------------------------------------------------
// cluster

struct cluster::io_state
{
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

cluster::cluster(cluster_options options) : _options(std::move(options)), _replication_factor(_options.replication_factor)
{
    const std::size_t n = std::min(_options.nodes, max_nodes);
    _nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) _nodes.push_back(std::make_unique<node>(*this, i, kvn::positional_id(i + 1, n)));
    install_default_handlers();
}

cluster::cluster(std::size_t nodes) : cluster([nodes] {
    cluster_options options;
    options.nodes = nodes;
    return options;
}())
{
}

cluster::~cluster() { stop(); }

error_code cluster::start()
{
    if (running()) return invalid_argument();
    if (_options.nodes == 0 || _options.nodes > max_nodes) return invalid_argument();
    if (_options.base_port != 0 && _options.base_port + _options.nodes - 1 > 65535) return invalid_argument();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(_options.host, ec);
    if (ec) return invalid_argument();

    _io = std::make_unique<io_state>();
    for (auto & n : _nodes) n->_server = std::make_unique<detail::node_server>(_io->io, *n, *this);

    auto close_listeners = [this] {
        for (auto & n : _nodes) n->_server->close_listener();
    };
    auto bind_from = [&](std::size_t first, std::uint16_t port) -> error_code {
        for (std::size_t i = first; i < _nodes.size(); ++i)
        {
            const auto p = port == 0 ? 0 : static_cast<std::uint16_t>(port + (i - first));
            if (auto e = _nodes[i]->_server->open(endpoint(address, p))) return e;
        }
        return {};
    };

    error_code result;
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
            close_listeners();
            result = _nodes[0]->_server->open(endpoint(address, 0));
            if (result) break;
            const std::uint16_t first = _nodes[0]->_server->local_endpoint().port();
            if (first + _nodes.size() - 1 > 65535)
            {
                result = asio::error::address_in_use;
                continue;
            }
            result = bind_from(1, static_cast<std::uint16_t>(first + 1));
            if (result != asio::error::address_in_use) break;
        }
    }
    if (result)
    {
        close_listeners();
        for (auto & n : _nodes) n->_server.reset();
        _io.reset();
        return result;
    }

    for (auto & n : _nodes)
    {
        n->_endpoint = n->_server->local_endpoint();
        n->_server->start_accepting();
    }
    _io->work.emplace(_io->io.get_executor());
    _thread = std::thread([this] {
        _io_thread_id.store(std::this_thread::get_id());
        for (;;)
        {
            try
            {
                _io->io.run();
                break;
            }
            catch (...)
            {
                // A handler that throws must not take the whole ring down; the loop goes on.
            }
        }
    });
    return {};
}

void cluster::stop()
{
    if (!_thread.joinable()) return;
    asio::post(_io->io, [this] {
        for (auto & n : _nodes) n->_server->close_all();
        _io->work.reset();
    });
    _thread.join();
    _io_thread_id.store(std::thread::id{});
    for (auto & n : _nodes) n->_server.reset();
    _io.reset();
}

void cluster::run_on_io_thread(const std::function<void()> & f)
{
    if (!running() || _io_thread_id.load() == std::this_thread::get_id())
    {
        if (!running()) return;
        f();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(_io->io, [&] {
        f();
        done.set_value();
    });
    finished.wait();
}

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
    return {_nodes[(i + n - 1) % n]->info(), _nodes[i]->info(), _nodes[(i + 1) % n]->info()};
}

std::size_t cluster::owner_of(const kvn::id & id) const noexcept
{
    // Ids grow with the position, so the nodes are in ring order.
    const auto it = std::lower_bound(_nodes.begin(), _nodes.end(), id,
                                     [](const std::unique_ptr<node> & n, const kvn::id & x) { return n->id() < x; });
    return it == _nodes.end() ? 0 : static_cast<std::size_t>(it - _nodes.begin());
}

kvn::uuid cluster::next_stamp(const node & self) noexcept
{
    kvn::uuid stamp;
    stamp.value_a = _stamp_counter.fetch_add(1) + 1;
    stamp.value_b = node_time_now();
    stamp.id = self.id();
    return stamp;
}

void cluster::set_chord_handler(message_index alternative, chord_handler handler)
{
    const auto i = static_cast<std::size_t>(alternative);
    if (i >= _chord_handlers.size()) return;
    std::lock_guard lock(_handlers_mutex);
    _chord_handlers[i] = std::move(handler);
}

void cluster::set_request_handler(std::uint16_t message_id, request_handler handler)
{
    std::lock_guard lock(_handlers_mutex);
    if (handler)
        _request_handlers[message_id] = std::move(handler);
    else
        _request_handlers.erase(message_id);
}

chord_handler cluster::chord_handler_for(message_index alternative) const
{
    const auto i = static_cast<std::size_t>(alternative);
    std::lock_guard lock(_handlers_mutex);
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
    if (!handler) return kvn::protocol::result{not_implemented(), {}, {}, 0, {}};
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
    if (auto ec = kvn::serialization::read_u16(arguments, message_id))
    {
        reply.result.error = ec;
        return reply;
    }
    const auto handler = request_handler_for(message_id);
    if (!handler)
    {
        reply.result.error = not_implemented();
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

    _chord_handlers[static_cast<std::size_t>(message_index::ping)] = [](request_context & c, const chord_message &) {
        return chord_message(c.self.arc());
    };
    _chord_handlers[static_cast<std::size_t>(message_index::timestamp)] = [](request_context & c, const chord_message &) {
        return chord_message(c.ring.next_stamp(c.self));
    };
    _chord_handlers[static_cast<std::size_t>(message_index::get_successor_of)] =
        [](request_context & c, const chord_message & m) {
            const auto & request = std::get<kvn::chord::chord_request_get_successor_of>(m);
            return chord_message(c.ring.arc_of(c.ring.owner_of(request.id)));
        };
    _chord_handlers[static_cast<std::size_t>(message_index::carrier_request)] =
        [](request_context & c, const chord_message & m) {
            return chord_message(c.ring.answer_carrier(c, std::get<kvn::chord::chord_carrier_request>(m)));
        };
    _chord_handlers[static_cast<std::size_t>(message_index::carrier_requests)] =
        [](request_context & c, const chord_message & m) {
            const auto & requests = std::get<kvn::chord::carrier_requests>(m);
            kvn::chord::carrier_replies replies;
            replies.reserve(requests.size());
            for (const auto & r : requests) replies.push_back(c.ring.answer_carrier(c, r));
            return chord_message(std::move(replies));
        };

    _request_handlers[static_cast<std::uint16_t>(kvn::client::request_message::get_replication_factor)] =
        [](request_context & c, const kvn::chord::chord_carrier_request &, kvn::serialization::input_range &,
           kvn::protocol::result & result) { result.value = c.ring.replication_factor(); };
}

} // namespace kvn::simcluster
