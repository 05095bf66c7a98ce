#pragma once

// The TCP socket of a session and the blocking primitives the synchronous request path runs on.
//
// Every wait is bounded by the session's time-out: the connect waits for the socket to become
// writable at most that long; the send of a frame and the receive of a frame are each bounded as a
// whole by the time-out set with set_socket_timeouts, however many socket calls they take, and
// never later than the calling thread's request deadline. A wait that runs out reads as
// errc::timed_out (on this platform the socket layer reports "try again" for it). Sends never raise
// SIGPIPE: a peer that went away gives the socket's error instead.
//
// A round trip costs what it must: a send, and a receive that sleeps in the socket layer until the
// reply is there. The socket keeps the time-outs it set, and its local address once asked, so
// that nothing is read back from the system for each exchange; the blocking receive is bounded by
// the socket's receive time-out, which is lowered (in whole seconds, so that it seldom changes)
// when a deadline comes sooner than it would.

#include "kvn/buffer.hpp"
#include "kvn/protocol/frame.hpp"
#include "kvn/serialization/codec.hpp"
#include "kvn/serialization/gather_buffers.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace kvn::network::client {
class socket;
} // namespace kvn::network::client

namespace kvn::network {
error_code set_socket_timeouts(client::socket & s, std::int64_t seconds);
} // namespace kvn::network

namespace kvn::network::client {

using endpoint = boost::asio::ip::tcp::endpoint;
using kvn::serialization::const_range;

// Bytes the session's reusable send buffers start with.
inline constexpr std::size_t scratch_buffer_size = 1024;
// Pieces handed to one gathering send.
inline constexpr std::size_t max_pieces_per_send = 128;
// The first receive of a frame and the largest single read.
using kvn::serialization::initial_receive_size;
using kvn::serialization::max_receive_chunk;
// What one asynchronous read takes of a frame larger than max_receive_chunk. One thread carries
// every asynchronous exchange of a handle, each read a turn of its own, and every step of an exchange
// (connect, send, head, body) waits for the turns queued before it: with a hundred connections
// bringing large replies at once, turns of 1 MiB kept each step of a small exchange waiting most of
// a second. A frame of at most max_receive_chunk still comes in one read once its head is known.
inline constexpr std::uint64_t max_async_receive_slice = 65536;

// A session's TCP stream socket on its pool's I/O context, with the buffers its frame writers reuse.
class socket
{
public:
    explicit socket(boost::asio::io_context & context);
    // Shuts the connection down in both directions and closes it; errors are ignored.
    ~socket();

    socket(const socket &) = delete;
    socket & operator=(const socket &) = delete;

    boost::asio::ip::tcp::socket & stream() noexcept { return _stream; }
    const boost::asio::ip::tcp::socket & stream() const noexcept { return _stream; }
    bool is_open() const noexcept { return _stream.is_open(); }
    // The native handle as the log lines print it (all ones when closed).
    std::uint64_t native_handle() noexcept;

    kvn::network::client::send_buffers & buffers() noexcept { return _buffers; }

    // Shut down both directions (error ignored), then close (error ignored). Forgets the time-outs
    // and the local address of the connection.
    void close() noexcept;

    // The local address of the connection; 0.0.0.0:0 and the error (logged at detailed level) when
    // it cannot be read, a closed socket included. Asked of the system once per connection.
    static endpoint local_endpoint(socket & s, error_code & ec);

    // The time-out of one frame's send or receive as set_socket_timeouts set it on this
    // connection, in milliseconds; -1 when none is set.
    int timeout_ms() const noexcept { return _timeout_ms; }

    // Makes a blocking receive on this socket return by `deadline` at the latest: SO_RCVTIMEO is
    // lowered when it would reach past it. False when it cannot be (no whole millisecond left, or
    // the system refused): the caller then waits for the socket to become readable instead.
    bool bound_blocking_receive(std::chrono::steady_clock::time_point deadline) noexcept;

