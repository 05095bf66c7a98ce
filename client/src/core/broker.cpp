/*
 * Pools client sessions for one multiplexer event loop and runs requests on them, either blocking
 * on the caller's thread or through completions posted to the loop. The broker owns the
 * multiplexer and two pools built over it with the same timeout, credentials and security options;
 * only the synchronous pool also gets the blocking-socket set. A session goes back to its pool
 * only after an exchange without error whose completion accepted the result. When an exchange
 * fails on a session that was already connected and the error is worth retrying, the request is
 * sent once more: on a fresh connection when synchronous, on a fresh session when asynchronous.
 */
#include "kvn/client/core/broker.hpp"

#include "kvn/client/core/failed_node.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"

#include <boost/asio/post.hpp>

namespace kvn::network::client {

namespace {

constexpr const char * broker_name = "clients broker";

// Compares against the portable condition, so a platform-specific code that maps to it also
// matches.
bool is_condition(const error_code & ec, boost::system::errc::errc_t condition) noexcept
{
    return ec == boost::system::errc::make_error_condition(condition);
}

} // namespace

broker::broker(std::uint64_t timeout_seconds, const credentials * creds, const security_options * security)
    : service(broker_name)
    , _multiplexer("client broker")
    , _synchronous("synchronous", &_multiplexer, timeout_seconds, creds, security, &_blocking_sockets)
    , _asynchronous("asynchronous", &_multiplexer, timeout_seconds, creds, security)
{
}

broker::~broker() { stop(); }

error_code broker::start_step() { return _multiplexer.start(); }

// Also the undoing of a failed start. The event loop ends first, so that no handler runs after its
// session has left the pool; a session that a handler gives back while the loop drains is dropped
// by the clears that follow.
void broker::stop_step()
{
    _multiplexer.stop();
    _asynchronous.clear();
    _synchronous.clear();
}

// Asynchronous queries draw only from the asynchronous pool; the synchronous pool serves
// sync_request alone.
client_ptr broker::take_client(const endpoint & node, const char * context, error_code & ec)
{
    return _asynchronous.acquire(node, context, ec);
}

// Decides whether a failure on a reused session deserves one more try. Cancellation, an
// unsupported operation, denied permission or an unsupported address family (system), lack of
// memory or a bad argument (generic), and the listed crypto and protocol codes count as lasting.
// Any other error, and every other category, is retried. Example: connection_reset in the system
// category matches none of the four, so the result is true.
bool broker::worth_retrying(const error_code & ec) noexcept
{
    using boost::system::errc::errc_t;
    const auto & category = ec.category();
    if (category == boost::system::system_category())
    {
        return !(is_condition(ec, errc_t::operation_canceled) || is_condition(ec, errc_t::operation_not_supported)
                 || is_condition(ec, errc_t::permission_denied) || is_condition(ec, errc_t::address_family_not_supported));
    }
    if (category == boost::system::generic_category())
    {
        return !(ec.value() == static_cast<int>(errc_t::not_enough_memory)
                 || ec.value() == static_cast<int>(errc_t::invalid_argument));
    }
    if (category == crypto_category()) return !(ec.value() == 1 || ec.value() == 2);
    if (category == protocol_category()) return !(ec.value() == 1 || ec.value() == 2 || ec.value() == 3);
    return true;
}

// The query's completion sees the result first, and the session returns to the asynchronous pool
// only if that notification succeeds; otherwise the notification's error goes back to the caller
// and the session stays out of the pool.
error_code broker::finish_request(const client_ptr & session, const kvn::query_ptr & q, operation_result result)
{
    const error_code answer = q->notify(std::move(result));
    if (answer)
    {
        log::write(log::level::warning, "did not return client {} because completion notification filed (replay): {}",
                   session->context(), answer.message());
        return answer;
    }
    _asynchronous.release(session);
    return {};
}

// Runs one blocking exchange with node on a session from the synchronous pool and fills reply; on
// success it also reports the local address the session used. When no session can be had, the node
// is noted as failed for this thread and the acquisition error is returned.
operation_result broker::sync_request(const endpoint & node, const char * context,
                                      const kvn::chord::chord_message & request, kvn::chord::chord_message & reply,
                                      endpoint & local_endpoint_out)
{
    error_code ec;
    client_ptr session = _synchronous.acquire(node, context, ec);
    if (!session)
    {
        kvn::client::note_exchange(node, true);
        return operation_result(ec);
    }

    // Read before the exchange, since connect_and_exchange may connect the session; only a session
    // that was connected beforehand is retried.
    const bool reused = session->connected();
    operation_result result = session->connect_and_exchange(request, reply);
    if (result.error && reused && worth_retrying(result.error))
    {
        // The node may have closed or restarted since the session was last used.
        session->disconnect();
        result = session->connect_and_exchange(request, reply);
    }

    // A failure records node as this thread's last failed node, and a success clears it.
    kvn::client::note_exchange(node, static_cast<bool>(result.error));
    if (result.error)
    {
        // A cancelled exchange is left out of the debug log.
        if (result.error != boost::system::errc::operation_canceled)
        {
            log::write(log::level::debug,
                       "client {} (timeout: {} s) - could not receive response to synchronous request sent to {}: {}",
                       static_cast<const void *>(session.get()), session->timeout(), endpoint_to_string(node),
                       result.error.message());
        }
        // A failed exchange hands back no reply, and the session is not released to the pool.
        result.reply.reset();
        return result;
    }

    // Read while this thread still holds the session, before release; an error reading the local
    // endpoint does not fail the request.
    error_code ignored;
    local_endpoint_out = socket::local_endpoint(session->get_socket(), ignored);
    _synchronous.release(std::move(session));
    return result;
}

} // namespace kvn::network::client

