#include "kvn/www/http/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kvn/log/logger.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "tcp_settled.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace http::server3 {

namespace {

// Writes what the (non-blocking) socket takes of the buffers now, in one system call.
std::size_t send_what_fits(int fd, const std::vector<boost::asio::const_buffer> & buffers,
                           boost::system::error_code & ec) noexcept
{
    std::array<::iovec, 64> pieces{};
    const std::size_t count = std::min(buffers.size(), pieces.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        pieces[i].iov_base = const_cast<void *>(buffers[i].data());
        pieces[i].iov_len = buffers[i].size();
    }
    ::msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    for (;;)
    {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0)
        {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

// Whether the head says a body follows it: a length other than zero, or a transfer coding (a
// length that does not parse counts as one too).
bool announces_body(const request & req) noexcept
{
    if (find_header(req.headers, "transfer-encoding") != nullptr) return true;
    const header * length = find_header(req.headers, "content-length");
    return length != nullptr && length->value.find_first_not_of("0 \t") != std::string::npos;
}

} // namespace

std::chrono::milliseconds connection_deadlines::sweep_interval() const noexcept
{
    // A look is armed again from the moment it is handled, so every sweep's lateness adds to the
    // time until a peer that takes nothing is let go: a dozen looks late by up to a second each
    // would add some 12 s to its 90.
    return std::clamp(_deadline / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

connection_deadlines::list & connection_deadlines::list_of(const hook & h) noexcept
{
    // Hooks live inside connections, which are far larger than a cache line: the bits above that
    // spread them.
    const auto address = reinterpret_cast<std::uintptr_t>(&h);
    return _lists[(address >> 6 ^ address >> 10) % list_count];
}

std::chrono::milliseconds connection_deadlines::span(wait kind) const noexcept
{
    if (kind == wait::deadline) return _deadline;
    return std::max(_deadline / progress_looks_per_deadline, std::chrono::milliseconds(1));
}

void connection_deadlines::arm(hook & h, wait kind)
{
    list & l = list_of(h);
    const std::lock_guard lock(l.mutex);
    // Read under the lock, so that appending keeps the chain in the order of expiry.
    const clock::time_point expiry = kvn::sys::deadline_in(span(kind));
    if (h.linked.load(std::memory_order_relaxed)) unlink(l, h);
    h.expiry = expiry;
    h.due = false;
    h.kind = kind;
    h.linked.store(true, std::memory_order_release);
    chain & c = l.chains[static_cast<std::size_t>(kind)];
    h.prev = c.tail;
    h.next = nullptr;
    if (c.tail != nullptr)
        c.tail->next = &h;
    else
        c.head = &h;
    c.tail = &h;
}

void connection_deadlines::disarm(hook & h)
{
    list & l = list_of(h);
    const std::lock_guard lock(l.mutex);
    if (h.linked.load(std::memory_order_relaxed)) unlink(l, h);
    h.due = false;
}

void connection_deadlines::forget(hook & h)
{
    // Out of the list, the hook is out of every sweep's reach: a sweep lets go of a hook only as
    // its last step.
    if (h.linked.load(std::memory_order_acquire)) disarm(h);
}

void connection_deadlines::sweep(clock::time_point now)
{
    for (list & l : _lists)
    {
        const std::lock_guard lock(l.mutex);
        for (chain & c : l.chains)
        {
            while (c.head != nullptr && c.head->expiry <= now)
            {
                hook & h = *c.head;
                h.due = true;
                // Taken while the hook is still in the list: a connection that nothing holds any more
                // is waiting in its destructor for this lock, and is left to it.
                std::shared_ptr<connection> owner = h.owner->weak_from_this().lock();
                unlink(l, h);
                if (!owner) continue;
                auto & strand = owner->_strand;
                // Should this be the last reference, the connection goes here, and finds its hook
                // out of the list without waiting for the lock.
                boost::asio::post(strand, [owner = std::move(owner)] { owner->check_deadline(); });
            }
        }
    }
}

bool connection_deadlines::take_due(hook & h)
{
    const std::lock_guard lock(list_of(h).mutex);
    const bool due = h.due;
    h.due = false;
    return due;
}

void connection_deadlines::unlink(list & l, hook & h) noexcept
{
    chain & c = l.chains[static_cast<std::size_t>(h.kind)];
    if (h.prev != nullptr)
        h.prev->next = h.next;
    else
        c.head = h.next;
    if (h.next != nullptr)
        h.next->prev = h.prev;
    else
        c.tail = h.prev;
    h.prev = h.next = nullptr;
    h.linked.store(false, std::memory_order_release);
}

connection::connection(boost::asio::io_context & io, const boost::asio::ip::tcp & protocol,
                       const request_handler & handler, cluster_work & cluster, connection_deadlines & deadlines)
    : _strand(boost::asio::make_strand(io))
    , _socket(_strand)
    , _protocol(protocol)
    , _handler(handler)
    , _cluster(cluster)
    , _deadlines(deadlines)
{
    _deadline_hook.owner = this;
}

connection::~connection()
{
    // A sweep may be looking at the hook: it must be out of the list before the connection goes.
    _deadlines.forget(_deadline_hook);
    if (_fd >= 0) ::close(_fd);
}

void connection::start(int fd)
{
    // On the accepting thread, before anything else knows the connection: no deadline is armed
    // yet, so no sweep can reach it, and its strand takes over only through what this posts.
    _fd = fd;
    if (!read_what_is_there()) return;
    // The rest of the head is waited for on the strand, under the deadline.
    boost::asio::post(_strand, [self = shared_from_this()] {
        self->arm_deadline();
        self->read_some();
    });
}

void connection::read_some()
{
    // Only when no bytes are there does the read wait, and its completion goes on from there.
    if (!read_what_is_there() || !watch()) return;
    _socket.async_read_some(boost::asio::buffer(_buffer),
                            chained_completion{[self = shared_from_this()](const boost::system::error_code & ec,
                                                                           std::size_t n) {
                                if (self->handle_read(ec, n)) self->read_some();
                            }});
}

int connection::descriptor() noexcept
{
    return _watched ? _socket.native_handle() : _fd;
}

bool connection::read_what_is_there()
{
    for (;;)
    {
        const ssize_t n = ::recv(descriptor(), _buffer.data(), _buffer.size(), 0);
        if (n > 0)
        {
            if (!handle_read({}, static_cast<std::size_t>(n))) return false;
            continue;
        }
        const int error = n == 0 ? 0 : errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        if (error == EINTR) continue;
        handle_read(error == 0 ? boost::system::error_code(boost::asio::error::eof)
                               : boost::system::error_code(error, boost::asio::error::get_system_category()),
                    0);
        return false;
    }
}

bool connection::handle_read(const boost::system::error_code & ec, std::size_t bytes_transferred)
{
    // Closed, reset, aborted or timed out: the connection ends without a reply, and its socket
    // goes now, not when the deadline's wait lets the connection go.
    if (ec)
    {
        close();
        return false;
    }
    _received += bytes_transferred;

    const auto [result, end] = _parser.parse(_request, _buffer.data(), _buffer.data() + bytes_transferred);
    if (result == request_parser::result_type::complete)
    {
        // Bytes after the head -- a body or a next request, of which more may follow -- or a body
        // announced and still on its way: either would reset a connection closed before it came.
        _input_after_head = end != _buffer.data() + bytes_transferred || announces_body(_request);
        answer();
        return false;
    }
    if (result == request_parser::result_type::bad)
    {
        // The rest of a head that is refused is likely still on its way.
        _input_after_head = true;
        _reply = reply::stock_reply(400);
        write_reply();
        return false;
    }
    return true;
}

void connection::answer()
{
    std::optional<pending_request> pending = _handler.begin_request(_request, _reply);
    if (!pending)
    {
        write_reply();
        return;
    }

    // The cluster thread holds the connection until it has handed the reply over. Nothing of the
    // connection is touched here once the request is submitted: the cluster thread may be writing
    // the reply already.
    disarm_deadline();
    const bool taken = _cluster.submit(std::move(*pending), [self = shared_from_this()](reply && rep) mutable {
        self->_reply = std::move(rep);
        self->write_reply();
        self.reset();
    });
    if (taken) return;
    _reply = reply::stock_reply(503);
    write_reply();
}

void connection::write_reply()
{
    // As much as the socket takes now is written in this handler -- all of a reply that fits its
    // send buffer -- and only the rest waits for the peer.
    _unsent = _reply.to_buffers();
    boost::system::error_code ec;
    const std::size_t written = send_what_fits(descriptor(), _unsent, ec);
    const bool blocked = ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
    if (!blocked && !ec) drop_written(_unsent, written);
    if (!blocked && ec)
    {
        close();
        return;
    }
    if (!blocked && _unsent.empty())
    {
        end_reply();
        return;
    }
    // A cluster thread that wrote the first bytes leaves the rest to the strand: from here on the
    // connection looks at what its peer takes, and those looks, which may close the socket, run there.
    boost::asio::dispatch(_strand, [self = shared_from_this()] { self->write_rest(); });
}

void connection::write_rest()
{
    if (!watch()) return;
    watch_progress();
    // A view of the member, not a copy of it, goes with each write.
    _socket.async_write_some(std::span<const boost::asio::const_buffer>(_unsent),
                             chained_completion{[self = shared_from_this()](const boost::system::error_code & ec,
                                                                            std::size_t written) {
                                 if (ec)
                                 {
                                     self->close();
                                     return;
                                 }
                                 drop_written(self->_unsent, written);
                                 if (self->_unsent.empty())
                                     self->end_reply();
                                 else
                                     self->write_rest();
                             }});
}

void connection::end_reply()
{
    // Every byte taken by the peer, and nothing of its own left unread nor likely to follow: closing
    // now cannot cost it any of its reply, and ends the reply for it as a shutdown of the sending
    // side would.
    if (!_input_after_head && tcp_settled(descriptor(), _received))
    {
        close();
        return;
    }
    // On a cluster thread the connection is its own until it lets go: the wait goes to the strand.
    boost::asio::dispatch(_strand, [self = shared_from_this()] { self->linger(); });
}

void connection::linger()
{
    _lingering = true;
    // Every byte of the reply is with the kernel: its memory goes back now, not with the peer, and
    // its charge with it, so that the rest that the charge calls for finds the memory free. Moved
    // out, not assigned over: a string assigned an empty one keeps its buffer.
    _unsent.clear();
    {
        const reply sent = std::move(_reply);
    }
    if (::shutdown(descriptor(), SHUT_WR) != 0)
    {
        close();
        return;
    }
    watch_progress();
    linger_on();
}

void connection::linger_on()
{
    if (!drop_input() || !watch()) return;
    _socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       chained_completion{[self = shared_from_this()](const boost::system::error_code & ec) {
                           if (ec)
                               self->close();
                           else
                               self->linger_on();
                       }});
}

bool connection::drop_input()
{
    for (;;)
    {
        const ssize_t n = ::recv(descriptor(), _buffer.data(), _buffer.size(), 0);
        if (n > 0)
        {
            _dropped += static_cast<std::size_t>(n);
            if (_dropped <= linger_input_limit) continue;
            kvn::log::write(kvn::log::level::warning,
                            "a client sent more than {} bytes after its request (linger_input_limit): its connection "
                            "is closed, and what it has not received of its reply is lost",
                            linger_input_limit);
            close();
            return false;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // The peer's end (it has had the whole reply, or sends nothing more that could cost it the
        // rest), or a reset: the socket goes.
        close();
        return false;
    }
}

bool connection::watch()
{
    if (_watched) return true;
    if (_fd < 0) return false;
    boost::system::error_code ec;
    _socket.assign(_protocol, _fd, ec);
    if (ec)
    {
        close();
        return false;
    }
    _fd = -1;
    _watched = true;
    // The descriptor is non-blocking from its accept; the socket is told so, for its own waits.
    _socket.non_blocking(true, ec);
    if (!ec) return true;
    close();
    return false;
}

void connection::drop_written(std::vector<boost::asio::const_buffer> & buffers, std::size_t written) noexcept
{
    std::size_t whole = 0;
    while (whole < buffers.size() && written >= buffers[whole].size()) written -= buffers[whole++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!buffers.empty()) buffers.front() += written;
}

void connection::arm_deadline()
{
    _deadlines.arm(_deadline_hook);
}

void connection::disarm_deadline()
{
    _deadlines.disarm(_deadline_hook);
}

void connection::watch_progress()
{
    if (_watching_progress) return;
    _watching_progress = true;
    _acknowledged = progress_of(descriptor()).acknowledged;
    _last_taken = std::chrono::steady_clock::now();
    _deadlines.arm(_deadline_hook, connection_deadlines::wait::look);
}

void connection::check_deadline()
{
    // Armed again or disarmed since the sweep: nothing to do.
    if (!_deadlines.take_due(_deadline_hook)) return;
    if (_watching_progress)
    {
        look_at_progress();
        return;
    }
    // The head did not come in time: nothing was sent, and the connection ends in order.
    close();
}

void connection::look_at_progress()
{
    const sent_progress now_taken = progress_of(descriptor());
    const auto now = std::chrono::steady_clock::now();
    if (now_taken.acknowledged > _acknowledged)
    {
        // Taking bytes again after a look that found it taking none: its window opened again, which
        // only its program's reads do.
        _seen_reading = _seen_reading || _paused;
        _paused = false;
        _acknowledged = now_taken.acknowledged;
        _last_taken = now;
    }
    else
    {
        _paused = true;
    }
    const auto idle = now - _last_taken;
    if (now_taken.outstanding)
    {
        // What the kernel still holds for a peer that took nothing of it for its span is dropped with
        // a reset (see the header): closed in order, the kernel would keep it for as long as the
        // peer keeps its end open.
        if (idle >= _deadlines.deadline() * (_seen_reading ? proven_reader_span : unproven_reader_span))
        {
            reset();
            return;
        }
    }
    else if (_lingering && (!_input_after_head || idle >= _deadlines.deadline()))
    {
        // The peer has its whole reply and its end: it either sent nothing after its head, or had a
        // deadline to close its side. The orderly end costs it nothing.
        close();
        return;
    }
    _deadlines.arm(_deadline_hook, connection_deadlines::wait::look);
}

void connection::reset()
{
    // No time to linger: the close drops what the socket holds and sends the peer a reset.
    const ::linger abort{1, 0};
    (void)::setsockopt(descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

void connection::close()
{
    disarm_deadline();
    if (_fd >= 0) ::close(std::exchange(_fd, -1));
    boost::system::error_code ignored;
    _socket.close(ignored);
}

} // namespace http::server3
