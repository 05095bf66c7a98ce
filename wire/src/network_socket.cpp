#include "kvn/network/socket.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/request_deadline.hpp"

#include "network_errors.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <chrono>
#include <limits>
#include <new>

namespace kvn::network::client {

namespace {

using boost::system::errc::errc_t;

using detail::timed_out;

bool would_block(int e) noexcept { return e == EAGAIN || e == EWOULDBLOCK; }

bool is_non_blocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

using clock = kvn::sys::deadline_clock;
// No deadline: wait without a bound.
constexpr clock::time_point no_deadline = kvn::sys::no_deadline;

// The moment `timeout_ms` from now (no deadline for a negative time-out), and never later than
// the deadline of the request the calling thread works for: a request that waited its turn behind
// others does not start a whole time-out of its own when its bound is nearer.
clock::time_point deadline_after(int timeout_ms) noexcept
{
    if (timeout_ms < 0) return kvn::sys::request_deadline();
    return kvn::sys::within_request_deadline(clock::now() + std::chrono::milliseconds(timeout_ms));
}

// Waits for `events` until the deadline, resuming after signals with the time that is left.
// Success when ready, errc::timed_out once the deadline has passed, the poll error otherwise.
error_code wait_until(int fd, short events, clock::time_point deadline) noexcept
{
    for (;;)
    {
        int left = -1;
        if (deadline != no_deadline)
        {
            const auto now = clock::now();
            if (now >= deadline) return timed_out();
            // Rounded up, so that a wait never ends just short of the deadline and spins.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            left = remaining > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                               : static_cast<int>(remaining);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0) return {};
        if (r < 0 && errno != EINTR) return last_system_error();
    }
}

// The outcome of a socket call that answered "try again". On a blocking socket that is the
// send or receive time-out running out; a socket that the I/O library switched to non-blocking for
// asynchronous use is waited on here, bounded by the same time-out.
error_code after_would_block(int fd, short events, int timeout_ms) noexcept
{
    if (!is_non_blocking(fd)) return timed_out();
    return wait_until(fd, events, deadline_after(timeout_ms));
}

// One receive that ends by the deadline at the latest: the wait is bounded by what is left of it,
// not by the socket's own time-out, which would start again at every call. Bytes already there
// are taken without a wait (the rest of a large frame mostly is).
error_code receive_before(socket & s, void * buffer, std::size_t size, std::size_t & received,
                          clock::time_point deadline) noexcept
{
    if (deadline == no_deadline) return receive_some(s, buffer, size, received);
    received = 0;
    const int fd = s.stream().native_handle();
    for (;;)
    {
        // Checked before each read too: a peer that always has a little more ready when asked
        // would otherwise never meet the wait that checks it.
        if (clock::now() >= deadline) return timed_out();
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0)
        {
            received = static_cast<std::size_t>(n);
            return {};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err)) return make_system_error(err);
        if (auto ec = wait_until(fd, POLLIN, deadline)) return ec;
    }
}

// The first receive of a frame. The reply is seldom there yet when it starts, so it sleeps in the
// socket layer until bytes come, bounded by the socket's receive time-out made to end by the
// deadline: one system call, where a wait for readiness and then a read take two.
error_code receive_first(socket & s, void * buffer, std::size_t size, std::size_t & received,
                         clock::time_point deadline) noexcept
{
    received = 0;
    if (!s.bound_blocking_receive(deadline)) return receive_before(s, buffer, size, received, deadline);
    const ssize_t n = ::recv(s.stream().native_handle(), buffer, size, 0);
    if (n >= 0)
    {
        received = static_cast<std::size_t>(n);
        return {};
    }
    const int err = errno;
    // A signal, the socket's time-out (in whole seconds, it may end before the deadline), or a
    // socket that is not blocking: what is left of the wait is bounded by the deadline alone.
    if (err == EINTR || would_block(err)) return receive_before(s, buffer, size, received, deadline);
    return make_system_error(err);
}

std::uint32_t timeout_ms_of(std::int64_t seconds) noexcept
{
    constexpr std::int64_t max_seconds = std::numeric_limits<std::uint32_t>::max() / 1000;
    if (seconds > max_seconds) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(seconds * 1000);
}

int clamp_to_int(std::uint32_t ms) noexcept
{
    return ms > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<int>(ms);
}

} // namespace

socket::socket(boost::asio::io_context & context) : _stream(context)
{
    // Sized once so that ordinary frames never allocate; a failure leaves them to be sized on use.
    for (kvn::byte_buffer * b : {&_buffers.write, &_buffers.flat, &_buffers.sealed})
    {
        b->resize(scratch_buffer_size);
        b->resize(0);
    }
}

socket::~socket() { close(); }

void socket::forget_connection() noexcept
{
    _timeout_ms = -1;
    _receive_bound_ms = -1;
    _local_known = false;
}

