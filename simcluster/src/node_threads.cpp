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

void thread_clocks::enter()
{
    clockid_t clock{};
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return;
    std::lock_guard lock(_mutex);
    _running[std::this_thread::get_id()] = clock;
}

// The thread's time is read by the thread itself, under the lock: counted once, either here or by
// a total() that found it still running.
void thread_clocks::leave()
{
    std::lock_guard lock(_mutex);
    if (_running.erase(std::this_thread::get_id()) == 0) return;
    _ended += clock_time(CLOCK_THREAD_CPUTIME_ID);
}

std::chrono::nanoseconds thread_clocks::total() const
{
    std::lock_guard lock(_mutex);
    std::chrono::nanoseconds sum = _ended;
    for (const auto & [id, clock] : _running) sum += clock_time(clock);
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
    if (_tasks.size() <= _idle || _threads.size() >= _max_threads)
    {
        lock.unlock();
        _ready.notify_one();
        return true;
    }
    try
    {
        _threads.emplace_back([this] { run(); });
        return true;
    }
    catch (const std::system_error &)
    {
        // The threads that run take it in their turn; with none, nothing would.
        if (!_threads.empty()) return true;
        _tasks.pop_back();
        report_failure("simulated cluster: no thread could be started to answer a request; it is not answered");
        return false;
    }
}

void answer_pool::run()
{
    kvn::platform::set_thread_name(_thread_name.c_str());
    _clocks.enter();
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
    _clocks.leave();
}

void answer_pool::stop() noexcept
{
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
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
