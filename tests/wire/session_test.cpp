/*
 * Tests the blocking and asynchronous client session against local peers. Each test builds a
 * session through the fixture's make, then drives connect, connect_and_exchange, exchange_message,
 * the decoders or the raw socket primitives. It checks the returned error, the connection state,
 * the frames the peer recorded and the captured log lines. A scripted loopback_peer decides for
 * each received frame whether to reply, stay silent, trickle, delay, close or hang up, while plain
 * POSIX listeners stand in where a peer must never accept or must read slowly. The secure_session
 * fixture adds a handshake_node, credentials and a cluster key, and checks when the handshake
 * runs, what it leaves on the channel and how a refusal ends.
 */
#include "kvn/network/session.hpp"

#include "../foundation/log_capture.hpp"
#include "../shared/endpoints.hpp"
#include "../shared/error_codes.hpp"
#include "test_peer.hpp"

#include "kvn/crypto/channel.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/sys/request_deadline.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <variant>

namespace {

using namespace kvn::test;
using kvn::testing::authentication_failed;
using kvn::testing::has_condition;
using kvn::network::client::client;
using kvn::network::client::client_ptr;
namespace chord = kvn::chord;
using boost::system::errc::errc_t;

// The error a reply with an unknown protocol version must produce: value 1 in the protocol
// category, compared by equality both on the socket path and in the direct decode test.
const kvn::error_code protocol_version_error(1, protocol_category());

// Wraps a serialization errc in an error_code, so the expected values in the tables below compare
// equal to what the session returns.
kvn::error_code serialization_error(kvn::serialization::errc e) { return kvn::serialization::make_error(e); }

// The exact bytes the session must put on the wire for a ping when no handshake runs; recorded
// frames and the asynchronous write count are compared against it.
const bytes ping_frame{0x14, 0x00, 0x01, 0x00};

// A listening socket on an ephemeral loopback port (-1 on failure), with its receive buffer set
// first when one is given; `to` is its address.
int listen_on_loopback(int backlog, boost::asio::ip::tcp::endpoint & to, int receive_buffer = 0)
{
    // Each step below runs only if the one before it succeeded, and address stays at port 0 so
    // that bind takes an ephemeral port.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // The receive buffer is set before bind and listen, so connections accepted later start with
    // it; getsockname then reads back the port the system chose into address.
    const bool ready = listener >= 0
        && (receive_buffer == 0
            || ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) == 0)
        && ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::listen(listener, backlog) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len) == 0;
    EXPECT_TRUE(ready) << "cannot listen on loopback";
    if (!ready)
    {
        // Closes the descriptor only if socket() gave one, so a failure leaks nothing; callers
        // check the -1 with ASSERT_GE.
        if (listener >= 0) ::close(listener);
        return -1;
    }
    // getsockname returns the port in network order, hence ntohs before it goes into the Boost
    // endpoint.
    to = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
    return listener;
}

// Fixture for the session tests: logged_test supplies log capture (start turns it on, lines_about
// searches it) and the fixture owns the io_context every session is made on, which the
// asynchronous tests run themselves.
class session : public logged_test
{
protected:
    // The time-out is in seconds, 30 unless given; null credentials or a null key mean no
    // handshake, as the last test shows. The context name reaches the log lines that tests search
    // for.
    client_ptr make(const boost::asio::ip::tcp::endpoint & to, std::int64_t timeout = 30,
                    const kvn::crypto::credentials * creds = nullptr, const kvn::crypto::guarded_buffer * key = nullptr)
    {
        return client::make(to, io, timeout, false, creds, key, context_name);
    }

    // Peer action that answers with a framed arc built from the given port, so a test can compare
    // the decoded reply with sample_arc of the same port.
    static action arc_reply(std::uint16_t port) { return action::send(message_frame(chord::chord_message(sample_arc(port)))); }

    static constexpr const char * context_name = "session test";
    boost::asio::io_context io;
};

TEST_F(session, connects_sends_a_plain_ping_frame_and_reads_the_arc_on_one_connection)
{
    // Log capture is needed at the default level for the "created a client" and time-out lines
    // checked at the end.
    start();
    loopback_peer peer([&](const received_frame &) { return arc_reply(2836); });
    client_ptr s = make(peer.address());
    // Before the first connect the session is closed and describes its peer with the fixed
    // closed-socket text.
    EXPECT_FALSE(s->connected());
    EXPECT_EQ(s->peer_description(), "socket closed");

    // Two rounds: the first connects and the second must reuse the open connection, which the
    // single accept and the equal connection ids of both frames confirm.
    for (int round = 0; round < 2; ++round)
    {
        chord::chord_message reply;
        const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_TRUE(r.reply);
        ASSERT_TRUE(std::holds_alternative<chord::arc>(reply.as_variant()));
        EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(2836));
        EXPECT_TRUE(s->connected());
    }
    EXPECT_FALSE(s->connect()); // connected: nothing happens
    EXPECT_EQ(peer.accepted(), 1u);
    // Once connected, the description is the peer's address and port as text.
    EXPECT_EQ(s->peer_description(), "127.0.0.1:" + std::to_string(peer.port()));

    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, ping_frame);
    EXPECT_EQ(frames[1].data, ping_frame);
    EXPECT_EQ(frames[1].connection, frames[0].connection);

    const auto created = lines_about("created a client for");
    ASSERT_EQ(created.size(), 1u);
    // The 30 s time-out is logged in milliseconds: 30 × 1000 = 30000.
    EXPECT_EQ(created[0], "detailed|created a client for 127.0.0.1:" + std::to_string(peer.port())
                              + " with a timeout of 30000 ms for context session test");
    EXPECT_EQ(lines_about("set client timeout to 30 seconds").size(), 1u);
}

