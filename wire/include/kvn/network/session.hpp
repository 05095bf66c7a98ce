#pragma once

// A session: one TCP connection from the client library to one cluster node, with its time-outs
// and, when the handle has credentials, the secure-channel keys negotiated for it.
//
// Sessions are made by the pools (pool.hpp), handed out as shared pointers and used by one caller
// at a time; they have no lock. The handle that owns the credentials and the cluster key outlives
// every session that points at them; the session reads them only under the credentials' keys_mutex.
//
// Frames travel plain unless the chosen channel state is enabled: a session sends with its own
// channel when `use_own_channel` is set, else with the process-wide default state, which is
// immutable and disabled, so those sessions send plain frames. The handshake always fills the
// session's own channel.
//
// The asynchronous path (start_query and what it chains: connect, handshake, send, receive) runs
// on the thread of the session's I/O context only. Each of its steps has a deadline of the
// session's time-out: a step still pending then has its connection closed and ends with
// errc::timed_out, so no step waits on a silent node for longer.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/network/async_query.hpp"
#include "kvn/crypto/channel.hpp"
#include "kvn/crypto/guarded_buffer.hpp"
#include "kvn/crypto/key_pair.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/network/socket.hpp"
#include "kvn/serialization/gather_buffers.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace kvn::network::client {

// What a handle proves itself with (user name, user key pair, session key pair).
using credentials = kvn::crypto::credentials;

// The handle's security options: the cluster's public key, empty until one is set. The broker, its
// pools and their sessions keep a pointer to it.
struct security_options
{
    kvn::crypto::guarded_buffer cluster_public_key;
};

class client : public std::enable_shared_from_this<client>
{
public:
    // The longest time-out a session keeps, about 24.8 days: the socket counts its time-outs in
    // milliseconds in an int. A longer one, up to the largest count there is, is held there.
    static constexpr std::int64_t max_timeout_seconds = std::numeric_limits<int>::max() / 1000;

    // Made by make(); public for the allocator only.
    client(const endpoint & node, boost::asio::io_context & context, std::int64_t timeout_seconds,
           bool use_own_channel, const credentials * creds, const kvn::crypto::guarded_buffer * cluster_key,
           const char * context_name);
    // Wipes the channel state and closes the connection.
    ~client();

    client(const client &) = delete;
    client & operator=(const client &) = delete;

    // One cache-aligned block for the counts and the session. Raises std::bad_alloc.
    static std::shared_ptr<client> make(const endpoint & node, boost::asio::io_context & context,
                                        std::int64_t timeout_seconds, bool use_own_channel, const credentials * creds,
                                        const kvn::crypto::guarded_buffer * cluster_key, const char * context_name);

    // Connects (bounded by the time-out), sets the time-outs and, when the handle has credentials
    // and a cluster key, runs the handshake. A connected session succeeds at once.
    error_code connect();
    // Closes the connection and wipes the channel when connected; nothing otherwise.
    void disconnect() noexcept;
    // The synchronous handshake; every failure leaves the session disconnected.
    error_code handshake();

    // Raw byte strings (the handshake): send, receive one frame, decode the length-prefixed reply
    // into `reply_view`, which points into the result's buffer.
    operation_result exchange_raw(const_range request, const_range & reply_view);
    error_code send_raw_request(const_range bytes);
    operation_result decode_raw_reply(const shared_buffer & frame, const_range & reply_view);

    // Chord messages (the synchronous request path): connect when needed, send, receive, decode.
    operation_result connect_and_exchange(const kvn::chord::chord_message & request, kvn::chord::chord_message & reply);
    operation_result exchange_message(const kvn::chord::chord_message & request, kvn::chord::chord_message & reply);
    error_code send_request(const kvn::chord::chord_message & request);
    operation_result decode_reply(const shared_buffer & frame, kvn::chord::chord_message & reply);

    // Synchronous sends, sealed with `state` when it is given and enabled, plain otherwise.
    error_code send_message(kvn::crypto::channel_state * state, const kvn::chord::chord_message & message);
    error_code send_raw(kvn::crypto::channel_state * state, const_range bytes);

