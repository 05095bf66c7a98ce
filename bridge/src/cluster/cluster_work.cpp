#include "kvn/www/cluster/cluster_work.hpp"

#include "kvn/client/core/failed_node.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/sys/turn_gate.hpp"
#include "kvn/www/routes/route_handlers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http::server3 {

namespace {

using kvn::sys::deadline_clock;

std::atomic<std::size_t> g_cluster_threads_alive{0};
std::atomic<bool> g_threads_left_running{false};
std::atomic<void (*)()> g_idle_exit_probe{nullptr};

// The cluster a request asks: the client-pool URI of its node.
std::string cluster_key_of(const kvn::www::route & r)
{
    const kvn::www::endpoint * node = kvn::www::cluster_node_of(r);
    return node != nullptr ? kvn::www::cluster_uri_of(*node) : std::string();
}

// Under the work's lock, on a thread that ends on its idle time while the work goes on: it takes
// the place of the thread that ended before it, in `ended`, where the next one to end, or shutdown,
// joins it; the one it replaces is its own to join, out of the lock. So every thread that ended is
// joined, by a chain that shutdown's join reaches: none is left holding the work, and with it the
// handler and the client pool, while the server that owned them goes.
std::thread retire(std::thread & self, std::thread & ended)
{
    std::thread previous = std::move(ended);
    ended = std::move(self);
    return previous;
}

// Out of the work's lock, on a thread that retired: the probe, then the join of the one it replaced.
void leave_retired(std::thread previous)
{
    if (void (*probe)() = g_idle_exit_probe.load()) probe();
    if (previous.joinable()) previous.join();
}

std::string cluster_node_text(const kvn::www::route & r)
{
    const kvn::www::endpoint * node = kvn::www::cluster_node_of(r);
    return node != nullptr ? kvn::network::endpoint_to_string(*node) : std::string("the cluster");
}

void log_refusal(std::size_t places, const kvn::www::route & r)
{
    kvn::log::write(kvn::log::level::warning,
                    "too many requests waiting on the cluster ({} at once): a request to {} is answered 503", places,
                    cluster_node_text(r));
}

// A thread of the work, counted while it lives.
template <typename Body>
std::thread start_counted_thread(Body body)
{
    g_cluster_threads_alive.fetch_add(1);
    try
    {
        return std::thread([body = std::move(body)]() mutable {
            body();
            g_cluster_threads_alive.fetch_sub(1);
        });
    }
    catch (...)
    {
        g_cluster_threads_alive.fetch_sub(1);
        throw;
    }
}

} // namespace

struct cluster_work::state
{
    struct job
    {
        pending_request pending;
        // Emptied once made, or when the work shuts down.
        delivery deliver;
        std::string cluster;
        // It may take the places kept for status routes.
        bool status_route{false};
        deadline_clock::time_point deadline;
        deadline_clock::time_point wait_ends;
        std::list<std::shared_ptr<job>>::iterator running_at;
    };
    using job_ptr = std::shared_ptr<job>;

    // A cluster's places and lines; kept while it has requests running or waiting.
    struct line
    {
        std::size_t running{0};
        // Of them, status routes'.
        std::size_t running_status{0};
        std::deque<job_ptr> waiting_status;
        std::deque<job_ptr> waiting_other;

        std::deque<job_ptr> & waiting_for(bool status_route) { return status_route ? waiting_status : waiting_other; }
        const std::deque<job_ptr> & waiting_for(bool status_route) const
        {
            return status_route ? waiting_status : waiting_other;
        }
        bool idle() const { return running == 0 && waiting_status.empty() && waiting_other.empty(); }
    };

    state(std::shared_ptr<const request_handler> h, cluster_limits l)
        : handler(std::move(h)), limits(l), own_cluster(kvn::www::cluster_uri_of(handler->remote_node()))
    {
    }

    // What a running request uses: the handler, and through its dispatch the client pool. Shared,
    // so that a request left running at shutdown keeps them alive and nothing of the server.
    const std::shared_ptr<const request_handler> handler;
    const cluster_limits limits;
    // The configured cluster's key.
    const std::string own_cluster;

