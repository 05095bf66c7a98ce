#pragma once

// Asynchronous queries: one message carried to one node over one session, its reply brought back
// to a completion on the thread of the session's I/O context (the broker's multiplexer), without
// blocking the thread that submitted it.
//
//     auto reply = std::make_shared<kvn::chord::chord_message>();
//     auto q = kvn::make_async_query(message, payload_owners, kvn::make_completion([reply](kvn::operation_result r) {
//         ...;   // r.error, or *reply decoded with its views into r.reply
//         return kvn::error_code{};
//     }), reply);
//     session->start_query(q, q->completion);   // on the multiplexer thread
//
// A query owns everything its message points into (the buffer queue) for as long as it lives, so
// the submitter may go away before the reply comes back.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/sys/memory_budget.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <deque>
#include <memory>
#include <utility>

namespace kvn {

// Shared buffers kept alive while something points into them (payloads of a message in flight).
using buffer_deque = std::deque<shared_buffer, tbb::scalable_allocator<shared_buffer>>;

namespace network::client {

class client;

// Whoever must know which session carries a query (its first session, then the one of a replay)
// and may call the query off from another thread. attach() runs on the multiplexer thread just
// before the query starts on a session; false means the query has been called off, and it ends at
// once with the time-out error without anything being sent.
class query_watch
{
public:
    virtual bool attach(const std::shared_ptr<client> & session) = 0;

protected:
    ~query_watch() = default;
};

} // namespace network::client

// Where a query's decoded reply goes: a chord message, or for a raw byte string (the handshake) a
// view of the reply's bytes.
template <typename Message>
struct async_reply_slot
{
    using type = Message;
};
template <>
struct async_reply_slot<kvn::serialization::const_range>
{
    using type = kvn::serialization::const_range;
};

template <typename Message>
struct async_query
{
    using reply_type = typename async_reply_slot<Message>::type;

    Message message{};
    // What the message points into; released with the query.
    buffer_deque buffers;
    // Called once with the outcome; may be empty.
    shared_completion completion;
    // Where the reply is decoded; may be empty (the result then carries the undecoded frame).
    std::shared_ptr<reply_type> reply;
    // Told of every session the query runs on; may be empty.
    std::shared_ptr<network::client::query_watch> watch;
    // The budget of the request that made the query (the one in force on its thread then): its
    // reply is counted there while it lives. May be empty.
    std::shared_ptr<kvn::sys::memory_budget> budget;

    // Calls the completion with the result and returns what it returns; success without one.
    error_code notify(operation_result result) const
    {
        if (!completion) return {};
        return (*completion)(std::move(result));
    }
};

using chord_query = async_query<kvn::chord::chord_message>;
using query_ptr = std::shared_ptr<chord_query>;

// One block of the scalable allocator for the query and its counts; the calling thread's memory
// budget becomes the query's. Raises std::bad_alloc.
query_ptr make_async_query(kvn::chord::chord_message message, buffer_deque buffers, shared_completion completion,
                           std::shared_ptr<kvn::chord::chord_message> reply,
                           std::shared_ptr<network::client::query_watch> watch = {});

} // namespace kvn
