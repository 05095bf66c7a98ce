#pragma once

// Test support: a running bridge server on an ephemeral loopback port, and a blocking HTTP client
// that sends raw bytes and reads the reply until the server closes. Every socket wait is bounded.

#include "kvn/www/http/server.hpp"
#include "kvn/www/program/bridge_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

struct http_reply
{
    bool received{false};
    int status{0};
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    std::optional<std::string> header(const std::string & name) const
    {
        for (const auto & [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

inline http_reply parse_http_reply(const std::string & raw)
{
    http_reply r;
    r.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.empty() || head_end == std::string::npos) return r;
    r.received = true;
    const std::string head = raw.substr(0, head_end);
    r.body = raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos)
    {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const auto colon = line.find(": ");
        if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        line_end = next;
    }
    return r;
}

// The body a gzip stream holds, inflated by zlib; empty unless the input is one whole stream with
// nothing after it.
inline std::string gunzip(const std::string & in)
{
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return {};
    std::string out;
    char chunk[16384];
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK)
    {
        s.next_out = reinterpret_cast<Bytef *>(chunk);
        s.avail_out = sizeof chunk;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - s.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole ? out : std::string();
}

// One client connection with receive and send time-outs. A receive buffer size, when given, is set
// before the connect, so that the window the server sees is that small from the start.
class http_connection
{
public:
    explicit http_connection(const boost::asio::ip::tcp::endpoint & server, int timeout_seconds = 30,
                             int receive_buffer = 0)
        : _socket(_io)
    {
        _socket.open(server.protocol());
        if (receive_buffer > 0)
            ::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        _socket.connect(server);
        timeval tv{timeout_seconds, 0};
        ::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(_socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    boost::system::error_code send(const std::string & bytes)
    {
        boost::system::error_code ec;
        boost::asio::write(_socket, boost::asio::buffer(bytes), ec);
        return ec;
    }

    // Everything until the server closes (or the time-out passes: then what came so far).
    std::string read_all()
    {
        std::string out;
        char chunk[8192];
        for (;;)
        {
            boost::system::error_code ec;
            const std::size_t n = _socket.read_some(boost::asio::buffer(chunk), ec);
            out.append(chunk, n);
            if (ec) break;
        }
        return out;
    }

    http_reply exchange(const std::string & bytes) { return parse_http_reply(exchange_raw(bytes)); }

    std::string exchange_raw(const std::string & bytes)
    {
        send(bytes);
        return read_all();
    }

    boost::asio::ip::tcp::socket & socket() { return _socket; }

    // Whether anything came from the server yet, bytes or the end of the stream; does not wait.
    bool answered()
    {
        pollfd p{_socket.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::socket _socket;
};

inline std::string get_request(const std::string & target, const std::vector<std::string> & extra_headers = {})
{
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto & h : extra_headers) r += h + "\r\n";
    return r + "\r\n";
}

// A server on 127.0.0.1 with a port of the system's choice, run on a thread of its own.
class running_server
{
public:
    explicit running_server(kvn::www::bridge_config config,
                            std::chrono::milliseconds io_deadline = http::server3::default_io_deadline,
                            http::server3::cluster_limits cluster = {})
    {
        config.listen_on = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        _server = std::make_unique<http::server3::server>(config, io_deadline, cluster);
        _thread = std::thread([this] { _server->run(); });
    }
    ~running_server() { stop(); }

    void stop()
    {
        if (!_server) return;
        _server->stop();
        if (_thread.joinable()) _thread.join();
        _server.reset();
    }

    boost::asio::ip::tcp::endpoint endpoint() const { return _server->local_endpoint(); }
    http::server3::server & server() { return *_server; }

    http_reply get(const std::string & target, const std::vector<std::string> & extra_headers = {},
                   int timeout_seconds = 30) const
    {
        http_connection c(endpoint(), timeout_seconds);
        return c.exchange(get_request(target, extra_headers));
    }

private:
    std::unique_ptr<http::server3::server> _server;
    std::thread _thread;
};

} // namespace kvn::test
