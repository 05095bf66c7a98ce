/*
 * Manages client sessions to nodes through two pools, one for synchronous exchanges and one for
 * asynchronous ones, both driven by one shared event multiplexer. The service base drives
 * start_step and stop_step. take_client hands out asynchronous sessions, while sync_request
 * acquires a synchronous session, exchanges one request and reply, retries once on a reused
 * session, and gives the session back to its pool only on success. worth_retrying sorts errors
 * into those a new connection attempt may get past and those it cannot.
 */
#include "kvn/client/broker.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"

namespace kvn::network::client {

namespace {

constexpr const char * broker_name = "clients broker";

bool is_condition(const error_code & ec, boost::system::errc::errc_t condition) noexcept
{
    return ec == boost::system::errc::make_error_condition(condition);
}

} // namespace

// Both pools take the address of _multiplexer and receive the same timeout, credentials and
// security options.
broker::broker(std::uint64_t timeout_seconds, const credentials * creds, const security_options * security)
    : service(broker_name)
    , _multiplexer("client broker")
    , _synchronous("synchronous", &_multiplexer, timeout_seconds, creds, security)
    , _asynchronous("asynchronous", &_multiplexer, timeout_seconds, creds, security)
{
}

// Destruction goes through stop, so the multiplexer and both pools are shut down in stop_step's
// order before the members are destroyed.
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

client_ptr broker::take_client(const endpoint & node, const char * context, error_code & ec)
{
    return _asynchronous.acquire(node, context, ec);
}

bool broker::worth_retrying(const error_code & ec) noexcept
{
    using boost::system::errc::errc_t;
    const auto & category = ec.category();
    // For system errors, cancellation, unsupported operation, permission denied and unsupported
    // address family are final; every other system error is retried.
    if (category == boost::system::system_category())
    {
        return !(is_condition(ec, errc_t::operation_canceled) || is_condition(ec, errc_t::operation_not_supported)
                 || is_condition(ec, errc_t::permission_denied) || is_condition(ec, errc_t::address_family_not_supported));
    }
    if (category == boost::system::generic_category())
    {
        // For the generic category, only out-of-memory and invalid-argument are final.
        return !(ec.value() == static_cast<int>(errc_t::not_enough_memory)
                 || ec.value() == static_cast<int>(errc_t::invalid_argument));
    }
    if (category == crypto_category()) return !(ec.value() == 1 || ec.value() == 2);
    if (category == protocol_category()) return !(ec.value() == 1 || ec.value() == 2 || ec.value() == 3);
    // Errors from any other category are treated as retryable.
    return true;
}

operation_result broker::sync_request(const endpoint & node, const char * context,
                                      const kvn::chord::chord_message & request, kvn::chord::chord_message & reply,
                                      endpoint & local_endpoint_out)
{
    error_code ec;
    client_ptr session = _synchronous.acquire(node, context, ec);
    if (!session) return operation_result(ec);

    const bool reused = session->connected();
    operation_result result = session->connect_and_exchange(request, reply);
    // Only a session that was already connected before this call gets a retry, and it gets at most
    // one.
    if (result.error && reused && worth_retrying(result.error))
    {
        // The node may have closed or restarted since the session was last used.
        session->disconnect();
        result = session->connect_and_exchange(request, reply);
    }

    if (result.error)
    {
        // Cancellations are not logged, while every other failure is logged at debug level.
        if (result.error != boost::system::errc::operation_canceled)
        {
            log::write(log::level::debug,
                       "client {} (timeout: {} s) - could not receive response to synchronous request sent to {}: {}",
                       static_cast<const void *>(session.get()), session->timeout(), endpoint_to_string(node),
                       result.error.message());
        }
        // On failure the session is not released, so it is dropped rather than returned to the
        // pool.
        result.reply.reset();
        return result;
    }

    error_code ignored;
    // A failure to read the local endpoint is ignored and does not fail an exchange that already
    // succeeded.
    local_endpoint_out = socket::local_endpoint(session->get_socket(), ignored);
    _synchronous.release(std::move(session));
    return result;
}

} // namespace kvn::network::client
