#pragma once

// Where the requests that wait on the cluster run: a bounded set of threads beside the server's
// I/O workers.
//
// A route that talks to the cluster blocks its thread in synchronous client calls, each bounded
// only by the handle's session time-out (a minute). Run on the I/O workers (one by default), a
// single node that accepts and never answers would stall every other client for that long. Here
// such a request holds one thread of its own, and the I/O workers go on answering static files,
// redirects and requests to healthy nodes.
//
//     http::server3::cluster_work cluster(handler);
//     if (!cluster.submit(std::move(pending), [conn](reply && r) { post r to conn's strand; }))
//         answer 503;   // the bound is full: refused at once, logged
//
// The threads are made on demand, at most one per request in flight, and kept until shutdown.

#include "kvn/www/reply.hpp"
#include "kvn/www/request_handler.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace http::server3 {

// At most this many requests wait on the cluster at once; one more is answered 503 at once instead
// of queueing behind requests that may each take a session time-out. Every one holds a thread (a
// stack of address space, little of it touched) for up to that long. 64 is the number of handles
// the client pool keeps, so a request to every node the pool can hold may be in flight together,
// which is more than a console polling its ring ever asks for; clients aiming at silent nodes pin
// no more than 64 threads.
inline constexpr std::size_t max_cluster_requests = 64;

// How long stopping waits for requests still on the cluster. A slow request finishes in that time
// and gives its handle back; one stuck on a silent node (up to a session time-out) is not waited
// for: it ends on its own thread, holding what it uses.
inline constexpr std::chrono::milliseconds cluster_shutdown_grace{2000};

class cluster_work
{
public:
    // Hands the finished reply to its connection. Called on a cluster thread, under the work's
    // lock: it may only post to the connection's strand.
    using delivery = std::function<void(reply &&)>;

    explicit cluster_work(std::shared_ptr<const request_handler> handler, std::size_t bound = max_cluster_requests);
    // Shuts down.
    ~cluster_work();

    cluster_work(const cluster_work &) = delete;
    cluster_work & operator=(const cluster_work &) = delete;

    // Finishes the request on a cluster thread and gives the reply to `deliver`. False, with a log
    // line, when `bound` requests are already in flight, a thread cannot be made, or the work is
    // shut down: nothing runs then, and `deliver` is dropped before this returns.
    bool submit(pending_request pending, delivery deliver);

    // Takes no more requests; drops every delivery not yet made, on the caller's thread, so that no
    // cluster thread touches a connection (or its I/O context) afterwards; waits up to
    // cluster_shutdown_grace for requests still running, and leaves the rest to end on their own.
    // Idempotent.
    void shutdown() noexcept;

    std::size_t bound() const noexcept;

    // Cluster threads of every server of the process that have not ended yet, those left running
    // by a shutdown included.
    static std::size_t threads_alive() noexcept;

private:
    struct state;
    std::shared_ptr<state> _state;
};

} // namespace http::server3
