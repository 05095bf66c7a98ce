#pragma once

// The clients broker: a handle's network engine. It holds the two session pools through which
// every request of the handle travels ("synchronous" for the blocking path on the caller's thread,
// "asynchronous" for the paths that fan out to several nodes) and the multiplexer whose one thread
// carries every asynchronous connect, send, receive and completion of the handle.
//
// The synchronous sessions' sockets are opened on an I/O context of their own that no thread runs:
// on the multiplexer's, every reply a node sent to the blocking path would also wake the
// multiplexer's thread, which has nothing to do with it.

#include "kvn/chord/messages.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/network/pool.hpp"
#include "kvn/network/session.hpp"
#include "kvn/sys/service.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>

namespace kvn::network::client {

class broker : public kvn::sys::service<broker>
{
    friend kvn::sys::service<broker>;

public:
    // The credentials and security options are the handle's; the broker and its pools keep the
    // pointers, and the handle outlives them. Starts nothing.
    broker(std::uint64_t timeout_seconds, const credentials * creds, const security_options * security);
    // Stops, then destroys the asynchronous pool, the synchronous pool and the multiplexer.
    ~broker();

    // One chord message to one node on the caller's thread: a session from the synchronous pool,
    // connected when new, one framed request, one reply frame decoded into `reply` (whose views
    // point into the result's buffer). A failure on a session that was already open is retried once
    // on a new connection unless the error shows that a new connection cannot help. On success the
    // session's local address goes to `local_endpoint_out` and the session back to the pool; a
    // failed session is dropped.
    operation_result sync_request(const endpoint & node, const char * context, const kvn::chord::chord_message & request,
                                  kvn::chord::chord_message & reply, endpoint & local_endpoint_out);

    // A session of the asynchronous pool.
    client_ptr take_client(const endpoint & node, const char * context, error_code & ec);

    // The end of an asynchronous query that reached its node (multiplexer thread): the caller's
    // completion gets the result; when it accepts it the session goes back to the asynchronous
    // pool, else it is dropped. Returns what the completion returned.
    error_code finish_request(const client_ptr & session, const kvn::query_ptr & q, operation_result result);

    kvn::sys::multiplexer & multiplexer() noexcept { return _multiplexer; }
    pool & synchronous_pool() noexcept { return _synchronous; }
    pool & asynchronous_pool() noexcept { return _asynchronous; }

    // Whether an error of a reused session's first attempt is worth a second one on a new connection.
    static bool worth_retrying(const error_code & ec) noexcept;

private:
    error_code start_step();
    void stop_step();

    kvn::sys::multiplexer _multiplexer;
    // Never run: the blocking path waits in its own socket calls.
    boost::asio::io_context _blocking_sockets;
    pool _synchronous;
    pool _asynchronous;
};

} // namespace kvn::network::client

namespace kvn::client {

// Submits the caller's query on a session of the broker's asynchronous pool; returns at once. Its
// completion is called exactly once, on the multiplexer thread, with the outcome. A query that
// fails on a session taken already connected (the node may have closed it meanwhile) is sent once
// more on a new session for the same node, unless the error shows that this cannot help; the
// query's watch then learns of the new session. The caller's query and everything it holds live
// until that call.
void async_send_on_client(kvn::network::client::broker & b, const kvn::network::client::client_ptr & session,
                          const kvn::query_ptr & q);

} // namespace kvn::client