TEST_F(session, a_time_out_of_zero_refuses_to_connect)
{
    loopback_peer peer([&](const received_frame &) { return arc_reply(1); });
    // With a time-out of zero connect fails with EINVAL and the session stays disconnected.
    client_ptr s = make(peer.address(), 0);
    EXPECT_EQ(s->connect(), kvn::make_generic_error(EINVAL));
    EXPECT_FALSE(s->connected());
}

TEST_F(session, a_refused_connect_is_returned_and_logged)
{
    // Debug level is needed because the failed connect is logged at debug.
    start(kvn::log::level::debug);
    // refusing_port holds a port on which every connect is refused, as the next test establishes.
    const kvn::testing::refusing_port refusing;
    const std::uint16_t port = refusing.port();
    client_ptr s = make(refusing.endpoint());
    const kvn::error_code ec = s->connect();
    EXPECT_TRUE(has_condition(ec, errc_t::connection_refused)) << ec.message();
    EXPECT_FALSE(s->connected());
    const auto logged = lines_about("client could not connect to 127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(logged.size(), 1u);
    // The line names the socket by its pointer and the source context given to make.
    EXPECT_NE(logged[0].find("debug|socket 0x"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("source session test"), std::string::npos) << logged[0];
}

// What the tests that need a refused connect rely on: while the port is held, nothing else can
// listen there -- neither a listener that asks for address reuse, as the simulated nodes and the
// bridge do, nor one that does not -- and every connect is refused. The same for a port of the
// system's choice and for the first free one from a given port.
TEST(refusing_port, keeps_every_listener_off_its_port_while_held)
{
    boost::asio::io_context io;
    // 0 asks the system for a port, 1024 for the first free one from there; the max with 1 makes
    // the 0 case accept any nonzero port.
    for (const std::uint16_t lowest : {std::uint16_t{0}, std::uint16_t{1024}})
    {
        SCOPED_TRACE(lowest);
        const kvn::testing::refusing_port refusing(lowest);
        EXPECT_GE(refusing.port(), std::max<std::uint16_t>(lowest, 1));
        for (const bool reuse : {true, false})
        {
            boost::asio::ip::tcp::acceptor intruder(io);
            boost::system::error_code ec;
            intruder.open(boost::asio::ip::tcp::v4(), ec);
            ASSERT_FALSE(ec);
            // The bind must fail both with and without SO_REUSEADDR, since nodes and the bridge
            // listen with reuse.
            intruder.set_option(boost::asio::socket_base::reuse_address(reuse), ec);
            ASSERT_FALSE(ec);
            intruder.bind(refusing.endpoint(), ec);
            EXPECT_EQ(ec, boost::asio::error::address_in_use) << "reuse " << reuse;
        }
        // Three connects in a row, so the refusal holds for more than one attempt.
        for (int i = 0; i < 3; ++i)
        {
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(refusing.endpoint(), ec);
            EXPECT_EQ(ec, boost::asio::error::connection_refused);
        }
    }
}

TEST_F(session, a_connect_that_gets_no_answer_ends_at_the_time_out)
{
    // A listener that never accepts: once its queue is full, new connections get no answer.
    boost::asio::ip::tcp::endpoint to;
    // Backlog 0 with no accept ever made: the kernel soon stops completing new handshakes on this
    // port.
    const int listener = listen_on_loopback(0, to);
    ASSERT_GE(listener, 0);

    std::vector<client_ptr> sessions;
    kvn::error_code last;
    // Up to 16 sessions with a 1 s time-out each; the loop stops at the first error, which must be
    // a time-out. Earlier sessions stay in the vector so their connections keep filling the queue.
    for (int i = 0; i < 16 && !last; ++i)
    {
        sessions.push_back(make(to, 1));
        last = sessions.back()->connect();
    }
    EXPECT_TRUE(has_condition(last, errc_t::timed_out)) << last.message();
    EXPECT_FALSE(sessions.back()->connected());
    // The abandoned attempt does not stay in the way of the next one, which waits its own time.
    const kvn::error_code again = sessions.back()->connect();
    EXPECT_TRUE(has_condition(again, errc_t::timed_out)) << again.message();
    ::close(listener);
}

TEST_F(session, a_silent_node_times_the_receive_out_and_the_session_is_dropped)
{
    start();
    // The peer takes the ping and never answers, so the receive waits out the 1 s time-out.
    loopback_peer peer([](const received_frame &) { return action::stay_silent(); });
    client_ptr s = make(peer.address(), 1);
    chord::chord_message reply;
    const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
    EXPECT_TRUE(has_condition(r.error, errc_t::timed_out)) << r.error.message();
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(s->connected());
    // A failed receive closes the socket as well, not only the session's connected flag.
    EXPECT_FALSE(s->get_socket().is_open());
    const auto logged = lines_about("could not receive the data");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("warning|client 0x"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("context session test"), std::string::npos) << logged[0];
    // The warning quotes the time-out in seconds as it was passed to make.
    EXPECT_NE(logged[0].find("(timeout 1 s)"), std::string::npos) << logged[0];
}

// The first read of a reply sleeps in the socket layer, under a receive time-out that the socket
// lowers to whole seconds when a deadline comes sooner: a nearer request deadline still ends the
// wait, and a reply that comes after that bound but within the time-out is still taken.
TEST_F(session, the_first_read_of_a_reply_ends_by_the_request_deadline)
{
    loopback_peer peer([](const received_frame &) { return action::stay_silent(); });
    // The session time-out is 30 s, so only the deadline can end this wait inside the 10 s bound
    // checked below.
    client_ptr s = make(peer.address(), 30);
    chord::chord_message reply;
    const auto started = std::chrono::steady_clock::now();
    kvn::operation_result r;
    {
        // The deadline is 300 ms away and held only for this scope, so it affects this exchange
        // alone.
        const kvn::sys::deadline_scope deadline(started + std::chrono::milliseconds(300));
        r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(has_condition(r.error, errc_t::timed_out)) << r.error.message();
    EXPECT_FALSE(s->connected());
    // Ten seconds is a loose bound that still lies far below the 30 s time-out the wait would
    // otherwise run to.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(session, a_reply_slower_than_the_sockets_bound_but_within_the_time_out_is_taken)
{
    const bytes arc_frame = message_frame(chord::chord_message(sample_arc(7000)));
    loopback_peer peer([&](const received_frame & f) {
        // Only the frame with index 0 is answered at once; every other one waits 1.3 s, longer
        // than a one-second socket bound yet shorter than the session time-outs of 30 s and 2 s.
        return f.index == 0 ? action::send(arc_frame) : action::send_after(arc_frame, std::chrono::milliseconds(1300));
    });
    client_ptr s = make(peer.address(), 30);
    chord::chord_message reply;
    // A near deadline leaves the socket's time-out at one second on this connection.
    {
        // 1999 ms is just under two seconds, so the whole-second bound becomes 1 s, not 2.
        const kvn::sys::deadline_scope deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1999));
        const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
        ASSERT_FALSE(r.error) << r.error.message();
    }
    // The next reply takes longer than that, and less than the session's time-out.
    const kvn::operation_result r = s->exchange_message(chord::chord_message(chord::chord_request_ping{}), reply);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(7000));
    EXPECT_TRUE(s->connected());

    // The same within a session time-out of two seconds, which the socket rounds down to one.
    client_ptr short_lived = make(peer.address(), 2);
    ASSERT_FALSE(short_lived->connect());
    // The short-lived session connects and completes one exchange before the slow reply is tested.
    ASSERT_FALSE(short_lived->exchange_message(chord::chord_message(chord::chord_request_ping{}), reply).error);
    const kvn::operation_result slow =
        short_lived->exchange_message(chord::chord_message(chord::chord_request_ping{}), reply);
    // 1.3 s lies within the 2 s session time-out, even though the socket's bound is 1 s.
    ASSERT_FALSE(slow.error) << slow.error.message();
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(7000));
}

