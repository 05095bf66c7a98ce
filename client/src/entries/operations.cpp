/*
 * Reads the replies to a batch of entry operations back into the caller's kvn_operation_t array.
 * operations_result_collector walks one node's replies, finds each operation by its request_id and
 * picks a reader from operation_reply_readings by the operation's kind. Content is decompressed
 * and tracked under its own buffer or under the reply's shared buffer, so the pointers handed to
 * the caller stay valid; when any content was handed out, the operation array is registered with
 * the tracker too. The error helpers write one code to every listed operation or to every
 * operation.
 */
#include "kvn/client/entries/operations.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/compression.hpp"
#include "kvn/serialization/codec.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace kvn::client {

namespace {

using kvn::serialization::input_range;


// What one node group's reading has found so far.
struct collector_context
{
    tracker & results;
    // Set once any operation receives a non-null content pointer; it decides whether the operation
    // array is registered with the tracker.
    bool content_handed_out{false};
    // The error that stopped reading; results written before it stay in place.
    error_code result{};
    kvn_operation_t * operations;
    // The buffer holding the raw replies, and the owner of any content that needed no copy of its
    // own.
    const shared_buffer & owner;
    std::uint64_t count;
};

void read_status(kvn_operation_t & op, const kvn::protocol::result & r)
{
    // A success must carry no content; a status reply that carries content is marked invalid.
    if (r.error) op.error = remote_api_error(r.error);
    else op.error = r.content.empty() ? kvn_e_ok : kvn_e_invalid_reply;
}

void read_created_flag(kvn_operation_t & op, const kvn::protocol::result & r)
{
    // On success a non-zero value gives kvn_e_ok_created and zero gives plain kvn_e_ok.
    if (r.error) op.error = remote_api_error(r.error);
    else op.error = r.value != 0 ? kvn_e_ok_created : kvn_e_ok;
}

void read_integer(kvn_operation_t & op, const kvn::protocol::result & r)
{
    if (r.error)
    {
        op.error = remote_api_error(r.error);
        return;
    }
    // On error the result word is left as the caller set it.
    op.int_get.result = static_cast<std::int64_t>(r.value);
    op.error = kvn_e_ok;
}

void read_content(collector_context & c, kvn_operation_t & op, const kvn::protocol::result & r)
{
    // The content pointer and its size are the first two words of every kind that reads content.
    const void * content = nullptr;
    std::uint64_t size = 0;
    // On failure both words are zeroed so no stale pointer is left; on success a null pointer with
    // size 0 stands for empty content.
    if (hand_out_content(c.results, c.owner, r.content, &content, &size) != kvn_e_ok)
    {
        op.words[0] = 0;
        op.words[1] = 0;
        op.error = kvn_e_invalid_reply;
        return;
    }
    op.blob_get.content = content;
    op.blob_get.content_size = size;
    if (content != nullptr) c.content_handed_out = true;
    // The remote error is recorded even after content was handed out, so an operation may end with
    // both.
    op.error = remote_api_error(r.error);
}

void read_metadata(kvn_operation_t & op, const kvn::protocol::result & r)
{
    // 0 is a blob: an entry whose type was never read must not pass for one.
    kvn_entry_type_t entry_type = -1;
    if (r.error) op.error = remote_api_error(r.error);
    else if (r.content.empty()) op.error = kvn_e_invalid_reply;
    else
    {
        // The leading fields are read only to reach the type byte at the end; any short or
        // malformed read leaves entry_type at -1 and becomes the operation's error.
        input_range in(r.content);
        kvn::serialization::const_range alias;
        std::uint64_t number = 0;
        std::uint8_t flag = 0;
        kvn::uuid first;
        kvn::uuid second;
        error_code ec = kvn::serialization::read_bytes(in, alias);
        if (!ec) ec = kvn::serialization::read_varint(in, number);
        if (!ec) ec = kvn::serialization::read_byte(in, flag);
        if (!ec) ec = kvn::serialization::read_id_record(in, first);
        if (!ec) ec = kvn::serialization::read_id_record(in, second);
        std::uint8_t type = 0;
        if (!ec) ec = kvn::serialization::read_byte(in, type);
        if (!ec) entry_type = to_c_entry_type(type);
        op.error = local_api_error(ec);
    }
    op.get_entry_type.entry_type = entry_type;
}

// Reads one reply into the operation it names; true to stop reading the node's replies.
bool read_operation_result(collector_context & c, const kvn::chord::chord_carrier_reply & reply)
{
    // An id outside the batch stops reading this node's replies with EINVAL; operations read
    // before it keep their results.
    if (reply.request_id >= c.count)
    {
        c.result = make_generic_error(EINVAL);
        return true;
    }
    kvn_operation_t & op = c.operations[reply.request_id];
    const auto kind = static_cast<std::uint32_t>(op.type);
    // This bound keeps the 14-entry table from being read past its end.
    if (kind > 13)
    {
        c.result = make_generic_error(EINVAL);
        return true;
    }
    switch (operation_reply_readings[kind])
    {
    case reply_reading::status:
    case reply_reading::tag_status: read_status(op, reply.result); return false;
    case reply_reading::created_flag: read_created_flag(op, reply.result); return false;
    case reply_reading::integer: read_integer(op, reply.result); return false;
    case reply_reading::content: read_content(c, op, reply.result); return false;
    case reply_reading::metadata: read_metadata(op, reply.result); return false;
    // A stop kind ends reading of the node's remaining replies without setting an error.
    case reply_reading::stop: return true;
    }
    // Reached only for a reading value that none of the cases above names.
    return true;
}

} // namespace