    std::mutex mutex;
    std::condition_variable work_ready; // a request has a place, or the work is stopping
    std::condition_variable work_done;  // a running request ended
    std::condition_variable line_grew;  // a request began to wait, or the work is stopping
    std::unordered_map<std::string, line> lines;
    std::deque<job_ptr> ready;   // have a place, not yet taken by a thread
    std::list<job_ptr> running;  // taken by a thread
    std::size_t waiting{0};      // in every line together
    std::size_t idle{0};
    // Replies being handed to their connections outside the lock; shutdown waits for them.
    std::size_t delivering{0};
    // Threads handing a reply over, which then take the next ready request without waiting: a
    // hand-over writes only what the socket takes at once, so they are back within moments.
    std::size_t handing_over{0};
    bool stopping{false};
    std::vector<std::thread> threads;
    std::thread watch;
    // The last thread to end on its idle time (see retire).
    std::thread ended;

    // Places of a cluster that requests of the kind may take together.
    std::size_t places_for(bool status_route) const
    {
        return status_route ? limits.places + limits.status_places : limits.places;
    }

    // Under the mutex: whether a request of the kind may take one of the cluster's places now.
    bool has_room(const line & l, bool status_route) const
    {
        if (l.running >= places_for(true)) return false;
        return status_route || l.running - l.running_status < limits.places;
    }

    // Under the mutex: the job takes one of its cluster's places and a thread will run it. The
    // caller wakes a thread for it (work_ready), after letting go of the lock, unless it goes on to
    // take a ready job itself.
    void give_place(line & l, job_ptr j)
    {
        ++l.running;
        if (j->status_route) ++l.running_status;
        ready.push_back(std::move(j));
    }

    // Under the mutex: a request of the cluster ended on the calling thread, which takes the next
    // ready job itself; of the first in each of the cluster's lines, the one that came first among
    // those that may take the place takes it. Every request waits as long, so the one whose wait
    // ends first came first.
    void free_place(const job & done)
    {
        const auto at = lines.find(done.cluster);
        if (at == lines.end()) return;
        line & l = at->second;
        --l.running;
        if (done.status_route) --l.running_status;
        std::deque<job_ptr> * next = nullptr;
        for (const bool status_route : {true, false})
        {
            std::deque<job_ptr> & w = l.waiting_for(status_route);
            if (stopping || w.empty() || !has_room(l, status_route)) continue;
            if (next == nullptr || w.front()->wait_ends < next->front()->wait_ends) next = &w;
        }
        if (next != nullptr)
        {
            job_ptr j = std::move(next->front());
            next->pop_front();
            --waiting;
            give_place(l, std::move(j));
            // Nothing left to watch: the watch's idle time starts now, not at the next bound.
            if (waiting == 0) line_grew.notify_one();
        }
        else if (l.idle())
        {
            lines.erase(at);
        }
    }

    // Under the mutex, on a cluster thread that ends on its idle time: the thread it is to join.
    std::thread retire_cluster_thread()
    {
        const auto self = std::find_if(threads.begin(), threads.end(),
                                       [](const std::thread & t) { return t.get_id() == std::this_thread::get_id(); });
        if (self == threads.end()) return {};
        std::thread previous = retire(*self, ended);
        threads.erase(self);
        return previous;
    }

    // Hands replies to their connections with the lock let go, so that a connection writing its
    // reply holds up no other thread; shutdown waits until the last of them is done.
    template <typename Deliver>
    static void deliver_unlocked(state & s, std::unique_lock<std::mutex> & lock, Deliver && deliver)
    {
        ++s.delivering;
        lock.unlock();
        deliver();
        lock.lock();
        if (--s.delivering == 0 && s.stopping) s.work_done.notify_all();
    }

