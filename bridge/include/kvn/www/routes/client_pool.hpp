#pragma once

// One client handle per cluster URI ("kvn://" and a node's endpoint), made on first use and kept
// while it is connected, so that key exchange and ring discovery are paid once per node:
//
//     kvn::www::client_pool pool;
//     const auto [h, code] = pool.get("kvn://127.0.0.1:2836", key, user, secret);
//     if (code != kvn_e_ok) ...;   // h is null
//
// A handle whose connection failed, or whose cluster could not be reached or did not answer a
// request (forget_failed), stays in the pool and is set up again by the next request for its URI:
// its ring and idle sessions are forgotten and it connects anew, with the broker it has. During an
// outage no request builds or tears down a broker (a thread, and the log lines of its start and
// stop).
//
// The pool is bounded, because every handle owns a broker thread: past `max_handles` URIs a new
// one takes the place of a handle that failed and that no request is using, and is refused with
// kvn_e_try_again when there is none. The reserved URI (the configured node's) is not counted:
// whatever other clusters take, it always has its handle.
// A handle that failed and that no request has asked for during `failed_handle_idle_time` leaves
// the pool with its broker thread at the next evict_idle_failed, which its owner calls now and
// then: a burst of requests to nodes that do not answer leaves no threads behind once it is over,
// while an outage asked for without such a pause keeps its handles. The reserved URI keeps its
// handle, failed or not; a handle that works keeps its place however long it is idle.
// Handles are shared: one that gives its place up lives, with its broker thread, until the last
// request using it is done. Safe from any number of threads.

#include "kvn/client/core/handle.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn::www {

class client_pool
{
public:
    using handle_ptr = std::shared_ptr<kvn::client::handle>;
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t default_max_handles = 64;
    // Time-out of the synchronous requests of every handle, in seconds.
    static constexpr std::int64_t handle_timeout_seconds = 60;
    // How long a handle that failed is kept with no request asking for it, from the last request
    // that asked for it or let it go failed. A client that retries a cluster while it is down asks
    // again well within it, and keeps its handle (and the log free of a broker's start and stop
    // per request); a node asked once and never again gives its thread back half a request
    // time-out after its request ended.
    static constexpr std::chrono::seconds failed_handle_idle_time{30};
    // Handles that evict_idle_failed destroys at most in one call. Each stop of a broker joins its
    // thread, a millisecond or two: called from an event loop, a burst of 64 let go at once would
    // hold up the loop's connections for a tenth of a second.
    static constexpr std::size_t evictions_per_call = 8;

    explicit client_pool(std::size_t max_handles = default_max_handles,
                         std::int64_t timeout_seconds = handle_timeout_seconds, std::string reserved_uri = {}) noexcept
        : _max_handles(max_handles), _timeout_seconds(timeout_seconds), _reserved_uri(std::move(reserved_uri))
    {
    }
    ~client_pool();

    client_pool(const client_pool &) = delete;
    client_pool & operator=(const client_pool &) = delete;

    // The pool's handle for the URI, made when there is none; null when the pool is full of
    // handles that are connected or in use. Throws only on memory exhaustion.
    handle_ptr find_or_insert(std::string uri);

    // A connected handle for the URI and 0, or null and the code of what failed: the keys, the
    // connection, or kvn_e_try_again when the pool is full. Keys are set only on a handle that is
    // not connected, before it connects. A handle marked for set-up forgets its cluster first.
    // `full`, when given, says whether the pool had no place for the URI: a node that answers its
    // connection with "try again" gives the same code.
    std::pair<handle_ptr, kvn_error_t> get(std::string uri, std::string_view cluster_public_key,
                                           std::string_view user_name, std::string_view user_secret_key,
                                           bool * full = nullptr);

    // The pool's handle for the URI; null when there is none. Makes nothing, connects nothing.
    handle_ptr find(const std::string & uri) const;

    // A request on the URI's handle ended with `code`: when the code says that its cluster could not
    // be reached or did not answer (a code of connection origin), the handle is marked to be set up
    // again by the next request; it keeps its place.
    void forget_failed(const std::string & uri, kvn_error_t code);

    // Takes up to evictions_per_call handles that failed, that no request holds and that no request
    // has asked for since `now - failed_handle_idle_time` out of the pool, the reserved one aside,
    // and destroys them with their brokers on the calling thread; the number taken.
    std::size_t evict_idle_failed(clock::time_point now = clock::now());

    // URIs held right now, the reserved one included.
    std::size_t size() const { return _handles.size(); }
    std::size_t max_handles() const noexcept { return _max_handles; }

private:
    struct entry
    {
        // A request asks for the handle, or lets it go failed, now.
        void ask() const noexcept { asked.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
        bool asked_after(clock::time_point t) const noexcept
        {
            return clock::time_point(clock::duration(asked.load(std::memory_order_relaxed))) > t;
        }

        handle_ptr handle;
        // When a request last asked for the handle or let it go failed: written under a shared
        // accessor by the requests, read under an exclusive one by an eviction.
        mutable std::atomic<clock::rep> asked{0};
    };
    using map_type = tbb::concurrent_hash_map<std::string, entry>;

    // A place among the counted URIs, for one that is not counted yet; false when all are held.
    bool claim_place(const std::string & uri);
    void release_place(const std::string & uri);
    // Takes up to `count` handles that failed, that nothing but the pool holds and that no request
    // has asked for after `asked_before` out of the pool, and gives them to the caller to destroy,
    // outside every lock.
    std::vector<handle_ptr> take_failed(clock::time_point asked_before, std::size_t count);
    // The entry of the URI was asked for now, or let go failed.
    void note_asked(const std::string & uri);

    bool counted(const std::string & uri) const noexcept { return uri != _reserved_uri; }

    const std::size_t _max_handles;
    const std::int64_t _timeout_seconds;
    const std::string _reserved_uri;
    // The URIs held but the reserved one, in the order they came: the candidates for giving their
    // place up, which the map cannot list while other threads use it. Taken after an element's
    // accessor, never before.
    std::mutex _places_mutex;
    std::vector<std::string> _places;
    map_type _handles;
};

} // namespace kvn::www