TEST_F(session, a_reply_that_arrives_byte_by_byte_is_read_whole)
{
    loopback_peer peer([](const received_frame &) {
        // trickle_out sends the reply frame a byte at a time, so the session must keep reading
        // partial data until the whole frame is in.
        return action::trickle_out(message_frame(chord::chord_message(sample_arc(7000))));
    });
    client_ptr s = make(peer.address());
    chord::chord_message reply;
    const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_TRUE(std::holds_alternative<chord::arc>(reply.as_variant()));
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(7000));
    EXPECT_TRUE(s->connected());
}

// Every byte comes well within the session's time-out, but the whole reply would take 30 s: the
// receive gives up once the time-out has passed for the frame as a whole.
TEST_F(session, a_reply_trickled_past_the_time_out_ends_in_a_time_out)
{
    // 560 bytes of content give a frame of over 600 bytes; at one byte every 50 ms that takes
    // about 30 s, against a 1 s time-out.
    const bytes content(560, 0x33);
    const bytes reply_frame = carrier_reply_frame(0, content);
    ASSERT_GT(reply_frame.size(), 600u);
    loopback_peer peer([&](const received_frame &) {
        return action::trickle_out(reply_frame, std::chrono::milliseconds(50));
    });
    client_ptr s = make(peer.address(), 1);
    chord::chord_message reply;
    const auto started = std::chrono::steady_clock::now();
    const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(has_condition(r.error, errc_t::timed_out)) << r.error.message();
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(s->connected());
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Stops the peer before the test returns, instead of leaving it to trickle out the rest of the
    // frame.
    peer.stop();
}