    // Starts one read into `buffer` at the state's received offset, of at most the bytes still
    // expected and at most max_receive_chunk (max_async_receive_slice of a larger frame). The read
    // keeps the buffer and the state alive until it completes; the handler gets (error code, bytes
    // read). A closed socket gives errc::not_connected at once,
    // and a state that does not fit the buffer the invalid-argument code; nothing is started then.
    template <typename Handler>
    error_code async_receive(const writable_shared_buffer & buffer,
                             const std::shared_ptr<kvn::serialization::receive_state> & state, Handler && handler)
    {
        if (!_stream.is_open()) return make_system_error(ENOTCONN);
        if (!buffer || !state || state->bytes_received > state->bytes_expected
            || state->bytes_expected > buffer->size())
        {
            return make_generic_error(EINVAL);
        }
        const std::uint64_t offset = state->bytes_received;
        const std::uint64_t most = state->frame_total != 0 && state->frame_total <= max_receive_chunk
                                       ? max_receive_chunk
                                       : max_async_receive_slice;
        const std::uint64_t want = std::min<std::uint64_t>(state->bytes_expected - offset, most);
        const auto target = boost::asio::buffer(buffer->data() + offset, static_cast<std::size_t>(want));
        _stream.async_read_some(target,
                                [buffer, state, h = std::forward<Handler>(handler)](const boost::system::error_code & ec,
                                                                                    std::size_t n) mutable {
                                    h(ec, n);
                                });
        return {};
    }

private:
    friend error_code connect_socket(socket & s, const endpoint & to, std::int64_t timeout_seconds);
    friend error_code kvn::network::set_socket_timeouts(socket & s, std::int64_t seconds);

    // What the connection no longer has once it is closed or opened anew.
    void forget_connection() noexcept;

    boost::asio::ip::tcp::socket _stream;
    kvn::network::client::send_buffers _buffers;
    // Set by set_socket_timeouts; -1 for none.
    int _timeout_ms{-1};
    // What SO_RCVTIMEO holds now, in milliseconds; -1 when this socket has not set it.
    int _receive_bound_ms{-1};
    bool _local_known{false};
    endpoint _local;
};

// Opens the socket when it is closed, connects it to the endpoint waiting at most `timeout_seconds`
// (errc::timed_out past it, and the socket is closed), applies the socket options and reads the
// remote endpoint.
// A socket that is already connected (errc::already_connected from the connect) counts as connected.
error_code connect_socket(socket & s, const endpoint & to, std::int64_t timeout_seconds);

// Receives one frame: at most 1500 bytes first, then, once the head is known, the rest into a
// buffer of the frame's exact size, in reads of at most 1 MiB. A head that arrives in pieces is
// waited for. The whole frame must arrive within the socket's time-out and by the calling thread's
// request deadline (errc::timed_out otherwise), however it is cut into pieces. A frame announced above 1 GiB is refused (serialization 5) before anything is
// allocated for it. The peer closing the connection is boost::asio::error::eof. The buffer is
// handed out on every path.
void receive_frame(socket & s, error_code & ec, writable_shared_buffer & out);

// One receive of at most `size` bytes; `received` is 0 when the peer closed the connection.
// Generic 22 for a null buffer; success without a call for a size of 0.
error_code receive_some(socket & s, void * buffer, std::size_t size, std::size_t & received);

// Sends every byte of every piece, at most 128 pieces per call to the socket layer; a partial send
// is continued where it stopped. All of it goes out within the socket's time-out and by the calling
// thread's request deadline.
error_code send_pieces(socket & s, std::span<const const_range> pieces);

} // namespace kvn::network::client

namespace kvn::network {

// TCP_NODELAY 1, SO_DEBUG 0, SO_REUSEADDR 0, SO_KEEPALIVE 0, SO_LINGER off; the first failure ends
// the sequence.
error_code set_socket_options(client::socket & s);
// set_socket_options, with a failure logged and otherwise ignored.
void configure_socket(client::socket & s);
// SO_RCVTIMEO and SO_SNDTIMEO to `seconds`, kept by the socket as its time-out. Generic 22 for a
// time-out that is not positive; a time-out beyond what the socket layer can hold is held at its
// largest value.
error_code set_socket_timeouts(client::socket & s, std::int64_t seconds);

} // namespace kvn::network
