/*
 * A service that runs an Asio io context on a thread of its own, kept running while idle by a work
 * guard. On stop it runs the handlers still queued.
 */
#include "kvn/sys/service.hpp"

namespace kvn::sys {

multiplexer::multiplexer(const std::string & owner_name) : service(owner_name + " multiplexer")
{
}

multiplexer::~multiplexer()
{
    stop();
    _work.reset();
}

error_code multiplexer::start_thread()
{
    // The guard comes first so that run does not return at once on an empty queue; restart undoes
    // an earlier stop.
    _work = std::make_unique<work_guard>(_context.get_executor());
    _context.restart();
    return detail::start_service_thread(_thread, [this] { loop(); });
}

void multiplexer::loop()
{
    detail::name_service_thread(name());
    seh_translator_guard guard;
    // The project's Asio reports a failure of the event loop itself as an exception, like a
    // handler's; either way the loop is run again.
    for (;;)
    {
        try
        {
            _context.run();
            return;
        }
        catch (const std::exception & e)
        {
            log::write(log::level::error, "caught exception in {}: {}", name(), e.what());
        }
        catch (...)
        {
            log::write(log::level::error, "unknown exception caught in {}", name());
        }
    }
}

void multiplexer::stop_and_drain()
{
    _work.reset();
    _context.stop();
    detail::stop_service_thread(_thread);

    // Restarted after the thread ends so that poll can run, on this thread, the handlers queued
    // before the stop.
    _context.restart();
    try
    {
        const std::size_t executed = _context.poll();
        if (executed > 0) log::write(log::level::debug, "executed {} remaining handlers", executed);
    }
    catch (const std::exception & e)
    {
        log::write(log::level::error, "could not execute remaining handlers: {}", e.what());
    }
    _context.stop();
}

} // namespace kvn::sys