const reply_reading operation_reply_readings[14] = {
    reply_reading::content,      reply_reading::status,       reply_reading::created_flag, reply_reading::status,
    reply_reading::content,      reply_reading::content,      reply_reading::stop,         reply_reading::stop,
    reply_reading::tag_status,   reply_reading::status,       reply_reading::created_flag, reply_reading::integer,
    reply_reading::integer,      reply_reading::metadata,
};

// Several kernel types fold into one C type, so 2 and 4 both give 2; an unlisted value gives -1,
// the same value read_metadata keeps for a type it could not read.
kvn_entry_type_t to_c_entry_type(std::uint8_t kernel_type) noexcept
{
    switch (kernel_type)
    {
    case 0: return 0;
    case 1: return 1;
    case 2: case 4: return 2;
    case 5: case 7: return 3;
    case 8: case 9: return 4;
    case 17: return 5;
    case 18: return 6;
    default: return -1;
    }
}

// stamp is written only when the reply has no error; a reply with content is still refused, but
// its stamp has been kept.
translated_error check_operation_reply(const kvn::protocol::result & reply, kvn::uuid & stamp)
{
    if (reply.error) return {reply.error, remote_api_error(reply.error)};
    stamp = reply.stamp;
    if (!reply.content.empty()) return {error_code(4, network_category()), kvn_e_invalid_reply};
    return {error_code{}, kvn_e_ok};
}

kvn_error_t hand_out_content(tracker & results, const shared_buffer & reply_owner, kvn::serialization::const_range content,
                             const void ** content_out, std::uint64_t * size_out)
{
    *content_out = nullptr;
    *size_out = 0;
    // Empty content is a success with a null pointer and a zero size.
    if (content.empty()) return kvn_e_ok;
    try
    {
        kvn::payload_codec codec;
        codec.input = content.data();
        codec.input_size = content.size();
        kvn::decompress_entry_payload(codec);
        // A payload that decompresses to nothing also hands out a null pointer.
        if (codec.output_size == 0) return kvn_e_ok;
        // Output in a fresh buffer is tracked under that buffer; otherwise it points into the
        // reply and is tracked under the reply's owner, so the reply outlives the pointer.
        results.track(codec.output, codec.buffer ? shared_buffer(codec.buffer) : reply_owner);
        *content_out = codec.output;
        *size_out = codec.output_size;
        return kvn_e_ok;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

error_code operations_result_collector(tracker & results, kvn_operation_t * operations, std::uint64_t count,
                                       const kvn::chord::carrier_replies & replies, const shared_buffer & owner)
{
    collector_context c{results, false, {}, operations, owner, count};
    for (const auto & reply : replies)
    {
        if (read_operation_result(c, reply)) break;
    }
    // Registered once per call, after all replies, and only when some content was handed out.
    if (c.content_handed_out) results.insert<tracked_kind::operations>(operations, count);
    return c.result;
}

void set_listed_operation_errors(kvn_operation_t * operations, std::uint64_t count,
                                 const kvn::chord::carrier_requests & requests, kvn_error_t code) noexcept
{
    if (operations == nullptr) return;
    for (const auto & r : requests)
    {
        // Ids at or past count are skipped instead of being written.
        if (r.request_id < count) operations[r.request_id].error = code;
    }
}

void set_operation_errors(kvn_operation_t * operations, std::uint64_t count, kvn_error_t code) noexcept
{
    if (operations == nullptr) return;
    for (std::uint64_t i = 0; i < count; ++i) operations[i].error = code;
}

} // namespace kvn::client
