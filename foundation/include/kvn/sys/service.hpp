#pragma once

#include "kvn/log/logger.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace kvn::sys {

// Logs a service's name and an error text.
void log_service_error(log::level l, fmt::string_view format, const std::string & name, const std::string & message) noexcept;

namespace detail {

// First thing every service thread does: carry the service's name where the platform shows it.
void name_service_thread(const std::string & name) noexcept;

// Thread start shared by the services: no thread when the thread object cannot be allocated.
template <typename Body>
error_code start_service_thread(std::unique_ptr<std::thread> & holder, Body && body)
{
    std::unique_ptr<std::thread> thread{new (std::nothrow) std::thread(std::forward<Body>(body))};
    if (!thread) return make_generic_error(static_cast<int>(boost::system::errc::not_enough_memory));
    holder = std::move(thread);
    return make_system_error(0);
}

// Thread stop shared by the services; join errors (not joinable, joining itself) propagate.
inline void stop_service_thread(std::unique_ptr<std::thread> & holder)
{
    if (!holder) return;
    holder->join();
    holder.reset();
}

} // namespace detail

// Common start/stop discipline of the long-lived background machinery: one lock around a
// whole start or stop, the running flag, the log lines and the error codes. The concrete
// service supplies `error_code start_step()` and `void stop_step()`, both called under the lock;
// the stop step also undoes a failed start.
template <typename Derived>
class service
{
public:
    explicit service(std::string name) : _name(std::move(name)) {}

    service(const service &) = delete;
    service & operator=(const service &) = delete;

    error_code start()
    {
        log::write(log::level::detailed, "requested {} service run", _name);
        seh_translator_guard guard;
        try
        {
            std::lock_guard lock(_mutex);
            if (_running) return make_generic_error(static_cast<int>(boost::system::errc::operation_in_progress));

            log::write(log::level::debug, "starting up {} service", _name);
            const error_code ec = derived().start_step();
            if (ec)
            {
                log_service_error(log::level::panic, "could not start {} service: {}", _name, ec.message());
                derived().stop_step();
            }
            else
            {
                _running = true;
                log::write(log::level::info, "{} service started", _name);
            }
            return ec;
        }
        catch (const std::bad_alloc &)
        {
            log::write(log::level::panic, "cannot start {} service: not enough memory", _name);
            return make_generic_error(static_cast<int>(boost::system::errc::not_enough_memory));
        }
        catch (const std::exception & e)
        {
            log::write(log::level::panic, "cannot start {} service, caught exception: {}", _name, e.what());
            return make_generic_error(static_cast<int>(boost::system::errc::interrupted));
        }
    }

    void stop()
    {
        log::write(log::level::detailed, "requested {} service stop", _name);
        seh_translator_guard guard;
        try
        {
            std::lock_guard lock(_mutex);
            if (_running)
            {
                log::write(log::level::debug, "stopping {} service", _name);
                derived().stop_step();
                _running = false;
                log::write(log::level::info, "{} service stopped", _name);
            }
            else
            {
                log::write(log::level::detailed, "{} service already stopped", _name);
            }
        }
        catch (const std::exception & e)
        {
            log::write(log::level::error, "cannot properly stop {} service, caught exception: {}", _name, e.what());
        }
    }

    const std::string & name() const noexcept { return _name; }

    // Read without the service lock, so that the steps themselves may ask.
    bool running() const noexcept { return _running.load(); }

protected:
    ~service() = default;

private:
    Derived & derived() noexcept { return static_cast<Derived &>(*this); }

    std::mutex _mutex;
    std::string _name;
    std::atomic<bool> _running{false};
};

// Runs a task on its own thread once per period. The task is a callable without arguments.
template <typename Task>
class on_schedule : public service<on_schedule<Task>>
{
    using base = service<on_schedule<Task>>;
    friend base;

public:
    // A period below one second is raised to one second: the writer of the logger takes its
    // period from configuration, where 0 is accepted, and must never spin.
    static constexpr std::chrono::seconds min_period{1};

    on_schedule(const std::string & owner_name, std::chrono::seconds period, Task task = Task{})
        : base(owner_name + " task")
        , _period(period < min_period ? min_period : period)
        , _task(std::move(task))
    {
    }

    ~on_schedule() { this->stop(); }

    std::chrono::seconds period() const noexcept { return _period; }

    error_code start_thread()
    {
        {
            std::lock_guard lock(_inner);
            _loop = true;
        }
        return detail::start_service_thread(_thread, [this] { loop(); });
    }

    void stop_thread()
    {
        {
            std::lock_guard lock(_inner);
            _loop = false;
        }
        _wake.notify_all();
        detail::stop_service_thread(_thread);
    }

    void loop()
    {
        detail::name_service_thread(this->name());
        seh_translator_guard guard;
        for (;;)
        {
            try
            {
                std::unique_lock lock(_inner);
                if (!_loop) break;
                // A period too long for the clock to count waits for the stop alone.
                wait_until_deadline(_wake, lock, deadline_in(_period), [this] { return !_loop; });
                if (!_loop) break;
                lock.unlock();
                _task();
            }
            catch (const std::exception & e)
            {
                log::write(log::level::error, "exception caught in {}: {}", this->name(), e.what());
            }
            catch (...)
            {
                log::write(log::level::error, "unknown exception caught in {}", this->name());
            }
        }
        log::write(log::level::debug, "exiting {} thread", this->name());
    }

private:
    error_code start_step() { return start_thread(); }
    void stop_step() { stop_thread(); }

    std::unique_ptr<std::thread> _thread;
    const std::chrono::seconds _period;
    bool _loop{false};
    std::mutex _inner;
    std::condition_variable _wake;
    Task _task;
};

// Runs a private I/O context on its own thread; the owner's sockets, timers and posted
// handlers are bound to it.
class multiplexer : public service<multiplexer>
{
    friend service<multiplexer>;

public:
    explicit multiplexer(const std::string & owner_name);
    ~multiplexer();

    boost::asio::io_context & context() noexcept { return _context; }

    error_code start_thread();
    // Stops the event loop, joins its thread, then runs on the calling thread every handler
    // that is ready, so that queued completions are not lost.
    void stop_and_drain();
    void loop();

private:
    error_code start_step() { return start_thread(); }
    void stop_step() { stop_and_drain(); }

    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::unique_ptr<std::thread> _thread;
    boost::asio::io_context _context{1};
    std::unique_ptr<work_guard> _work;
};

} // namespace kvn::sys
