/*
 * Drives the broker's blocking request path against a loopback peer whose replies each test
 * scripts. The tests cover session pooling, the single resend on a fresh connection when a reused
 * session fails, the failures that end a request at once, the error and API code each node fault
 * gives, and the handshake of secure sessions. The fixture builds a broker with a timeout and
 * starts it in its constructor, and send() issues one ping. Assertions read the pools' idle
 * counts, the peer's accept count and recorded frames, and captured log lines. secure_sync_request
 * adds a handshake_node that answers the frame with index 0.
 */
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/broker.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/error_codes.hpp"
#include "../../wire/test_peer.hpp"
#include "../ring_support.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <variant>

namespace {

using namespace kvn::test;
using kvn::testing::has_condition;
using kvn::network::client::broker;
namespace chord = kvn::chord;
using tcp = boost::asio::ip::tcp;
using boost::system::errc::errc_t;

// The exact bytes the peer must record for each ping sent without a handshake; later tests compare
// recorded frames with it.
const bytes ping_frame{0x14, 0x00, 0x01, 0x00};
const chord::chord_message ping{chord::chord_request_ping{}};

class sync_request : public logged_test
{
protected:
    // creds and security are declared before b, so they exist before b takes their addresses;
    // start() returns an error code, which must be empty.
    explicit sync_request(std::uint64_t timeout = 30) : b(timeout, &creds, &security) { EXPECT_FALSE(b.start()); }

    kvn::operation_result send(const loopback_peer & peer, chord::chord_message & reply)
    {
        // The fixture's local is overwritten on every call with the local endpoint of the
        // connection that carried the request.
        return b.sync_request(peer.address(), "client request", ping, reply, local);
    }

    // Each reply is a framed arc built from sample_arc(2836), so tests can compare the decoded
    // reply with the same sample.
    static action arc_reply() { return action::send(message_frame(chord::chord_message(sample_arc(2836)))); }

    kvn::crypto::credentials creds;
    kvn::network::client::security_options security;
    broker b;
    tcp::endpoint local;
};

class sync_request_short : public sync_request
{
protected:
    // The default of 30 is logged as "timeout: 30 s", so this gives the silent-node test a
    // one-second wait.
    sync_request_short() : sync_request(1) {}
};

TEST_F(sync_request, a_request_reuses_the_pooled_session_and_reports_the_local_endpoint)
{
    loopback_peer peer([](const received_frame &) { return arc_reply(); });
    // After each return the session is back in the pool, so the next iteration reuses it rather
    // than connecting again.
    for (int i = 0; i < 3; ++i)
    {
        chord::chord_message reply;
        const kvn::operation_result r = send(peer, reply);
        ASSERT_FALSE(r.error) << r.error.message();
        ASSERT_TRUE(r.reply);
        EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(2836));
    }
    // A single accept over three requests proves the second and third reused the pooled session.
    EXPECT_EQ(peer.accepted(), 1u);
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 1u);
    // Blocking requests draw only on the synchronous pool; the asynchronous one stays empty.
    EXPECT_EQ(b.asynchronous_pool().idle_count(peer.address()), 0u);
    EXPECT_EQ(local.address(), boost::asio::ip::address_v4::loopback());
    EXPECT_NE(local.port(), 0);
    // Without security options no handshake frame is sent, so every recorded frame is a bare ping.
    for (const auto & f : peer.frames()) EXPECT_EQ(f.data, ping_frame);
}

TEST_F(sync_request, a_reused_session_whose_node_closed_it_is_sent_again_once_on_a_new_connection)
{
    // Debug level is captured so that the empty-log check below would catch a receive failure
    // logged at debug.
    start(kvn::log::level::debug);
    loopback_peer peer([](const received_frame &) { return arc_reply(); });
    chord::chord_message reply;
    ASSERT_FALSE(send(peer, reply).error);

    // The node closes the idle pooled connection (or restarts).
    peer.close_connections();

    // The pooled session's socket was closed by the peer, so the first attempt fails and the
    // broker sends once more on a new connection.
    const kvn::operation_result r = send(peer, reply);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(2836));
    EXPECT_EQ(peer.accepted(), 2u);
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u);
    // Connections are counted from 0, so 1 is the second accept, the one the resend opened.
    EXPECT_EQ(frames[1].connection, 1u);
    EXPECT_EQ(frames[1].data, ping_frame);
    // A failure on a reused session that is then resent leaves no trace in the log; only a failed
    // new session logs this line, as the next test shows.
    EXPECT_TRUE(lines_about("could not receive response to synchronous request").empty());
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 1u);

    // The local endpoint reported is the new connection's, not the one the session had before.
    kvn::error_code ec;
    // acquire takes the idle session out of the pool and holds it to the end of the test;
    // getsockname reads the socket's real local port to compare with what send reported.
    const auto pooled = b.synchronous_pool().acquire(peer.address(), "client request", ec);
    ASSERT_TRUE(pooled);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(pooled->get_socket().stream().native_handle(), reinterpret_cast<sockaddr *>(&address),
                            &length),
              0);
    EXPECT_EQ(local.port(), ntohs(address.sin_port));
}