    // Encodes at once, then starts writing the whole frame; the handler gets (error code, bytes
    // written) when the write ends. An encoding failure (generic 12 without memory) is returned and
    // nothing is started. The message's payloads and the session must outlive the write.
    template <typename Handler>
    error_code async_send_message(Handler && handler, kvn::crypto::channel_state * state,
                                  const kvn::chord::chord_message & message)
    {
        return async_send_frame(std::forward<Handler>(handler), [&](kvn::serialization::gather_buffers & g) {
            return state != nullptr && state->enabled
                ? kvn::network::client::encode_sealed_message(_socket.buffers(), g, *state, message)
                : kvn::network::client::encode_message(_socket.buffers(), g, message);
        });
    }

    // The same for a raw byte string (the handshake request).
    template <typename Handler>
    error_code async_send_raw(Handler && handler, kvn::crypto::channel_state * state, const_range bytes)
    {
        return async_send_frame(std::forward<Handler>(handler), [&](kvn::serialization::gather_buffers & g) {
            return state != nullptr && state->enabled
                ? kvn::network::client::encode_sealed_raw_frame(_socket.buffers(), g, *state, bytes)
                : kvn::network::client::encode_raw_frame(_socket.buffers(), g, bytes);
        });
    }

    // Encodes a frame into a gather list with `encode`, then starts its write.
    template <typename Handler, typename Encode>
    error_code async_send_frame(Handler && handler, Encode && encode)
    {
        try
        {
            kvn::serialization::gather_buffers g;
            if (const error_code ec = encode(g)) return ec;
            async_write_buffers(std::forward<Handler>(handler), g);
        }
        catch (const std::bad_alloc &)
        {
            return kvn::serialization::out_of_memory_error();
        }
        return {};
    }

    // Writes every byte of every piece, continuing after partial writes. An empty list (or one of
    // no bytes) starts nothing and the handler is not called.
    template <typename Handler>
    void async_write_buffers(Handler && handler, const kvn::serialization::gather_buffers & g)
    {
        if (g.empty() || g.total_size() == 0) return;
        _bytes_requested = g.total_size();
        boost::container::small_vector<boost::asio::const_buffer, 16> pieces;
        pieces.reserve(g.size());
        for (const const_range & p : g) pieces.emplace_back(p.data(), p.size());
        boost::asio::async_write(_socket.stream(), pieces, std::forward<Handler>(handler));
    }

    // The asynchronous path; multiplexer thread only.
    //
    // Runs the query on this session: tells the query's watch (a watch that refuses ends the query
    // with errc::timed_out), connects (with the handshake when the handle has credentials) unless
    // connected, sends the message and receives the reply frame, decoded into the query's reply
    // slot. `done` is called exactly once with the outcome, on every path. A failed connect, send or
    // receive leaves the session disconnected; so does a send that cannot start.
    void start_query(const query_ptr & q, const shared_completion & done);
    // Encodes the message and starts its write, then the receive. An encoding error, or generic 12
    // without memory, is returned and `done` is not called.
    error_code send_query(const query_ptr & q, const shared_completion & done);
    // Connects the socket (and runs the handshake when one is needed); `connected` gets the outcome.
    void async_connect(const shared_completion & connected);
    // The handshake after an asynchronous connect: the completion to call when the socket is
    // connected, or the error that kept the request from being built. `user` gets the outcome.
    std::pair<shared_completion, error_code> async_handshake(const shared_completion & user);
    // The reply frame of a query decoded into `reply`: sealed or plain as the channel selection says.
    operation_result decode_query_reply(const shared_buffer & frame, kvn::chord::chord_message & reply)
    {
        return decode_reply(frame, reply);
    }
    // Receives one whole frame; `received` gets it (or the error) when the frame is in.
    // `budget`, when given, counts the frame from its head on.
    void async_receive_frame(const shared_completion & received, std::shared_ptr<kvn::sys::memory_budget> budget = {});
    // Ends the asynchronous step under way now, as if its deadline had passed: its connection is
    // closed and the step ends with errc::timed_out. Nothing when no step is under way.
    void expire() noexcept;

