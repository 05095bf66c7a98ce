#pragma once

// The network side of one node: its listener and its connections. Everything here runs on the
// cluster's I/O thread, except open(), which runs before the thread starts.

#include "kvn/simcluster/cluster.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kvn::simcluster::detail {

class connection;

// The node's answer to a handshake request: the 248-byte reply, or the error that refuses it.
// `session` is the connection's own secure-channel state, made on first use.
struct handshake_session;
struct handshake_session_deleter
{
    void operator()(handshake_session * s) const noexcept;
};
using handshake_session_ptr = std::unique_ptr<handshake_session, handshake_session_deleter>;
inline constexpr std::size_t handshake_size = 248;
error_code answer_handshake(const security_keys & keys, handshake_session_ptr & session, const_range request,
                            std::array<std::uint8_t, handshake_size> & reply);

class node_server
{
public:
    node_server(boost::asio::io_context & io, node & self, cluster & ring);
    ~node_server();

    // Binds and listens. Runs before the I/O thread starts.
    error_code open(const endpoint & where);
    endpoint local_endpoint() const;
    void close_listener() noexcept;

    void start_accepting();
    void close_all();
    void close_idle_connections();
    void forget(connection * c);

    boost::asio::io_context & io;
    node & self;
    cluster & ring;
    bool stopping = false;

private:
    void accept();

    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::steady_timer _retry;
    std::map<connection *, std::shared_ptr<connection>> _connections;
};

// Frame head: the version, then the LEB128 length of the content.
inline constexpr std::uint16_t frame_version = 20;

// The wire form of a frame around `content`, with the faults of the node applied.
std::vector<std::uint8_t> make_frame(const node & self, const_range content);

// The bytes of a chord message: its index, then the alternative.
std::vector<std::uint8_t> message_bytes(const kvn::chord::chord_message & message);

} // namespace kvn::simcluster::detail