    static void run(const std::shared_ptr<state> & self)
    {
        // Held for the thread's whole run, as on the workers: the guard each request takes is then
        // a nested one, which installs no alternate signal stack of its own.
        const kvn::sys::seh_translator_guard guard;
        state & s = *self;
        std::unique_lock lock(s.mutex);
        for (;;)
        {
            ++s.idle;
            const bool woken =
                kvn::sys::wait_until_deadline(s.work_ready, lock, kvn::sys::deadline_in(s.limits.thread_idle_time),
                                              [&] { return s.stopping || !s.ready.empty(); });
            --s.idle;
            if (!woken)
            {
                std::thread previous = s.retire_cluster_thread();
                lock.unlock();
                leave_retired(std::move(previous));
                return;
            }
            if (s.ready.empty()) return;
            const job_ptr j = std::move(s.ready.front());
            s.ready.pop_front();
            j->running_at = s.running.insert(s.running.end(), j);
            lock.unlock();

            reply rep;
            {
                // Every wait of the request on the cluster ends by its deadline; a failure it logs
                // names the node of its own exchanges, not one an earlier request had trouble with.
                const kvn::sys::deadline_scope deadline(j->deadline);
                // The status routes take no turns at the processors: what an operator asks to see
                // what is wrong must not wait behind the selects' heavy steps.
                const kvn::sys::compute_turns_scope turns(!j->status_route);
                const kvn::client::failed_node_scope failures;
                s.handler->finish_request(j->pending, rep);
            }

            lock.lock();
            // Its place is free before the reply can reach the client, so that a client's next
            // request finds it.
            s.running.erase(j->running_at);
            s.free_place(*j);
            s.work_done.notify_all();
            // Taken under the lock: once shutdown has dropped it, the connection is not touched.
            if (delivery deliver = std::move(j->deliver))
            {
                j->deliver = nullptr;
                // The connection goes with the delivery, here, before shutdown can end.
                ++s.handing_over;
                deliver_unlocked(s, lock, [&] {
                    deliver(std::move(rep));
                    deliver = nullptr;
                });
                --s.handing_over;
            }
        }
    }

    // Answers the requests whose wait for a place has passed its bound, as they come due.
    static void watch_lines(const std::shared_ptr<state> & self)
    {
        state & s = *self;
        std::unique_lock lock(s.mutex);
        while (!s.stopping)
        {
            if (s.waiting == 0)
            {
                if (!kvn::sys::wait_until_deadline(s.line_grew, lock, kvn::sys::deadline_in(s.limits.thread_idle_time),
                                                   [&] { return s.stopping || s.waiting != 0; }))
                {
                    // The next request that waits makes the watch again.
                    std::thread previous = retire(s.watch, s.ended);
                    lock.unlock();
                    leave_retired(std::move(previous));
                    return;
                }
                continue;
            }
            // Every request waits as long: the first of each line is the first of it to come due.
            deadline_clock::time_point next = deadline_clock::time_point::max();
            for (const auto & [cluster, l] : s.lines)
            {
                for (const bool status_route : {true, false})
                {
                    const std::deque<job_ptr> & w = l.waiting_for(status_route);
                    if (!w.empty() && w.front()->wait_ends < next) next = w.front()->wait_ends;
                }
            }
            s.line_grew.wait_until(lock, next);
            if (s.stopping) break;

            const deadline_clock::time_point now = deadline_clock::now();
            std::vector<delivery> refused;
            for (auto at = s.lines.begin(); at != s.lines.end();)
            {
                line & l = at->second;
                for (const bool status_route : {true, false})
                {
                    std::deque<job_ptr> & w = l.waiting_for(status_route);
                    while (!w.empty() && w.front()->wait_ends <= now)
                    {
                        const job_ptr j = std::move(w.front());
                        w.pop_front();
                        --s.waiting;
                        log_refusal(s.places_for(status_route), j->pending.route);
                        if (j->deliver) refused.push_back(std::move(j->deliver));
                        j->deliver = nullptr;
                    }
                }
                if (l.idle())
                    at = s.lines.erase(at);
                else
                    ++at;
            }
            if (!refused.empty())
            {
                deliver_unlocked(s, lock, [&] {
                    for (delivery & d : refused) d(reply::stock_reply(503));
                    refused.clear();
                });
            }
        }
    }
};

cluster_work::cluster_work(std::shared_ptr<const request_handler> handler, cluster_limits limits)
    : _state(std::make_shared<state>(std::move(handler), limits))
{
}

cluster_work::~cluster_work()
{
    shutdown();
}

const cluster_limits & cluster_work::limits() const noexcept
{
    return _state->limits;
}

std::size_t cluster_work::threads_alive() noexcept
{
    return g_cluster_threads_alive.load();
}

bool cluster_work::threads_left_running() noexcept
{
    return g_threads_left_running.load();
}

void cluster_work::set_idle_exit_probe(void (*probe)()) noexcept
{
    g_idle_exit_probe.store(probe);
}