bool socket::bound_blocking_receive(clock::time_point deadline) noexcept
{
    // Without a deadline the receive may wait as long as it takes, as it always could.
    if (deadline == no_deadline) return true;
    const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 1) return false;
    // Kept while it ends in time and does not cut the wait to less than half of what it may take.
    if (_receive_bound_ms > 0 && _receive_bound_ms <= left && _receive_bound_ms >= left / 2) return true;
    // Whole seconds while there are some: the requests that follow, whose deadlines are as far off
    // or farther, find it low enough, and it is seldom set again.
    const long long bound_ms = left >= 1000 ? left / 1000 * 1000 : left;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(bound_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((bound_ms % 1000) * 1000);
    if (::setsockopt(_stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    _receive_bound_ms = bound_ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                   : static_cast<int>(bound_ms);
    return true;
}

std::uint64_t socket::native_handle() noexcept
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(_stream.native_handle()));
}

void socket::close() noexcept
{
    boost::system::error_code ignored;
    _stream.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    _stream.close(ignored);
    forget_connection();
}

endpoint socket::local_endpoint(socket & s, error_code & ec)
{
    // The address of a connection does not change while it lasts.
    if (s._local_known)
    {
        ec = {};
        return s._local;
    }
    boost::system::error_code e;
    endpoint local = s._stream.local_endpoint(e);
    if (e)
    {
        ec = e;
        log::write(log::level::detailed, "session {}:{} - cannot get local endpoint: {}", static_cast<const void *>(&s),
                   s.native_handle(), e.message());
        return endpoint(boost::asio::ip::address_v4::any(), 0);
    }
    ec = {};
    s._local = local;
    s._local_known = true;
    return local;
}

error_code connect_socket(socket & s, const endpoint & to, std::int64_t timeout_seconds)
{
    // Without a positive time-out the connect could not be bounded.
    if (timeout_seconds <= 0) return make_generic_error(EINVAL);
    auto & stream = s.stream();
    boost::system::error_code e;
    if (!stream.is_open())
    {
        s.forget_connection();
        stream.open(to.protocol(), e);
        if (e) return e;
    }

    // The connect itself runs non-blocking so that its wait can be bounded; the socket is blocking
    // again afterwards, as the synchronous sends and receives expect.
    stream.non_blocking(true, e);
    if (e) return e;
    const int fd = stream.native_handle();
    error_code result;
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0)
    {
        const int err = errno;
        if (err == EINPROGRESS || would_block(err) || err == EINTR)
        {
            result = wait_until(fd, POLLOUT, deadline_after(clamp_to_int(timeout_ms_of(timeout_seconds))));
            if (!result)
            {
                int pending = 0;
                socklen_t len = sizeof pending;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) result = last_system_error();
                else if (pending != 0) result = make_system_error(pending);
            }
        }
        else if (err != EISCONN)
        {
            result = make_system_error(err);
        }
    }
    boost::system::error_code ignored;
    stream.non_blocking(false, ignored);
    // An attempt that ran out of time is still under way in the socket layer, and every later
    // connect on this socket would only hear that it is: the socket is closed, the next connect
    // opens a new one.
    if (result == boost::system::errc::timed_out) s.close();
    if (result) return result;

    kvn::network::configure_socket(s);

    boost::system::error_code re;
    const endpoint remote = stream.remote_endpoint(re);
    if (re)
    {
        log::write(log::level::detailed, "session {}:{} - cannot get remote endpoint: {}", static_cast<const void *>(&s),
                   s.native_handle(), re.message());
        log::write(log::level::error, "session {}:{} - cannot connect and get remote endpoint: {}",
                   static_cast<const void *>(&s), s.native_handle(), re.message());
        return re;
    }
    log::write(log::level::detailed, "session {}:{} - connected to {}", static_cast<const void *>(&s), s.native_handle(),
               endpoint_to_string(remote));
    return {};
}

error_code receive_some(socket & s, void * buffer, std::size_t size, std::size_t & received)
{
    received = 0;
    if (buffer == nullptr) return make_generic_error(EINVAL);
    if (size == 0) return {};
    const int fd = s.stream().native_handle();
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0)
        {
            received = static_cast<std::size_t>(n);
            return {};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (!would_block(err)) return make_system_error(err);
        if (auto ec = after_would_block(fd, POLLIN, s.timeout_ms())) return ec;
    }
}

