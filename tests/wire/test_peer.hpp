#pragma once

// Test support: a minimal node on a loopback ephemeral port. It reads whole frames and answers each
// through a script given by the test (reply bytes, close, stay silent...), records every frame it
// received and counts the connections it accepted. Frame and message builders produce the bytes a
// node sends.

#include "kvn/chord/messages.hpp"
#include "kvn/crypto/handshake.hpp"
#include "kvn/crypto/key_pair.hpp"
#include "kvn/serialization/codec.hpp"
#include "kvn/serialization/gather_buffers.hpp"

#include "bytes.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

inline bytes varint_bytes(std::uint64_t v)
{
    bytes out;
    while (v >= 0x80)
    {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// 14 00, the content length, the content.
inline bytes frame_of(const bytes & content, std::uint16_t version = 20)
{
    bytes out{static_cast<std::uint8_t>(version & 0xFF), static_cast<std::uint8_t>(version >> 8)};
    const bytes length = varint_bytes(content.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A raw byte string in a frame (the handshake messages): its length, then the bytes.
inline bytes raw_frame_of(const bytes & body)
{
    bytes content = varint_bytes(body.size());
    content.insert(content.end(), body.begin(), body.end());
    return frame_of(content);
}

// The index byte and the alternative of a message, as our codec writes them.
inline bytes message_bytes(const kvn::chord::chord_message & message)
{
    const auto hint = kvn::chord::size_hint(message);
    std::vector<std::uint8_t> area(hint.scratch_bytes + 16);
    kvn::serialization::scratch s(area);
    kvn::serialization::gather_buffers g;
    kvn::chord::write_message(g, s, message);
    kvn::byte_buffer flat;
    EXPECT_FALSE(g.flatten(flat));
    return bytes(flat.begin(), flat.end());
}

inline bytes message_frame(const kvn::chord::chord_message & message) { return frame_of(message_bytes(message)); }

inline kvn::chord::arc sample_arc(std::uint16_t port)
{
    kvn::chord::arc a;
    a.predecessor.id.w0 = 1;
    a.center.id.w0 = 2;
    a.successor.id.w0 = 3;
    const auto lo = boost::asio::ip::address_v4::loopback();
    a.predecessor.endpoint = {lo, static_cast<std::uint16_t>(port + 1)};
    a.center.endpoint = {lo, port};
    a.successor.endpoint = {lo, static_cast<std::uint16_t>(port + 2)};
    return a;
}

// A carrier reply whose result holds `value` and, optionally, `content`.
inline bytes carrier_reply_frame(std::uint64_t value, const bytes & content = {}, kvn::error_code error = {})
{
    kvn::chord::chord_carrier_reply reply;
    reply.result.error = error;
    reply.result.value = value;
    if (!content.empty()) reply.result.content_pieces.push_back(kvn::serialization::const_range(content.data(), content.size()));
    return message_frame(kvn::chord::chord_message(reply));
}

// What the node does with one received frame.
struct action
{
    enum class kind
    {
        reply,            // send the bytes
        reply_then_close, // send the bytes, then close the connection
        close,            // close without answering
        silent,           // keep the connection, answer nothing
        trickle,          // send the bytes one at a time with a pause between them
        delayed,          // send the bytes after a pause
    };
    kind what = kind::reply;
    bytes data;
    std::chrono::milliseconds pause{2}; // between the bytes of a trickle, or before a delayed reply

    static action send(bytes b) { return {kind::reply, std::move(b)}; }
    static action send_and_close(bytes b) { return {kind::reply_then_close, std::move(b)}; }
    static action hang_up() { return {kind::close, {}}; }
    static action stay_silent() { return {kind::silent, {}}; }
    static action trickle_out(bytes b, std::chrono::milliseconds pause = std::chrono::milliseconds(2))
    {
        return {kind::trickle, std::move(b), pause};
    }
    static action send_after(bytes b, std::chrono::milliseconds pause) { return {kind::delayed, std::move(b), pause}; }
};

// A frame as the node read it, with the number of the frame on its connection (0 for the first).
struct received_frame
{
    std::size_t connection;
    std::size_t index;
    bytes data;
};

class loopback_peer
{
public:
    using script = std::function<action(const received_frame & frame)>;

    explicit loopback_peer(script s, int backlog = 64) : _script(std::move(s))
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(_listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(_listener, backlog), 0);
        socklen_t len = sizeof address;
        EXPECT_EQ(::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &len), 0);
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { accept_loop(); });
    }

    ~loopback_peer() { stop(); }

    loopback_peer(const loopback_peer &) = delete;
    loopback_peer & operator=(const loopback_peer &) = delete;

    void stop()
    {
        if (_stopping.exchange(true)) return;
        ::shutdown(_listener, SHUT_RDWR);
        if (_acceptor.joinable()) _acceptor.join();
        ::close(_listener);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(_mutex);
            for (const auto & [number, fd] : _open) ::shutdown(fd, SHUT_RDWR);
            threads.swap(_threads);
        }
        for (auto & t : threads) t.join();
    }

    boost::asio::ip::tcp::endpoint address() const { return {boost::asio::ip::address_v4::loopback(), _port}; }
    std::uint16_t port() const { return _port; }
    std::size_t accepted() const { return _accepted.load(); }

    std::vector<received_frame> frames() const
    {
        std::lock_guard lock(_mutex);
        return _frames;
    }

    // Shuts down every connection that is open now (the node restarting, or closing idle ones) and
    // waits until their threads have closed them: a request sent afterwards cannot be read on one.
    void close_connections()
    {
        std::unique_lock lock(_mutex);
        std::vector<std::size_t> closing;
        for (const auto & [number, fd] : _open)
        {
            ::shutdown(fd, SHUT_RDWR);
            closing.push_back(number);
        }
        _closed.wait(lock, [&] {
            return std::none_of(closing.begin(), closing.end(), [&](std::size_t n) { return _open.count(n) != 0; });
        });
    }

private:
    void accept_loop()
    {
        for (;;)
        {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0)
            {
                if (_stopping.load()) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(_mutex);
            if (_stopping.load())
            {
                ::close(fd);
                return;
            }
            // Counted once the connection can be closed by close_connections().
            const std::size_t number = _accepted.fetch_add(1);
            _open.emplace(number, fd);
            _threads.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    static bool read_exact(int fd, std::uint8_t * p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0)
            {
                if (r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    static bool write_all(int fd, const std::uint8_t * p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0)
            {
                if (r < 0 && errno == EINTR) continue;
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // The version, the length varint byte by byte, then the content.
    static bool read_frame(int fd, bytes & frame)
    {
        frame.assign(2, 0);
        if (!read_exact(fd, frame.data(), 2)) return false;
        std::uint64_t length = 0;
        for (unsigned i = 0; i < 10; ++i)
        {
            std::uint8_t b = 0;
            if (!read_exact(fd, &b, 1)) return false;
            frame.push_back(b);
            length |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) break;
        }
        if (length > (std::uint64_t{1} << 30)) return false;
        const std::size_t head = frame.size();
        frame.resize(head + static_cast<std::size_t>(length));
        return read_exact(fd, frame.data() + head, static_cast<std::size_t>(length));
    }

    void serve(int fd, std::size_t connection)
    {
        bool open = true;
        for (std::size_t index = 0; open; ++index)
        {
            received_frame frame{connection, index, {}};
            if (!read_frame(fd, frame.data)) break;
            {
                std::lock_guard lock(_mutex);
                _frames.push_back(frame);
            }
            const action a = _script(frame);
            switch (a.what)
            {
            case action::kind::reply:
                open = write_all(fd, a.data.data(), a.data.size());
                break;
            case action::kind::reply_then_close:
                write_all(fd, a.data.data(), a.data.size());
                open = false;
                break;
            case action::kind::close:
                open = false;
                break;
            case action::kind::silent:
            {
                // Until the client gives up and closes, or the node stops.
                std::uint8_t sink[256];
                while (::recv(fd, sink, sizeof sink, 0) > 0)
                {
                }
                open = false;
                break;
            }
            case action::kind::delayed:
                std::this_thread::sleep_for(a.pause);
                open = !_stopping.load() && write_all(fd, a.data.data(), a.data.size());
                break;
            case action::kind::trickle:
                for (std::uint8_t b : a.data)
                {
                    if (_stopping.load() || !write_all(fd, &b, 1)) break;
                    std::this_thread::sleep_for(a.pause);
                }
                break;
            }
        }
        std::lock_guard lock(_mutex);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        _open.erase(connection);
        _closed.notify_all();
    }

    script _script;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::thread _acceptor;
    std::atomic<bool> _stopping{false};
    std::atomic<std::size_t> _accepted{0};
    mutable std::mutex _mutex;
    std::map<std::size_t, int> _open; // connection number -> descriptor
    std::condition_variable _closed;
    std::vector<std::thread> _threads;
    std::vector<received_frame> _frames;
};

// The node's half of the handshake: the cluster key pair, the users it knows, the name it gives.
class handshake_node
{
public:
    enum class fault
    {
        none,
        wrong_name,  // answers under another service name
        short_reply, // answers with 100 bytes only
    };

    handshake_node()
    {
        EXPECT_GE(sodium_init(), 0);
        make_pair(cluster);
    }

    static void make_pair(kvn::crypto::key_pair & keys)
    {
        ASSERT_FALSE(keys.allocate());
        crypto_box_keypair(keys.public_key.data(), keys.secret_key.data());
        keys.public_key.protect();
        keys.secret_key.protect();
    }

    // A user the node knows, with fresh keys and a fresh session key pair.
    void add_user(kvn::crypto::credentials & creds, const std::string & name)
    {
        creds.user_name = name;
        make_pair(creds.user_keys);
        ASSERT_FALSE(creds.session_keys.generate_session_keys());
        std::lock_guard lock(_mutex);
        _users[name] = &creds.user_keys.public_key;
    }

    // The reply frame to a handshake request frame (the raw frame of 248 bytes).
    bytes answer(const bytes & request_frame, fault f = fault::none)
    {
        kvn::serialization::input_range in(request_frame.data(), request_frame.size());
        std::uint16_t version = 0;
        std::uint64_t length = 0;
        kvn::serialization::const_range body;
        if (kvn::serialization::read_u16(in, version) || kvn::serialization::read_varint(in, length)
            || kvn::serialization::read_bytes(in, body))
        {
            ADD_FAILURE() << "handshake request is not a raw frame";
            return {};
        }
        kvn::crypto::handshake_message reply{};
        kvn::crypto::channel_state state;
        const auto lookup = [this](std::string_view name) -> const kvn::crypto::guarded_buffer * {
            std::lock_guard lock(_mutex);
            auto it = _users.find(std::string(name));
            return it == _users.end() ? nullptr : it->second;
        };
        const std::string_view service = f == fault::wrong_name ? std::string_view("kelvarin-svd")
                                                                : kvn::crypto::cluster_service_name;
        const auto answered = kvn::crypto::answer_handshake_request(reply, cluster, lookup, state, body, service);
        if (answered.error) return raw_frame_of(bytes(100, 0));
        if (f == fault::short_reply) return raw_frame_of(bytes(reply.begin(), reply.begin() + 100));
        return raw_frame_of(bytes(reply.begin(), reply.end()));
    }

    kvn::crypto::key_pair cluster;

private:
    std::mutex _mutex;
    std::map<std::string, const kvn::crypto::guarded_buffer *> _users;
};

} // namespace kvn::test