// The same for a request: a node that reads it a little at a time, each read soon enough for a
// single send call, does not hold the sender past the time-out.
TEST_F(session, a_request_read_slowly_past_the_time_out_ends_in_a_time_out)
{
    // 4096 bytes for both the listener's receive buffer and the session's send buffer, so little
    // of the request fits into the kernel and sends block on the slow reader.
    const int small = 4096;
    boost::asio::ip::tcp::endpoint to;
    const int listener = listen_on_loopback(1, to, small);
    ASSERT_GE(listener, 0);
    std::atomic<bool> done{false};
    // About 50 KB/s: the 1.5 MiB request would take half a minute.
    std::thread reader([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::uint8_t chunk[1024];
        // Reads 1 KiB and then sleeps 20 ms, about 50 KB/s, until the stop flag is set or the
        // stream ends.
        while (!done.load() && ::recv(fd, chunk, sizeof chunk, 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
    });
    // Declared before the session, so that the session's socket is closed first on every path
    // and the reader sees the end of the stream.
    struct stop_reader
    {
        std::atomic<bool> & done;
        int listener;
        std::thread & reader;
        ~stop_reader()
        {
            // The flag comes first, then shutdown wakes a reader still blocked in accept, so that
            // join cannot hang.
            done.store(true);
            ::shutdown(listener, SHUT_RDWR);
            reader.join();
            ::close(listener);
        }
    } stop{done, listener, reader};

    client_ptr s = make(to, 1);
    ASSERT_FALSE(s->connect());
    // The send buffer is shrunk on the socket only after connect, once the descriptor exists.
    const int fd = s->get_socket().stream().native_handle();
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // 3 << 19 is 1,572,864 bytes (1.5 MiB); at about 50 KB/s that is roughly 30 s.
    bytes payload(3u << 19, 0x5A);
    chord::chord_carrier_request request;
    request.payload = kvn::serialization::const_range(payload.data(), payload.size());
    const auto started = std::chrono::steady_clock::now();
    // Every single send makes progress, so only a bound on the whole request against the 1 s
    // time-out can end it early.
    const kvn::error_code ec = s->send_request(chord::chord_message(request));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(has_condition(ec, errc_t::timed_out)) << ec.message();
    EXPECT_FALSE(s->connected());
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(session, replies_larger_than_the_first_read_are_read_to_their_exact_size)
{
    // 4900 bytes already exceeds the first read and 3 MiB far exceeds it; both must come out at
    // exactly the frame's size.
    for (const std::size_t size : {std::size_t{4900}, std::size_t{3} << 20})
    {
        bytes content(size);
        // Bytes counting up from 7 and wrapping at 256, so a shifted, repeated or cut read shows
        // in the comparison.
        std::iota(content.begin(), content.end(), std::uint8_t{7});
        loopback_peer peer([&](const received_frame &) { return action::send(carrier_reply_frame(3, content)); });
        client_ptr s = make(peer.address());
        chord::chord_message reply;
        const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
        ASSERT_FALSE(r.error) << r.error.message();
        const auto & carried = std::get<chord::chord_carrier_reply>(reply.as_variant());
        ASSERT_EQ(carried.result.content.size(), size);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), carried.result.content.begin()));
        // The result buffer is exactly one frame long, with no extra bytes counted in its size.
        EXPECT_EQ(r.reply->size(), carrier_reply_frame(3, content).size());
        // The content is a view into the result's buffer.
        EXPECT_GE(carried.result.content.data(), r.reply->data());
        EXPECT_LE(carried.result.content.data() + size, r.reply->data() + r.reply->size());
    }
}

// One row of the bad-reply table: a label for SCOPED_TRACE, the bytes the peer sends before
// closing, and the error the exchange must return.
struct bad_reply_case
{
    const char * name;
    bytes reply;
    kvn::error_code expected;
};

TEST_F(session, a_reply_frame_that_cannot_be_read_fails_and_drops_the_connection)
{
    bytes oversized{0x14, 0x00};
    // A varint of 2^30 + 1, one byte over the 1 GiB limit, placed after the two head bytes.
    const bytes too_long = varint_bytes((std::uint64_t{1} << 30) + 1);
    oversized.insert(oversized.end(), too_long.begin(), too_long.end());
    bytes unterminated{0x14, 0x00};
    // Ten bytes that all carry the continuation bit; the peer then closes, so the length never
    // ends.
    unterminated.insert(unterminated.end(), 10, 0xFF);
    // 2^64 in ten bytes: a decoder keeping 64 bits would read a length of 0.
    bytes overflowing{0x14, 0x00};
    // Nine zero groups with the continuation bit, then 2 in the tenth group: 2 × 2^63 = 2^64.
    overflowing.insert(overflowing.end(), 9, 0x80);
    overflowing.push_back(0x02);
    bytes wrong_version = message_frame(chord::chord_message(sample_arc(1)));
    // 0x15 is 21, one above the version byte these frames carry.
    wrong_version[0] = 0x15;

    const std::vector<bad_reply_case> cases = {
        {"frame above 1 GiB", oversized, serialization_error(kvn::serialization::errc::too_large)},
        {"length beyond 64 bits", overflowing, serialization_error(kvn::serialization::errc::too_large)},
        {"length without end", unterminated, serialization_error(kvn::serialization::errc::unexpected_end)},
        {"version 21", wrong_version, protocol_version_error},
        {"peer closes at once", {}, boost::asio::error::eof},
        {"peer closes in the head", {0x14}, boost::asio::error::eof},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        // send_and_close sends the row's bytes and then closes, so every case ends on a closed
        // stream; the empty and one-byte rows therefore give eof and not a serialization error.
        loopback_peer peer([&](const received_frame &) { return action::send_and_close(c.reply); });
        client_ptr s = make(peer.address());
        chord::chord_message reply;
        const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
        EXPECT_EQ(r.error, c.expected) << r.error.message();
        EXPECT_FALSE(r.reply);
        // The socket path drops the connection on any of these failures, unlike the direct
        // decoding below.
        EXPECT_FALSE(s->connected());
    }
}

