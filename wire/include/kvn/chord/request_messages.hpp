#pragma once

// Request messages: the payload that a carrier request carries to a node.
//
// A request message is its u16 message id (little-endian), then its fields in the codec's
// encodings. A writer formats the id and the numbers into a scratch area of the message's fixed
// size, references byte strings where they lie, and copies the whole into one shared buffer; the
// carrier request's `payload` is then a view of that buffer, which the request's builder keeps
// alive until the send completes.
//
// Examples: the node status request is the two bytes 15 00; the replication-factor request is
// 17 00 02.

#include "kvn/buffer.hpp"
#include "kvn/serialization/codec.hpp"

#include <cstdint>
#include <new>
#include <utility>

namespace kvn::client {

using kvn::serialization::const_range;

// Message ids of the requests the client sends.
enum class request_message : std::uint16_t
{
    entry_get = 1,
    entry_metadata = 2,
    transaction_state = 8,
    prefix_get = 10,
    prefix_count = 15,
    node_status = 21,
    get_replication_factor = 23,
    batch_operation_30 = 30, // operation type 1
    batch_operation_31 = 31, // operation type 2
    batch_operation_32 = 32, // operation type 5, and the find path of the query engine
    batch_operation_34 = 34, // operation type 4
    batch_operation_70 = 70, // operation type 9
    batch_operation_71 = 71, // operation type 10
    batch_operation_72 = 72, // operation type 12
    ts_aggregate_blob = 113,
    ts_aggregate_double = 114,
    ts_ranges = 115,
    ts_column_lookup = 116,
    column_list = 117,
    ts_aggregate_int64 = 121,
    ts_aggregate_timestamp = 123,
    ts_expression = 124,
    ts_ranges_with_bitmaps = 125,
    ts_bitmap_aggregation = 126,
};

// The `payload_kind` of a carrier request that carries the message. Bit 1 (value 2) means the
// request does not write its key. 0 for the messages whose class their own builders decide.
constexpr std::uint64_t request_payload_kind(request_message id) noexcept
{
    switch (id)
    {
    case request_message::entry_get:
    case request_message::prefix_get:
    case request_message::prefix_count:
        return 6;
    case request_message::entry_metadata:
    case request_message::node_status:
    case request_message::get_replication_factor:
    case request_message::ts_column_lookup:
    case request_message::column_list:
        return 2;
    case request_message::transaction_state:
    case request_message::batch_operation_30:
    case request_message::batch_operation_31:
    case request_message::batch_operation_32:
    case request_message::batch_operation_34:
    case request_message::batch_operation_70:
    case request_message::batch_operation_71:
    case request_message::batch_operation_72:
        return 5;
    default:
        return 0;
    }
}

// The output of a request message writer. On failure (generic 12: the buffer could not be sized)
// `buffer` and `view` are empty.
struct serialized_request
{
    kvn::shared_buffer buffer;
    std::uint64_t payload_kind{0};
    const_range view{};
    error_code error{};
};

// Copies the pieces of a written message into a new shared buffer of their total size.
template <std::size_t N>
serialized_request finish_request(const kvn::serialization::bounded_gather_buffers<N> & pieces, std::uint64_t payload_kind)
{
    serialized_request result;
    result.payload_kind = payload_kind;
    const std::size_t total = pieces.total_size();
    kvn::writable_shared_buffer buffer;
    try
    {
        buffer = kvn::allocate_shared_buffer(total);
    }
    catch (const std::bad_alloc &)
    {
        result.error = kvn::serialization::out_of_memory_error();
        return result;
    }
    if (buffer->size() != total)
    {
        result.error = kvn::serialization::out_of_memory_error();
        return result;
    }
    kvn::serialization::copy_pieces(pieces.pieces(), buffer->data());
    result.view = buffer->view();
    result.buffer = std::move(buffer);
    return result;
}

// The (seconds, nanoseconds) pair of an expiry given in milliseconds: 0 gives (0, 0), -1 gives
// (0, 2^64 - 1), any other m gives (m / 1000, (m mod 1000) * 1,000,000) with truncating division.
std::pair<std::uint64_t, std::uint64_t> expiry_pair(std::int64_t milliseconds) noexcept;

// 1: two values passed through from the caller, then a byte (0, or 1 for operation type 11).
serialized_request make_get_request(std::uint64_t first, std::uint64_t second, std::uint8_t flag);

// 8: the transaction state asked for.
serialized_request make_transaction_state_request(std::uint8_t state);

// A message whose payload is its id alone (21 is 15 00), in the payload kind of the id.
serialized_request write_request_buffer(request_message id);

// 21: the id alone (15 00).
serialized_request make_node_status_request();

// 23: the id and its argument byte (the client sends 2: 17 00 02).
serialized_request make_replication_factor_request(std::uint8_t argument = 2);

// 30 and 31: alias (with its trailing NUL, counted in its length), content, expiry pair.
// The byte strings are copied into the message's buffer; the caller's bytes need not outlive it.
serialized_request make_operation_request_30(const_range alias, const_range content, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds);
serialized_request make_operation_request_31(const_range alias, const_range content, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds);
// 32: content, a byte (0), expiry pair.
serialized_request make_operation_request_32(const_range content, std::uint8_t flag, std::uint64_t expiry_seconds,
                                             std::uint64_t expiry_nanoseconds);
// 34: content, second content, expiry pair.
serialized_request make_operation_request_34(const_range content, const_range second_content,
                                             std::uint64_t expiry_seconds, std::uint64_t expiry_nanoseconds);

// 70 and 71: alias (with its NUL), the raw signed 64-bit value, expiry pair.
serialized_request make_int_put_request(const_range alias, std::int64_t value, std::uint64_t expiry_seconds,
                                        std::uint64_t expiry_nanoseconds);
serialized_request make_int_update_request(const_range alias, std::int64_t value, std::uint64_t expiry_seconds,
                                           std::uint64_t expiry_nanoseconds);
// 72: the raw signed 64-bit addend and the expiry pair of "never" (0, 2^64 - 1).
serialized_request make_int_add_request(std::int64_t addend);
// 2: the id alone (02 00); the entry is the carrier request's key. Payload kind 2.
serialized_request build_request_message_2();
// 117: the id alone (75 00); the table is the carrier request's key. Payload kind 2.
serialized_request make_column_list_request();

// 10: prefix, affix kind, 0, the largest count wanted, flag (80 true, 04 false).
serialized_request make_prefix_get_request(const_range prefix, std::uint8_t kind, std::uint64_t max_count, bool flag);
// 15: prefix, affix kind, bound, two flags.
serialized_request make_prefix_count_request(const_range prefix, std::uint8_t kind, std::uint64_t bound, bool first,
                                             bool second);

} // namespace kvn::client
