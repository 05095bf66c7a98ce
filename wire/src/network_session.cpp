/*
 * A client session over one TCP connection to one endpoint. connect opens the socket with the
 * capped time-out and, when the credentials and cluster key are all present, runs a handshake that
 * works on the session's channel state. Each exchange sends a request, sealed when the session
 * uses its own enabled channel, receives one frame, and then open_reply either unseals it or reads
 * a plain frame before the decoders read a chord message or raw bytes. Send and receive failures
 * disconnect the session; decode failures leave it connected.
 */
#include "kvn/network/session.hpp"

#include "kvn/crypto/handshake.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/protocol/frame.hpp"

#include "network_errors.hpp"

#include <oneapi/tbb/cache_aligned_allocator.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>

namespace kvn::network::client {

namespace {

using kvn::serialization::input_range;

using detail::is_aborted;

} // namespace

// The time-out is capped at max_timeout_seconds.
client::client(const endpoint & node, boost::asio::io_context & context, std::int64_t timeout_seconds,
               bool use_own_channel, const credentials * creds, const kvn::crypto::guarded_buffer * cluster_key,
               const char * context_name)
    : _endpoint(node)
    , _use_own_channel(use_own_channel)
    , _credentials(creds)
    , _cluster_key(cluster_key)
    , _socket(context)
    , _timeout(std::min(timeout_seconds, max_timeout_seconds))
    , _context(context_name)
{
    // Logged in milliseconds, for example 5 seconds as 5000 ms.
    log::write(log::level::detailed, "created a client for {} with a timeout of {} ms for context {}",
               endpoint_to_string(_endpoint), static_cast<std::int64_t>(_timeout * 1000), _context);
}

client::~client()
{
    _channel.reset();
    _socket.close();
}

// Allocated through a cache-aligned allocator, so each session starts on its own cache line.
std::shared_ptr<client> client::make(const endpoint & node, boost::asio::io_context & context,
                                     std::int64_t timeout_seconds, bool use_own_channel, const credentials * creds,
                                     const kvn::crypto::guarded_buffer * cluster_key, const char * context_name)
{
    return std::allocate_shared<client>(tbb::cache_aligned_allocator<client>(), node, context, timeout_seconds,
                                        use_own_channel, creds, cluster_key, context_name);
}

kvn::crypto::channel_state * client::send_channel() noexcept
{
    // The default state is immutable and disabled: a session that does not use its own channel
    // sends plain frames.
    return _use_own_channel ? &_channel : nullptr;
}

// Matches the test that send_message and send_raw make, so replies are read the way requests are
// sent.
bool client::reads_sealed() const noexcept { return _use_own_channel && _channel.enabled; }

// Every part must be non-empty for a handshake to be possible; connect calls this under a shared
// lock on keys_mutex.
bool client::has_credentials() const noexcept
{
    return _credentials != nullptr && _credentials->user_keys.secret_key.size() != 0
        && !_credentials->user_name.empty() && _cluster_key != nullptr && _cluster_key->size() != 0;
}

// Returns success at once when already connected. _connected is set once the socket and its
// time-outs are ready, before the handshake, whose failures disconnect and reset it.
error_code client::connect()
{
    if (_connected) return {};

    // The retry the message mentions is left to the caller; _connected stays false.
    if (auto ec = connect_socket(_socket, _endpoint, _timeout))
    {
        log::write(log::level::debug, "socket {} - source {} - client could not connect to {} ({}), trying again",
                   static_cast<const void *>(&_socket), _context, endpoint_to_string(_endpoint), ec.message());
        return ec;
    }
    if (auto ec = kvn::network::set_socket_timeouts(_socket, _timeout)) return ec;
    _connected = true;

    bool secure = false;
    // Without credentials the session stays plain and no handshake is run.
    if (_credentials != nullptr)
    {
        std::shared_lock keys(_credentials->keys_mutex);
        secure = has_credentials();
    }
    if (secure) return handshake();
    return {};
}

void client::disconnect() noexcept
{
    if (!_connected) return;
    _socket.close();
    _channel.reset();
    _connected = false;
}

// Every failure path disconnects, so the next connect starts over on a new connection.
error_code client::handshake()
{
    if (_credentials == nullptr || _cluster_key == nullptr)
    {
        disconnect();
        return make_generic_error(EINVAL);
    }
    // The keys are read under their lock, which is not held across the exchange: a key change
    // waits for no node. Keys changed in between make the reply fail to check, and the session is
    // of an older pool generation anyway.
    kvn::crypto::handshake_request request;
    {
        std::shared_lock keys(_credentials->keys_mutex);
        request = kvn::crypto::make_handshake_request(*_credentials, _cluster_key->bytes());
    }
    if (request.error)
    {
        disconnect();
        return request.error;
    }
    const_range reply_view;
    const operation_result reply = exchange_raw(request.buffer->view(), reply_view);
    if (reply.error)
    {
        disconnect();
        return reply.error;
    }
    kvn::crypto::peer_identity peer;
    {
        std::shared_lock keys(_credentials->keys_mutex);
        peer = kvn::crypto::check_handshake_reply(*_credentials, _channel, *_cluster_key, reply_view);
    }
    if (peer.error)
    {
        disconnect();
        return peer.error;
    }
    return {};
}

// Aborted receives are not logged, but the session is still disconnected.
error_code client::receive_reply(writable_shared_buffer & frame)
{
    error_code ec;
    receive_frame(_socket, ec, frame);
    if (ec)
    {
        if (!is_aborted(ec))
        {
            log::write(log::level::warning, "client {} - context {} - could not receive the data from {}: {} (timeout {} s)",
                       static_cast<const void *>(this), _context, endpoint_to_string(_endpoint), ec.message(), _timeout);
        }
        disconnect();
    }
    return ec;
}

// Wraps the result of a send; any error disconnects the session.
error_code client::sent(const error_code & ec)
{
    if (ec)
    {
        log::write(log::level::error, "client {} - context {} - could not send the data to {}: {} (timeout {} s)",
                   static_cast<const void *>(this), _context, endpoint_to_string(_endpoint), ec.message(), _timeout);
        disconnect();
    }
    return ec;
}

operation_result client::exchange_raw(const_range request, const_range & reply_view)
{
    if (auto ec = send_raw_request(request)) return operation_result(ec);
    writable_shared_buffer frame;
    if (auto ec = receive_reply(frame)) return operation_result(ec);
    return decode_raw_reply(frame, reply_view);
}

error_code client::send_raw_request(const_range bytes) { return sent(send_raw(send_channel(), bytes)); }

// Sets quiet first so that early failures (a null frame, an allocation failure, a sealed frame
// that does not open) are not logged by the callers. holder keeps alive the buffer that message
// reads from.
error_code client::open_reply(const shared_buffer & frame, shared_buffer & holder, input_range & message,
                              std::uint64_t & rest, bool & quiet)
{
    // Only a plain frame that does not read is logged here.
    quiet = true;
    rest = 0;
    if (!frame) return kvn::serialization::make_error(kvn::serialization::errc::unexpected_end);
    input_range in(frame->view());
    if (reads_sealed())
    {
        writable_shared_buffer plain;
        try
        {
            plain = make_empty_shared_buffer();
        }
        catch (const std::bad_alloc &)
        {
            return kvn::serialization::out_of_memory_error();
        }
        // A frame that does not check or open is reported as it is, without a log line; frame
        // bytes after the sealed body are not looked at.
        if (auto ec = kvn::protocol::decode_frame(*plain, in, _channel)) return ec;
        message = input_range(plain->view());
        holder = std::move(plain);
        quiet = false;
        return {};
    }
    quiet = false;
    const_range payload;
    if (auto ec = kvn::protocol::read_plain_frame(in, payload)) return ec;
    message = input_range(payload);
    // rest counts bytes of the plain frame left after its payload; decoders report them as
    // spurious.
    rest = in.left;
    // The frame itself is shared so the payload range stays valid after the caller drops its
    // frame.
    holder = frame;
    return {};
}

void client::log_decode_failure(const error_code & ec)
{
    log::write(log::level::warning, "client {} - context {} - cannot decode reply from peer {}: {}",
               static_cast<const void *>(this), _context, peer_description(), ec.message());
}

// Nothing is logged when there is nothing left over.
void client::log_spurious(std::uint64_t count)
{
    if (count == 0) return;
    log::write(log::level::warning, "client {} - context {} - cannot decode reply from peer {}: spurious data ({} bytes)",
               static_cast<const void *>(this), _context, peer_description(), count);
}

// On success reply_view points into the buffer held by the returned result, so that result must
// outlive any use of reply_view.
operation_result client::decode_raw_reply(const shared_buffer & frame, const_range & reply_view)
{
    shared_buffer holder;
    input_range message;
    std::uint64_t rest = 0;
    bool quiet = false;
    error_code ec = open_reply(frame, holder, message, rest, quiet);
    if (!ec) ec = kvn::serialization::read_bytes(message, reply_view);
    if (ec)
    {
        if (!quiet) log_decode_failure(ec);
        // Cleared so a failed decode leaves no range into a buffer about to be released.
        reply_view = {};
        return operation_result(ec);
    }
    // For example, 3 unread bytes of the message and 2 bytes after the payload log 5 spurious
    // bytes.
    log_spurious(message.left + rest);
    return operation_result(std::move(holder));
}

// Connects only when not yet connected; a connect failure is returned without sending.
operation_result client::connect_and_exchange(const kvn::chord::chord_message & request, kvn::chord::chord_message & reply)
{
    if (!_connected)
    {
        if (auto ec = connect()) return operation_result(ec);
    }
    return exchange_message(request, reply);
}

operation_result client::exchange_message(const kvn::chord::chord_message & request, kvn::chord::chord_message & reply)
{
    if (auto ec = send_request(request)) return operation_result(ec);
    writable_shared_buffer frame;
    if (auto ec = receive_reply(frame)) return operation_result(ec);
    // A reply that does not decode leaves the session as it is; the caller drops or retries it.
    return decode_reply(frame, reply);
}

error_code client::send_request(const kvn::chord::chord_message & request)
{
    return sent(send_message(send_channel(), request));
}

// read_message may throw on allocation; that is turned into the same out-of-memory error
// open_reply uses.
operation_result client::decode_reply(const shared_buffer & frame, kvn::chord::chord_message & reply)
{
    shared_buffer holder;
    input_range message;
    std::uint64_t rest = 0;
    bool quiet = false;
    error_code ec = open_reply(frame, holder, message, rest, quiet);
    if (!ec)
    {
        try
        {
            ec = kvn::chord::read_message(message, reply);
        }
        catch (const std::bad_alloc &)
        {
            ec = kvn::serialization::out_of_memory_error();
        }
    }
    if (ec)
    {
        if (!quiet) log_decode_failure(ec);
        return operation_result(ec);
    }
    log_spurious(message.left + rest);
    return operation_result(std::move(holder));
}

// Encodes into the socket's scratch buffers and gathers the pieces, which send_pieces writes out
// in one bounded send; an encoding error is returned before anything is sent.
error_code client::send_message(kvn::crypto::channel_state * state, const kvn::chord::chord_message & message)
{
    kvn::serialization::gather_buffers g;
    const error_code ec = state != nullptr && state->enabled ? encode_sealed_message(_socket.buffers(), g, *state, message)
                                                             : encode_message(_socket.buffers(), g, message);
    if (ec) return ec;
    return send_pieces(_socket, g.pieces());
}

error_code client::send_raw(kvn::crypto::channel_state * state, const_range bytes)
{
    kvn::serialization::gather_buffers g;
    const error_code ec = state != nullptr && state->enabled ? encode_sealed_raw_frame(_socket.buffers(), g, *state, bytes)
                                                             : encode_raw_frame(_socket.buffers(), g, bytes);
    if (ec) return ec;
    return send_pieces(_socket, g.pieces());
}

std::string client::peer_description()
{
    // A closed socket is reported without asking for its remote endpoint.
    if (!_socket.is_open()) return "socket closed";
    error_code ec;
    const endpoint remote = remote_endpoint_text(ec);
    if (ec) return "unknown";
    return endpoint_to_string(remote);
}

endpoint client::remote_endpoint_text(error_code & ec)
{
    boost::system::error_code e;
    const endpoint remote = _socket.stream().remote_endpoint(e);
    if (e)
    {
        ec = e;
        log::write(log::level::detailed, "session {}:{} - cannot get remote endpoint: {}",
                   static_cast<const void *>(&_socket), _socket.native_handle(), e.message());
        return endpoint(boost::asio::ip::address_v4::any(), 0);
    }
    ec = {};
    return remote;
}

} // namespace kvn::network::client
