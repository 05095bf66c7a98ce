// The asynchronous path of a session: connect (with the handshake), send a query, receive its reply
// frame. Every handler here runs on the thread of the session's I/O context.

#include "kvn/network/session.hpp"

#include "kvn/crypto/handshake.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/util/options.hpp"

#include "network_errors.hpp"

#include <boost/asio/error.hpp>

#include <oneapi/tbb/scalable_allocator.h>

#include <cerrno>
#include <chrono>
#include <shared_mutex>

namespace kvn {

// Bundles everything a query needs into one object allocated with TBB's scalable allocator. It
// also holds the memory budget current at creation, and send_query later receives the reply frame
// under that budget.
query_ptr make_async_query(kvn::chord::chord_message message, buffer_deque buffers, shared_completion completion,
                           std::shared_ptr<kvn::chord::chord_message> reply,
                           std::shared_ptr<network::client::query_watch> watch)
{
    return std::allocate_shared<chord_query>(tbb::scalable_allocator<chord_query>(),
                                             chord_query{std::move(message), std::move(buffers), std::move(completion),
                                                         std::move(reply), std::move(watch),
                                                         kvn::sys::current_memory_budget_shared()});
}

} // namespace kvn

namespace kvn::network::client {

namespace {

using raw_query = kvn::async_query<const_range>;

using detail::is_aborted;
using detail::timed_out;

// Calls a completion, when there is one; its own result goes back to the caller.
error_code call(const shared_completion & c, operation_result r)
{
    // A missing completion makes the call a no-op that reports success.
    if (!c) return {};
    return (*c)(std::move(r));
}

// Sizes in the send logs use binary prefixes, so 2048 prints with the prefix for 1024 bytes.
std::string bytes_text(std::size_t n) { return kvn::util::format_with_unit_prefix(n, "B", 1024.0); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Deadlines

void client::arm_deadline()
{
    // Each armed step gets a new number. The wait captures it and expires only while that number
    // is still current, so a timer from a finished step that fires late does nothing.
    ++_step;
    _step_armed = true;
    _deadline_passed = false;
    // The timer is made on the first arm, on the socket's executor, and reused afterwards.
    if (!_deadline) _deadline.emplace(_socket.stream().get_executor());
    // A non-positive time-out gives a deadline that is already due; async_connect refuses such
    // time-outs before any step is armed.
    _deadline->expires_at(kvn::sys::deadline_in(std::chrono::seconds(_timeout > 0 ? _timeout : 0)));
    _deadline->async_wait([self = shared_from_this(), step = _step](const boost::system::error_code & ec) {
        // A cancelled wait, or one that belongs to a step already over, has nothing to end.
        if (ec || step != self->_step) return;
        self->expire();
    });
}

// Ends the step that arm_deadline began. It advances the step number and clears the armed flag so
// a queued wait finds nothing to end, then cancels the timer. When the deadline had already closed
// the socket, the operation's abort is replaced by the time-out code, so callers see ETIMEDOUT
// rather than operation aborted.
error_code client::end_step(const error_code & ec) noexcept
{
    ++_step;
    _step_armed = false;
    try
    {
        if (_deadline) _deadline->cancel();
    }
    catch (const boost::system::system_error &)
    {
        // A wait that cannot be cancelled finds its step over and does nothing.
    }
    const bool passed = _deadline_passed;
    _deadline_passed = false;
    // The step's own outcome does not count once its connection was closed under it.
    return passed ? timed_out() : ec;
}

void client::expire() noexcept
{
    // Only a step still in progress is timed out; after end_step this returns at once.
    if (!_step_armed) return;
    _deadline_passed = true;
    log::write(log::level::debug, "session {}:{} - no answer from {} within {} s, closing the connection",
               static_cast<const void *>(&_socket), _socket.native_handle(), endpoint_to_string(_endpoint), _timeout);
    // The pending operation ends (operation aborted), and its handler reports the time-out.
    _socket.close();
}

// ---------------------------------------------------------------------------------------------
// Connect

void client::connect_socket_async(const shared_completion & target)
{
    // The socket is opened only if it is not yet open. An open that fails is reported at once,
    // before any deadline is armed.
    auto & stream = _socket.stream();
    boost::system::error_code e;
    if (!stream.is_open())
    {
        stream.open(_endpoint.protocol(), e);
        if (e)
        {
            (void)call(target, operation_result(error_code(e)));
            return;
        }
    }
    // Armed before the connect starts, so the connect is bounded by the time-out.
    arm_deadline();
    stream.async_connect(_endpoint, [self = shared_from_this(), target](const boost::system::error_code & result) {
        // end_step comes first, so a connect closed by the deadline reports the time-out.
        const error_code ec = self->end_step(result);
        socket & s = self->_socket;
        if (ec)
        {
            log::write(log::level::warning, "session {}:{} - cannot open connection to {}: {}", static_cast<const void *>(&s),
                       s.native_handle(), endpoint_to_string(self->_endpoint), ec.message());
            (void)call(target, operation_result(ec));
            return;
        }
        // Socket options are applied only once the connection exists.
        kvn::network::configure_socket(s);
        boost::system::error_code re;
        // The remote endpoint can still fail to resolve after a successful connect, and that
        // failure ends the connect too.
        const endpoint remote = s.stream().remote_endpoint(re);
        if (re)
        {
            log::write(log::level::warning, "session {}:{} - cannot open connection to {} and get remote endpoint: {}",
                       static_cast<const void *>(&s), s.native_handle(), endpoint_to_string(self->_endpoint), re.message());
            (void)call(target, operation_result(error_code(re)));
            return;
        }
        log::write(log::level::detailed, "session {}:{} - connected to {}", static_cast<const void *>(&s), s.native_handle(),
                   endpoint_to_string(remote));
        (void)call(target, operation_result(make_system_error(0)));
    });
}

void client::async_connect(const shared_completion & connected)
{
    if (_connected) return;
    // Without a positive time-out no step could be bounded.
    if (_timeout <= 0)
    {
        (void)call(connected, operation_result(make_generic_error(EINVAL)));
        return;
    }
    // The check for credentials reads the keys under the shared lock of their mutex, as every read
    // of the keys here does.
    bool secure = false;
    if (_credentials != nullptr)
    {
        std::shared_lock keys(_credentials->keys_mutex);
        secure = has_credentials();
    }
    if (!secure)
    {
        connect_socket_async(connected);
        return;
    }
    // The secure path builds the handshake chain first; the socket connect then runs that chain
    // instead of the user's completion.
    auto [on_connected, ec] = async_handshake(connected);
    if (ec)
    {
        (void)call(connected, operation_result(ec));
        return;
    }
    connect_socket_async(on_connected);
}

// ---------------------------------------------------------------------------------------------
// Handshake

std::pair<shared_completion, error_code> client::async_handshake(const shared_completion & user)
{
    // A handshake needs both the node credentials and the cluster key.
    if (_credentials == nullptr || _cluster_key == nullptr) return {nullptr, make_generic_error(EINVAL)};
    try
    {
        kvn::crypto::handshake_request request;
        {
            std::shared_lock keys(_credentials->keys_mutex);
            request = kvn::crypto::make_handshake_request(*_credentials, _cluster_key->bytes());
        }
        // A request that cannot be built ends the handshake before any completion is made.
        if (request.error) return {nullptr, request.error};

        // The reply range is shared by the pending raw query, which fills it when decoding, and by
        // the handshake check, which reads it afterwards.
        auto slot = std::allocate_shared<const_range>(tbb::scalable_allocator<const_range>());
        auto self = shared_from_this();
        // Runs after the reply frame has been decoded into the slot. It checks the reply against
        // the credentials and cluster key, which also sets the session's channel, and disconnects
        // on any failure before telling the user.
        shared_completion on_handshake_reply = make_completion([self, user, slot](operation_result r) -> error_code {
            if (r.error)
            {
                self->disconnect();
                (void)call(user, operation_result(r.error));
                return {};
            }
            kvn::crypto::peer_identity peer;
            {
                std::shared_lock keys(self->_credentials->keys_mutex);
                peer = kvn::crypto::check_handshake_reply(*self->_credentials, self->_channel, *self->_cluster_key, *slot);
            }
            if (peer.error)
            {
                self->disconnect();
                (void)call(user, operation_result(peer.error));
                return {};
            }
            (void)call(user, operation_result(make_system_error(0)));
            return {};
        });

        // The request buffer is kept in the pending query so that the range sent as its message
        // stays valid until the query ends.
        auto pending = std::allocate_shared<raw_query>(tbb::scalable_allocator<raw_query>());
        pending->message = request.buffer->view();
        pending->buffers.push_back(request.buffer);
        pending->completion = on_handshake_reply;
        pending->reply = slot;

        // Runs once the socket is connected. It sends the handshake request as a raw frame,
        // receives the reply frame, decodes it into the slot, and passes the outcome to the
        // pending query, whose completion is the handshake check above.
        shared_completion on_connected = make_completion([self, user, pending](operation_result r) -> error_code {
            if (r.error)
            {
                (void)call(user, operation_result(r.error));
                return {};
            }
            // The session counts as connected from here, before the peer has answered the
            // handshake.
            self->_connected = true;
            auto on_request_sent = make_completion([self, pending](operation_result sent) -> error_code {
                if (sent.error)
                {
                    log::write(log::level::warning, "did not return client {} because we could not send the data to {}: {}",
                               self->_context, endpoint_to_string(self->_endpoint), sent.error.message());
                    self->disconnect();
                    return pending->notify(operation_result(sent.error));
                }
                auto on_reply_received = make_completion([self, pending](operation_result got) -> error_code {
                    if (got.error)
                    {
                        log::write(log::level::warning, "did not return client {} because we could not receive the data from {}: {}",
                                   self->_context, endpoint_to_string(self->_endpoint), got.error.message());
                        self->disconnect();
                        return pending->notify(operation_result(got.error));
                    }
                    // A reply is decoded only when there is a slot to decode it into and a frame
                    // arrived; otherwise the received result goes on unchanged.
                    if (pending->reply && got.reply)
                    {
                        operation_result decoded = self->decode_raw_reply(got.reply, *pending->reply);
                        if (decoded.error)
                        {
                            log::write(log::level::warning, "did not return client {} because we could not decode the data: {}",
                                       self->_context, decoded.error.message());
                            (void)pending->notify(operation_result(decoded.error));
                            // Unlike the other branches, a decode failure is also returned to
                            // whoever ran this completion, and the session is kept.
                            return decoded.error;
                        }
                        return pending->notify(std::move(decoded));
                    }
                    return pending->notify(std::move(got));
                });
                self->async_receive_frame(on_reply_received);
                return {};
            });
            // The send is a step of its own, and its handler ends that step before reporting.
            self->arm_deadline();
            error_code started = self->async_send_raw(
                [self, on_request_sent](const boost::system::error_code & ec, std::size_t) {
                    (void)call(on_request_sent, operation_result(self->end_step(ec)));
                },
                self->send_channel(), pending->message);
            if (started)
            {
                // The request never went out: the handshake ends here, and the user learns it.
                (void)self->end_step(started);
                return pending->notify(operation_result(started));
            }
            return {};
        });
        return {on_connected, {}};
    }
    catch (const std::bad_alloc &)
    {
        return {nullptr, kvn::serialization::out_of_memory_error()};
    }
}

// ---------------------------------------------------------------------------------------------
// Receive

void client::async_receive_frame(const shared_completion & received, std::shared_ptr<kvn::sys::memory_budget> budget)
{
    std::shared_ptr<kvn::serialization::receive_state> state;
    try
    {
        state = std::allocate_shared<kvn::serialization::receive_state>(
            tbb::scalable_allocator<kvn::serialization::receive_state>());
        state->budget = std::move(budget);
        state->buffer = allocate_shared_buffer(kvn::serialization::initial_receive_size);
    }
    catch (const std::bad_alloc &)
    {
        state.reset();
    }
    // A buffer that is missing or shorter than asked for counts as no memory, reported before any
    // deadline is armed.
    if (!state || !state->buffer || state->buffer->size() != kvn::serialization::initial_receive_size)
    {
        (void)call(received, operation_result(kvn::serialization::out_of_memory_error()));
        return;
    }
    // One deadline covers the whole frame: read_frame_part is called again for each part without
    // re-arming, so a slow peer cannot stretch the receive by sending small pieces.
    arm_deadline();
    read_frame_part(state, received);
}

void client::read_frame_part(const std::shared_ptr<kvn::serialization::receive_state> & state,
                             const shared_completion & received)
{
    error_code started;
    try
    {
        // The receive can fail before it starts; that result is reported here, since no handler
        // will run.
        started = _socket.async_receive(state->buffer, state,
                                        [self = shared_from_this(), state, received](const boost::system::error_code & ec,
                                                                                    std::size_t n) {
                                            self->frame_part_read(state, received, ec, n);
                                        });
    }
    catch (const std::bad_alloc &)
    {
        started = kvn::serialization::out_of_memory_error();
    }
    // The step armed by async_receive_frame is ended here, because nothing else would end it.
    if (started) (void)call(received, operation_result(end_step(started)));
}

void client::frame_part_read(const std::shared_ptr<kvn::serialization::receive_state> & state,
                             const shared_completion & received, const error_code & result, std::size_t n)
{
    // The probe counts the bytes received and learns the expected length from the frame head;
    // reading goes on until the count reaches that length or an error occurs.
    error_code ec = kvn::serialization::frame_length_probe(*state, result, n);
    if (!ec && state->bytes_received < state->bytes_expected)
    {
        read_frame_part(state, received);
        return;
    }
    // Ending the step here, after the last part, turns an abort caused by the deadline into the
    // time-out code.
    ec = end_step(ec);
    if (ec == boost::asio::error::eof)
    {
        log::write(log::level::detailed, "session {}:{} gracefully closed by peer {}", static_cast<const void *>(&_socket),
                   _socket.native_handle(), endpoint_to_string(_endpoint));
        // A close by the peer becomes code 3 of the network category instead of eof, and it is
        // logged only at the detailed level.
        ec = error_code(3, network_category());
    }
    else if (ec && !is_aborted(ec))
    {
        // Aborted reads are not logged, since they come from the session closing its own socket.
        log::write(log::level::debug, "session {}:{} - cannot receive data from {}: {}", static_cast<const void *>(&_socket),
                   _socket.native_handle(), endpoint_to_string(_endpoint), ec.message());
    }
    if (ec)
    {
        (void)call(received, operation_result(ec));
        return;
    }
    (void)call(received, operation_result(shared_buffer(std::move(state->buffer))));
}

// ---------------------------------------------------------------------------------------------
// Queries

void client::start_query(const query_ptr & q, const shared_completion & done)
{
    auto self = shared_from_this();
    // A watch that refuses to attach the session ends the query as timed out, before anything is
    // sent.
    if (q->watch && !q->watch->attach(self))
    {
        (void)call(done, operation_result(timed_out()));
        return;
    }
    if (_connected)
    {
        // On a connected session the query is sent at once; if the send cannot start, the session
        // is dropped along with the query.
        if (const error_code ec = send_query(q, done))
        {
            // Nothing went out: the query ends here, and the session with it.
            disconnect();
            (void)call(done, operation_result(ec));
        }
        return;
    }
    shared_completion on_connected;
    try
    {
        // On a session that is not connected, the query is sent from the connect completion, and
        // only if the connect succeeded.
        on_connected = make_completion([self, q, done](operation_result r) -> error_code {
            if (r.error)
            {
                log::write(log::level::warning, "context {} could not asynchronously connect to {}: {}", self->_context,
                           endpoint_to_string(self->_endpoint), r.error.message());
                self->disconnect();
                // A connect that failed leaves a socket no later connect can use.
                self->_socket.close();
                (void)call(done, operation_result(r.error));
                return {};
            }
            self->_connected = true;
            if (const error_code ec = self->send_query(q, done))
            {
                self->disconnect();
                (void)call(done, operation_result(ec));
            }
            return {};
        });
    }
    catch (const std::bad_alloc &)
    {
        (void)call(done, operation_result(kvn::serialization::out_of_memory_error()));
        return;
    }
    async_connect(on_connected);
}

error_code client::send_query(const query_ptr & q, const shared_completion & done)
{
    // Armed before the send; query_sent ends the step and reads _bytes_requested when the send
    // completes.
    arm_deadline();
    const error_code started = async_send_message(
        [self = shared_from_this(), q, done](const boost::system::error_code & ec, std::size_t n) {
            self->query_sent(q, done, ec, n, self->_bytes_requested);
        },
        send_channel(), q->message);
    // A send that never started still has its step ended, so the deadline cannot fire on it.
    if (started) (void)end_step(started);
    return started;
}

void client::query_sent(const query_ptr & q, const shared_completion & done, const error_code & result,
                        std::size_t sent, std::size_t requested)
{
    // A send that completes without error but with fewer bytes than requested is turned into EINTR
    // and handled like any failed send, which disconnects the session.
    error_code ec = end_step(result);
    if (ec && !is_aborted(ec))
    {
        log::write(log::level::error, "session {}:{} - cannot send data: {} ({} sent, {} requested) to {}",
                   static_cast<const void *>(&_socket), _socket.native_handle(), ec.message(), bytes_text(sent),
                   bytes_text(requested), peer_description());
    }
    else if (!ec && sent < requested)
    {
        log::write(log::level::error, "session {}:{} - sent {} while {} were requested by {}",
                   static_cast<const void *>(&_socket), _socket.native_handle(), bytes_text(sent), bytes_text(requested),
                   peer_description());
        ec = make_generic_error(EINTR);
    }
    if (ec)
    {
        log::write(log::level::warning, "did not return client {} because we could not send the data to {}: {}", _context,
                   endpoint_to_string(_endpoint), ec.message());
        disconnect();
        (void)call(done, operation_result(ec));
        return;
    }
    shared_completion on_received;
    try
    {
        on_received = make_completion([self = shared_from_this(), q, done](operation_result r) -> error_code {
            self->query_received(q, done, r);
            return {};
        });
    }
    catch (const std::bad_alloc &)
    {
        disconnect();
        (void)call(done, operation_result(kvn::serialization::out_of_memory_error()));
        return;
    }
    // The reply frame is received under the memory budget captured when the query was made.
    async_receive_frame(on_received, q->budget);
}

void client::query_received(const query_ptr & q, const shared_completion & done, const operation_result & r)
{
    if (r.error)
    {
        log::write(log::level::warning, "did not return client {} because we could not receive the data from {}: {}",
                   _context, endpoint_to_string(_endpoint), r.error.message());
        disconnect();
        (void)call(done, operation_result(r.error));
        return;
    }
    // The frame is decoded only when the query has a reply slot and a frame arrived. A decode
    // failure goes to `done` but keeps the session, while a receive failure disconnects it.
    if (q->reply && r.reply)
    {
        operation_result decoded = decode_query_reply(r.reply, *q->reply);
        if (decoded.error)
        {
            log::write(log::level::warning, "did not return client {} because we could not decode the data: {}", _context,
                       decoded.error.message());
            (void)call(done, operation_result(decoded.error));
            return;
        }
        (void)call(done, std::move(decoded));
        return;
    }
    (void)call(done, r);
}

} // namespace kvn::network::client