    // "socket closed", "unknown" when the remote endpoint cannot be read, else "{}:{}" / "[{}]:{}".
    std::string peer_description();
    // The socket's remote endpoint; 0.0.0.0:0 and the error (logged at detailed level) when it
    // cannot be read.
    endpoint remote_endpoint_text(error_code & ec);

    // Channel selection: the state sends seal with (the session's own channel when it uses it;
    // none otherwise, as the default state is never enabled), and whether replies are read as
    // sealed frames.
    kvn::crypto::channel_state * send_channel() noexcept;
    bool reads_sealed() const noexcept;
    // The handshake runs only with a user secret key, a user name and a cluster key. Reads the keys:
    // while another thread may change them, hold the credentials' keys_mutex (shared).
    bool has_credentials() const noexcept;

    const endpoint & node() const noexcept { return _endpoint; }
    bool connected() const noexcept { return _connected; }
    bool use_own_channel() const noexcept { return _use_own_channel; }
    std::int64_t timeout() const noexcept { return _timeout; }
    const char * context() const noexcept { return _context; }
    kvn::crypto::channel_state & channel() noexcept { return _channel; }
    const kvn::crypto::channel_state & channel() const noexcept { return _channel; }
    kvn::network::client::socket & get_socket() noexcept { return _socket; }

    // The generation of the pool that made the session: a pool cleared since then (its keys may
    // have changed) does not take the session back.
    std::uint64_t pool_generation() const noexcept { return _pool_generation; }
    void set_pool_generation(std::uint64_t g) noexcept { _pool_generation = g; }

private:
    // One reply frame; a failure is logged (not when aborted) and disconnects the session.
    error_code receive_reply(writable_shared_buffer & frame);
    // The result of a send; a failure is logged and disconnects the session.
    error_code sent(const error_code & ec);
    // The message bytes of a reply frame: the opened body of a sealed frame, else the content of the
    // plain frame (`rest`: frame bytes after it). `holder` keeps the bytes. A sealed frame that does
    // not check or open sets `quiet`: it is reported without a log line.
    error_code open_reply(const shared_buffer & frame, shared_buffer & holder,
                          kvn::serialization::input_range & message, std::uint64_t & rest, bool & quiet);
    void log_decode_failure(const error_code & ec);
    void log_spurious(std::uint64_t count);

    // Deadline of one asynchronous step: armed when the step starts, ended by the step's handler,
    // which learns from end_step whether the deadline passed first (errc::timed_out).
    void arm_deadline();
    error_code end_step(const error_code & ec) noexcept;
    // The socket connect of async_connect, reporting to `target`.
    void connect_socket_async(const shared_completion & target);
    void read_frame_part(const std::shared_ptr<kvn::serialization::receive_state> & state,
                         const shared_completion & received);
    void frame_part_read(const std::shared_ptr<kvn::serialization::receive_state> & state,
                         const shared_completion & received, const error_code & ec, std::size_t n);
    void query_sent(const query_ptr & q, const shared_completion & done, const error_code & ec, std::size_t sent,
                    std::size_t requested);
    void query_received(const query_ptr & q, const shared_completion & done, const operation_result & r);

    endpoint _endpoint;
    bool _connected{false};
    bool _use_own_channel{false};
    const credentials * _credentials{nullptr};
    const kvn::crypto::guarded_buffer * _cluster_key{nullptr};
    kvn::network::client::socket _socket;
    std::int64_t _timeout{0};
    kvn::crypto::channel_state _channel;
    const char * _context{nullptr};
    std::uint64_t _pool_generation{0};
    // Made on the first asynchronous step: a session of the synchronous path never has one, so it
    // does not depend on its I/O context's timer service.
    std::optional<boost::asio::steady_timer> _deadline;
    std::uint64_t _step{0};
    bool _step_armed{false};
    bool _deadline_passed{false};
    // Bytes of the last asynchronous write started.
    std::size_t _bytes_requested{0};
};

using client_ptr = std::shared_ptr<client>;

} // namespace kvn::network::client