TEST_F(sync_request, a_new_session_that_fails_is_not_tried_again_and_is_dropped)
{
    start(kvn::log::level::debug);
    loopback_peer peer([](const received_frame &) { return action::hang_up(); });
    chord::chord_message reply;
    const kvn::operation_result r = send(peer, reply);
    // The peer reads the request and closes, so the read ends with eof.
    EXPECT_EQ(r.error, boost::asio::error::eof);
    EXPECT_FALSE(r.reply);
    // One accept and one frame: a freshly connected session that fails is not tried again.
    EXPECT_EQ(peer.accepted(), 1u);
    EXPECT_EQ(peer.frames().size(), 1u);
    // The failed session is dropped rather than returned to the pool.
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);
    const auto logged = lines_about("could not receive response to synchronous request");
    ASSERT_EQ(logged.size(), 1u);
    // The line is logged at debug with a client prefix, then the timeout in seconds and the node's
    // address and port.
    EXPECT_NE(logged[0].find("debug|client 0x"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("(timeout: 30 s) - could not receive response to synchronous request sent to 127.0.0.1:"
                             + std::to_string(peer.port()) + ": "),
              std::string::npos)
        << logged[0];
}

TEST_F(sync_request, a_reused_session_is_not_tried_again_after_an_error_a_new_connection_cannot_help)
{
    std::atomic<int> requests{0};
    loopback_peer peer([&](const received_frame &) {
        bytes reply = message_frame(chord::chord_message(sample_arc(1)));
        // fetch_add returns the count before the increment, so only the second request gets the
        // altered first byte.
        if (requests.fetch_add(1) == 1) reply[0] = 0x15; // the node speaks another version
        return action::send(reply);
    });
    chord::chord_message reply;
    ASSERT_FALSE(send(peer, reply).error);
    const kvn::operation_result r = send(peer, reply);
    // The reused session got an answer, so reconnecting could not help: one accept, no resend, and
    // the session is not pooled.
    EXPECT_EQ(r.error, kvn::error_code(1, protocol_category()));
    EXPECT_EQ(peer.accepted(), 1u);
    EXPECT_EQ(peer.frames().size(), 2u);
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);
}

TEST_F(sync_request, a_second_attempt_is_never_followed_by_a_third)
{
    std::atomic<int> requests{0};
    loopback_peer peer([&](const received_frame &) {
        // The first request succeeds and pools its session; every later frame is answered by
        // closing the connection.
        if (requests.fetch_add(1) == 0) return arc_reply();
        return action::hang_up();
    });
    chord::chord_message reply;
    ASSERT_FALSE(send(peer, reply).error);
    const kvn::operation_result r = send(peer, reply);
    EXPECT_EQ(r.error, boost::asio::error::eof);
    // Frames 2 and 3 are the pooled attempt and the single resend; with the resend also failing,
    // there is no further attempt and its eof is returned.
    EXPECT_EQ(peer.accepted(), 2u);
    EXPECT_EQ(peer.frames().size(), 3u);
}

TEST_F(sync_request, an_unspecified_endpoint_takes_no_session)
{
    chord::chord_message reply;
    // The unspecified IPv4 address is rejected with EINVAL before any session is taken from the
    // pool or opened.
    const kvn::operation_result r =
        b.sync_request(tcp::endpoint(boost::asio::ip::address_v4::any(), 2836), "client request", ping, reply, local);
    EXPECT_EQ(r.error, kvn::make_generic_error(EINVAL));
    EXPECT_FALSE(r.reply);
}

