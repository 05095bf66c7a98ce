#pragma once

// The bridge's HTTP server: one listening endpoint, one connection object per accepted socket, the
// configured number of worker threads, which run the event loop for the connections that have to
// wait for their peer, and beside them one thread per processor (at most as many as the workers)
// that waits in a blocking accept and serves the request that comes with the connection, or hands
// it to a cluster thread. It owns the request handler and with it the pool of client handles, for
// its whole life.
//
// The system ends a blocking accept for one waiting thread, and only for a connection: had the
// workers accepted through their event loop, each connection would wake the worker holding the
// loop and, while that one served it, another worker to hold the loop in its place -- two wake-ups
// before the request is even read, costlier than the round trips of a status route.
//
//     http::server3::server s(config);   // loads the key files, listens; throws on failure
//     s.start();                        // may be left to run(); throws when a thread cannot start
//     std::thread t([&] { s.run(); });  // blocks until stopped
//     s.stop();                         // from any thread (the signal thread), any number of times
//     t.join();                         // then destroy s
//
// A failed accept (the process out of descriptors, say) does not end serving: accepting resumes
// after accept_retry_delay, unless the server is stopping. Once stopped, the port refuses
// connections.
//
// Requests whose routes wait on the cluster are finished on the cluster threads (cluster_work), each
// cluster with places and a line of its own; the workers never wait on the cluster.

#include "kvn/www/cluster/cluster_work.hpp"
#include "kvn/www/http/connection.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace kvn::www {

struct bridge_config;
class client_pool;

} // namespace kvn::www

namespace http::server3 {

inline constexpr std::chrono::milliseconds accept_retry_delay{100};

class server
{
public:
    // Listens on config.listen_on. Throws std::runtime_error for a key file that cannot be loaded,
    // and the boost::system::error_code of opening, binding or listening when that fails.
    // `io_deadline` bounds how long a connection may take to send its head, and how long it may go
    // without taking any of its reply;
    // `cluster` shares out the places of requests that wait on the cluster; its request time-out is
    // also the session time-out of the pooled client handles.
    explicit server(const kvn::www::bridge_config & config,
                    std::chrono::milliseconds io_deadline = default_io_deadline, cluster_limits cluster = {});
    // Ends the threads that start() made and no run() joined. Lets the requests still on the cluster
    // end on their own (their replies are dropped), waiting for them at most cluster_shutdown_grace;
    // then closes every connection without a reply.
    ~server();

    server(const server &) = delete;
    server & operator=(const server &) = delete;

    // Starts the workers and the accepting threads, and lets them serve once every one of them has
    // started. When the system will not start one, the ones started leave before they touch anything
    // that needs memory (the system may have none left), are joined, and a startup_error says "cannot
    // start <n> worker threads (started <k>): <why>" (or "threads to accept connections"). Does
    // nothing once called.
    void start();
    // Starts the threads unless start() has, and returns once they all have returned. Called once.
    void run();
    // Logs, stops the I/O context and ends the accepting threads; returns at once. Safe from any thread, before run, during
    // it and after it, any number of times.
    void stop();

    // Where the acceptor listens (the system's port when port 0 was configured); the unspecified
    // IPv4 endpoint when it cannot be read.
    boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
    // Where the threads of start() wait until all of them have started: to serve, or to leave.
    enum class gate { closed, serve, leave };

    // The loop of a thread that accepts, until stop().
    void accept_connections();
    // Starts `count` threads running `body`, each after the others in _running; on a failure ends
    // every thread of _running and throws the startup_error.
    template <typename Body>
    void start_threads(std::size_t count, const char * what, const Body & body);
    // True when the thread is to serve. Allocates nothing.
    bool wait_at_gate();
    // Opens the gate the first time only.
    void open_gate(gate how);
    void join_threads();
    // Stops the event loop and ends the accepting threads.
    void halt();
    void start_deadline_sweep();

    // The request handler's, whose handles that failed and that nobody asks for any more the
    // deadline sweep takes out.
    std::shared_ptr<kvn::www::client_pool> _pool;
    // Shared with the cluster threads: a request still running there when the server goes keeps the
    // handler, and with it the client pool, alive.
    std::shared_ptr<const request_handler> _request_handler;
    cluster_work _cluster;
    std::size_t _threads;
    // Before the I/O context: the connections its handlers still hold when it goes leave the list.
    connection_deadlines _deadlines;
    // The listening socket's, which no thread runs: the accepting threads wait in accept, not on an
    // event loop.
    boost::asio::io_context _unwatched;
    boost::asio::io_context _io_context;
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::ip::tcp _protocol = boost::asio::ip::tcp::v4();
    boost::asio::steady_timer _deadline_sweep;
    // When the sweep next looks for failed handles to let go: once a second, however often it runs
    // for the deadlines. Only the sweep's handler, one at a time, reads and sets it.
    std::chrono::steady_clock::time_point _next_eviction{};
    std::atomic<bool> _stopping{false};
    // The accepting threads' pause after a failed accept, which stop() ends.
    std::mutex _accept_mutex;
    std::condition_variable _accept_wake;
    // The workers, then the accepting threads.
    std::vector<std::thread> _running;
    bool _started{false};
    std::mutex _gate_mutex;
    std::condition_variable _gate_opened;
    gate _gate{gate::closed};
};

} // namespace http::server3
