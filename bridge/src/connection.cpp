#include "kvn/www/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <utility>

namespace http::server3 {

connection::connection(boost::asio::io_context & io, const request_handler & handler, cluster_work & cluster,
                       std::chrono::milliseconds deadline)
    : _strand(boost::asio::make_strand(io))
    , _socket(_strand)
    , _handler(handler)
    , _cluster(cluster)
    , _timer(_strand)
    , _deadline(deadline)
{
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
    _timer.expires_after(_deadline);
    _timer.async_wait(boost::asio::bind_executor(
        _strand, [self = shared_from_this()](const boost::system::error_code & ec) { self->handle_deadline(ec); }));
}

void connection::disarm_deadline()
{
    // Cancels the pending wait; a completion already queued finds the expiry in the future.
    _timer.expires_at(boost::asio::steady_timer::time_point::max());
}

void connection::handle_deadline(const boost::system::error_code & ec)
{
    // Cancelled (re-armed, disarmed, or the write ended) or not yet due: nothing to do.
    if (ec == boost::asio::error::operation_aborted) return;
    if (_timer.expiry() > boost::asio::steady_timer::clock_type::now()) return;
    close();
}

void connection::close()
{
    disarm_deadline();
    boost::system::error_code ignored;
    _socket.close(ignored);
}

} // namespace http::server3
