#pragma once

// One accepted TCP connection: it reads one request head, has the request handler answer it,
// writes the reply and shuts down. Its completions run through its own strand; every pending
// operation holds a shared reference, so the connection lives exactly as long as one is pending.
// A request whose route waits on the cluster is finished on the server's cluster threads, which
// hold the connection until they hand its reply back to the strand.
//
// Nothing from outside may hold a connection open: a deadline covers the whole read of the head
// and, armed again, the write of the reply. A peer still silent or still sending when it passes
// is closed without a reply; a head too long for the parser's caps is answered with 400. The wait
// on the cluster in between is not the peer's doing and is bounded by the handle's session
// time-out, so no deadline runs then. A failed read or write closes the socket at once.

#include "kvn/www/cluster_work.hpp"
#include "kvn/www/reply.hpp"
#include "kvn/www/request.hpp"
#include "kvn/www/request_handler.hpp"
#include "kvn/www/request_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

namespace http::server3 {

// How long a peer has to send its request head, and then to take the reply.
inline constexpr std::chrono::milliseconds default_io_deadline{30'000};

class connection : public std::enable_shared_from_this<connection>
{
public:
    static constexpr std::size_t buffer_size = 8192;

    connection(boost::asio::io_context & io, const request_handler & handler, cluster_work & cluster,
               std::chrono::milliseconds deadline = default_io_deadline);

    connection(const connection &) = delete;
    connection & operator=(const connection &) = delete;

    // The socket an accept fills.
    boost::asio::ip::tcp::socket & socket() noexcept { return _socket; }

    // Starts reading; called once, after the accept.
    void start();

private:
    void read_some();
    void handle_read(const boost::system::error_code & ec, std::size_t bytes_transferred);
    void answer();
    void write_reply();
    void handle_write(const boost::system::error_code & ec);
    void arm_deadline();
    void disarm_deadline();
    void handle_deadline(const boost::system::error_code & ec);
    void close();

    boost::asio::strand<boost::asio::io_context::executor_type> _strand;
    boost::asio::ip::tcp::socket _socket;
    const request_handler & _handler;
    cluster_work & _cluster;
    std::array<char, buffer_size> _buffer{};
    request _request;
    request_parser _parser;
    reply _reply;
    boost::asio::steady_timer _timer;
    const std::chrono::milliseconds _deadline;
};

using connection_ptr = std::shared_ptr<connection>;

} // namespace http::server3