bool cluster_work::submit(pending_request pending, delivery deliver)
{
    state & s = *_state;
    const deadline_clock::time_point arrival = deadline_clock::now();
    std::unique_lock lock(s.mutex);
    if (s.stopping) return false;

    // A failure to allocate or to start a thread refuses the request like a full line: the cluster
    // is left as it was, and a line made for it alone goes again.
    std::string cluster;
    auto at = s.lines.end();
    try
    {
        cluster = pending.ring_check ? s.own_cluster : cluster_key_of(pending.route);
        at = s.lines.find(cluster);
        if (at == s.lines.end())
        {
            const std::size_t others = s.lines.size() - s.lines.count(s.own_cluster);
            if (cluster != s.own_cluster && others >= s.limits.clusters)
            {
                lock.unlock();
                kvn::log::write(kvn::log::level::warning,
                                "too many clusters asked at once ({}): a request to {} is answered 503",
                                s.limits.clusters, cluster_node_text(pending.route));
                return false;
            }
            at = s.lines.emplace(cluster, state::line{}).first;
        }
        state::line & l = at->second;
        const bool status_route = kvn::www::is_status_route(pending.route);
        const bool waits = !s.has_room(l, status_route);
        std::deque<state::job_ptr> & line_of_kind = l.waiting_for(status_route);
        if (waits && line_of_kind.size() >= s.limits.queue)
        {
            lock.unlock();
            log_refusal(s.places_for(status_route), pending.route);
            return false;
        }

        auto j = std::make_shared<state::job>(state::job{std::move(pending), std::move(deliver), cluster, status_route,
                                                         kvn::sys::later_by(arrival, s.limits.request_timeout),
                                                         kvn::sys::later_by(arrival, s.limits.queue_wait), {}});
        if (waits)
        {
            if (!s.watch.joinable())
                s.watch = start_counted_thread([self = _state]() mutable {
                    state::watch_lines(self);
                    self.reset();
                });
            line_of_kind.push_back(std::move(j));
            ++s.waiting;
            s.line_grew.notify_one();
            return true;
        }

        // A thread handing over its reply counts as idle: the client of that reply often asks again
        // before it is done, and a thread started then for the next request would leave two of them
        // taking turns, each woken from its sleep for every other request.
        if (s.idle + s.handing_over <= s.ready.size())
        {
            // Room first: a thread made and then not kept would end the process.
            s.threads.reserve(s.threads.size() + 1);
            s.threads.push_back(start_counted_thread([self = _state]() mutable {
                state::run(self);
                self.reset();
            }));
        }
        s.give_place(l, std::move(j));
        // Woken with the lock let go: the thread does not wake only to wait for it.
        lock.unlock();
        s.work_ready.notify_one();
        return true;
    }
    catch (const std::exception & e)
    {
        if (at != s.lines.end() && at->second.idle()) s.lines.erase(at);
        lock.unlock();
        kvn::log::write(kvn::log::level::error, "could not start a request to the cluster: {}", e.what());
        return false;
    }
}

void cluster_work::shutdown() noexcept
{
    state & s = *_state;
    std::vector<std::thread> threads;
    std::thread watch;
    std::thread ended;
    std::size_t left_running = 0;
    {
        std::unique_lock lock(s.mutex);
        if (s.stopping) return;
        s.stopping = true;
        // The connections are released here, on the caller's thread, while their I/O context still
        // exists; a request that ends later finds no delivery.
        for (auto & [cluster, l] : s.lines)
        {
            l.waiting_status.clear();
            l.waiting_other.clear();
        }
        s.waiting = 0;
        s.ready.clear();
        for (const state::job_ptr & j : s.running) j->deliver = nullptr;
        s.work_ready.notify_all();
        s.line_grew.notify_all();

        s.work_done.wait_for(lock, cluster_shutdown_grace, [&] { return s.running.empty(); });
        // A reply being written goes on without waiting for anything, and touches its connection.
        s.work_done.wait(lock, [&] { return s.delivering == 0; });
        left_running = s.running.size();
        threads.swap(s.threads);
        watch.swap(s.watch);
        ended.swap(s.ended);
    }

    // It has let go of the lock and lets go of the rest at once: joined even when requests are left
    // running, so that it is no more among the threads that may still hold the work.
    if (ended.joinable()) ended.join();
    if (watch.joinable()) watch.join();
    if (left_running == 0)
    {
        for (std::thread & t : threads) t.join();
        return;
    }
    // A thread that is left holds the state, and with it the handler and the pool, until its
    // request ends (within a session time-out); idle threads end at once.
    g_threads_left_running.store(true);
    for (std::thread & t : threads) t.detach();
    kvn::log::write(kvn::log::level::warning,
                    "requests to the cluster still running at shutdown: {}; they end on their own",
                    left_running);
}

} // namespace http::server3