TEST_F(session, replies_are_checked_before_they_are_decoded)
{
    start();
    // A silent peer keeps the connection open while the test feeds hand-made buffers straight to
    // the decoders.
    loopback_peer peer([&](const received_frame &) { return action::stay_silent(); });
    client_ptr s = make(peer.address());
    ASSERT_FALSE(s->connect());

    // Copies a byte vector into a new shared buffer of exactly its size, the form the decoders
    // take.
    const auto buffer_of = [](const bytes & b) {
        auto out = kvn::allocate_shared_buffer(b.size());
        std::copy(b.begin(), b.end(), out->data());
        return kvn::shared_buffer(out);
    };

    bytes version_21 = message_frame(chord::chord_message(sample_arc(1)));
    version_21[0] = 21;
    chord::chord_message reply;
    // A lone version byte is too short for a head, so both decoders report unexpected_end; the raw
    // decoder gives the body as a range instead of a message.
    EXPECT_EQ(s->decode_reply(buffer_of({0x14}), reply).error, serialization_error(kvn::serialization::errc::unexpected_end));
    EXPECT_EQ(s->decode_reply(buffer_of(version_21), reply).error, protocol_version_error);
    kvn::serialization::const_range view;
    EXPECT_EQ(s->decode_raw_reply(buffer_of({0x14}), view).error, serialization_error(kvn::serialization::errc::unexpected_end));
    EXPECT_EQ(s->decode_raw_reply(buffer_of(version_21), view).error, protocol_version_error);
    // A decoding failure alone leaves the connection to the caller.
    EXPECT_TRUE(s->connected());

    // Three bytes after the message: logged, and the message is still the reply.
    bytes content = message_bytes(chord::chord_message(sample_arc(9)));
    content.insert(content.end(), {0xAA, 0xBB, 0xCC});
    // Succeeds despite the three extra bytes, which are reported as spurious data.
    const kvn::operation_result r = s->decode_reply(buffer_of(frame_of(content)), reply);
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.reply);
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(9));

    bytes raw = raw_frame_of({1, 2, 3, 4});
    raw[2] += 2; // the frame length covers two more bytes
    raw.insert(raw.end(), {0xEE, 0xFF});
    // The view keeps only the four bytes of the inner body; the two bytes the frame length adds
    // are reported as spurious.
    const kvn::operation_result rr = s->decode_raw_reply(buffer_of(raw), view);
    ASSERT_FALSE(rr.error);
    EXPECT_EQ(bytes(view.begin(), view.end()), (bytes{1, 2, 3, 4}));

    const auto warned = lines_about("spurious data");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("cannot decode reply from peer 127.0.0.1:" + std::to_string(peer.port())
                             + ": spurious data (3 bytes)"),
              std::string::npos)
        << warned[0];
    EXPECT_NE(warned[1].find("spurious data (2 bytes)"), std::string::npos) << warned[1];
    // Six lines: the four failed decodes above plus the two spurious-data warnings, which share
    // the same prefix.
    EXPECT_EQ(lines_about("cannot decode reply from peer").size(), 6u);
}

// Interrupts blocking socket calls without restarting them, so that sends come back partial.
extern "C" void ignore_signal(int) {}

