#include "node_server.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/platform/thread.hpp"
#include "kvn/serialization/errors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include <sys/socket.h>
#include <unistd.h>

namespace kvn::simcluster::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kvn::serialization::input_range;

namespace {

// Reads before the frame head is known take this much; a frame's content arrives in reads of at most
// 1 MiB. Memory thus grows with what arrives, never with what a peer announces.
constexpr std::size_t head_read_size = 4096;
constexpr std::size_t max_read_size = std::size_t{1} << 20;
// After a frame this large the receive buffer is given back.
constexpr std::size_t keep_buffer_size = std::size_t{1} << 20;
// A failing accept (out of descriptors, say) is retried after a pause instead of at once.
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

enum class head_status
{
    need_more,
    complete,
    refused,
};

// Version, then the length varint. A length of more than 1 GiB is refused as soon as its bytes
// show it; so is a varint without a terminating byte among its first ten.
head_status parse_head(const std::uint8_t * p, std::size_t n, std::uint64_t & total)
{
    if (n < 2) return head_status::need_more;
    if (static_cast<std::uint16_t>(p[0] | (p[1] << 8)) != frame_version) return head_status::refused;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < kvn::serialization::max_varint_size; ++i)
    {
        if (2 + i >= n) return head_status::need_more;
        const std::uint8_t byte = p[2 + i];
        // Bits from position 35 on mean at least 2^35 bytes, far beyond the limit; they are never
        // shifted (which could wrap round to a small length).
        if (i >= 5 && (byte & 0x7F) != 0) return head_status::refused;
        if (i < 5) length |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if (length > kvn::serialization::max_frame_size) return head_status::refused;
        if (byte < 0x80)
        {
            total = 2 + (i + 1) + length;
            return n >= total ? head_status::complete : head_status::need_more;
        }
    }
    return head_status::refused;
}

// What a frame asked for, as a failure report names it: the chord alternative (from the index byte
// when the message did not decode) and the request messages that carrier requests carry.
std::string request_kind(const_range content, const kvn::chord::chord_message * decoded)
{
    static constexpr std::array<const char *, kvn::chord::alternative_count> names{
        "ping", "timestamp", "config", "predecessor changed", "get successor of", "new range", "node stop",
        "closest preceding finger", "carrier request", "carrier requests", "carrier reply", "carrier replies",
        "uuid", "arc", "node info", "config directory placeholder", "result",
    };
    const std::size_t index = decoded ? decoded->index() : content.empty() ? names.size() : content[0];
    if (index >= names.size()) return "undecodable message";
    std::string kind = names[index];
    if (!decoded) return kind;
    if (const auto * one = std::get_if<kvn::chord::chord_carrier_request>(decoded))
        return kind + fmt::format(" (message {})", carried_message_id(*one));
    if (const auto * many = std::get_if<kvn::chord::carrier_requests>(decoded))
    {
        kind += many->empty() ? " (no messages" : " (messages ";
        for (std::size_t i = 0; i < many->size(); ++i)
            kind += fmt::format("{}{}", i == 0 ? "" : ", ", carried_message_id((*many)[i]));
        kind += ")";
    }
    return kind;
}

} // namespace

