/*
 * Turns console stop requests into a call to the running server's stop(). run_bridge builds the
 * server, binds its stop() into the global stop_handler and starts a console_signal_listener. The
 * listener's thread waits in sigwait for SIGINT, SIGQUIT, SIGHUP or SIGTERM, maps each one to a
 * console event and passes it through console_ctrl_handler to stop_handler. On the way out the
 * listener is stopped first, then the handler is cleared, then the server is destroyed.
 */
#include "kvn/www/program/console.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/www/cluster/cluster_work.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace kvn::www {

namespace {

sigset_t console_signals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

// The signal that wakes the listener's own thread when it is asked to end.
constexpr int wake_signal = SIGTERM;

} // namespace

// One stop target for the whole process, shared by console_ctrl_handler and run_bridge.
stop_callable stop_handler;

void stop_callable::bind(std::function<void()> target)
{
    // The old target is moved out under the lock but destroyed only when `previous` leaves scope,
    // after the lock is released.
    std::function<void()> previous;
    {
        std::lock_guard lock(_mutex);
        previous = std::exchange(_target, std::move(target));
    }
}

void stop_callable::clear() noexcept
{
    std::function<void()> previous;
    {
        std::lock_guard lock(_mutex);
        previous = std::exchange(_target, nullptr);
    }
}

bool stop_callable::operator()()
{
    // Held across the call: clear() cannot return while the target runs.
    std::lock_guard lock(_mutex);
    // A signal that comes before bind() or after clear() reaches nothing and only yields false.
    if (!_target) return false;
    _target();
    return true;
}

bool console_ctrl_handler(std::uint32_t event)
{
    switch (event)
    {
    case ctrl_c_event:
    case ctrl_break_event:
    case ctrl_close_event:
    case ctrl_shutdown_event:
        stop_handler();
        return true;
    default:
        return false;
    }
}

int console_event_of_signal(int signal_number) noexcept
{
    switch (signal_number)
    {
    case SIGINT: return static_cast<int>(ctrl_c_event);
    case SIGQUIT: return static_cast<int>(ctrl_break_event);
    case SIGHUP: return static_cast<int>(ctrl_close_event);
    case SIGTERM: return static_cast<int>(ctrl_shutdown_event);
    default: return -1;
    }
}

// With SIGPIPE ignored, a write to a closed connection fails with EPIPE instead of ending the
// process.
void ignore_broken_pipes() noexcept
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool output_written(std::ostream & out)
{
    out.flush();
    if (out) return true;
    // errno is read right after the failed flush; a value of 0 leaves the message without a
    // reason.
    const int why = errno;
    std::cerr << "cannot write the standard output"
              << (why != 0 ? ": " + reason_text(error_code(why, boost::system::system_category())) : std::string())
              << std::endl;
    return false;
}

int finish_process(int status)
{
    // With no cluster work thread still running, the status goes back to the caller for a normal
    // exit. Otherwise the streams are flushed by hand and _exit ends the process without running
    // static destructors or atexit handlers while those threads run.
    if (!http::server3::cluster_work::threads_left_running()) return status;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

void block_console_signals() noexcept
{
    // The mask also holds for threads created afterwards, so these signals sent to the process are
    // left to the listener's sigwait.
    const sigset_t set = console_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

console_signal_listener::console_signal_listener()
{
    // The thread starts with the signals blocked, so that the wake-up of stop() can never meet a
    // thread that would take its default course (ending the process).
    const sigset_t set = console_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    try
    {
        _thread = std::thread([this] { loop(); });
    }
    catch (...)
    {
        // The caller's own mask is restored whether or not the thread could be created.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

console_signal_listener::~console_signal_listener()
{
    stop();
}

void console_signal_listener::stop() noexcept
{
    {
        std::lock_guard lock(_mutex);
        // A second stop(), or the destructor after stop(), finds the thread already joined and
        // returns.
        if (!_thread.joinable()) return;
        _stopping = true;
    }
    // _stopping is set before the signal is sent, so the woken loop returns instead of treating
    // this SIGTERM as a shutdown event.
    pthread_kill(_thread.native_handle(), wake_signal);
    _thread.join();
}

void console_signal_listener::loop() noexcept
{
    const sigset_t set = console_signals();
    for (;;)
    {
        int received = 0;
        // sigwait takes only signals blocked in this thread; a failed wait is simply retried.
        if (sigwait(&set, &received) != 0) continue;
        {
            std::lock_guard lock(_mutex);
            if (_stopping) return;
        }
        const int event = console_event_of_signal(received);
        if (event < 0) continue;
        try
        {
            console_ctrl_handler(static_cast<std::uint32_t>(event));
        }
        catch (const std::exception & e)
        {
            kvn::log::write(kvn::log::level::error, "exception caught: {}", e.what());
        }
    }
}

int run_bridge(const bridge_config & config)
{
    // make_bridge_server also ignores SIGPIPE and logs the configuration file's warnings.
    return run_bridge(config, make_bridge_server);
}

int run_bridge(const bridge_config & config, const server_factory & make_server)
{
    kvn::log::write(kvn::log::level::info, "running kelvarin http bridge version {} build {}", kvn::product_version(),
                    kvn::build_text());

    std::unique_ptr<bridge_server> server = make_server(config);
    if (!server) throw std::runtime_error("cannot create the http server");

    // The stop callable lets go of the server before the server goes.
    struct release
    {
        std::unique_ptr<bridge_server> & server;
        ~release()
        {
            stop_handler.clear();
            server.reset();
        }
    } release_server{server};

    // The lambda keeps a raw pointer. This works because release_server clears the handler before
    // resetting the server, and clear() waits for a stop() already running.
    stop_handler.bind([target = server.get()] { target->stop(); });
    console_signal_listener listener; // ends first: no event after the run

    // Blocks until the server stops, normally when a console signal reaches stop() through
    // stop_handler.
    server->run();
    return 0;
}

} // namespace kvn::www
