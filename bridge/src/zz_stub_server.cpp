// TEMPORARY stand-in for the HTTP server, until the real one lands: it serves nothing and opens no
// socket, but runs the configured number of workers on an I/O context and stops like the real
// server, so that the console program's start, stop and exit paths can run.

#include "kvn/www/console.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace kvn::www {

namespace {

class stand_in_server final : public bridge_server
{
public:
    explicit stand_in_server(const bridge_config & config)
        : _listen_on(config.listen_on)
        , _threads(config.threads)
        , _work(boost::asio::make_work_guard(_context))
    {
    }

    void run() override
    {
        std::vector<std::thread> workers;
        workers.reserve(_threads);
        for (std::size_t i = 0; i < _threads; ++i) workers.emplace_back([this] { _context.run(); });
        kvn::log::write(kvn::log::level::info, "kvn http bridge listening on {} started with {} threads",
                        kvn::network::endpoint_to_string(_listen_on), _threads);
        for (auto & w : workers) w.join();
    }

    void stop() override
    {
        kvn::log::write(kvn::log::level::info, "kvn httpd bridge shutting down");
        _context.stop();
    }

private:
    kvn::network::endpoint _listen_on;
    std::size_t _threads;
    boost::asio::io_context _context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
};

} // namespace

std::unique_ptr<bridge_server> make_bridge_server(const bridge_config & config)
{
    return std::make_unique<stand_in_server>(config);
}

} // namespace kvn::www
