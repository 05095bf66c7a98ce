#include "kvn/www/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace http::server3 {

std::chrono::milliseconds connection_deadlines::sweep_interval() const noexcept
{
    return std::clamp(_deadline / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void connection_deadlines::arm(hook & h)
{
    const std::lock_guard lock(_mutex);
    // Read under the lock, so that appending keeps the list in the order of expiry.
    const clock::time_point expiry = clock::now() + _deadline;
    if (h.linked.load(std::memory_order_relaxed)) unlink(h);
    h.expiry = expiry;
    h.due = false;
    h.linked.store(true, std::memory_order_release);
    h.prev = _tail;
    h.next = nullptr;
    if (_tail != nullptr)
        _tail->next = &h;
    else
        _head = &h;
    _tail = &h;
}

void connection_deadlines::disarm(hook & h)
{
    const std::lock_guard lock(_mutex);
    if (h.linked.load(std::memory_order_relaxed)) unlink(h);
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
    const std::lock_guard lock(_mutex);
    while (_head != nullptr && _head->expiry <= now)
    {
        hook & h = *_head;
        h.due = true;
        // Taken while the hook is still in the list: a connection that nothing holds any more is
        // waiting in its destructor for this lock, and is left to it.
        std::shared_ptr<connection> owner = h.owner->weak_from_this().lock();
        unlink(h);
        if (!owner) continue;
        connection * c = owner.get();
        // Should this be the last reference, the connection goes here, and finds its hook out of
        // the list without waiting for the lock.
        boost::asio::post(c->_strand, [owner = std::move(owner)] { owner->check_deadline(); });
    }
}

bool connection_deadlines::take_due(hook & h)
{
    const std::lock_guard lock(_mutex);
    const bool due = h.due;
    h.due = false;
    return due;
}

void connection_deadlines::unlink(hook & h) noexcept
{
    if (h.prev != nullptr)
        h.prev->next = h.next;
    else
        _head = h.next;
    if (h.next != nullptr)
        h.next->prev = h.prev;
    else
        _tail = h.prev;
    h.prev = h.next = nullptr;
    h.linked.store(false, std::memory_order_release);
}

connection::connection(boost::asio::io_context & io, const request_handler & handler, cluster_work & cluster,
                       connection_deadlines & deadlines)
    : _strand(boost::asio::make_strand(io))
    , _socket(_strand)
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
}

void connection::start()
{
    // The accept completes outside the strand; everything after it runs inside.
    boost::asio::dispatch(_strand, [self = shared_from_this()] {
        self->arm_deadline();
        self->read_some();
    });
}

void connection::read_some()
{
    _socket.async_read_some(boost::asio::buffer(_buffer),
                            boost::asio::bind_executor(_strand, [self = shared_from_this()](
                                                                    const boost::system::error_code & ec, std::size_t n) {
                                self->handle_read(ec, n);
                            }));
}

void connection::handle_read(const boost::system::error_code & ec, std::size_t bytes_transferred)
{
    // Closed, reset, aborted or timed out: the connection ends without a reply, and its socket
    // goes now, not when the deadline's wait lets the connection go.
    if (ec)
    {
        close();
        return;
    }

    const auto [result, end] = _parser.parse(_request, _buffer.data(), _buffer.data() + bytes_transferred);
    (void)end;
    if (result == request_parser::result_type::complete)
    {
        answer();
    }
    else if (result == request_parser::result_type::bad)
    {
        _reply = reply::stock_reply(400);
        write_reply();
    }
    else
    {
        read_some();
    }
}

void connection::answer()
{
    std::optional<pending_request> pending = _handler.begin_request(_request, _reply);
    if (!pending)
    {
        write_reply();
        return;
    }

    // The cluster thread holds the connection until it posts the reply back into the strand.
    disarm_deadline();
    const bool taken = _cluster.submit(std::move(*pending), [self = shared_from_this()](reply && rep) mutable {
        boost::asio::post(self->_strand, [self, rep = std::move(rep)]() mutable {
            self->_reply = std::move(rep);
            self->write_reply();
        });
        self.reset();
    });
    if (taken) return;
    _reply = reply::stock_reply(503);
    write_reply();
}

void connection::write_reply()
{
    // The reply gets a deadline of its own: a peer that does not read must not hold it either.
    arm_deadline();
    boost::asio::async_write(_socket, _reply.to_buffers(),
                             boost::asio::bind_executor(_strand, [self = shared_from_this()](
                                                                     const boost::system::error_code & ec, std::size_t) {
                                 self->handle_write(ec);
                             }));
}

void connection::handle_write(const boost::system::error_code & ec)
{
    disarm_deadline();
    if (ec)
    {
        close();
        return;
    }
    boost::system::error_code ignored;
    _socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void connection::arm_deadline()
{
    _deadlines.arm(_deadline_hook);
}

void connection::disarm_deadline()
{
    _deadlines.disarm(_deadline_hook);
}

void connection::check_deadline()
{
    // Armed again or disarmed since the sweep (the write began or ended): nothing to do.
    if (!_deadlines.take_due(_deadline_hook)) return;
    close();
}

void connection::close()
{
    disarm_deadline();
    boost::system::error_code ignored;
    _socket.close(ignored);
}

} // namespace http::server3
