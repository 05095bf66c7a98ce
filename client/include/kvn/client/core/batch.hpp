#pragma once

// Grouped requests: a token's node groups sent as one vector of carrier requests per node, and
// the per-node completions through which the nodes' outcomes come back to the waiting thread.
//
// With one target node the batch runs on the caller's thread (the synchronous path). With more, each
// node's batch runs as an asynchronous query on the broker's multiplexer thread, and the caller
// waits for the nodes in turn, each at most the handle's time-out; a node still silent then has its
// exchange ended (its result is the time-out), and a node whose exchange does not end even then is
// given up. Either way the caller's thread is free again in bounded time, and a reply that comes
// after the caller gave up touches nothing of the caller's. The policy's reply step runs on the
// caller's thread as it takes each node's outcome, never on the multiplexer thread, whose time every
// exchange of the handle shares.
//
// A batch policy decides what a node's well-counted vector of replies means:
//
//     struct my_policy {
//         using data = my_data;                       // shared with the completions
//         static error_code handle_reply(data &, const carrier_requests &, const carrier_replies &,
//                                        const kvn::shared_buffer & owner);
//         static void set_listed_errors(data &, const carrier_requests &, kvn_error_t);
//         static void set_all_errors(data &, kvn_error_t);
//     };

#include "kvn/chord/messages.hpp"
#include "kvn/client/core/c_records.hpp"
#include "kvn/client/core/completion.hpp"
#include "kvn/client/core/tracker.hpp"
#include "kvn/network/async_query.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/network/session.hpp"

#include <boost/asio/io_context.hpp>

#include <oneapi/tbb/spin_mutex.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kvn::client {

class handle;
class transaction;
class transaction_token;

// Records the keys of the answered state requests in the recorder transaction and returns the first
// error a reply carries.
struct commit_batch_policy
{
    using data = transaction;
    static error_code handle_reply(data & recorder, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const shared_buffer & owner);
    static void set_listed_errors(data &, const kvn::chord::carrier_requests &, kvn_error_t) noexcept {}
    static void set_all_errors(data &, kvn_error_t) noexcept {}
};

// The caller's operations, which the replies are read into.
struct update_results_data
{
    tracker * results{nullptr};
    kvn_operation_t * operations{nullptr};
    std::uint64_t count{0};
};

struct update_results_batch_policy
{
    using data = update_results_data;
    static error_code handle_reply(data & d, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const shared_buffer & owner);
    static void set_listed_errors(data & d, const kvn::chord::carrier_requests & requests, kvn_error_t code) noexcept;
    static void set_all_errors(data & d, kvn_error_t code) noexcept;
};

#if defined(__SANITIZE_THREAD__)
// The speculative lock elides itself inside the threading library, out of the sanitizer's sight.
using completion_mutex = tbb::spin_mutex;
#else
using completion_mutex = tbb::speculative_spin_mutex;
#endif