TEST_F(sync_request, trailing_bytes_are_ignored_and_the_session_goes_back)
{
    start();
    loopback_peer peer([](const received_frame &) {
        bytes content = message_bytes(chord::chord_message(sample_arc(4)));
        // Three bytes after the encoded message, inside the same frame, are logged as spurious and
        // otherwise ignored.
        content.insert(content.end(), {1, 2, 3});
        return action::send(frame_of(content));
    });
    chord::chord_message reply;
    const kvn::operation_result r = send(peer, reply);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(std::get<chord::arc>(reply.as_variant()), sample_arc(4));
    // A reply with trailing bytes still counts as a success, so the session returns to the pool.
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 1u);
    EXPECT_EQ(lines_about("spurious data (3 bytes)").size(), 1u);
}

TEST_F(sync_request_short, a_silent_node_ends_the_request_at_the_time_out)
{
    loopback_peer peer([](const received_frame &) { return action::stay_silent(); });
    chord::chord_message reply;
    const kvn::operation_result r = send(peer, reply);
    // With the one-second timeout the blocking wait gives up; the error matches the timed_out
    // condition and maps to kvn_e_timeout.
    EXPECT_TRUE(has_condition(r.error, errc_t::timed_out)) << r.error.message();
    EXPECT_EQ(api(r.error), kvn_e_timeout);
    // A timed-out session is dropped, since a late reply could still arrive on it.
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);
}

TEST_F(sync_request, faults_of_the_node_give_their_errors)
{
    // After the first two bytes comes the varint of 2^30 + 1, which the reader must reject as
    // too_large.
    bytes oversized{0x14, 0x00};
    const bytes too_long = varint_bytes((std::uint64_t{1} << 30) + 1);
    oversized.insert(oversized.end(), too_long.begin(), too_long.end());
    bytes wrong_version = message_frame(chord::chord_message(sample_arc(1)));
    // The same first-byte change that the earlier test marks as another version.
    wrong_version[0] = 0x15;

    struct fault
    {
        const char * name;
        action answer;
        kvn::error_code expected;
        kvn_error_t code;
    };
    const fault faults[] = {
        {"oversized reply", action::send(oversized), kvn::serialization::make_error(kvn::serialization::errc::too_large),
         kvn_e_invalid_reply},
        {"wrong frame version", action::send(wrong_version), kvn::error_code(1, protocol_category()),
         kvn_e_version_mismatch},
        {"close after reading the request", action::hang_up(), boost::asio::error::eof, kvn_e_internal_local},
        {"undecodable message", action::send(frame_of({17})),
         kvn::serialization::make_error(kvn::serialization::errc::inconsistent_result), kvn_e_invalid_reply},
    };
    for (const auto & f : faults)
    {
        SCOPED_TRACE(f.name);
        // The lambda captures f by reference; the faults array outlives each peer, which ends with
        // its loop iteration.
        loopback_peer peer([&](const received_frame &) { return f.answer; });
        chord::chord_message reply;
        const kvn::operation_result r = send(peer, reply);
        EXPECT_EQ(r.error, f.expected) << r.error.message();
        EXPECT_EQ(api(r.error), f.code);
        EXPECT_FALSE(r.reply);
        // No faulty session is pooled, whatever its error.
        EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);
    }
}

// The times a thread of this process gave up the processor to wait.
long voluntary_switches(pid_t thread)
{
    // Reads the per-thread status file from Linux procfs for this process.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    // A nonfatal failure lets the calling test go on with a count of 0.
    ADD_FAILURE() << "no count of context switches for thread " << thread;
    return 0;
}

// The blocking path waits in its own socket calls: a node's reply to it must not also wake the
// multiplexer's thread, whose event loop has nothing to do with that session.
TEST_F(sync_request, replies_to_the_blocking_path_leave_the_multiplexer_thread_asleep)
{
    loopback_peer peer([](const received_frame &) { return arc_reply(); });
    std::promise<pid_t> loop_thread;
    // The posted handler runs on the multiplexer's event loop and records its thread id; get()
    // waits until the loop has run it.
    boost::asio::post(b.multiplexer().context(), [&] { loop_thread.set_value(::gettid()); });
    const pid_t multiplexer = loop_thread.get_future().get();

    chord::chord_message reply;
    // This first request opens and pools the session, so the measured requests only reuse it.
    ASSERT_FALSE(send(peer, reply).error);
    const long before = voluntary_switches(multiplexer);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(send(peer, reply).error);
    // Fewer than 10 switches over 50 round trips allows some unrelated wakeups, but far fewer than
    // one per reply.
    EXPECT_LT(voluntary_switches(multiplexer) - before, 10);
    EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(sync_request, requests_from_several_threads_each_get_their_own_session)
{
    loopback_peer peer([](const received_frame &) { return arc_reply(); });
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
    {
        // Each thread passes its own endpoint rather than the fixture's local, so the threads
        // never write to one shared object.
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
            {
                chord::chord_message reply;
                tcp::endpoint mine;
                if (b.sync_request(peer.address(), "client request", ping, reply, mine).error) ++failures;
            }
        });
    }
    for (auto & c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    // A thread holds its session for the whole exchange, so at most four are ever open at once.
    EXPECT_LE(peer.accepted(), 4u);
    // Every session that was opened ends idle in the pool: none is lost or dropped.
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), peer.accepted());
}