namespace kvn::client {

namespace {

using kvn::network::client::broker;
using kvn::network::client::client_ptr;

// The query's completion, when it has one, with the failure; logged as the query ends unanswered.
error_code report_failure(const kvn::query_ptr & q, const client_ptr & session, const operation_result & r, bool replay)
{
    log::write(log::level::warning,
               replay ? "did not return client {} because we got an error (replay) from {}: {}"
                      : "did not return client {} because we got an error from {}: {}",
               session->context(), kvn::network::endpoint_to_string(session->node()), r.error.message());
    (void)q->notify(r);
    // Always returns no error, so the notification's own outcome is dropped and the failure is not
    // counted twice.
    return {};
}

// Runs on the multiplexer thread, where everything that touches the session happens.
void submit(broker & b, const client_ptr & session, const kvn::query_ptr & q)
{
    // Taken before start_query can connect the session, so the first completion knows whether it
    // ran on a connection that already existed.
    const bool reused = session->connected();
    kvn::shared_completion replay;
    kvn::shared_completion first;
    // If building either completion throws bad_alloc, the query is told out-of-memory and never
    // started.
    try
    {
        // S, the first session, is the one offered back to its pool after a successful replay.
        replay = kvn::make_completion([&b, session, q](operation_result r) -> error_code {
            // The replay completion only reports on error and never retries, so a request is
            // replayed at most once.
            if (r.error) return report_failure(q, session, r, true);
            return b.finish_request(session, q, std::move(r));
        });
        // Built after replay because it captures it, to hand it to the fresh session.
        first = kvn::make_completion([&b, reused, session, q, replay](operation_result r) -> error_code {
            if (!r.error) return b.finish_request(session, q, std::move(r));
            if (reused && broker::worth_retrying(r.error))
            {
                error_code ec;
                client_ptr fresh;
                // A bad_alloc while taking a fresh session becomes an out-of-memory code, so the
                // query is still reported instead of the exception leaving the completion.
                try
                {
                    fresh = b.take_client(session->node(), session->context(), ec);
                }
                catch (const std::bad_alloc &)
                {
                    ec = kvn::serialization::out_of_memory_error();
                }
                // The same query starts over on the fresh session with the replay completion; the
                // first session is neither released nor reported here.
                if (fresh)
                {
                    fresh->start_query(q, replay);
                    return {};
                }
                log::write(log::level::warning, "could not replay request for client {} to {}: {}", session->context(),
                           kvn::network::endpoint_to_string(session->node()), ec.message());
            }
            // Reached when no replay was tried or no fresh session could be had.
            return report_failure(q, session, r, false);
        });
    }
    catch (const std::bad_alloc &)
    {
        (void)q->notify(operation_result(kvn::serialization::out_of_memory_error()));
        return;
    }
    session->start_query(q, first);
}

} // namespace

void async_send_on_client(broker & b, const client_ptr & session, const kvn::query_ptr & q)
{
    // Handed to the multiplexer thread: a session is touched by one thread only, and the query's
    // deadlines run there.
    boost::asio::post(b.multiplexer().context(), [&b, session, q] { submit(b, session, q); });
}

} // namespace kvn::client