TEST_F(session, a_partial_send_is_continued_until_the_whole_frame_is_out)
{
    // sa_flags of 0 leaves SA_RESTART out, so a blocking send hit by SIGUSR2 returns early with a
    // partial count or EINTR.
    struct sigaction action_on{};
    action_on.sa_handler = ignore_signal;
    sigemptyset(&action_on.sa_mask);
    action_on.sa_flags = 0; // no restart
    // Left installed: a signal still in flight after the test must find it.
    ASSERT_EQ(::sigaction(SIGUSR2, &action_on, nullptr), 0);

    loopback_peer peer([&](const received_frame &) { return action::send(carrier_reply_frame(1)); });
    client_ptr s = make(peer.address());
    ASSERT_FALSE(s->connect());

    // A 24 MiB payload, large enough that sending it meets many of the interrupts that come once a
    // millisecond.
    bytes payload(24u << 20);
    // The pattern changes with position and with each 8 KiB block (i >> 13), so a skipped or
    // repeated chunk shows in the frame comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    chord::chord_carrier_request request;
    request.payload = kvn::serialization::const_range(payload.data(), payload.size());

    std::atomic<bool> done{false};
    const pthread_t self = ::pthread_self();
    // Signals the test thread every millisecond until the exchange returns; done is set only
    // afterwards, and join waits for the last signal.
    std::thread interrupter([&] {
        while (!done.load())
        {
            ::pthread_kill(self, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    chord::chord_message reply;
    const kvn::operation_result r = s->exchange_message(chord::chord_message(request), reply);
    done = true;
    interrupter.join();

    ASSERT_FALSE(r.error) << r.error.message();
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 1u);
    // The peer saw exactly one frame, equal to the full encoding of the request.
    EXPECT_EQ(frames[0].data, message_frame(chord::chord_message(request)));
}

TEST_F(session, a_send_to_a_node_that_went_away_fails_without_a_signal)
{
    // This peer only ever hangs up; the test closes the node's end itself once the connection is
    // accepted.
    loopback_peer peer([](const received_frame &) { return action::hang_up(); });
    client_ptr s = make(peer.address(), 5);
    ASSERT_FALSE(s->connect());
    // Waits for the accept, so that close_connections has a connection to close.
    ASSERT_TRUE(eventually([&] { return peer.accepted() == 1; }));
    peer.close_connections();
    // Once the node's end is gone, our end reads the end of the stream.
    std::uint8_t b = 0;
    std::size_t n = 1;
    // No error with n set to 0 is how receive_some reports the end of the stream.
    ASSERT_FALSE(kvn::network::client::receive_some(s->get_socket(), &b, 1, n));
    ASSERT_EQ(n, 0u);

    // 8 MiB per send for up to four sends: an early one may still fit into kernel buffers, and a
    // later one meets the closed connection and must come back as an error rather than end the
    // process by a signal.
    bytes payload(8u << 20, 0x5A);
    chord::chord_carrier_request request;
    request.payload = kvn::serialization::const_range(payload.data(), payload.size());
    kvn::error_code ec;
    for (int i = 0; i < 4 && !ec; ++i) ec = s->send_message(s->send_channel(), chord::chord_message(request));
    // Which of the two errors shows depends on the kernel's timing, so either one is accepted.
    EXPECT_TRUE(has_condition(ec, errc_t::broken_pipe) || has_condition(ec, errc_t::connection_reset)) << ec.message();
}

TEST_F(session, socket_primitives_refuse_what_they_cannot_do)
{
    // Nothing connects to port 9 here; the session's socket stays closed for every check below.
    client_ptr s = make({boost::asio::ip::address_v4::loopback(), 9});
    std::size_t n = 5;
    std::uint8_t b = 0;
    // A null buffer with a nonzero length is EINVAL; a zero length succeeds and sets n to 0 even
    // on a closed socket, which is why n starts at 5; one byte from the closed socket is a bad
    // descriptor.
    EXPECT_EQ(kvn::network::client::receive_some(s->get_socket(), nullptr, 4, n), kvn::make_generic_error(EINVAL));
    EXPECT_FALSE(kvn::network::client::receive_some(s->get_socket(), &b, 0, n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(has_condition(kvn::network::client::receive_some(s->get_socket(), &b, 1, n), errc_t::bad_file_descriptor));
    // Time-outs must be positive: both 0 and -3 give EINVAL.
    EXPECT_EQ(kvn::network::set_socket_timeouts(s->get_socket(), 0), kvn::make_generic_error(EINVAL));
    EXPECT_EQ(kvn::network::set_socket_timeouts(s->get_socket(), -3), kvn::make_generic_error(EINVAL));

    kvn::error_code ec;
    // On failure local_endpoint returns the any address with port 0 and sets ec.
    EXPECT_EQ(kvn::network::client::socket::local_endpoint(s->get_socket(), ec),
              boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    EXPECT_TRUE(has_condition(ec, errc_t::bad_file_descriptor)) << ec.message();

    // Open but never connected: the peer cannot be named.
    s->get_socket().stream().open(boost::asio::ip::tcp::v4());
    EXPECT_EQ(s->peer_description(), "unknown");
    // remote_endpoint_text fails the same way, returning the any address with port 0 and
    // not_connected in ec.
    EXPECT_EQ(s->remote_endpoint_text(ec), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    EXPECT_TRUE(has_condition(ec, errc_t::not_connected)) << ec.message();
}

TEST_F(session, disconnect_of_a_session_that_is_not_connected_changes_nothing)
{
    client_ptr s = make({boost::asio::ip::address_v4::loopback(), 9});
    // A marker key and an enabled channel, so that any reset by disconnect would show.
    s->channel().send_key.fill(0x42);
    s->channel().enabled = true;
    s->disconnect();
    EXPECT_TRUE(s->channel().enabled);
    EXPECT_EQ(s->channel().send_key[0], 0x42);
    // Clears the key and the flag by hand, since disconnect left them as they were.
    s->channel().reset();
}

TEST_F(session, asynchronous_send_and_receive_carry_a_whole_frame)
{
    // The reply trickles, so the asynchronous read must rearm itself until the whole frame has
    // arrived.
    loopback_peer peer([](const received_frame &) { return action::trickle_out(message_frame(chord::chord_message(sample_arc(5)))); });
    client_ptr s = make(peer.address());
    ASSERT_FALSE(s->connect());

    // Starts as EINTR so that a handler that never ran cannot pass for success.
    kvn::error_code write_result = kvn::make_generic_error(EINTR);
    std::size_t written = 0;
    ASSERT_FALSE(s->async_send_message(
        [&](const boost::system::error_code & ec, std::size_t n) {
            write_result = ec;
            written = n;
        },
        s->send_channel(), chord::chord_message(chord::chord_request_ping{})));

    // receive_state holds the buffer and the byte counts for the chained reads; the buffer starts
    // at initial_receive_size bytes, the size of the head read.
    auto state = std::make_shared<kvn::serialization::receive_state>();
    state->buffer = kvn::allocate_shared_buffer(kvn::serialization::initial_receive_size);
    kvn::error_code read_result;
    std::function<void(const boost::system::error_code &, std::size_t)> on_read =
        [&](const boost::system::error_code & ec, std::size_t n) {
            // frame_length_probe turns each completion into an error or updated counts in state;
            // the handler asks for another read while bytes_received is short of bytes_expected.
            read_result = kvn::serialization::frame_length_probe(*state, ec, n);
            if (read_result || state->bytes_received >= state->bytes_expected) return;
            read_result = s->get_socket().async_receive(state->buffer, state, on_read);
        };
    ASSERT_FALSE(s->get_socket().async_receive(state->buffer, state, on_read));
    // Runs the write and every chained read to completion on this thread.
    io.run();

    EXPECT_FALSE(write_result);
    EXPECT_EQ(written, ping_frame.size());
    ASSERT_FALSE(read_result) << read_result.message();
    chord::chord_message reply;
    ASSERT_FALSE(s->decode_reply(kvn::shared_buffer(state->buffer), reply).error);
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(5));
    on_read = nullptr;

    s->disconnect();
    // After disconnect an asynchronous receive is refused at once with not_connected.
    EXPECT_TRUE(has_condition(s->get_socket().async_receive(state->buffer, state, [](auto, auto) {}), errc_t::not_connected));
}

// One thread carries every asynchronous exchange of a handle, each read a turn of its own: a frame
// larger than one read comes a slice a turn, so that a small exchange among large ones waits for
// slices of theirs, not for megabytes.
TEST_F(session, an_asynchronous_receive_takes_a_large_frame_a_slice_a_read)
{
    using kvn::network::client::max_async_receive_slice;
    // A framed 2 MiB body, many slices long.
    const bytes frame = frame_of(bytes(std::size_t{2} << 20, 0xAB));
    loopback_peer peer([&](const received_frame &) { return action::send(frame); });
    client_ptr s = make(peer.address());
    ASSERT_FALSE(s->connect());
    ASSERT_FALSE(s->async_send_message([](const boost::system::error_code &, std::size_t) {}, s->send_channel(),
                                       chord::chord_message(chord::chord_request_ping{})));
    io.run();
    // run completed the send; restart lets the same io_context run again for the reads.
    io.restart();
    // The head and more than a slice wait in the socket: the first read of the body may take what
    // it likes of them.
    const std::size_t waiting = kvn::serialization::initial_receive_size + max_async_receive_slice + 1;
    // Waits up to 30 s for the bytes to arrive, so that any read capped below what is available
    // shows the session's own limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    boost::system::error_code ec;
    while (s->get_socket().stream().available(ec) < waiting && !ec && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(s->get_socket().stream().available(ec), waiting);

    auto state = std::make_shared<kvn::serialization::receive_state>();
    state->buffer = kvn::allocate_shared_buffer(kvn::serialization::initial_receive_size);
    kvn::error_code read_result;
    std::vector<std::size_t> reads;
    std::function<void(const boost::system::error_code &, std::size_t)> on_read =
        [&](const boost::system::error_code & e, std::size_t n) {
            // Records each completion's size, so the slicing can be checked afterwards.
            reads.push_back(n);
            read_result = kvn::serialization::frame_length_probe(*state, e, n);
            if (read_result || state->bytes_received >= state->bytes_expected) return;
            read_result = s->get_socket().async_receive(state->buffer, state, on_read);
        };
    ASSERT_FALSE(s->get_socket().async_receive(state->buffer, state, on_read));
    io.run();
    on_read = nullptr;

    ASSERT_FALSE(read_result) << read_result.message();
    EXPECT_EQ(bytes(state->buffer->data(), state->buffer->data() + state->buffer->size()), frame);
    ASSERT_GE(reads.size(), 2u);
    // The first read takes exactly the head; no later read exceeds one slice, and the largest is a
    // full slice.
    EXPECT_EQ(reads.front(), kvn::serialization::initial_receive_size) << "the head's read";
    EXPECT_EQ(*std::max_element(reads.begin() + 1, reads.end()), max_async_receive_slice);
}

// Handshake

class secure_session : public session
{
protected:
    void SetUp() override
    {
        // Skipped without AES-256-GCM; otherwise creds is registered as a user on the node, and
        // the node's cluster public key becomes the key the session checks.
        if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
        node.add_user(creds, "alice");
        ASSERT_FALSE(cluster_key.assign(node.cluster.public_key));
    }

    // Handshake logic that the loopback peers in these tests answer through.
    handshake_node node;
    kvn::crypto::credentials creds;
    kvn::crypto::guarded_buffer cluster_key;
};

TEST_F(secure_session, the_handshake_authenticates_both_ends_and_frames_stay_plain)
{
    // The frame with index 0 is the handshake request and gets the node's answer; every later
    // frame gets an arc.
    loopback_peer peer([&](const received_frame & f) {
        if (f.index == 0) return action::send(node.answer(f.data));
        return arc_reply(11);
    });
    client_ptr s = make(peer.address(), 30, &creds, &cluster_key);
    // Credentials with a user name together with a nonempty cluster key count; the last test shows
    // that lacking either disables the handshake.
    ASSERT_TRUE(s->has_credentials());
    ASSERT_FALSE(s->connect());
    EXPECT_TRUE(s->connected());
    EXPECT_TRUE(s->channel().enabled);
    // Not using its own channel, the session seals nothing: the default state it falls back on is
    // immutable and disabled.
    EXPECT_EQ(s->send_channel(), nullptr);
    EXPECT_FALSE(s->reads_sealed());

    chord::chord_message reply;
    const kvn::operation_result r = s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(11));

    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The request: version, frame length 250, body length 248, the 248 bytes.
    ASSERT_EQ(frames[0].data.size(), 254u);
    EXPECT_EQ(bytes(frames[0].data.begin(), frames[0].data.begin() + 6), (bytes{0x14, 0x00, 0xFA, 0x01, 0xF8, 0x01}));
    // After the handshake the ping frame equals the plain one: nothing is sealed.
    EXPECT_EQ(frames[1].data, ping_frame);

    s->disconnect();
    // On a connected session disconnect does turn the channel off, unlike on the unconnected one
    // above.
    EXPECT_FALSE(s->channel().enabled);
    // A new connection runs the handshake again.
    ASSERT_FALSE(s->connect());
    EXPECT_TRUE(s->channel().enabled);
    // Two accepts: the reconnect opened a new connection for the second handshake.
    EXPECT_EQ(peer.accepted(), 2u);
}

TEST_F(secure_session, a_refused_handshake_leaves_the_session_disconnected)
{
    kvn::crypto::key_pair other_cluster;
    // A second key pair that is not the node's, for the wrong-cluster-key case.
    handshake_node::make_pair(other_cluster);
    kvn::crypto::guarded_buffer wrong_key;
    ASSERT_FALSE(wrong_key.assign(other_cluster.public_key));
    kvn::crypto::credentials stranger;
    stranger.user_name = "mallory";
    // The stranger has keys but was never added to the node, so the node does not know the user.
    handshake_node::make_pair(stranger.user_keys);
    ASSERT_FALSE(stranger.session_keys.generate_session_keys());

    // One refusal: the node's fault mode, the key and credentials the session uses, and whether
    // the peer hangs up instead of answering.
    struct refusal
    {
        const char * name;
        handshake_node::fault fault;
        const kvn::crypto::guarded_buffer * key;
        const kvn::crypto::credentials * who;
        bool close_after_request;
    };
    const std::vector<refusal> cases = {
        {"wrong cluster key", handshake_node::fault::none, &wrong_key, &creds, false},
        {"wrong service name", handshake_node::fault::wrong_name, &cluster_key, &creds, false},
        {"short reply", handshake_node::fault::short_reply, &cluster_key, &creds, false},
        {"unknown user", handshake_node::fault::none, &cluster_key, &stranger, false},
        {"node hangs up", handshake_node::fault::none, &cluster_key, &creds, true},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        loopback_peer peer([&](const received_frame & f) {
            if (c.close_after_request) return action::hang_up();
            return action::send(node.answer(f.data, c.fault));
        });
        client_ptr s = make(peer.address(), 30, c.who, c.key);
        const kvn::error_code ec = s->connect();
        // A hang-up ends in eof; every other refusal surfaces as authentication_failed.
        if (c.close_after_request) EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        else EXPECT_EQ(ec, authentication_failed) << ec.message();
        EXPECT_FALSE(s->connected());
        EXPECT_FALSE(s->channel().enabled);
        // Every refusal closes the socket and leaves the channel disabled.
        EXPECT_FALSE(s->get_socket().is_open());
    }
}

TEST_F(secure_session, without_a_name_or_a_cluster_key_no_handshake_runs)
{
    // Keys but no user name.
    kvn::crypto::credentials nameless;
    handshake_node::make_pair(nameless.user_keys);
    // An empty guarded buffer counts as no key.
    const kvn::crypto::guarded_buffer no_key;
    struct setup
    {
        const kvn::crypto::credentials * who;
        const kvn::crypto::guarded_buffer * key;
    };
    // Four setups: no user name, empty key, null key and null credentials; each must skip the
    // handshake.
    for (const setup & c : {setup{&nameless, &cluster_key}, setup{&creds, &no_key}, setup{&creds, nullptr}, setup{nullptr, &cluster_key}})
    {
        loopback_peer peer([&](const received_frame &) { return arc_reply(3); });
        client_ptr s = make(peer.address(), 30, c.who, c.key);
        EXPECT_FALSE(s->has_credentials());
        chord::chord_message reply;
        ASSERT_FALSE(s->connect_and_exchange(chord::chord_message(chord::chord_request_ping{}), reply).error);
        EXPECT_FALSE(s->channel().enabled);
        ASSERT_EQ(peer.frames().size(), 1u);
        // The only frame is the plain ping, so no handshake request was sent.
        EXPECT_EQ(peer.frames()[0].data, ping_frame);
    }
}

} // namespace
