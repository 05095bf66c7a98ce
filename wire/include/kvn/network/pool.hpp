#pragma once

// Idle sessions per node endpoint. A caller takes a session for an endpoint (acquire), uses it for
// one request and gives it back (release); a new, unconnected session is made when none is idle,
// and a returned session is dropped when its endpoint already has 250 idle ones.
//
// clear() drops every idle session and starts a new generation: a session made before the clear
// (for instance one in use while the handle's keys changed, so authenticated under the old keys)
// is never taken back nor handed out again.
//
// Every operation may run on any thread at any time, and none waits for a session.

#include "kvn/network/hash_endpoint.hpp"
#include "kvn/network/session.hpp"
#include "kvn/sys/service.hpp"

#include <boost/asio/io_context.hpp>

#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_unordered_set.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvn::network::client {

class pool
{
public:
    static constexpr std::size_t max_idle_per_endpoint = 250;
    // Every this many creations the statistics are logged (debug level).
    static constexpr std::int32_t statistics_period = 100;

    // `name` and the pointers are kept, not copied; they must outlive the pool. The sessions'
    // sockets are opened on `sockets` when given, else on the multiplexer's I/O context.
    pool(const char * name, kvn::sys::multiplexer * multiplexer, std::uint64_t timeout_seconds,
         const credentials * creds, const security_options * security, boost::asio::io_context * sockets = nullptr);
    ~pool();

    pool(const pool &) = delete;
    pool & operator=(const pool &) = delete;

    // An idle session of the endpoint, else a new unconnected one. Empty with generic 22 for an
    // unspecified address or port 0, generic 12 without memory, or the error raised while making
    // the session. `ec` is left as it is when a session comes out.
    client_ptr acquire(const endpoint & node, const char * context, error_code & ec);

    // Gives a session back; an empty pointer is ignored. A session of an older generation, or one
    // beyond the endpoint's 250 idle sessions, is not kept. Never fails, never waits.
    void release(client_ptr session);

    // Drops every idle session of every endpoint and starts a new generation.
    void clear();

    // Statistics step of acquire after each creation (only with a debug or detailed logger).
    void count_creation(const endpoint & node, const char * context);

    const char * name() const noexcept { return _name; }
    // The time-out given to every session of the pool, in seconds.
    std::uint64_t timeout() const noexcept { return _timeout; }
    std::uint64_t generation() const noexcept { return _generation.load(); }
    // Idle sessions of an endpoint (0 when it has no queue).
    std::size_t idle_count(const endpoint & node) const;

private:
    using queue = tbb::concurrent_bounded_queue<client_ptr>;
    using queue_map = tbb::concurrent_hash_map<endpoint, std::unique_ptr<queue>, kvn::network::endpoint_hash_compare>;

    bool keeps(const client & session) const noexcept { return session.pool_generation() == _generation.load(); }

    const char * _name;
    boost::asio::io_context & _sockets;
    std::uint64_t _timeout;
    bool _use_own_channel{false};
    const credentials * _credentials;
    const security_options * _security;
    queue_map _queues;
    tbb::concurrent_unordered_set<endpoint, kvn::network::endpoint_hash> _known_endpoints;
    std::atomic<std::int32_t> _creations{0};
    tbb::concurrent_unordered_map<const char *, std::atomic<std::uint64_t>> _creations_by_context;
    std::atomic<std::uint64_t> _generation{0};
};

} // namespace kvn::network::client
