#pragma once

// What the batch dispatch needs of a batch of entry operations: writing the outcome of a node's
// replies, or of a failure, into the caller's array of operations.
//
// Replies are matched to operations only by the operation index they carry (the index sent in the
// carrier request), never by their position.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/c_records.hpp"
#include "kvn/client/core/tracker.hpp"
#include "kvn/network/async_query.hpp"

#include <cstdint>
#include <utility>

namespace kvn::client {

// How the reply of each operation kind is read (the reply reading of the kind).
enum class reply_reading : std::uint32_t
{
    status = 0,
    tag_status = 1,
    content = 2,
    integer = 3,
    stop = 4,
    metadata = 5,
    created_flag = 6,
};

// Reading of kinds 0 to 13, indexed by the kind.
extern const reply_reading operation_reply_readings[14];

// The reply check of an operation whose reply carries no content: the reply's error (translated as
// a node's), else its stamp is copied out and a non-empty content gives network error 4
// (kvn_e_invalid_reply); else success.
translated_error check_operation_reply(const kvn::protocol::result & reply, kvn::uuid & stamp);

// Reads one node's replies into the operations they name, in the order received, and stops at a
// reply naming an index not below `count` or an operation of a kind outside 0 to 13 (generic 22).
// When some operation received content, the array is recorded in the tracker (kind 3) so that its
// release also releases the contents. Failures of single operations stay in their `error`.
error_code operations_result_collector(tracker & results, kvn_operation_t * operations, std::uint64_t count,
                                       const kvn::chord::carrier_replies & replies, const shared_buffer & owner);

// The kernel's entry type as the C interface names it.
kvn_entry_type_t to_c_entry_type(std::uint8_t kernel_type) noexcept;

// Hands an entry's content out through the tracker: decompressed when it was stored compressed, else
// a view into `reply_owner`, which the tracker then keeps. Null and 0 for an empty content.
kvn_error_t hand_out_content(tracker & results, const shared_buffer & reply_owner, kvn::serialization::const_range content,
                             const void ** content_out, std::uint64_t * size_out);

// Sets the error of every operation whose index a request of the list carries (when below count).
void set_listed_operation_errors(kvn_operation_t * operations, std::uint64_t count,
                                 const kvn::chord::carrier_requests & requests, kvn_error_t code) noexcept;
// Sets the error of all count operations.
void set_operation_errors(kvn_operation_t * operations, std::uint64_t count, kvn_error_t code) noexcept;

class transaction_token;

// The request of one operation: its class, and the serialized message (kept in the token's deque).
struct operation_request_view
{
    std::uint64_t payload_kind{0};
    kvn::serialization::const_range view{};
};

// Checks the operation's alias, fills its key and builds its request, whose buffers go into the
// token's deque. On failure also writes the operation's `error`; the result is then generic 22
// for a refused alias, else the builder's error.
error_code prepare_operation(std::int32_t compression, kvn_operation_t & op, transaction_token & token,
                             kvn::id & key, operation_request_view & request);

// The request of the operation's kind into the view (all zero on failure); generic 22 for kinds 3,
// 6, 7, 14 and above (negative too), a missing content or a bad tag.
error_code make_operation_request(operation_request_view & request, std::int32_t compression, const kvn_operation_t & op,
                                  kvn::serialization::const_range alias, kvn::buffer_deque & owners);

// Prepares every operation, finds its owner on the token's ring and files its carrier request into
// the owner's group (request id = the operation's index; flag 4 added for has-tag, whose key is the
// tag link's id). With stop mode 1 the first operation that cannot be prepared or routed ends the
// call with its error. Otherwise an operation that no node owns is not sent and gets the error of
// an unstable cluster, so that it never reads as done. Generic 22 for no operations, chord 1 for
// an empty or broken ring.
error_code run_operations(std::int32_t compression, kvn_operation_t * operations, std::uint64_t count,
                          std::uint16_t flags, transaction_token & token, std::int32_t stop_mode);

} // namespace kvn::client
