/*
 * Exercises the client broker, which owns a multiplexer thread plus an asynchronous and a
 * synchronous session pool. Start brings the multiplexer up, stop empties both pools and brings it
 * down, and either call may be repeated. The tests check exactly which log lines each call
 * produces, so log capture begins before any broker exists. A table fixes which error codes
 * broker::worth_retrying treats as curable by a fresh connection, and there the category of a code
 * counts as much as its value.
 */
#include "kvn/client/core/broker.hpp"

#include "../../foundation/log_capture.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using kvn::network::client::broker;
using tcp = boost::asio::ip::tcp;

// The endpoint only keys the pools in these tests; no request is exchanged with it.
const tcp::endpoint node_endpoint(boost::asio::ip::address_v4::loopback(), 2836);

class broker_test : public kvn::test::logged_test
{
protected:
    // Each broker receives these two fixture members by address, so they live as long as any
    // broker made in a test.
    kvn::network::client::security_options security;
    kvn::crypto::credentials creds;
};

TEST_F(broker_test, start_runs_the_multiplexer_and_stop_empties_both_pools)
{
    // Capture starts before the broker is built so that its start and stop lines reach lines_about
    // at the end.
    start();
    broker b(60, &creds, &security);
    EXPECT_FALSE(b.running());
    // start returns an error code, which is empty on success.
    ASSERT_FALSE(b.start());
    EXPECT_TRUE(b.running());
    EXPECT_TRUE(b.multiplexer().running());

    // Asynchronous work of the handle runs on the multiplexer's thread.
    std::promise<std::thread::id> ran_on;
    boost::asio::post(b.multiplexer().context(), [&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());

    // A second start changes nothing.
    EXPECT_EQ(b.start(), kvn::make_generic_error(static_cast<int>(boost::system::errc::operation_in_progress)));
    // The refused second start leaves the one multiplexer running rather than stopping or
    // restarting it.
    EXPECT_TRUE(b.multiplexer().running());

    kvn::error_code ec;
    // Both lookups must succeed for the pool checks below. The session from take_client is bound
    // to the multiplexer's io context and carries the broker's 60-second time-out.
    auto s = b.take_client(node_endpoint, "grouped requests on ring", ec);
    auto t = b.synchronous_pool().acquire(node_endpoint, "client request", ec);
    ASSERT_TRUE(s && t);
    EXPECT_EQ(&s->get_socket().stream().get_executor().context(), &b.multiplexer().context());
    EXPECT_EQ(s->timeout(), 60);
    // Returning each session to its own pool leaves exactly one idle session per pool for the
    // endpoint, which stop must then discard.
    b.asynchronous_pool().release(std::move(s));
    b.synchronous_pool().release(std::move(t));
    EXPECT_EQ(b.asynchronous_pool().idle_count(node_endpoint), 1u);
    EXPECT_EQ(b.synchronous_pool().idle_count(node_endpoint), 1u);

    b.stop();
    EXPECT_FALSE(b.running());
    EXPECT_FALSE(b.multiplexer().running());
    EXPECT_EQ(b.asynchronous_pool().idle_count(node_endpoint), 0u);
    EXPECT_EQ(b.synchronous_pool().idle_count(node_endpoint), 0u);
    // A second stop is harmless: it only logs the request and that the service is already stopped,
    // as the expected lines show.
    b.stop();

    // A later start begins again with sessions made on demand.
    ASSERT_FALSE(b.start());
    EXPECT_TRUE(b.multiplexer().running());

    // The twelve lines come in order. A refused start logs only its request line, a repeated stop
    // logs its request and then "already stopped", and the restart repeats the full startup
    // sequence.
    const auto about = lines_about("clients broker service");
    EXPECT_EQ(about, (std::vector<std::string>{
                         "detailed|requested clients broker service run",
                         "debug|starting up clients broker service",
                         "info|clients broker service started",
                         "detailed|requested clients broker service run",
                         "detailed|requested clients broker service stop",
                         "debug|stopping clients broker service",
                         "info|clients broker service stopped",
                         "detailed|requested clients broker service stop",
                         "detailed|clients broker service already stopped",
                         "detailed|requested clients broker service run",
                         "debug|starting up clients broker service",
                         "info|clients broker service started",
                     }));
    // There is one multiplexer start line per successful broker start; the refused start adds
    // none.
    EXPECT_EQ(lines_about("client broker multiplexer service started").size(), 2u);
}

TEST_F(broker_test, a_broker_that_never_started_only_logs_that_it_is_stopped)
{
    start();
    {
        broker b(60, &creds, &security);
        // The explicit stop and the destruction at the closing brace each log "already stopped",
        // hence the two lines.
        b.stop();
    }
    EXPECT_EQ(lines_about("clients broker service already stopped").size(), 2u);
}

TEST_F(broker_test, the_retry_rule_spares_errors_that_a_new_connection_cannot_help)
{
    using boost::system::errc::errc_t;
    struct rule
    {
        kvn::error_code error;
        bool retried;
    };
    // The same number can fall on either side. EINVAL is spared in the generic category but
    // retried in the system one, and EACCES is the reverse, so worth_retrying must look at the
    // category and not only at the value.
    const rule rules[] = {
        // Not worth a second attempt.
        {boost::asio::error::operation_aborted, false},
        {kvn::make_system_error(EOPNOTSUPP), false},
        {kvn::make_system_error(EACCES), false},
        {boost::asio::error::address_family_not_supported, false},
        {kvn::make_generic_error(ENOMEM), false},
        {kvn::make_generic_error(EINVAL), false},
        {kvn::error_code(1, crypto_category()), false},
        {kvn::error_code(2, crypto_category()), false},
        {kvn::error_code(1, protocol_category()), false},
        {kvn::error_code(2, protocol_category()), false},
        {kvn::error_code(3, protocol_category()), false},
        // A stale connection and everything else.
        {boost::asio::error::connection_reset, true},
        {boost::asio::error::eof, true},
        {boost::asio::error::broken_pipe, true},
        {kvn::make_system_error(ETIMEDOUT), true},
        {kvn::make_system_error(EBADF), true},
        {kvn::make_system_error(EINVAL), true},
        {kvn::make_generic_error(EACCES), true},
        {kvn::error_code(3, crypto_category()), true},
        {kvn::error_code(4, protocol_category()), true},
        {kvn::error_code(4, chord_category()), true},
        {kvn::error_code(2, serialization_category()), true},
    };
    for (const rule & r : rules)
    {
        // The message names the category and the value so that a failing row can be found in the
        // table.
        EXPECT_EQ(broker::worth_retrying(r.error), r.retried) << r.error.category().name() << " " << r.error.value();
    }
}

} // namespace
