// The asynchronous path of a session against a scripted loopback peer: every step is bounded, and
// the query's completion is called exactly once whatever goes wrong.

#include "kvn/network/session.hpp"

#include "../foundation/log_capture.hpp"
#include "../shared/endpoints.hpp"
#include "../shared/error_codes.hpp"
#include "test_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <optional>
#include <thread>

namespace {

using namespace kvn::test;
using kvn::testing::has_condition;
using kvn::network::client::client;
using kvn::network::client::client_ptr;
namespace chord = kvn::chord;
using boost::system::errc::errc_t;

// An I/O context run by its own thread, as the broker's multiplexer runs it.
class async_session : public logged_test
{
protected:
    void SetUp() override
    {
        runner = std::thread([this] { io.run(); });
    }

    void TearDown() override
    {
        work.reset();
        io.stop();
        if (runner.joinable()) runner.join();
        logged_test::TearDown();
    }

    client_ptr make(const boost::asio::ip::tcp::endpoint & to, std::int64_t timeout)
    {
        return client::make(to, io, timeout, false, nullptr, nullptr, "async test");
    }

    // Starts the query on the session's thread; the future gets the outcome and counts the calls.
    std::future<kvn::error_code> start(const client_ptr & s, chord::chord_message message)
    {
        auto done = std::make_shared<std::promise<kvn::error_code>>();
        auto result = done->get_future();
        auto q = kvn::make_async_query(std::move(message), {}, nullptr, std::make_shared<chord::chord_message>());
        auto completion = kvn::make_completion([this, done](kvn::operation_result r) {
            if (calls.fetch_add(1) == 0) done->set_value(r.error);
            return kvn::error_code{};
        });
        boost::asio::post(io, [s, q, completion] { s->start_query(q, completion); });
        return result;
    }

    static bool ready_within(std::future<kvn::error_code> & f, int seconds)
    {
        return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread runner;
    std::atomic<int> calls{0};
};

TEST_F(async_session, a_query_gets_its_reply_and_the_session_stays_connected)
{
    loopback_peer peer([](const received_frame &) { return action::send(message_frame(chord::chord_message(sample_arc(7)))); });
    client_ptr s = make(peer.address(), 30);
    auto outcome = start(s, chord::chord_message(chord::chord_request_ping{}));
    ASSERT_TRUE(ready_within(outcome, 20));
    EXPECT_FALSE(outcome.get());
    EXPECT_EQ(calls.load(), 1);
    std::promise<bool> connected;
    boost::asio::post(io, [&] { connected.set_value(s->connected()); });
    EXPECT_TRUE(connected.get_future().get());
}

// A time-out longer than the steady clock can add to now (in nanoseconds, from about 9.2e9 s on)
// is held at the session's bound: the step's deadline does not wrap round into the past and end
// the query before its reply comes.
TEST_F(async_session, a_time_out_too_long_to_count_still_waits_for_the_reply)
{
    for (const std::int64_t timeout : {std::int64_t{9'999'999'999}, std::numeric_limits<std::int64_t>::max()})
    {
        loopback_peer peer([](const received_frame &) {
            return action::send_after(message_frame(chord::chord_message(sample_arc(7))),
                                      std::chrono::milliseconds(200));
        });
        client_ptr s = make(peer.address(), timeout);
        EXPECT_EQ(s->timeout(), client::max_timeout_seconds);
        calls = 0;
        auto outcome = start(s, chord::chord_message(chord::chord_request_ping{}));
        ASSERT_TRUE(ready_within(outcome, 20)) << timeout;
        const kvn::error_code ec = outcome.get();
        EXPECT_FALSE(ec) << timeout << ": " << ec.message();
        EXPECT_EQ(calls.load(), 1);
    }
}

// Without the step deadline nothing would ever end the wait for a node that keeps silent.
TEST_F(async_session, a_silent_node_ends_the_query_with_the_time_out)
{
    loopback_peer peer([](const received_frame &) { return action::stay_silent(); });
    client_ptr s = make(peer.address(), 1);
    auto outcome = start(s, chord::chord_message(chord::chord_request_ping{}));
    ASSERT_TRUE(ready_within(outcome, 20)) << "the query was never ended";
    EXPECT_TRUE(has_condition(outcome.get(), errc_t::timed_out));
    EXPECT_EQ(calls.load(), 1);
    std::promise<bool> connected;
    boost::asio::post(io, [&] { connected.set_value(s->connected()); });
    EXPECT_FALSE(connected.get_future().get());
}

// A message that cannot be encoded never goes out; the query still ends, once, on either path.
TEST_F(async_session, a_send_that_cannot_start_still_ends_the_query_once)
{
    for (const bool connect_first : {true, false})
    {
        SCOPED_TRACE(connect_first);
        calls = 0;
        loopback_peer peer([](const received_frame &) { return action::send(message_frame(chord::chord_message(sample_arc(7)))); });
        client_ptr s = make(peer.address(), 30);
        if (connect_first)
        {
            auto warm = start(s, chord::chord_message(chord::chord_request_ping{}));
            ASSERT_TRUE(ready_within(warm, 20));
            ASSERT_FALSE(warm.get());
            calls = 0;
        }
        // A message left without an alternative by a construction that threw.
        struct throwing_result
        {
            operator kvn::protocol::result() const { throw std::runtime_error("no result"); }
        };
        chord::chord_message broken;
        try
        {
            broken.emplace<kvn::protocol::result>(throwing_result{});
        }
        catch (const std::runtime_error &)
        {
        }
        ASSERT_TRUE(broken.valueless_by_exception());
        auto outcome = start(s, broken);
        ASSERT_TRUE(ready_within(outcome, 20)) << "the completion was never called";
        EXPECT_TRUE(has_condition(outcome.get(), errc_t::invalid_argument));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls.load(), 1);
        std::promise<bool> connected;
        boost::asio::post(io, [&] { connected.set_value(s->connected()); });
        EXPECT_FALSE(connected.get_future().get());
    }
}

TEST_F(async_session, a_peer_that_closes_during_the_receive_gives_the_graceful_close_error)
{
    loopback_peer peer([](const received_frame &) { return action::hang_up(); });
    client_ptr s = make(peer.address(), 30);
    auto outcome = start(s, chord::chord_message(chord::chord_request_ping{}));
    ASSERT_TRUE(ready_within(outcome, 20));
    EXPECT_EQ(outcome.get(), kvn::error_code(3, network_category()));
}

TEST_F(async_session, a_connect_that_is_refused_ends_the_query_with_its_error)
{
    const kvn::testing::refusing_port refusing;
    client_ptr s = make(refusing.endpoint(), 30);
    auto outcome = start(s, chord::chord_message(chord::chord_request_ping{}));
    ASSERT_TRUE(ready_within(outcome, 20));
    EXPECT_TRUE(has_condition(outcome.get(), errc_t::connection_refused));
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