// One node's part of a batch. The node's outcome comes on the multiplexer thread; the waiting thread
// touches the completion only through its future, fold_reply, close_client and abandon.
template <typename Policy>
class node_request_batch_completion final : public kvn::network::client::query_watch,
                                            public std::enable_shared_from_this<node_request_batch_completion<Policy>>
{
public:
    using data_ptr = std::shared_ptr<typename Policy::data>;

    node_request_batch_completion(const kvn::network::client::client_ptr & session, data_ptr data,
                                  const kvn::chord::carrier_requests * requests, boost::asio::io_context & io);

    // The node's outcome (multiplexer thread): the promise gets it, and the error goes back to the
    // query, which then keeps the session out of the pool. Replies of the right count and kind are
    // kept for fold_reply, and their outcome is success.
    error_code on_reply(const operation_result & r);
    // Once the future gave success (waiting thread): the policy's reply step over the kept replies,
    // and its error. Success when there is nothing to fold; a second call folds nothing.
    error_code fold_reply();
    // Whether fold_reply failed for want of a turn at the processors by the request's deadline:
    // the node answered, the wait was the caller's own.
    bool missed_turn() const noexcept { return _missed_turn; }

    // Ends the node's exchange (the step under way ends with the time-out error) and keeps it from
    // starting again on another session. Any thread.
    void close_client();
    // Gives the node up: its exchange does not start again on another session. (A reply that comes
    // late touches nothing of the caller's anyway: only fold_reply reads the requests and writes the
    // policy data.) Any thread.
    void abandon();

    bool attach(const kvn::network::client::client_ptr & session) override;

    std::future<error_detail> & future() noexcept { return _future; }
    const std::shared_ptr<kvn::chord::chord_message> & reply_slot() const noexcept { return _reply; }
    // The node the exchange is with.
    const kvn::network::endpoint & node() const noexcept { return _node; }

private:
    const kvn::network::endpoint _node;
    completion_mutex _lock;
    kvn::network::client::client_ptr _session;
    std::shared_ptr<kvn::chord::chord_message> _reply;
    std::promise<error_detail> _promise;
    std::future<error_detail> _future;
    data_ptr _data;
    const kvn::chord::carrier_requests * _requests;
    std::size_t _request_count;
    boost::asio::io_context & _io;
    bool _cancelled{false};
    // Replies wait in _reply, their bytes in _reply_owner, for fold_reply.
    bool _folding{false};
    bool _missed_turn{false};
    kvn::shared_buffer _reply_owner;
};

// One block of the scalable allocator for the completion and its counts.
template <typename Policy>
std::shared_ptr<node_request_batch_completion<Policy>>
make_node_request_batch_completion(const kvn::network::client::client_ptr & session,
                                   const typename node_request_batch_completion<Policy>::data_ptr & data,
                                   const kvn::chord::carrier_requests * requests, boost::asio::io_context & io);

// A query that carries the message to the completion's node and reports to it.
template <typename Policy>
kvn::query_ptr make_async_query(kvn::chord::chord_message message, kvn::buffer_deque buffers,
                                const std::shared_ptr<node_request_batch_completion<Policy>> & completion);

// Waits for every node in turn, each at most `seconds` (not at all for 0 or less); a node not ready
// then has its exchange ended and is waited for at most `seconds` more, after which it is given up
// with errc::timed_out. results[i] gets the error code of node i.
template <typename Policy>
void wait_for_node_requests(const std::vector<std::shared_ptr<node_request_batch_completion<Policy>>> & completions,
                            std::vector<error_code> & results, std::int64_t seconds);

// Ends every node's exchange, waits for each as above, then empties the list.
template <typename Policy>
void cancel_node_requests(std::vector<std::shared_ptr<node_request_batch_completion<Policy>>> & completions,
                          std::int64_t seconds);

// The parallel path of handle::dispatch_carrier_batch: one asynchronous query per target that has
// a group, then the bounded wait. A session that cannot be taken cancels what was sent already.
template <typename Policy>
error_code send_grouped_carrier_batch(handle & h, transaction_token & token,
                                      const std::vector<kvn::chord::node_info> & targets,
                                      const std::shared_ptr<typename Policy::data> & data);

// The order the nodes of a batch are sent to and waited for: a shuffle from the front, each draw
// j in 0..i taken from `next` without bias.
template <typename Next>
void shuffle_nodes(std::vector<kvn::chord::node_info> & nodes, Next && next)
{
    constexpr std::uint64_t all = ~std::uint64_t{0};
    for (std::size_t i = 1; i < nodes.size(); ++i)
    {
        const std::uint64_t bound = i + 1;
        std::uint64_t x = 0;
        do
        {
            x = next();
        } while (!(x / bound < all / bound || all % bound == i));
        const std::size_t j = static_cast<std::size_t>(x % bound);
        if (j != i) std::swap(nodes[i], nodes[j]);
    }
}

} // namespace kvn::client
