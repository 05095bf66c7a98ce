#include "kvn/www/http/server.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/sys/memory.hpp"
#include "kvn/www/program/bridge_config.hpp"
#include "kvn/www/program/bridge_startup.hpp"
#include "kvn/www/program/startup_error.hpp"
#include "kvn/www/routes/client_pool.hpp"
#include "kvn/www/routes/node_admission.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace http::server3 {

namespace {

// Every thrown error of the listening set-up is the failing call's own code.
void throw_if(const boost::system::error_code & ec)
{
    if (ec) throw ec;
}

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// How often the deadline sweep lets failed handles that nobody asks for go, a few at a time
// (client_pool::evictions_per_call): each look walks the pool's places under its lock.
constexpr std::chrono::seconds failed_handle_eviction_interval{1};

// The pool keeps the configured node's handle beside its bounded ones; its handles' session
// time-out is the cluster's request time-out.
std::shared_ptr<kvn::www::client_pool> make_client_pool(const kvn::www::bridge_config & config,
                                                        const cluster_limits & cluster)
{
    return std::make_shared<kvn::www::client_pool>(kvn::www::client_pool::default_max_handles,
                                                   cluster.request_timeout.count(),
                                                   kvn::www::cluster_uri_of(config.remote_node));
}

// The handler over the pool, an admission shared by the workers and the cluster threads, and the
// memory budgets of queries and replies (query_memory_mib within total_memory_mib).
std::shared_ptr<const request_handler> make_request_handler(const kvn::www::bridge_config & config,
                                                            std::shared_ptr<kvn::www::client_pool> pool)
{
    auto admission = std::make_shared<kvn::www::node_admission>(config.remote_node, config.allowed_nodes);
    auto memory = std::make_shared<const kvn::www::query_memory>(kvn::www::query_memory{
        config.query_memory_mib * mebibyte,
        std::make_shared<kvn::sys::memory_budget>(config.total_memory_mib * mebibyte, nullptr,
                                                  kvn::sys::memory_budget::shared)});
    std::shared_ptr<kvn::sys::memory_budget> replies = memory->shared;
    return std::make_shared<const request_handler>(
        config.doc_root, config.remote_node, make_basic_auth_token(config.user, config.password),
        kvn::www::load_connection_credentials(config),
        kvn::www::make_route_dispatch(std::move(pool), admission, std::move(memory)), admission, std::move(replies));
}

} // namespace

server::server(const kvn::www::bridge_config & config, std::chrono::milliseconds io_deadline,
               cluster_limits cluster)
    : _pool(make_client_pool(config, cluster))
    , _request_handler(make_request_handler(config, _pool))
    , _cluster(_request_handler, cluster)
    , _threads(config.threads)
    , _deadlines(io_deadline)
    , _unwatched()
    , _io_context()
    , _acceptor(_unwatched)
    , _deadline_sweep(_io_context)
{
    kvn::sys::map_large_blocks();
    boost::system::error_code ec;
    _acceptor.open(config.listen_on.protocol(), ec);
    throw_if(ec);
    _acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    throw_if(ec);
    _acceptor.bind(config.listen_on, ec);
    throw_if(ec);
    _acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    throw_if(ec);
    _protocol = config.listen_on.protocol();
    start_deadline_sweep();
}

server::~server()
{
    _stopping.store(true);
    // Threads that start() made and no run() joined (the service whose own thread could not start)
    // are ended here: a joinable one would end the process.
    if (std::any_of(_running.begin(), _running.end(), [](const std::thread & t) { return t.joinable(); }))
    {
        halt();
        open_gate(gate::leave);
        join_threads();
    }
    // Before the I/O context goes: no cluster thread may post into it, nor hold a connection on it.
    _cluster.shutdown();
}

