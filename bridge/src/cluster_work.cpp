#include "kvn/www/cluster_work.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/crash.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http::server3 {

namespace {

std::atomic<std::size_t> g_threads_alive{0};

std::string node_text(const kvn::www::route & r)
{
    const kvn::www::endpoint * node = kvn::www::cluster_node_of(r);
    return node != nullptr ? kvn::network::endpoint_to_string(*node) : std::string("the cluster");
}

} // namespace

struct cluster_work::state
{
    struct job
    {
        pending_request pending;
        // Emptied once made, or when the work shuts down.
        delivery deliver;
    };
    using job_ptr = std::shared_ptr<job>;

    state(std::shared_ptr<const request_handler> h, std::size_t b) : handler(std::move(h)), bound(b) {}

    // What a running request uses: the handler, and through its dispatch the client pool. Shared,
    // so that a request left running at shutdown keeps them alive and nothing of the server.
    const std::shared_ptr<const request_handler> handler;
    const std::size_t bound;

    std::mutex mutex;
    std::condition_variable work_ready; // a job was queued, or the work is stopping
    std::condition_variable work_done;  // a job ended
    std::deque<job_ptr> queue;
    std::vector<job_ptr> in_flight; // queued and running; never more than `bound`
    std::size_t idle{0};
    bool stopping{false};
    std::vector<std::thread> threads;

    void forget(const job_ptr & j)
    {
        const auto at = std::find(in_flight.begin(), in_flight.end(), j);
        if (at != in_flight.end()) in_flight.erase(at);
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
            s.work_ready.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
            --s.idle;
            if (s.queue.empty()) return;
            const job_ptr j = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();

            reply rep;
            s.handler->finish_request(j->pending, rep);

            lock.lock();
            // Its room is free before the reply can reach the client, so that a client's next
            // request finds it. The reply is handed over under the lock, so that shutdown cannot
            // release the connection or its I/O context meanwhile.
            s.forget(j);
            if (j->deliver)
            {
                j->deliver(std::move(rep));
                j->deliver = nullptr;
            }
            s.work_done.notify_all();
        }
    }
};

cluster_work::cluster_work(std::shared_ptr<const request_handler> handler, std::size_t bound)
    : _state(std::make_shared<state>(std::move(handler), bound))
{
}

cluster_work::~cluster_work()
{
    shutdown();
}

std::size_t cluster_work::bound() const noexcept
{
    return _state->bound;
}

std::size_t cluster_work::threads_alive() noexcept
{
    return g_threads_alive.load();
}

bool cluster_work::submit(pending_request pending, delivery deliver)
{
    state & s = *_state;
    std::unique_lock lock(s.mutex);
    if (s.stopping) return false;
    if (s.in_flight.size() >= s.bound)
    {
        lock.unlock();
        kvn::log::write(kvn::log::level::warning,
                        "too many requests waiting on the cluster ({} at once): a request to {} is answered 503",
                        s.bound, node_text(pending.route));
        return false;
    }

    state::job_ptr j;
    try
    {
        j = std::make_shared<state::job>(state::job{std::move(pending), std::move(deliver)});
        s.in_flight.push_back(j);
        s.queue.push_back(j);
        if (s.idle < s.queue.size())
        {
            g_threads_alive.fetch_add(1);
            try
            {
                s.threads.emplace_back([self = _state]() mutable {
                    state::run(self);
                    self.reset();
                    g_threads_alive.fetch_sub(1);
                });
            }
            catch (...)
            {
                g_threads_alive.fetch_sub(1);
                throw;
            }
        }
    }
    catch (const std::exception & e)
    {
        // Out of memory or of threads: the request is refused like one past the bound.
        if (j)
        {
            if (!s.queue.empty() && s.queue.back() == j) s.queue.pop_back();
            s.forget(j);
        }
        lock.unlock();
        kvn::log::write(kvn::log::level::error, "could not start a request to the cluster: {}", e.what());
        return false;
    }
    s.work_ready.notify_one();
    return true;
}

void cluster_work::shutdown() noexcept
{
    state & s = *_state;
    std::vector<std::thread> threads;
    std::size_t left_running = 0;
    {
        std::unique_lock lock(s.mutex);
        if (s.stopping) return;
        s.stopping = true;
        for (const state::job_ptr & j : s.queue) s.forget(j);
        s.queue.clear();
        // The connections are released here, on the caller's thread, while their I/O context still
        // exists; a request that ends later finds no delivery.
        for (const state::job_ptr & j : s.in_flight) j->deliver = nullptr;
        s.work_ready.notify_all();

        s.work_done.wait_for(lock, cluster_shutdown_grace, [&] { return s.in_flight.empty(); });
        left_running = s.in_flight.size();
        threads.swap(s.threads);
    }

    if (left_running == 0)
    {
        for (std::thread & t : threads) t.join();
        return;
    }
    // A thread that is left holds the state, and with it the handler and the pool, until its
    // request ends (within a session time-out); idle threads end at once.
    for (std::thread & t : threads) t.detach();
    kvn::log::write(kvn::log::level::warning,
                    "requests to the cluster still running at shutdown: {}; they end on their own",
                    left_running);
}

} // namespace http::server3