// Through the handshake.

class secure_sync_request : public sync_request
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body; the broker started in the constructor is left
        // unused.
        if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
        node.add_user(creds, "alice");
        // The broker holds security by pointer, so a key set after start still reaches every later
        // request.
        ASSERT_FALSE(security.cluster_public_key.assign(node.cluster.public_key));
    }

    handshake_node node;
};

TEST_F(secure_sync_request, new_sessions_hand_shake_and_pooled_ones_do_not)
{
    loopback_peer peer([&](const received_frame & f) {
        // The frame with index 0 is the handshake, answered by the node; every later frame gets
        // the arc reply.
        if (f.index == 0) return action::send(node.answer(f.data));
        return arc_reply();
    });
    chord::chord_message reply;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(send(peer, reply).error);
    EXPECT_EQ(peer.accepted(), 1u);
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 4u);
    // One handshake frame of 254 bytes, then three bare pings on the same connection.
    EXPECT_EQ(frames[0].data.size(), 254u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(frames[i].data, ping_frame);

    // A reconnection after the node dropped the connection runs the handshake again.
    peer.close_connections();
    ASSERT_FALSE(send(peer, reply).error);
    EXPECT_EQ(peer.accepted(), 2u);
    const auto after = peer.frames();
    ASSERT_EQ(after.size(), 6u);
    // The reconnection opens with its own handshake frame before the ping.
    EXPECT_EQ(after[4].data.size(), 254u);
    EXPECT_EQ(after[5].data, ping_frame);
}

TEST_F(secure_sync_request, a_refused_handshake_is_not_tried_again)
{
    loopback_peer peer([&](const received_frame & f) {
        if (f.index == 0) return action::send(node.answer(f.data, handshake_node::fault::wrong_name));
        return arc_reply();
    });
    chord::chord_message reply;
    const kvn::error_code refused = send(peer, reply).error;
    // The node refuses the name; that error, 2 in the crypto category, becomes kvn_e_login_failed.
    EXPECT_EQ(refused, kvn::error_code(2, crypto_category()));
    EXPECT_EQ(api(refused), kvn_e_login_failed);
    // One accept and no pooled session: a refused handshake is neither resent nor kept.
    EXPECT_EQ(peer.accepted(), 1u);
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);
}

TEST_F(secure_sync_request, a_key_change_keeps_sessions_of_the_old_keys_out_of_the_pool)
{
    loopback_peer peer([&](const received_frame & f) {
        if (f.index == 0) return action::send(node.answer(f.data));
        return arc_reply();
    });
    kvn::error_code ec;
    // The session is taken straight from the pool and run outside sync_request;
    // connect_and_exchange connects, hand-shakes and exchanges one ping.
    auto in_use = b.synchronous_pool().acquire(peer.address(), "client request", ec);
    chord::chord_message reply;
    ASSERT_FALSE(in_use->connect_and_exchange(ping, reply).error);
    ASSERT_TRUE(in_use->channel().enabled);

    // New keys for the handle, then the pools are cleared, as setting keys does.
    node.add_user(creds, "bob");
    b.asynchronous_pool().clear();
    b.synchronous_pool().clear();
    // Released after the clear, the session of the old keys is not taken back into the pool, so
    // the idle count stays at 0.
    b.synchronous_pool().release(std::move(in_use));
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 0u);

    // The next request makes a new session, which hand-shakes under the new name.
    ASSERT_FALSE(send(peer, reply).error);
    // The second accept is the new session, which is then pooled in place of the old one.
    EXPECT_EQ(peer.accepted(), 2u);
    EXPECT_EQ(b.synchronous_pool().idle_count(peer.address()), 1u);
}

} // namespace