std::uint16_t carried_message_id(const kvn::chord::chord_carrier_request & request) noexcept
{
    if (request.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(request.payload[0] | (request.payload[1] << 8));
}

void report_failure(std::string_view text) noexcept
{
    if (kvn::log::process_logger())
        kvn::log::write(kvn::log::level::error, "{}", text);
    else
        std::fprintf(stderr, "kvn_simcluster: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::string current_exception_text()
{
    try
    {
        throw;
    }
    catch (const std::exception & e)
    {
        return e.what();
    }
    catch (...)
    {
        return "an exception of unknown type";
    }
}

// ---------------------------------------------------------------------------------------------

class connection : public std::enable_shared_from_this<connection>
{
public:
    connection(node_server & server, tcp::socket socket)
        : _server(server)
        , _socket(std::move(socket))
        , _delay(server.io)
        , _awaiting_handshake(server.ring.security() != nullptr)
    {
    }

    void start() { process(); }

    void close() noexcept
    {
        if (_closed) return;
        _closed = true;
        auto keep = shared_from_this();
        // Counted down before the peer can see the end, so that a test that saw it finds the count right.
        _server.self._open.fetch_sub(1);
        boost::system::error_code ignored;
        _delay.cancel();
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
        _socket.close(ignored);
        _server.forget(this);
    }

    // Waiting for the first byte of a request, with nothing half read, being answered or being
    // written. (One still answering or writing closes itself once its reply is written, when
    // close_idle is on.)
    bool idle() const noexcept { return !_closed && !_writing && _size == 0; }
    // Answering a request or writing its reply, with no further request buffered: idle as soon as
    // the write ends. Its peer may already hold the whole reply, so it is closed then even if the
    // switch is off by that time.
    bool finishing_reply() const noexcept { return !_closed && _writing && _size == _answering; }
    void close_when_written() noexcept { _close_when_written = true; }

private:
    void read_more()
    {
        if (_closed || _reading || _writing || _server.stopping) return;
        std::size_t want = head_read_size;
        if (_expected > _size)
        {
            const std::uint64_t missing = _expected - _size;
            want = static_cast<std::size_t>(std::clamp<std::uint64_t>(missing, head_read_size, max_read_size));
        }
        try
        {
            if (_in.size() < _size + want) _in.resize(_size + want);
        }
        catch (const std::bad_alloc &)
        {
            close();
            return;
        }
        _reading = true;
        _socket.async_read_some(asio::buffer(_in.data() + _size, want),
                                [self = shared_from_this()](const boost::system::error_code & ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const boost::system::error_code & ec, std::size_t n)
    {
        _reading = false;
        if (_closed) return;
        if (ec)
        {
            close();
            return;
        }
        _size += n;
        process();
    }

    // Hands the first complete frame that is buffered to an answering thread, whose answer comes back
    // here once written; frames that get no answer are passed over. Reads on when no frame is
    // complete.
    void process()
    {
        while (!_closed && !_writing)
        {
            std::uint64_t total = 0;
            const head_status status = parse_head(_in.data(), _size, total);
            if (status == head_status::refused)
            {
                _server.self.log_frame(const_range(_in.data(), _size));
                close();
                return;
            }
            if (status == head_status::need_more)
            {
                _expected = total;
                break;
            }
            const auto frame_size = static_cast<std::size_t>(total);
            const const_range frame(_in.data(), frame_size);
            _server.self.log_frame(frame);
            const node & self = _server.self;
            if (self.has_fault(fault::close_after_request))
            {
                close();
                return;
            }
            if (self.has_fault(fault::silent))
            {
                consume(frame_size);
                continue;
            }
            std::size_t head = 3;
            while (_in[head - 1] >= 0x80) ++head;
            answer(frame.subspan(head), frame_size);
            return;
        }
        read_more();
    }

    // The request's bytes go once it is answered.
    void consume(std::size_t frame_size)
    {
        std::memmove(_in.data(), _in.data() + frame_size, _size - frame_size);
        _size -= frame_size;
        _expected = 0;
        if (_in.size() > keep_buffer_size && _size <= head_read_size)
        {
            _in.resize(head_read_size);
            _in.shrink_to_fit();
        }
    }

    // What an answering thread made of a request.
    struct outcome
    {
        enum
        {
            reply, // send `frame`
            none,  // the request stays unanswered on purpose; the connection reads on
            close, // end the connection unanswered
        } what{none};
        std::vector<std::uint8_t> frame;
    };

    // The answer is made on one of the node's answering threads, out of the request's bytes in the
    // receive buffer, which stay untouched meanwhile: until the answer is written (_writing) the
    // connection neither reads nor looks at another frame. Only the bytes it reads and the state of
    // the handshake are the answering thread's; the socket and the rest stay on the I/O thread.
    void answer(const_range content, std::size_t frame_size)
    {
        _writing = true;
        _answering = frame_size;
        const bool posted = _server.answers.post([self = shared_from_this(), content] {
            outcome o = self->make_answer(content);
            asio::post(self->_server.io, [self, o = std::move(o)]() mutable { self->on_answered(std::move(o)); });
        });
        if (!posted) on_answered({outcome::close, {}});
    }

    void on_answered(outcome o)
    {
        if (_closed) return;
        consume(_answering);
        _answering = 0;
        switch (o.what)
        {
        case outcome::reply: send(std::move(o.frame)); return;
        case outcome::close:
            _writing = false;
            close();
            return;
        case outcome::none:
            _writing = false;
            if (_close_when_written)
                close();
            else
                process();
            return;
        }
    }

    outcome make_answer(const_range content)
    {
        const bool handshake = _awaiting_handshake;
        kvn::chord::chord_message request;
        bool decoded = false;
        try
        {
            return handshake ? answer_handshake_request(content) : answer_message(content, request, decoded);
        }
        catch (const unanswered &)
        {
            return {};
        }
        catch (...)
        {
            fail([&] {
                return handshake ? std::string("handshake request") : request_kind(content, decoded ? &request : nullptr);
            });
            return {outcome::close, {}};
        }
    }

    // A request that could not be answered (a handler threw, or memory ran out): the failure is
    // reported with the node and what was asked, and the connection is closed, so that the client
    // learns at once that no reply is coming. The node serves on. Reported first, so that whoever
    // sees the end finds the report written.
    template <typename Kind>
    void fail(const Kind & kind) noexcept
    {
        const node & self = _server.self;
        report_current_exception(
            [&] {
                return fmt::format("simulated node {} on {}: answering {}", self.index(),
                                   kvn::network::endpoint_to_string(self.listening_endpoint()), kind());
            },
            "connection closed");
    }

    // The request is a raw byte string of 248 bytes; anything else, or a request the cluster does
    // not accept, ends the connection, as there is no channel to report on.
    outcome answer_handshake_request(const_range content)
    {
        input_range in(content);
        const_range request;
        if (kvn::serialization::read_bytes(in, request) || request.size() != handshake_size) return {outcome::close, {}};
        std::array<std::uint8_t, handshake_size> reply{};
        if (answer_handshake(*_server.ring.security(), _session, request, reply)) return {outcome::close, {}};
        _awaiting_handshake = false;
        std::vector<std::uint8_t> payload;
        payload.reserve(2 + handshake_size);
        std::uint8_t length[kvn::serialization::max_varint_size];
        payload.assign(length, length + kvn::serialization::format_varint(length, handshake_size));
        payload.insert(payload.end(), reply.begin(), reply.end());
        return {outcome::reply, make_frame(_server.self, payload)};
    }

    // `request` and `decoded` tell the caller what was asked, should answering it throw.
    outcome answer_message(const_range content, kvn::chord::chord_message & request, bool & decoded)
    {
        node & self = _server.self;
        kvn::chord::chord_message reply;
        reply_storage storage;
        input_range in(content);
        if (auto ec = kvn::chord::read_message(in, request))
        {
            reply = kvn::protocol::result{ec, {}, {}, 0, {}};
        }
        else
        {
            decoded = true;
            reply = _server.ring.answer(self, request, storage);
        }
        if (self.has_fault(fault::wrong_alternative)) reply = wrong_alternative(reply);
        if (self.has_fault(fault::short_vector))
        {
            if (auto * replies = std::get_if<kvn::chord::carrier_replies>(&reply.as_variant()); replies && !replies->empty())
                replies->pop_back();
        }
        return {outcome::reply, message_frame(self, reply)};
    }

    kvn::chord::chord_message wrong_alternative(const kvn::chord::chord_message & reply) const
    {
        const auto index = static_cast<kvn::chord::message_index>(reply.index());
        if (index == kvn::chord::message_index::carrier_reply || index == kvn::chord::message_index::carrier_replies)
            return _server.self.arc();
        kvn::chord::chord_carrier_reply wrong;
        wrong.target = _server.self.info();
        wrong.result.error = kvn::make_generic_error(0);
        return wrong;
    }

    // The reply goes out after the node's reply delay; until it is written no further request of
    // the connection is handled.
    void send(std::vector<std::uint8_t> frame)
    {
        _out = std::move(frame);
        const auto delay = _server.self.reply_delay();
        if (delay.count() <= 0)
        {
            write_reply();
            return;
        }
        _delay.expires_after(delay);
        _delay.async_wait([self = shared_from_this()](const boost::system::error_code & ec) {
            if (ec || self->_closed)
            {
                self->_writing = false;
                return;
            }
            self->write_reply();
        });
    }

    void write_reply()
    {
        // Cut short: half of the frame, then the end of the connection, as a node failing mid-reply.
        const bool cut = _server.self.has_fault(fault::close_mid_reply);
        const std::size_t size = cut ? _out.size() / 2 : _out.size();
        asio::async_write(_socket, asio::buffer(_out.data(), size),
                          [self = shared_from_this(), cut](const boost::system::error_code & ec, std::size_t) {
                              if (cut)
                              {
                                  self->_writing = false;
                                  self->close();
                                  return;
                              }
                              self->on_written(ec);
                          });
    }

    void on_written(const boost::system::error_code & ec)
    {
        _writing = false;
        _out.clear();
        if (_closed) return;
        if (ec || _close_when_written || _server.self.has_fault(fault::close_idle))
        {
            close();
            return;
        }
        process();
    }

    friend class node_server;

    node_server & _server;
    tcp::socket _socket;
    std::vector<std::uint8_t> _in; // received bytes in [0, _size)
    std::size_t _size = 0;
    std::uint64_t _expected = 0;   // the frame's total size once its head is known
    std::vector<std::uint8_t> _out;
    asio::steady_timer _delay;
    bool _reading = false;
    // From the moment a request goes to be answered until its reply is written.
    bool _writing = false;
    // The size of the frame being answered, still at the front of _in.
    std::size_t _answering = 0;
    bool _closed = false;
    bool _close_when_written = false;
    bool _awaiting_handshake;
    handshake_session_ptr _session;
};

// ---------------------------------------------------------------------------------------------

node_server::node_server(node & self_, cluster & ring_, thread_clocks & clocks)
    : self(self_)
    , ring(ring_)
    , answers(fmt::format("node {} answer", self_.index()), answering_threads, clocks)
    , heavy(kvn::sys::usable_processors() / std::max<std::size_t>(ring_.size(), 1))
    , _clocks(clocks)
    , _acceptor(io)
    , _retry(io)
{
}

node_server::~node_server() { stop_thread(); }

void node_server::start_thread()
{
    _work.emplace(io.get_executor());
    _thread = std::thread([this] {
        kvn::platform::set_thread_name(fmt::format("node {} io", self.index()).c_str());
        _thread_id.store(std::this_thread::get_id());
        const thread_clocks::place clock = _clocks.enter();
        for (;;)
        {
            try
            {
                io.run();
                break;
            }
            catch (...)
            {
                // A handler that throws must not take the node down; the loop goes on.
                report_current_exception(
                    [this] { return fmt::format("simulated node {}: a task of its I/O thread", self.index()); },
                    "the node runs on");
            }
        }
        _clocks.leave(clock);
    });
}

void node_server::stop_thread()
{
    // The heavy answers still waiting for a turn end unanswered, not one after another.
    heavy.close();
    if (_thread.joinable())
    {
        asio::post(io, [this] { _work.reset(); });
        _thread.join();
        _thread_id.store(std::thread::id{});
    }
    answers.stop();
}

port_hold::~port_hold() { ::close(_fd); }

error_code node_server::open(const endpoint & where, bool beside_hold)
{
    boost::system::error_code ec;
    _acceptor.open(where.protocol(), ec);
    if (!ec) _acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && beside_hold) _acceptor.set_option(reuse_port(true), ec);
    if (!ec) _acceptor.bind(where, ec);
    if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) close_listener();
    return ec;
}

endpoint node_server::local_endpoint() const
{
    boost::system::error_code ec;
    return _acceptor.local_endpoint(ec);
}

void node_server::close_listener() noexcept
{
    boost::system::error_code ignored;
    _acceptor.close(ignored);
}

void node_server::start_accepting() { accept(); }

void node_server::accept()
{
    if (stopping) return;
    _acceptor.async_accept([this](const boost::system::error_code & ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec)
        {
            _retry.expires_after(accept_retry_delay);
            _retry.async_wait([this](const boost::system::error_code & wait_error) {
                if (!wait_error) accept();
            });
            return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        self._accepted.fetch_add(1);
        self._open.fetch_add(1);
        auto c = std::make_shared<connection>(*this, std::move(socket));
        _connections.emplace(c.get(), c);
        c->start();
        accept();
    });
}

void node_server::close_all()
{
    stopping = true;
    hold_port();
    close_listener();
    _retry.cancel();
    auto connections = _connections;
    for (auto & [raw, c] : connections) c->close();
    _connections.clear();
}

// While the node is down its port stays bound by a socket that never listens: connections are
// refused as they would be on a free port, but no socket of another test can take the port and
// answer in the node's place. The hold is bound before the listener closes, so the port is never
// free: beside the listener through SO_REUSEPORT, which the listener takes on for it, and beside the
// connections the node has closed (waiting in TIME_WAIT) through SO_REUSEADDR, which the hold drops
// once bound, so that a listener setting that option cannot bind beside it either. Only a socket
// that sets SO_REUSEPORT, as the same user, can: the node's own listener when it comes back. The
// listener takes SO_REUSEPORT on only here (and keeps it after a restart): had every listener set
// it from the start, a ring asking for fixed ports (kvn_simcluster's consecutive ones) could bind
// beside a listening node of another ring and take a share of its connections.
void node_server::hold_port() noexcept
{
    if (self._hold || !_acceptor.is_open()) return;
    const endpoint where = local_endpoint();
    const char * step = "SO_REUSEPORT on the listener";
    boost::system::error_code ec;
    _acceptor.set_option(reuse_port(true), ec);
    const auto fail = [&](const char * what) {
        step = what;
        ec.assign(errno, boost::system::system_category());
    };
    const int on = 1;
    const int off = 0;
    int fd = -1;
    if (!ec)
    {
        fd = ::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket");
    }
    if (!ec && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR");
    if (!ec && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) fail("SO_REUSEPORT");
    if (!ec && ::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0) fail("bind");
    if (!ec && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) fail("dropping SO_REUSEADDR");
    if (!ec)
    {
        self._hold.reset(new (std::nothrow) port_hold(fd));
        if (self._hold) return;
        step = "memory";
        ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    if (fd >= 0) ::close(fd);
    try
    {
        report_failure(fmt::format("simulated cluster: node {} cannot keep its port {} while it is down ({}: {}); "
                                   "the port is free for any socket",
                                   self.index(), kvn::network::endpoint_to_string(where), step, ec.message()));
    }
    catch (...)
    {
        report_failure("simulated cluster: a node cannot keep its port while it is down");
    }
}

void node_server::close_idle_connections()
{
    auto connections = _connections;
    for (auto & [raw, c] : connections)
    {
        if (c->idle())
            c->close();
        else if (c->finishing_reply())
            c->close_when_written();
    }
}

void node_server::forget(connection * c) { _connections.erase(c); }

// ---------------------------------------------------------------------------------------------

namespace {

// The frame around `size` bytes of content, with the faults of the node applied; `fill` writes the
// content in place, so that a large reply is copied once.
template <typename Fill>
std::vector<std::uint8_t> frame_around(const node & self, std::size_t size, Fill && fill)
{
    const bool trailing = self.has_fault(fault::trailing_bytes);
    const std::size_t content_size = size + (trailing ? trailing_byte_count : 0);
    const std::uint64_t length = self.has_fault(fault::oversized_reply) ? oversized_frame_length : content_size;
    const std::uint16_t version = self.has_fault(fault::wrong_version) ? frame_version + 1 : frame_version;

    std::uint8_t head[2 + kvn::serialization::max_varint_size];
    head[0] = static_cast<std::uint8_t>(version & 0xFF);
    head[1] = static_cast<std::uint8_t>(version >> 8);
    const std::size_t head_size = 2 + kvn::serialization::format_varint(head + 2, length);
    std::vector<std::uint8_t> frame(head_size + content_size);
    std::copy(head, head + head_size, frame.begin());
    fill(frame.data() + head_size);
    if (trailing) std::fill(frame.end() - trailing_byte_count, frame.end(), trailing_byte);
    return frame;
}

} // namespace

std::vector<std::uint8_t> make_frame(const node & self, const_range content)
{
    return frame_around(self, content.size(), [&](std::uint8_t * at) { std::copy(content.begin(), content.end(), at); });
}

std::vector<std::uint8_t> message_frame(const node & self, const kvn::chord::chord_message & message)
{
    const auto hint = kvn::chord::size_hint(message);
    std::vector<std::uint8_t> area(hint.scratch_bytes + 1);
    kvn::serialization::scratch s(area);
    kvn::serialization::gather_buffers g;
    g.reserve(hint.pieces + 1);
    kvn::chord::write_message(g, s, message);
    return frame_around(self, g.total_size(), [&](std::uint8_t * at) { kvn::serialization::copy_pieces(g.pieces(), at); });
}

} // namespace kvn::simcluster::detail