namespace {

// The processors this process may run on (at least one).
std::size_t usable_processors() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

void server::start()
{
    if (_started) return;
    _started = true;
    // The workers run the event loop, for the connections that have to wait for their peer. Beside
    // them, as many threads as there are processors to run on (and no more than the workers) accept
    // connections and serve the requests they bring: more would only take the processors from one
    // another while connections queue.
    const std::size_t accepting = std::min(_threads, usable_processors());
    _running.reserve(_threads + accepting);
    start_threads(_threads, "worker threads", [this] {
        if (!wait_at_gate()) return;
        // Held for the thread's whole run, so that the guard each request takes is a nested one:
        // the alternate signal stack is installed once per thread, not twice per request.
        const kvn::sys::seh_translator_guard guard;
        _io_context.run();
    });
    start_threads(accepting, "threads to accept connections", [this] {
        if (!wait_at_gate()) return;
        accept_connections();
    });
    open_gate(gate::serve);

    kvn::log::write(kvn::log::level::info, "kvn http bridge listening on {} started with {} threads",
                    kvn::network::endpoint_to_string(local_endpoint()), _threads);
}

template <typename Body>
void server::start_threads(std::size_t count, const char * what, const Body & body)
{
    std::size_t started = 0;
    int error = 0;
    try
    {
        for (; started < count; ++started) _running.emplace_back(body);
        return;
    }
    catch (const std::system_error & e)
    {
        error = e.code().value();
    }
    catch (const std::bad_alloc &)
    {
        error = ENOMEM;
    }
    // The system would not start one more, and may have no memory left: the threads started so far
    // leave at the gate, having touched nothing that needs any, and are joined, which gives their
    // stacks back before the failure is written. The line names the count asked for.
    halt();
    open_gate(gate::leave);
    join_threads();
    const std::string why = kvn::www::reason_text(kvn::make_system_error(error));
    throw kvn::www::startup_error(fmt::format("cannot start {} {} (started {}): {}", count, what, started, why));
}

bool server::wait_at_gate()
{
    std::unique_lock lock(_gate_mutex);
    _gate_opened.wait(lock, [this] { return _gate != gate::closed; });
    return _gate == gate::serve;
}

void server::open_gate(gate how)
{
    {
        const std::lock_guard lock(_gate_mutex);
        if (_gate != gate::closed) return;
        _gate = how;
    }
    _gate_opened.notify_all();
}

void server::join_threads()
{
    for (std::thread & thread : _running)
    {
        if (thread.joinable()) thread.join();
    }
}

void server::run()
{
    start();
    join_threads();
}

void server::stop()
{
    kvn::log::write(kvn::log::level::info, "kvn httpd bridge shutting down");
    halt();
}

void server::halt()
{
    {
        const std::lock_guard lock(_accept_mutex);
        _stopping.store(true);
    }
    _accept_wake.notify_all();
    // Wakes every thread waiting in an accept, and refuses the connections still to come.
    ::shutdown(_acceptor.native_handle(), SHUT_RDWR);
    _io_context.stop();
}

boost::asio::ip::tcp::endpoint server::local_endpoint() const
{
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint where = _acceptor.local_endpoint(ec);
    if (ec) return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    return where;
}

void server::accept_connections()
{
    // As on the event loop: a request is served here, under the same crash handling.
    const kvn::sys::seh_translator_guard guard;
    const int listener = _acceptor.native_handle();
    while (!_stopping.load())
    {
        // A blocking accept: the system wakes one of the threads waiting here, for the connection
        // alone.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            const int error = errno;
            if (_stopping.load()) return;
            // A peer that gave up in the backlog, or a signal: nothing to wait for.
            if (error == EINTR || error == ECONNABORTED) continue;
            // Descriptors or memory run out: a pause, so that a lasting error does not spin.
            kvn::log::write(kvn::log::level::error, "could not accept a connection: {}",
                            boost::system::error_code(error, boost::system::system_category()).message());
            std::unique_lock lock(_accept_mutex);
            _accept_wake.wait_for(lock, accept_retry_delay, [this] { return _stopping.load(); });
            continue;
        }
        // Closed here until a connection owns it; from then on, with the connection.
        int unowned = fd;
        try
        {
            const connection_ptr accepted =
                std::make_shared<connection>(_io_context, _protocol, *_request_handler, _cluster, _deadlines);
            unowned = -1;
            accepted->start(fd);
        }
        catch (const std::bad_alloc &)
        {
            if (unowned >= 0) ::close(unowned);
            kvn::log::write(kvn::log::level::error, "could not accept a connection: out of memory");
        }
    }
}

void server::start_deadline_sweep()
{
    _deadline_sweep.expires_after(_deadlines.sweep_interval());
    _deadline_sweep.async_wait([this](const boost::system::error_code & ec) {
        if (ec || _stopping.load()) return;
        _deadlines.sweep(connection_deadlines::clock::now());
        // Here too, so that the handles a burst of requests to silent nodes left go once it is over,
        // with no request to come and find them.
        if (const auto now = std::chrono::steady_clock::now(); now >= _next_eviction)
        {
            _next_eviction = now + failed_handle_eviction_interval;
            try
            {
                _pool->evict_idle_failed();
            }
            catch (const std::bad_alloc &)
            {
                // They stay for the next look; the deadlines must not stop being swept for it.
            }
        }
        start_deadline_sweep();
    });
}

} // namespace http::server3
