#pragma once

// Where the requests that wait on the cluster run: threads beside the server's I/O workers, with
// places shared out per cluster and a line to wait in for them.
//
// A route that talks to the cluster blocks its thread in synchronous client calls, each bounded
// only by the handle's session time-out (a minute). Run on the I/O workers (one by default), a
// single node that accepts and never answers would stall every other client for that long. Here
// such a request holds one thread of its own, and the I/O workers go on answering static files,
// redirects and requests to healthy nodes.
//
//     http::server3::cluster_work cluster(handler);
//     if (!cluster.submit(std::move(pending), [conn](reply && r) { conn writes r; }))
//         answer 503;   // the cluster's line is full: refused at once, logged
//
// Each cluster (the client-pool URI a route names) has places of its own: a node that holds its
// requests for a session time-out fills its own places and line only, never another cluster's.
// A few of a cluster's places are kept for its status routes (kvn::www::is_status_route), which
// take any free place of it, so that an operator sees the cluster while its other places are held
// by selects building their results.
// The configured cluster (the handler's remote node) is not counted among the clusters at once:
// however many others are busy, it always gets its line. A request whose node is still to be
// checked against the configured cluster's ring (pending_request::ring_check) waits on that
// cluster too.
// A request that finds its cluster's places taken waits in the cluster's line for its kind of
// route, in order of arrival (a freed place goes to the first arrived of the requests that may
// take it), for at most the queue wait; past it, or when the line is full, it is answered 503
// (logged). Every request runs under a deadline of one session time-out from its arrival
// (kvn::sys::request_deadline), which bounds each of its waits on the cluster.
//
// The threads are made on demand, at most one per place taken; a thread that finds no request for
// the idle time ends, so that a burst of requests to silent nodes leaves no threads behind. Such a
// thread stays joinable until it has let go of everything: the next one to end joins it, and
// shutdown joins the last, so that nothing of the server is destroyed on a thread nobody waits for.

#include "kvn/www/http/reply.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace http::server3 {

// Requests of one cluster that run at once, status routes aside. Each holds a thread (a stack of
// address space, little of it touched) for up to a session time-out. Requests on one handle take
// the ring lock in turn, so a healthy cluster is served as fast with a handful in flight as with
// many; 32 also leaves room for nodes that answer slowly. It also bounds the selects of a cluster
// that build their results at once, and so the memory they hold together.
inline constexpr std::size_t places_per_cluster = 32;

// Places of one cluster beyond those, which only its status routes take. A select may hold its
// place for seconds after the nodes have answered, building its rows; a status route is answered
// within milliseconds of the nodes' answer. Without places of their own, the routes an operator
// asks to see what is wrong would wait behind the selects. A handful serves a console and a few
// operators; a status route also takes any free place of the others. The pool keeps at most 64
// clusters, so silent nodes pin at most 40 threads each.
inline constexpr std::size_t status_places_per_cluster = 8;

// Requests of one cluster waiting for a place, in each of its two lines (status routes, the
// others). A waiting request holds its connection (already open) and a small record, no thread;
// 1024 takes a burst of a thousand clients on one cluster.
inline constexpr std::size_t queue_per_cluster = 1024;

// How long a request waits for a place. A healthy cluster frees places thousands of times a
// second, so a request still waiting after seconds is behind requests that a slow or silent node
// holds, whose places free only as they time out (up to a minute): the client is told so (503)
// rather than held for the rest of that minute.
inline constexpr std::chrono::milliseconds default_queue_wait{10000};

// Clusters with requests running or waiting at once, the configured one not counted; a request to
// one more is answered 503 at once. As many as the client pool keeps handles: a request to a
// cluster past them would be refused by the pool anyway.
inline constexpr std::size_t max_active_clusters = 64;

// How long a cluster thread waits for a request before it ends. A busy cluster hands its threads
// one request after another well within it; a thread made for a burst is gone seconds after.
inline constexpr std::chrono::milliseconds default_thread_idle_time{5000};

// How long stopping waits for requests still on the cluster. A slow request finishes in that time
// and gives its handle back; one stuck on a silent node (up to a session time-out) is not waited
// for: it ends on its own thread, holding what it uses.
inline constexpr std::chrono::milliseconds cluster_shutdown_grace{2000};

struct cluster_limits
{
    std::size_t places = places_per_cluster;
    std::size_t status_places = status_places_per_cluster;
    std::size_t queue = queue_per_cluster;
    std::chrono::milliseconds queue_wait = default_queue_wait;
    std::size_t clusters = max_active_clusters;
    // Each request's deadline, from its arrival: the client handles' session time-out.
    std::chrono::seconds request_timeout{60};
    std::chrono::milliseconds thread_idle_time = default_thread_idle_time;
};

class cluster_work
{
public:
    // Hands the finished reply to its connection, on the cluster thread that ran the request (or
    // on the thread that watches the lines), with the work's lock let go. It must not wait: a
    // connection writes what its socket takes at once and leaves the rest to its I/O context. A
    // request submitted while a cluster thread hands a reply over is left to that thread, which
    // takes it once it is back, instead of to a thread started or woken for it.
    // Shutdown waits for a delivery under way and lets none begin after it.
    using delivery = std::function<void(reply &&)>;

    explicit cluster_work(std::shared_ptr<const request_handler> handler, cluster_limits limits = {});
    // Shuts down.
    ~cluster_work();

    cluster_work(const cluster_work &) = delete;
    cluster_work & operator=(const cluster_work &) = delete;

    // Finishes the request on a cluster thread, at once or after a wait in its cluster's line,
    // and gives the reply to `deliver`; a request whose wait passes the queue wait gets the 503
    // page there (logged). False, with a log line, when the cluster's line is full, too many
    // clusters are busy, a thread cannot be made, or the work is shut down: nothing runs then, and
    // `deliver` is dropped before this returns.
    bool submit(pending_request pending, delivery deliver);

    // Takes no more requests; drops every delivery not yet made (waiting requests included), on the
    // caller's thread, and waits for those under way, so that no cluster thread touches a
    // connection (or its I/O context) afterwards; waits up to cluster_shutdown_grace for requests
    // still running, and leaves the rest to end on their own. Idempotent.
    void shutdown() noexcept;

    const cluster_limits & limits() const noexcept;

    // Cluster threads of every server of the process that have not ended yet, those left running
    // by a shutdown included.
    static std::size_t threads_alive() noexcept;

    // Whether a shutdown in this process has left requests running on threads of their own. Once
    // true it stays true: such a thread may still be ending after its count is gone.
    static bool threads_left_running() noexcept;

    // For tests: called on a thread of the work that ends on its idle time, once it has let go of
    // the work's lock and before it lets go of the work; none by default.
    static void set_idle_exit_probe(void (*probe)()) noexcept;

private:
    struct state;
    std::shared_ptr<state> _state;
};

} // namespace http::server3
