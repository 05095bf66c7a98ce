#pragma once

// A cluster node for tests of requests that wait on the cluster.

#include "kvn/network/endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

// A cluster node that accepts connections and never answers, until released: then it closes every
// connection it holds and takes no more.
class silent_node
{
public:
    silent_node() : _acceptor(_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        _where = _acceptor.local_endpoint();
        accept();
        _thread = std::thread([this] { _io.run(); });
    }
    ~silent_node() { release(); }

    silent_node(const silent_node &) = delete;
    silent_node & operator=(const silent_node &) = delete;

    std::string daemon() const { return kvn::network::endpoint_to_string(_where); }
    // Connections accepted so far: one means the bridge is inside a request to this node.
    std::size_t accepted() const { return _accepted.load(); }

    void release()
    {
        if (!_thread.joinable()) return;
        boost::asio::post(_io, [this] {
            boost::system::error_code ignored;
            _acceptor.close(ignored);
            for (boost::asio::ip::tcp::socket & s : _held) s.close(ignored);
            _held.clear();
        });
        _thread.join();
    }

private:
    void accept()
    {
        _acceptor.async_accept([this](const boost::system::error_code & ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            _held.push_back(std::move(s));
            _accepted.fetch_add(1);
            accept();
        });
    }

    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::ip::tcp::endpoint _where;
    std::vector<boost::asio::ip::tcp::socket> _held;
    std::atomic<std::size_t> _accepted{0};
    std::thread _thread;
};

} // namespace kvn::test
