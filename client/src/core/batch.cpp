/*
 * Sends a transaction's per-node groups of carrier requests to the ring and folds each node's
 * replies into a policy's data. dispatch_carrier_batch first checks that every non-empty group has
 * a target node, then sends one node's group on the calling thread, or sends several groups at
 * once through node_request_batch_completion objects whose queries run on the multiplexer's
 * io_context. on_reply runs on that thread, records the outcome and fulfils a promise; the waiting
 * thread then runs the policy's handle_reply through fold_reply, inside a compute turn. A
 * completion's _lock guards its session and cancelled flag, which close_client, abandon and attach
 * share with on_reply. On failure the policy marks its operations, either those of one group
 * (set_listed_errors) or all of them (set_all_errors).
 */
#include "kvn/client/core/batch.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/failed_node.hpp"
#include "kvn/client/entries/find.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/client/timeseries/policies.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/sys/turn_gate.hpp"

#include <boost/asio/post.hpp>

#include <oneapi/tbb/scalable_allocator.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <variant>

namespace kvn::client {

namespace {

using kvn::chord::carrier_replies;
using kvn::chord::carrier_requests;
using kvn::network::client::client_ptr;

// The context string given to the broker's take_client for each session a grouped batch takes.
constexpr const char * grouped_context = "grouped requests on ring";


// The errors this file raises itself; to_api_error turns unexpected_reply into kvn_e_invalid_reply
// and unstable_ring into kvn_e_unstable_cluster.
error_code timed_out() noexcept { return make_system_error(ETIMEDOUT); }
error_code corrupted() noexcept { return error_code(5, network_category()); }
error_code unexpected_reply() noexcept { return error_code(4, chord_category()); }
error_code unstable_ring() noexcept { return error_code(1, chord_category()); }

// The promise's value once it is ready; a promise dropped unfulfilled (its exchange was destroyed
// unanswered) reads as a future of unexpected status.
error_code take(std::future<error_detail> & f)
{
    // get() leaves the future invalid, so each future is taken at most once; await_node checks
    // valid() before it comes here.
    try
    {
        // A promise destroyed without a value makes get() throw std::future_error
        // (broken_promise), which the catch turns into the client error.
        return f.get().error;
    }
    catch (const std::future_error &)
    {
        return error_code(1, client_category());
    }
}

// With no deadline the wait has no bound; otherwise a future still pending at the deadline returns
// false.
bool ready_by(std::future<error_detail> & f, kvn::sys::deadline_clock::time_point deadline)
{
    if (deadline == kvn::sys::no_deadline)
    {
        f.wait();
        return true;
    }
    return f.wait_until(deadline) == std::future_status::ready;
}

bool ready_within(std::future<error_detail> & f, std::int64_t seconds)
{
    // An invalid future has nothing to wait on and counts as ready.
    if (!f.valid()) return true;
    return ready_by(f, kvn::sys::deadline_in(std::chrono::seconds(seconds)));
}

// The wait for a node's answer: the time-out, but no later than the deadline of the request the
// calling thread works for.
bool answered_within(std::future<error_detail> & f, std::int64_t seconds)
{
    // For example, with a 30 s time-out and 5 s left on the request's deadline, the wait lasts at
    // most about 5 s.
    if (!f.valid()) return true;
    return ready_by(f, kvn::sys::within_request_deadline(kvn::sys::deadline_in(std::chrono::seconds(seconds))));
}

// A policy's reply step, decoding what may be a large reply: a heavy step, taken in its turn at
// the processors where the request takes turns, so that requests that take none are not starved
// meanwhile. The time-out error when no turn came by the request's deadline (`missed` says so).
template <typename Step>
error_code in_compute_turn(Step && step, bool * missed = nullptr)
{
    // A turn converts to false when none came by the request's deadline.
    const kvn::sys::turn t = kvn::sys::take_compute_turn();
    // Set before the step runs, so the miss is recorded even if the step throws.
    if (missed != nullptr) *missed = !t;
    return t ? step() : timed_out();
}

// The node's outcome, its replies folded into the policy's data when it answered.
template <typename Policy>
error_code take_outcome(node_request_batch_completion<Policy> & c)
{
    // The reply is folded only when the node reported no error; a failed node's outcome is
    // returned as it is.
    const error_code ec = take(c.future());
    return ec ? ec : c.fold_reply();
}

// Waits for one node; see wait_for_node_requests.
template <typename Policy>
error_code await_node(node_request_batch_completion<Policy> & c, std::int64_t seconds, bool close_first)
{
    // With close_first false the worst case is two full waits: one for the answer and one, after
    // closing, for the end; with close_first true only the second is made.
    auto & f = c.future();
    // A future whose outcome was already taken has nothing left to read.
    if (!f.valid()) return error_code(1, client_category());
    if (!close_first && answered_within(f, seconds)) return take_outcome(c);
    // Closing ends the exchange at once: the wait that follows is for the end to be reported.
    c.close_client();
    // The second wait is not capped by the request's deadline, so that a close still gets time to
    // be reported.
    if (ready_within(f, seconds)) return take_outcome(c);
    // After this, attach refuses any new session for the exchange.
    c.abandon();
    // The node's outcome may have come while it was being given up.
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return take_outcome(c);
    log::write(log::level::warning, "gave up waiting for node {}: its exchange did not end within {} s",
               kvn::network::endpoint_to_string(c.node()), seconds);
    // Returning here leaves the completion's promise open; on_reply may still set it later, and
    // that outcome is discarded.
    return timed_out();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Policies

error_code commit_batch_policy::handle_reply(transaction & recorder, const carrier_requests & requests,
                                             const carrier_replies & replies, const shared_buffer &)
{
    // Keys are recorded before any reply is checked, so they are recorded even when a reply
    // carries an error.
    for (const auto & r : requests)
    {
        // Requests that do not write their key are not the transaction's to end.
        if ((r.payload_kind & 2u) == 0) recorder.add_pending_entry(r.key);
    }
    for (const auto & reply : replies)
    {
        // The first reply error, in reply order, is returned; the ones after it are not looked at.
        if (reply.result.error) return reply.result.error;
    }
    return {};
}

error_code update_results_batch_policy::handle_reply(update_results_data & d, const carrier_requests &,
                                                     const carrier_replies & replies, const shared_buffer & owner)
{
    // A missing results array is reported as a generic EINVAL, which to_api_error reads as
    // kvn_e_invalid_argument.
    if (d.results == nullptr) return make_generic_error(EINVAL);
    return operations_result_collector(*d.results, d.operations, d.count, replies, owner);
}

// set_listed_errors marks only the operations that one group's requests carry and is used when a
// single node's group fails; set_all_errors, used when the batch fails as a whole, marks every
// operation.
void update_results_batch_policy::set_listed_errors(update_results_data & d, const carrier_requests & requests,
                                                    kvn_error_t code) noexcept
{
    set_listed_operation_errors(d.operations, d.count, requests, code);
}

void update_results_batch_policy::set_all_errors(update_results_data & d, kvn_error_t code) noexcept
{
    set_operation_errors(d.operations, d.count, code);
}

// ---------------------------------------------------------------------------------------------
// Per-node completions

template <typename Policy>
node_request_batch_completion<Policy>::node_request_batch_completion(const client_ptr & session, data_ptr data,
                                                                     const carrier_requests * requests,
                                                                     boost::asio::io_context & io)
    : _node(session ? session->node() : kvn::network::endpoint())
    , _session(session)
    , _reply(std::allocate_shared<kvn::chord::chord_message>(tbb::scalable_allocator<kvn::chord::chord_message>()))
    , _future(_promise.get_future())
    , _data(std::move(data))
    , _requests(requests)
    , _request_count(requests != nullptr ? requests->size() : 0)
    , _io(io)
{
}

// The policy's reply step is not taken here but by the waiting thread (fold_reply): the multiplexer
// thread carries every exchange of the handle, and a step that decodes a large reply would hold up
// the replies of every other request meanwhile.
template <typename Policy>
error_code node_request_batch_completion<Policy>::on_reply(const operation_result & r)
{
    // Held for the whole step, including the promise, so close_client's posted handler never sees
    // a session that is half reset.
    completion_mutex::scoped_lock lock(_lock);
    // A default outcome carries no error: it is left unchanged only when replies are waiting to be
    // folded.
    error_detail outcome;
    if (r.error)
    {
        outcome = {r.error, local_api_error(r.error)};
    }
    else if (const auto * replies = std::get_if<carrier_replies>(&_reply->as_variant()))
    {
        // For example, 3 requests answered by 2 replies cannot be matched one to one, so the batch
        // is read as corrupted.
        if (replies->size() != _request_count)
        {
            outcome = {corrupted(), remote_api_error(corrupted())};
        }
        else
        {
            // The replies' views point into the buffer: it stays until they are folded in.
            _reply_owner = r.reply;
            // Both fields are written before set_value, and set_value synchronizes with the
            // waiter's get(), so fold_reply reads them without the lock.
            _folding = true;
        }
    }
    else if (const auto * single = std::get_if<kvn::chord::chord_carrier_reply>(&_reply->as_variant()))
    {
        // One reply where a vector was due leaves the other requests unanswered: without an error
        // of its own it is still no success for the batch.
        const error_code ec = single->result.error ? single->result.error : unexpected_reply();
        // A single reply's own error is translated; without one the outcome is
        // kvn_e_invalid_reply.
        outcome = {ec, single->result.error ? local_api_error(ec) : kvn_e_invalid_reply};
    }
    else
    {
        // Any other alternative, a lone result included, is logged with its type; a result keeps
        // its own error when it has one.
        const translated_error e = unexpected_message_error(*_reply);
        outcome = {e.first, e.second};
    }
    // Once the node has answered, a later close_client finds no session to expire.
    _session.reset();
    try
    {
        // A second set_value throws std::future_error, which is caught below.
        _promise.set_value(outcome);
    }
    catch (const std::future_error &)
    {
        // Told twice: the first outcome stands.
    }
    // Returned through the completion that make_async_query wraps around this method.
    return outcome.error;
}

template <typename Policy>
error_code node_request_batch_completion<Policy>::fold_reply()
{
    // Runs the step at most once: a second call, or a call after a failed or missing reply,
    // returns no error and folds nothing.
    if (!_folding) return {};
    _folding = false;
    error_code step;
    // Without data or requests the step is skipped, but the reply is still released below.
    if (_data && _requests != nullptr)
    {
        try
        {
            // _missed_turn lets send_grouped_carrier_batch tell a node that answered from one that
            // failed.
            step = in_compute_turn(
                [&] {
                    return Policy::handle_reply(*_data, *_requests, std::get<carrier_replies>(_reply->as_variant()),
                                                _reply_owner);
                },
                &_missed_turn);
        }
        catch (const std::bad_alloc &)
        {
            // A step that runs out of memory fails this node with the out-of-memory error rather
            // than letting the exception escape.
            step = kvn::serialization::out_of_memory_error();
        }
    }
    // What the step did not keep of the reply goes now, not with the batch.
    *_reply = kvn::chord::chord_message();
    // The message is cleared before this completion's hold on the buffer its views point into is
    // dropped.
    _reply_owner.reset();
    return step;
}

template <typename Policy>
bool node_request_batch_completion<Policy>::attach(const client_ptr & session)
{
    completion_mutex::scoped_lock lock(_lock);
    // A completion that close_client or abandon has cancelled takes no new session, so no session
    // is attached after the posted expire has looked for one.
    if (_cancelled) return false;
    _session = session;
    return true;
}

template <typename Policy>
void node_request_batch_completion<Policy>::close_client()
{
    {
        completion_mutex::scoped_lock lock(_lock);
        // Set under the lock before posting: an attach that races with the close either runs
        // first, and its session is then expired by the handler, or is refused.
        _cancelled = true;
    }
    // The session belongs to the multiplexer thread: it is closed there, whichever session the
    // exchange runs on by then (none once the node has answered).
    try
    {
        // The handler holds a shared pointer, so the completion lives until the handler has run,
        // even after the batch has dropped its own reference.
        boost::asio::post(_io, [self = this->shared_from_this()] {
            client_ptr current;
            {
                completion_mutex::scoped_lock lock(self->_lock);
                current = self->_session;
            }
            // The session is copied under the lock and expired only after the lock is released.
            if (current) current->expire();
        });
    }
    catch (const std::bad_alloc &)
    {
        // The wait that follows is bounded all the same.
    }
}

template <typename Policy>
void node_request_batch_completion<Policy>::abandon()
{
    completion_mutex::scoped_lock lock(_lock);
    // Marks the exchange as given up without posting anything; await_node calls it when the wait
    // after closing has run out.
    _cancelled = true;
}

template <typename Policy>
std::shared_ptr<node_request_batch_completion<Policy>>
make_node_request_batch_completion(const client_ptr & session,
                                   const typename node_request_batch_completion<Policy>::data_ptr & data,
                                   const carrier_requests * requests, boost::asio::io_context & io)
{
    using completion_type = node_request_batch_completion<Policy>;
    // Made as a shared_ptr, which close_client's shared_from_this requires.
    return std::allocate_shared<completion_type>(tbb::scalable_allocator<completion_type>(), session, data, requests, io);
}

template <typename Policy>
kvn::query_ptr make_async_query(kvn::chord::chord_message message, kvn::buffer_deque buffers,
                                const std::shared_ptr<node_request_batch_completion<Policy>> & completion)
{
    // The callback holds the completion, so the completion lives at least as long as the query's
    // callback does.
    auto forward = kvn::make_completion([completion](operation_result r) { return completion->on_reply(r); });
    return kvn::make_async_query(std::move(message), std::move(buffers), std::move(forward), completion->reply_slot(),
                                 completion);
}

template <typename Policy>
void wait_for_node_requests(const std::vector<std::shared_ptr<node_request_batch_completion<Policy>>> & completions,
                            std::vector<error_code> & results, std::int64_t seconds)
{
    // Nodes are waited on one after another, each with its own time-out, so n nodes can take up to
    // n times the wait; results keep the order of completions.
    results.resize(completions.size());
    for (std::size_t i = 0; i < completions.size(); ++i) results[i] = await_node(*completions[i], seconds, false);
}

template <typename Policy>
void cancel_node_requests(std::vector<std::shared_ptr<node_request_batch_completion<Policy>>> & completions,
                          std::int64_t seconds)
{
    // Each exchange is closed at once and only its end is awaited; the outcomes are discarded, and
    // the handlers already posted keep their own references.
    for (auto & c : completions) (void)await_node(*c, seconds, true);
    completions.clear();
}

// ---------------------------------------------------------------------------------------------
// Dispatch

template <typename Policy>
error_code handle::dispatch_carrier_batch(transaction_token & token, const std::shared_ptr<typename Policy::data> & data)
{
    std::vector<kvn::chord::node_info> targets;
    try
    {
        // target_nodes may allocate; running out of memory fails the dispatch before anything is
        // sent.
        targets = token.target_nodes();
    }
    catch (const std::bad_alloc &)
    {
        return kvn::serialization::out_of_memory_error();
    }
    // Every group must reach its node: a group whose node the token's ring does not name would be
    // a share of the answer silently left out.
    for (const node_group & g : token.groups)
    {
        // Empty groups are skipped, including those a successful send has already emptied.
        if (g.requests.empty()) continue;
        // Groups are matched to targets by node id.
        const bool targeted = std::any_of(targets.begin(), targets.end(),
                                          [&](const kvn::chord::node_info & t) { return t.id == g.node; });
        if (!targeted)
        {
            // Nothing has been sent yet, so every operation is marked.
            if (data) Policy::set_all_errors(*data, local_api_error(unstable_ring()));
            return unstable_ring();
        }
    }
    // Reached with no targets only when every group is empty, since a non-empty group with no
    // target has already failed above.
    if (targets.empty()) return {};
    // A single node is served synchronously on the calling thread, without completions.
    if (targets.size() == 1) return send_single_node_batch<Policy>(token, targets.front(), data);
    // The order in which nodes are sent to and waited on comes from the handle's next_shuffle.
    shuffle_nodes(targets, [this] { return next_shuffle(); });
    return send_grouped_carrier_batch<Policy>(*this, token, targets, data);
}

template <typename Policy>
error_code handle::send_single_node_batch(transaction_token & token, const kvn::chord::node_info & target,
                                          const std::shared_ptr<typename Policy::data> & data)
{
    node_group * group = find_node_group(token, target.id);
    // A target without a group has nothing to send and counts as success.
    if (group == nullptr) return {};

    kvn::chord::chord_message reply;
    operation_result sent;
    try
    {
        // Blocks until the node answers or the send fails; the answer is written into reply.
        sent = send_client_request(target, kvn::chord::chord_message(group->requests), reply);
    }
    catch (const std::bad_alloc &)
    {
        sent = operation_result(kvn::serialization::out_of_memory_error());
    }
    if (sent.error)
    {
        // Only this group's operations are marked.
        if (data) Policy::set_listed_errors(*data, group->requests, local_api_error(sent.error));
        return sent.error;
    }

    if (const auto * replies = std::get_if<carrier_replies>(&reply.as_variant()))
    {
        // For example, 4 requests answered by 3 replies cannot be matched, and all four operations
        // are marked kvn_e_invalid_reply.
        if (replies->size() != group->requests.size())
        {
            log::write(log::level::error, "got a reply count of {} and expected a count of {}", replies->size(),
                       group->requests.size());
            if (data) Policy::set_listed_errors(*data, group->requests, kvn_e_invalid_reply);
            return unexpected_reply();
        }
        error_code step;
        try
        {
            // When no turn comes, the step yields the time-out error, which then marks this
            // group's operations like any other step error.
            step = in_compute_turn([&] {
                // Without data the replies are checked for count only and nothing is folded.
                return data ? Policy::handle_reply(*data, group->requests, *replies, sent.reply) : error_code{};
            });
        }
        catch (const std::bad_alloc &)
        {
            step = kvn::serialization::out_of_memory_error();
        }
        if (step)
        {
            if (data) Policy::set_listed_errors(*data, group->requests, local_api_error(step));
            return step;
        }
        // Emptied on success; dispatch_carrier_batch skips empty groups.
        group->requests.clear();
        return {};
    }

    log::write(log::level::error, "error did not get a batched carrier reply");
    // A reply that is not a vector of replies fails every operation, not only this group's.
    translated_error e;
    if (const auto * single = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant()))
        e = unexpected_carrier_reply_error(single->result);
    else
        e = unexpected_message_error(reply);
    if (data) Policy::set_all_errors(*data, e.second);
    return e.first;
}

template <typename Policy>
error_code send_grouped_carrier_batch(handle & h, transaction_token & token,
                                      const std::vector<kvn::chord::node_info> & targets,
                                      const std::shared_ptr<typename Policy::data> & data)
{
    using completion_type = node_request_batch_completion<Policy>;
    auto & b = h.broker();
    // The synchronous pool's time-out serves as the wait for each node, and again for each close.
    const auto seconds = static_cast<std::int64_t>(b.synchronous_pool().timeout());

    // Without the event loop nothing would carry the queries.
    if (!b.running())
    {
        // The broker's start error is reported when there is one; otherwise ESHUTDOWN.
        const error_code ec = h.broker_start_error() ? h.broker_start_error() : make_system_error(ESHUTDOWN);
        if (data) Policy::set_all_errors(*data, local_api_error(ec));
        return ec;
    }

    std::vector<std::shared_ptr<completion_type>> completions;
    // Closes every exchange already sent before marking all operations, so no query is left
    // running on the multiplexer unawaited.
    auto fail = [&](const error_code & ec) {
        cancel_node_requests(completions, seconds);
        if (data) Policy::set_all_errors(*data, local_api_error(ec));
        return ec;
    };
    try
    {
        // With capacity reserved, push_back below cannot throw, so every query made is in
        // completions before it is sent.
        completions.reserve(targets.size());
        for (const auto & target : targets)
        {
            node_group * group = find_node_group(token, target.id);
            if (group == nullptr) continue;
            // The query keeps the payloads its requests point into: it may outlive this call.
            kvn::buffer_deque owners(token.payload_owners.begin(), token.payload_owners.end());
            kvn::chord::chord_message message(group->requests);

            error_code ec;
            client_ptr session = b.take_client(target.endpoint, grouped_context, ec);
            // A null session without an error code is taken as an allocation failure.
            if (!session) return fail(ec ? ec : kvn::serialization::out_of_memory_error());

            // The completion keeps a pointer to the group's requests: the token has to outlive the
            // waits, which all end before this call returns.
            auto completion = make_node_request_batch_completion<Policy>(session, data, &group->requests,
                                                                          b.multiplexer().context());
            auto q = make_async_query<Policy>(std::move(message), std::move(owners), completion);
            completions.push_back(completion);
            // The reply comes back on the multiplexer thread through on_reply.
            async_send_on_client(b, session, q);
        }
    }
    catch (const std::bad_alloc &)
    {
        return fail(kvn::serialization::out_of_memory_error());
    }

    std::vector<error_code> results(completions.size());
    wait_for_node_requests(completions, results, seconds);
    // Every node is waited on first; then the first failure in send order is returned, and only
    // that node is passed to note_exchange.
    for (std::size_t i = 0; i < results.size(); ++i)
    {
        if (!results[i]) continue;
        // A node that answered while the request ran out of time waiting for a turn did not fail.
        if (!completions[i]->missed_turn()) note_exchange(completions[i]->node(), true);
        // Dropping the completions releases each node's unfolded reply and buffer.
        completions.clear();
        return results[i];
    }
    completions.clear();
    return {};
}

// The two policies this library dispatches with; the time-series and query layers add their own.
template error_code handle::dispatch_carrier_batch<commit_batch_policy>(transaction_token &,
                                                                       const std::shared_ptr<transaction> &);
template error_code handle::dispatch_carrier_batch<update_results_batch_policy>(
    transaction_token &, const std::shared_ptr<update_results_data> &);
template error_code handle::send_single_node_batch<commit_batch_policy>(transaction_token &, const kvn::chord::node_info &,
                                                                       const std::shared_ptr<transaction> &);
template error_code handle::send_single_node_batch<update_results_batch_policy>(
    transaction_token &, const kvn::chord::node_info &, const std::shared_ptr<update_results_data> &);
template error_code send_grouped_carrier_batch<commit_batch_policy>(handle &, transaction_token &,
                                                                   const std::vector<kvn::chord::node_info> &,
                                                                   const std::shared_ptr<transaction> &);
template error_code send_grouped_carrier_batch<update_results_batch_policy>(
    handle &, transaction_token &, const std::vector<kvn::chord::node_info> &,
    const std::shared_ptr<update_results_data> &);
// The time-series policies (ts_policies.hpp).
namespace ts_dispatch {
namespace kk = kvn::kernel;
using double_aggregate = ts_batch_policy<ts_aggregate_batch_policy<kk::double_aggregation_result, kvn_ts_double_aggregation_t>>;
using int64_aggregate = ts_batch_policy<ts_aggregate_batch_policy<kk::int64_aggregation_result, kvn_ts_int64_aggregation_t>>;
using blob_aggregate = ts_batch_policy<ts_aggregate_batch_policy<kk::blob_aggregation_result, kvn_ts_blob_aggregation_t>>;
using timestamp_aggregate =
    ts_batch_policy<ts_aggregate_batch_policy<kk::timestamp_aggregation_result, kvn_ts_timestamp_aggregation_t>>;
using double_bitmap = ts_batch_policy<ts_apply_bitmap_and_aggregate_batch_policy<kk::double_aggregation_result>>;
using int64_bitmap = ts_batch_policy<ts_apply_bitmap_and_aggregate_batch_policy<kk::int64_aggregation_result>>;
using blob_bitmap = ts_batch_policy<ts_apply_bitmap_and_aggregate_batch_policy<kk::blob_aggregation_result>>;
using timestamp_bitmap = ts_batch_policy<ts_apply_bitmap_and_aggregate_batch_policy<kk::timestamp_aggregation_result>>;
using double_ranges = ts_batch_policy<ts_get_ranges_batch_policy<double>>;
using int64_ranges = ts_batch_policy<ts_get_ranges_batch_policy<std::int64_t>>;
using blob_ranges = ts_batch_policy<ts_get_ranges_batch_policy<kvn::shared_buffer>>;
using timestamp_ranges = ts_batch_policy<ts_get_ranges_batch_policy<kvn::timespec>>;
using evaluation = ts_batch_policy<ts_evaluate_expression_batch_policy>;
} // namespace ts_dispatch

// Instantiates dispatch_carrier_batch for one ts_dispatch alias; the single-node and grouped
// senders it calls are instantiated implicitly with it.
#define KVN_TS_DISPATCH(P)                                                                                          \
    template error_code handle::dispatch_carrier_batch<ts_dispatch::P>(transaction_token &,                         \
                                                                      const std::shared_ptr<ts_dispatch::P::data> &);
KVN_TS_DISPATCH(double_aggregate)
KVN_TS_DISPATCH(int64_aggregate)
KVN_TS_DISPATCH(blob_aggregate)
KVN_TS_DISPATCH(timestamp_aggregate)
KVN_TS_DISPATCH(double_bitmap)
KVN_TS_DISPATCH(int64_bitmap)
KVN_TS_DISPATCH(blob_bitmap)
KVN_TS_DISPATCH(timestamp_bitmap)
KVN_TS_DISPATCH(double_ranges)
KVN_TS_DISPATCH(int64_ranges)
KVN_TS_DISPATCH(blob_ranges)
KVN_TS_DISPATCH(timestamp_ranges)
KVN_TS_DISPATCH(evaluation)
#undef KVN_TS_DISPATCH

// The find queries' policies (find.hpp).
template error_code handle::dispatch_carrier_batch<translate_ids_batch_policy>(
    transaction_token &, const std::shared_ptr<translate_ids_data> &);
template error_code handle::dispatch_carrier_batch<affix_get_batch_policy>(transaction_token &,
                                                                          const std::shared_ptr<affix_get_data> &);
template error_code handle::dispatch_carrier_batch<affix_count_batch_policy>(transaction_token &,
                                                                            const std::shared_ptr<affix_count_data> &);

// Explicit instantiations for this library's two policies; the time-series and find policies get
// theirs implicitly through dispatch_carrier_batch.
template class node_request_batch_completion<commit_batch_policy>;
template class node_request_batch_completion<update_results_batch_policy>;
template std::shared_ptr<node_request_batch_completion<commit_batch_policy>>
make_node_request_batch_completion<commit_batch_policy>(const client_ptr &, const std::shared_ptr<transaction> &,
                                                        const carrier_requests *, boost::asio::io_context &);
template std::shared_ptr<node_request_batch_completion<update_results_batch_policy>>
make_node_request_batch_completion<update_results_batch_policy>(const client_ptr &,
                                                                const std::shared_ptr<update_results_data> &,
                                                                const carrier_requests *, boost::asio::io_context &);
template kvn::query_ptr make_async_query<commit_batch_policy>(
    kvn::chord::chord_message, kvn::buffer_deque, const std::shared_ptr<node_request_batch_completion<commit_batch_policy>> &);
template kvn::query_ptr make_async_query<update_results_batch_policy>(
    kvn::chord::chord_message, kvn::buffer_deque,
    const std::shared_ptr<node_request_batch_completion<update_results_batch_policy>> &);
template void wait_for_node_requests<commit_batch_policy>(
    const std::vector<std::shared_ptr<node_request_batch_completion<commit_batch_policy>>> &, std::vector<error_code> &,
    std::int64_t);
template void wait_for_node_requests<update_results_batch_policy>(
    const std::vector<std::shared_ptr<node_request_batch_completion<update_results_batch_policy>>> &,
    std::vector<error_code> &, std::int64_t);
template void cancel_node_requests<commit_batch_policy>(
    std::vector<std::shared_ptr<node_request_batch_completion<commit_batch_policy>>> &, std::int64_t);
template void cancel_node_requests<update_results_batch_policy>(
    std::vector<std::shared_ptr<node_request_batch_completion<update_results_batch_policy>>> &, std::int64_t);

} // namespace kvn::client
