#pragma once

// Test support: cluster nodes that accept connections and never answer, on ephemeral loopback
// ports, all on one I/O thread. Until released they hold every connection they accept (or close it
// at once, when made closing); released, they close what they hold and take no more. What each has
// accepted is counted: a count of zero means nothing ever connected to it.

#include "kvn/network/endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

class silent_nodes
{
public:
    enum class on_accept
    {
        hold,
        close,
    };

    explicit silent_nodes(std::size_t count = 1, on_accept mode = on_accept::hold) : _mode(mode)
    {
        using boost::asio::ip::tcp;
        for (std::size_t i = 0; i < count; ++i)
        {
            auto & n = _nodes.emplace_back(_io);
            n.acceptor.open(tcp::v4());
            n.acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            n.acceptor.listen();
            n.where = n.acceptor.local_endpoint();
        }
        for (node & n : _nodes) accept(n);
        _thread = std::thread([this] { _io.run(); });
    }
    ~silent_nodes() { release(); }

    silent_nodes(const silent_nodes &) = delete;
    silent_nodes & operator=(const silent_nodes &) = delete;

    std::size_t size() const noexcept { return _nodes.size(); }
    const boost::asio::ip::tcp::endpoint & endpoint(std::size_t i = 0) const { return _nodes.at(i).where; }
    std::string daemon(std::size_t i = 0) const { return kvn::network::endpoint_to_string(endpoint(i)); }
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const
    {
        std::vector<boost::asio::ip::tcp::endpoint> all;
        for (const node & n : _nodes) all.push_back(n.where);
        return all;
    }

    // Connections the node has accepted so far: one means the bridge is inside a request to it.
    std::size_t accepted(std::size_t i = 0) const { return _nodes.at(i).accepted.load(); }
    // Nodes that have accepted at least one connection.
    std::size_t nodes_reached() const
    {
        std::size_t reached = 0;
        for (const node & n : _nodes) reached += n.accepted.load() != 0 ? 1 : 0;
        return reached;
    }

    void release()
    {
        if (!_thread.joinable()) return;
        boost::asio::post(_io, [this] {
            boost::system::error_code ignored;
            for (node & n : _nodes)
            {
                n.acceptor.close(ignored);
                for (auto & s : n.held) s.close(ignored);
                n.held.clear();
            }
        });
        _thread.join();
    }

private:
    struct node
    {
        explicit node(boost::asio::io_context & io) : acceptor(io) {}
        boost::asio::ip::tcp::acceptor acceptor;
        boost::asio::ip::tcp::endpoint where;
        std::vector<boost::asio::ip::tcp::socket> held;
        std::atomic<std::size_t> accepted{0};
    };

    void accept(node & n)
    {
        n.acceptor.async_accept([this, &n](const boost::system::error_code & ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            n.accepted.fetch_add(1);
            if (_mode == on_accept::hold) n.held.push_back(std::move(s));
            accept(n);
        });
    }

    const on_accept _mode;
    boost::asio::io_context _io;
    // A deque: the nodes stay where they are while more are added.
    std::deque<node> _nodes;
    std::thread _thread;
};

} // namespace kvn::test
