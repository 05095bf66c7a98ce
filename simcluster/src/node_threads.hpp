#pragma once

// The threads a simulated node runs on, and the processor time they take.
//
// Every node has one I/O thread, where its listener and connections live, and a pool of threads
// that answer its requests: a node building a large reply keeps one of its own answering threads
// busy and nothing of the other nodes, nor its own other connections.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace kvn::simcluster::detail {

// The processor time of a set of threads, those still running and those that have ended.
class thread_clocks
{
public:
    using place = std::list<clockid_t>::iterator;

    // Called by a thread of the set as it begins, and with what that gave as it ends. Neither
    // allocates under the lock, which every thread of the set takes.
    place enter();
    void leave(place p);
    std::chrono::nanoseconds total() const;

private:
    mutable std::mutex _mutex;
    std::list<clockid_t> _running;
    std::chrono::nanoseconds _ended{0};
};

// Runs tasks on threads of its own: a new thread begins whenever a task comes with none free, up to
// `max_threads`; beyond that, tasks wait their turn. The threads stay until stop.
class answer_pool
{
public:
    answer_pool(std::string thread_name, std::size_t max_threads, thread_clocks & clocks);
    ~answer_pool();
    answer_pool(const answer_pool &) = delete;
    answer_pool & operator=(const answer_pool &) = delete;

    // False, with the task dropped, once the pool has stopped, or when no thread can run it (none
    // could be started and none runs).
    bool post(std::function<void()> task);
    // Drops the tasks not begun and waits for those running. Not to be called from a task.
    void stop() noexcept;

    std::size_t thread_count() const;

private:
    void run();

    const std::string _thread_name;
    const std::size_t _max_threads;
    thread_clocks & _clocks;
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::condition_variable _started; // no thread is being started any more
    std::deque<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
    std::size_t _idle{0};
    // Threads being started, outside the lock; each takes a task once it runs.
    std::size_t _starting{0};
    bool _stopping{false};
};

} // namespace kvn::simcluster::detail
