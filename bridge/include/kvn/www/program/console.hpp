#pragma once

// Running the bridge from a console: the server's life, the stop callable, and console control
// events, which arrive here as signals (Ctrl-C = SIGINT, Break = SIGQUIT, close = SIGHUP, system
// shutdown = SIGTERM) taken by a thread of their own, never by an asynchronous signal handler.

#include "kvn/www/program/bridge_config.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <thread>

namespace kvn::www {

// What the console program needs of the HTTP server.
class bridge_server
{
public:
    virtual ~bridge_server() = default;
    // Starts the configured number of worker threads, and returns once they serve; throws
    // startup_error when the system will not start them all, having ended the ones it did. A server
    // with nothing to start before it runs keeps this one, which does nothing.
    virtual void start() {}
    // Serves on the configured number of worker threads until stopped, starting them unless start()
    // has; returns once they all have returned.
    virtual void run() = 0;
    // Callable from any thread, any number of times, also before run().
    virtual void stop() = 0;
};

// Builds the HTTP server for a configuration, after ignoring broken pipes and logging the warnings
// its file was read with. Throws startup_error when it cannot: a key file ("Could not load ...") or
// the listening socket ("cannot listen on 127.0.0.1:8080: address already in use", with the error's
// value as the exit status).
std::unique_ptr<bridge_server> make_bridge_server(const bridge_config & config);

using server_factory = std::function<std::unique_ptr<bridge_server>(const bridge_config &)>;

// The process-wide stop callable. Invoking it while empty does nothing; clear() waits for an
// invocation in progress, so that once it returns the target is never reached again.
class stop_callable
{
public:
    void bind(std::function<void()> target);
    void clear() noexcept;
    // True when a target was invoked.
    bool operator()();

private:
    std::mutex _mutex;
    std::function<void()> _target;
};

extern stop_callable stop_handler;

// Console control events.
inline constexpr std::uint32_t ctrl_c_event = 0;
inline constexpr std::uint32_t ctrl_break_event = 1;
inline constexpr std::uint32_t ctrl_close_event = 2;
inline constexpr std::uint32_t ctrl_logoff_event = 5;
inline constexpr std::uint32_t ctrl_shutdown_event = 6;

// Ctrl-C, Break, close and shutdown invoke stop_handler and are handled (true); any other event is
// left to the next handler (false).
bool console_ctrl_handler(std::uint32_t event);

// The event a signal stands for; -1 for a signal that stands for none.
int console_event_of_signal(int signal_number) noexcept;

// Blocks the four console signals in the calling thread and so in every thread it starts later.
// The program calls it before it starts any thread: a console signal then reaches the process only
// through console_signal_listener, and one that comes while no listener runs stays pending.
void block_console_signals() noexcept;

// Ignores SIGPIPE in the whole process: a peer, or the reader of standard output, that goes away
// must give the writer an error (EPIPE) to handle, not end the bridge. Both programs call it before
// their first write; the server factory calls it too.
void ignore_broken_pipes() noexcept;

// Flushes `out`, the standard output of a command whose output is all it does (help, version, a
// configuration file): true when the whole of it was written. Where some of it could not be (a full
// disk, a file at the process's size limit) the command failed: says so on standard error, with the
// reason errno holds, as `cannot write the standard output: file too large`. The caller clears errno
// before it makes the output, so that what errno holds then is that write's.
bool output_written(std::ostream & out);

// The last step of a program that ran the bridge, once the log is flushed and released: returns
// `status` for main to return, unless a stop left requests on the cluster running on threads of
// their own (http::server3::cluster_work::shutdown). Those threads still use the process's static
// state (error categories, parsers, the allocator's caches) that the exit handlers would destroy
// under them: the process then leaves at once with `status`, after flushing standard output and
// standard error, without running the exit handlers.
int finish_process(int status);

// A thread that waits for the console signals and hands each to console_ctrl_handler.
class console_signal_listener
{
public:
    console_signal_listener();
    ~console_signal_listener();
    console_signal_listener(const console_signal_listener &) = delete;
    console_signal_listener & operator=(const console_signal_listener &) = delete;

    // Ends the thread; no event is handled after it returns.
    void stop() noexcept;

private:
    void loop() noexcept;

    std::mutex _mutex;
    bool _stopping{false};
    std::thread _thread;
};

// Logs the version, builds the server, binds stop_handler to it, listens for console events, runs
// the server until it stops, then clears stop_handler and destroys the server (also when running
// throws). Returns 0; exceptions pass through.
int run_bridge(const bridge_config & config);
int run_bridge(const bridge_config & config, const server_factory & make_server);

} // namespace kvn::www