error_code send_pieces(socket & s, std::span<const const_range> pieces)
{
    const int fd = s.stream().native_handle();
    // Like a frame's receive, its whole send is bounded by one time-out: a peer that reads a
    // little at a time cannot stretch it by letting each call make some progress.
    const auto deadline = deadline_after(s.timeout_ms());
    const int flags = MSG_NOSIGNAL | (deadline == no_deadline ? 0 : MSG_DONTWAIT);
    iovec vectors[max_pieces_per_send];
    std::size_t next = 0;
    while (next < pieces.size())
    {
        std::size_t count = 0;
        while (count < max_pieces_per_send && next + count < pieces.size())
        {
            const const_range & p = pieces[next + count];
            vectors[count].iov_base = const_cast<std::uint8_t *>(p.data());
            vectors[count].iov_len = p.size();
            ++count;
        }
        next += count;

        // Until every byte of these pieces is out: a send may take only part of them.
        std::size_t first = 0;
        while (first < count)
        {
            if (vectors[first].iov_len == 0)
            {
                ++first;
                continue;
            }
            msghdr message{};
            message.msg_iov = vectors + first;
            message.msg_iovlen = count - first;
            const ssize_t n = ::sendmsg(fd, &message, flags);
            if (n < 0)
            {
                const int err = errno;
                if (err == EINTR) continue;
                if (!would_block(err)) return make_system_error(err);
                const error_code waited = deadline == no_deadline ? after_would_block(fd, POLLOUT, s.timeout_ms())
                                                                  : wait_until(fd, POLLOUT, deadline);
                if (waited) return waited;
                continue;
            }
            std::size_t sent = static_cast<std::size_t>(n);
            while (first < count && sent >= vectors[first].iov_len)
            {
                sent -= vectors[first].iov_len;
                ++first;
            }
            if (first < count)
            {
                vectors[first].iov_base = static_cast<std::uint8_t *>(vectors[first].iov_base) + sent;
                vectors[first].iov_len -= sent;
            }
        }
    }
    return {};
}

void receive_frame(socket & s, error_code & ec, writable_shared_buffer & out)
{
    // The whole frame, head and body, arrives within one receive time-out: a peer that trickles
    // its reply cannot hold the caller longer by sending a little before each read would time out.
    const auto deadline = deadline_after(s.timeout_ms());
    kvn::serialization::receive_state state;
    // The request the calling thread works for pays for its reply.
    state.budget = kvn::sys::current_memory_budget_shared();
    try
    {
        state.buffer = allocate_shared_buffer(initial_receive_size);
    }
    catch (const std::bad_alloc &)
    {
        state.buffer = nullptr;
    }
    if (!state.buffer || state.buffer->size() != initial_receive_size)
    {
        ec = kvn::serialization::out_of_memory_error();
    }
    else
    {
        ec = {};
        while (state.bytes_received < state.bytes_expected)
        {
            const std::uint64_t want = std::min<std::uint64_t>(state.bytes_expected - state.bytes_received, max_receive_chunk);
            std::size_t n = 0;
            std::uint8_t * into = state.buffer->data() + state.bytes_received;
            ec = state.bytes_received == 0 ? receive_first(s, into, static_cast<std::size_t>(want), n, deadline)
                                           : receive_before(s, into, static_cast<std::size_t>(want), n, deadline);
            if (ec) break;
            if (n == 0)
            {
                ec = boost::asio::error::eof;
                break;
            }
            // Sizes the buffer to the frame once its head is complete; until then waits for more.
            ec = kvn::serialization::frame_length_probe(state, error_code{}, n);
            if (ec) break;
        }
    }
    out = std::move(state.buffer);
    if (ec && ec != boost::system::errc::operation_canceled)
    {
        log::write(log::level::debug, "socket {} - could not receive: {}", static_cast<const void *>(&s), ec.message());
    }
}

} // namespace kvn::network::client

namespace kvn::network {

error_code set_socket_options(client::socket & s)
{
    const int fd = s.stream().native_handle();
    const int on = 1;
    const int off = 0;
    const linger no_linger{0, 0};
    struct option
    {
        int level;
        int name;
        const void * value;
        socklen_t size;
    };
    const option options[] = {
        {IPPROTO_TCP, TCP_NODELAY, &on, sizeof on},
        {SOL_SOCKET, SO_DEBUG, &off, sizeof off},
        {SOL_SOCKET, SO_REUSEADDR, &off, sizeof off},
        {SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off},
        {SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger},
    };
    for (const option & o : options)
    {
        if (::setsockopt(fd, o.level, o.name, o.value, o.size) != 0) return last_system_error();
    }
    return {};
}

void configure_socket(client::socket & s)
{
    if (auto ec = set_socket_options(s))
    {
        log::write(log::level::warning, "could not set socket option on socket: {}", ec.message());
    }
}

error_code set_socket_timeouts(client::socket & s, std::int64_t seconds)
{
    if (seconds <= 0) return make_generic_error(EINVAL);
    const std::uint32_t ms = client::timeout_ms_of(seconds);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    const int fd = s.stream().native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    {
        const error_code ec = last_system_error();
        log::write(log::level::error, "could not set receive timeout to {} ms: {}", ms, ec.message());
        return ec;
    }
    s._receive_bound_ms = client::clamp_to_int(ms);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    {
        const error_code ec = last_system_error();
        log::write(log::level::error, "could not set send timeout to {} ms: {}", ms, ec.message());
        return ec;
    }
    s._timeout_ms = client::clamp_to_int(ms);
    log::write(log::level::detailed, "set client timeout to {} seconds", seconds);
    return {};
}

} // namespace kvn::network
