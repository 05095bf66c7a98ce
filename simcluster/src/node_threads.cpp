#include "node_threads.hpp"

#include "node_server.hpp"

#include "kvn/platform/thread.hpp"

#include <ctime>
#include <system_error>

namespace kvn::simcluster::detail {

namespace {

std::chrono::nanoseconds clock_time(clockid_t clock) noexcept
{
    ::timespec t{};
    if (::clock_gettime(clock, &t) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

thread_clocks::place thread_clocks::enter()
{
    // A clock that cannot be had reads as no time (clock_time of an invalid clock).
    clockid_t clock{};
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) clock = static_cast<clockid_t>(-1);
    std::list<clockid_t> mine{clock};
    std::lock_guard lock(_mutex);
    _running.splice(_running.end(), mine);
    return std::prev(_running.end());
}

// The thread's time is read by the thread itself, under the lock: counted once, either here or by
// a total() that found it still running.
void thread_clocks::leave(place p)
{
    std::list<clockid_t> gone;
    std::lock_guard lock(_mutex);
    gone.splice(gone.end(), _running, p);
    _ended += clock_time(CLOCK_THREAD_CPUTIME_ID);
}

std::chrono::nanoseconds thread_clocks::total() const
{
    std::lock_guard lock(_mutex);
    std::chrono::nanoseconds sum = _ended;
    for (const clockid_t clock : _running) sum += clock_time(clock);
    return sum;
}

// ---------------------------------------------------------------------------------------------

answer_pool::answer_pool(std::string thread_name, std::size_t max_threads, thread_clocks & clocks)
    : _thread_name(std::move(thread_name)), _max_threads(max_threads == 0 ? 1 : max_threads), _clocks(clocks)
{
}

answer_pool::~answer_pool() { stop(); }

bool answer_pool::post(std::function<void()> task)
{
    std::unique_lock lock(_mutex);
    if (_stopping) return false;
    _tasks.push_back(std::move(task));
    if (_tasks.size() <= _idle + _starting || _threads.size() + _starting >= _max_threads)
    {
        lock.unlock();
        _ready.notify_one();
        return true;
    }
    // Started with the lock let go: starting a thread takes a while when the process is busy mapping
    // memory, and the threads that run must meanwhile be able to take their next task.
    ++_starting;
    lock.unlock();
    std::thread started;
    try
    {
        started = std::thread([this] { run(); });
    }
    catch (const std::system_error &)
    {
    }
    lock.lock();
    --_starting;
    const bool none = !started.joinable() && _threads.empty() && _starting == 0;
    if (started.joinable()) _threads.push_back(std::move(started));
    if (_starting == 0) _started.notify_all();
    if (!none) return true;
    // No thread runs, nor could one be started: nothing would take the tasks.
    _tasks.clear();
    lock.unlock();
    report_failure("simulated cluster: no thread could be started to answer a request; it is not answered");
    return false;
}

void answer_pool::run()
{
    kvn::platform::set_thread_name(_thread_name.c_str());
    const thread_clocks::place clock = _clocks.enter();
    std::unique_lock lock(_mutex);
    for (;;)
    {
        ++_idle;
        _ready.wait(lock, [this] { return _stopping || !_tasks.empty(); });
        --_idle;
        if (_stopping) break;
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        lock.unlock();
        try
        {
            task();
        }
        catch (...)
        {
            report_current_exception([] { return std::string("simulated cluster: an answering task"); },
                                     "the node answers on");
        }
        // Whatever the task holds goes before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
    lock.unlock();
    _clocks.leave(clock);
}

void answer_pool::stop() noexcept
{
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lock(_mutex);
        _stopping = true;
        _started.wait(lock, [this] { return _starting == 0; });
        threads.swap(_threads);
        dropped.swap(_tasks);
    }
    _ready.notify_all();
    for (std::thread & t : threads) t.join();
}

std::size_t answer_pool::thread_count() const
{
    std::lock_guard lock(_mutex);
    return _threads.size();
}

} // namespace kvn::simcluster::detail
