// Building and filing the requests of a batch of entry operations.

#include "kvn/alias.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/node_directory.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/compression.hpp"
#include "kvn/serialization/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kvn::client {

namespace {

using kvn::serialization::const_range;

// Returned for each argument this file refuses; prepare_operation also writes the finer kvn error
// code into the operation itself.
error_code invalid() noexcept { return make_generic_error(EINVAL); }

// Whether kinds 0 to 13 may address an alias that begins with the reserved bytes.
constexpr bool reserved_alias_allowed[14] = {true,  false, false, false, false, false, false,
                                             false, true,  false, false, false, false, true};

// Turns a C pointer and its 64-bit size into the byte range that the request builders and compress
// take.
const_range bytes_of(const void * p, std::uint64_t n) noexcept
{
    return const_range(static_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n));
}

// The alias bytes a key covers (with the NUL), or an empty range when the alias is refused.
struct checked_alias
{
    // The count alias_hash_size gives for the alias; a count of 0 or 1 means there is no usable
    // alias.
    std::size_t size{0};
    // True only when more than one byte was counted and the last counted byte is the NUL;
    // prepare_operation reports a count ending on any other byte as an alias that is too long.
    bool fits{false};
};

// A count of 3 whose third byte is NUL fits; a count of 1 never fits, even when that byte is NUL,
// so an empty alias is refused.
checked_alias check_alias(const char * alias) noexcept
{
    const std::size_t size = kvn::alias_hash_size(alias);
    return {size, size > 1 && alias[size - 1] == '\0'};
}

// What one operation's request is built with: the payloads it compresses stay in the deque.
class operation_request_builder
{
public:
    // Holds the compression mode, the already checked alias bytes and the deque that keeps every
    // buffer the request views point into; the deque must outlive the requests built here.
    operation_request_builder(std::int32_t compression, const_range alias, kvn::buffer_deque & owners)
        : _compression(compression), _alias(alias), _owners(owners)
    {
    }

    // On success out takes the serialized request for op's kind and an empty error comes back; on
    // a refusal or a builder error out is left untouched. Buffers that compress pushed before a
    // failure stay in the deque.
    error_code build(operation_request_view & out, const kvn_operation_t & op)
    {
        switch (op.type)
        {
        case kvn_op_blob_get:
            return push(out, make_get_request(op.blob_get.get_argument, op.blob_get.content_size, 0));
        case kvn_op_blob_put:
        case kvn_op_blob_update: {
            // content, content_size and expiry are the first three words.
            if (op.blob_get.content == nullptr || op.blob_get.content_size == 0) return invalid();
            const auto expiry = static_cast<std::int64_t>(op.words[2]);
            const const_range payload = compress(bytes_of(op.blob_get.content, op.blob_get.content_size));
            const auto [s, ns] = expiry_pair(expiry);
            // Put and update share the checks and the compression and differ only in the request
            // builder chosen.
            return push(out, op.type == kvn_op_blob_put ? make_operation_request_30(_alias, payload, s, ns)
                                                        : make_operation_request_31(_alias, payload, s, ns));
        }
        case kvn_op_blob_compare_and_swap: {
            const auto & f = op.blob_compare_and_swap;
            // Only the new content must be non-empty; an empty or null comparand goes on to
            // compress as an empty range.
            if (f.new_content == nullptr || f.new_content_size == 0) return invalid();
            // The comparand is compressed with the same mode as the new content, so both reach the
            // request in the same encoding.
            const const_range comparand = compress(bytes_of(f.comparand, f.comparand_size));
            const const_range payload = compress(bytes_of(f.new_content, f.new_content_size));
            const auto [s, ns] = expiry_pair(f.expiry);
            return push(out, make_operation_request_34(payload, comparand, s, ns));
        }
        case kvn_op_blob_get_and_update: {
            const auto & f = op.blob_get_and_update;
            if (f.new_content == nullptr || f.new_content_size == 0) return invalid();
            const const_range payload = compress(bytes_of(f.new_content, f.new_content_size));
            const auto [s, ns] = expiry_pair(f.expiry);
            return push(out, make_operation_request_32(payload, 0, s, ns));
        }
        case kvn_op_has_tag:
            // Only the tag is checked here; the request carries no tag bytes, because
            // run_operations folds the tag into the routing key instead.
            if (!check_alias(op.has_tag.tag).fits) return invalid();
            return push(out, build_request_message_2());
        case kvn_op_int_put:
        case kvn_op_int_update: {
            const auto value = static_cast<std::int64_t>(op.words[0]);
            const auto [s, ns] = expiry_pair(static_cast<std::int64_t>(op.words[1]));
            return push(out, op.type == kvn_op_int_put ? make_int_put_request(_alias, value, s, ns)
                                                       : make_int_update_request(_alias, value, s, ns));
        }
        case kvn_op_int_get: return push(out, make_get_request(0, 0, 1));
        case kvn_op_int_add: return push(out, make_int_add_request(op.int_add.addend));
        // Uses the same argument-free request as has_tag; the two differ only in the key
        // run_operations routes them by and the flag bit it adds for has_tag.
        case kvn_op_get_entry_type: return push(out, build_request_message_2());
        // Any kind below 14 that has no case above is refused here.
        default: return invalid();
        }
    }

private:
    // Compressed bytes are kept by the deque; plain ones are the caller's.
    const_range compress(const_range bytes)
    {
        kvn::payload_codec codec;
        codec.input = bytes.data();
        codec.input_size = bytes.size();
        codec.mode = _compression;
        kvn::compress_entry_payload(codec);
        // Only a buffer the codec allocated needs an owner; once in the deque the compressed bytes
        // live as long as the deque holds them.
        if (codec.buffer) _owners.push_back(codec.buffer);
        return const_range(codec.output, codec.output_size);
    }

    // A builder error is passed on without touching out; on success the message's buffer moves
    // into the deque, so the view stays valid after message is gone.
    error_code push(operation_request_view & out, serialized_request message)
    {
        if (message.error) return message.error;
        out.payload_kind = message.payload_kind;
        out.view = message.view;
        _owners.push_back(std::move(message.buffer));
        return {};
    }

    std::int32_t _compression;
    const_range _alias;
    kvn::buffer_deque & _owners;
};

} // namespace

// request is cleared first and again on any failure, so a caller never sees a half-filled view.
// bad_alloc from a builder or from the deque becomes out_of_memory, and buffers already pushed
// stay in owners.
error_code make_operation_request(operation_request_view & request, std::int32_t compression, const kvn_operation_t & op,
                                  const_range alias, kvn::buffer_deque & owners)
{
    request = {};
    // The unsigned cast makes a negative kind fail this same bound, which keeps every 14-entry
    // table indexed by kind in range.
    if (static_cast<std::uint32_t>(op.type) >= 14) return invalid();
    operation_request_builder builder(compression, alias, owners);
    try
    {
        const error_code ec = builder.build(request, op);
        if (ec) request = {};
        return ec;
    }
    catch (const std::bad_alloc &)
    {
        request = {};
        return kvn::serialization::out_of_memory_error();
    }
}

// Checks op's alias and kind, then builds the request into token.payload_owners. Each refusal
// writes a kvn error code to op.error as well as returning an error code.
error_code prepare_operation(std::int32_t compression, kvn_operation_t & op, transaction_token & token, kvn::id & key,
                             operation_request_view & request)
{
    request = {};
    const checked_alias alias = check_alias(op.alias);
    // The key is computed before the checks, so it is written even for an alias that is then
    // refused.
    key = kvn::alias_hash(op.alias);
    // A count of 0 or 1 holds no alias; a count that does not end on the NUL is handled below as
    // too long.
    if (alias.size <= 1)
    {
        op.error = kvn_e_invalid_argument;
        return invalid();
    }
    if (!alias.fits)
    {
        op.error = kvn_e_alias_too_long;
        return invalid();
    }
    const auto kind = static_cast<std::uint32_t>(op.type);
    // Two bytes are always there to compare: a count above 1 whose last byte is the NUL covers at
    // least one byte plus the NUL.
    const bool reserved = std::memcmp(op.alias, kvn::reserved_alias_prefix.data(), 2) == 0;
    // kind >= 14 is tested first so the table is never read past its end; a reserved alias with an
    // out-of-range kind is reported as reserved.
    if (reserved && (kind >= 14 || !reserved_alias_allowed[kind]))
    {
        op.error = kvn_e_reserved_alias;
        return invalid();
    }
    // The range includes the NUL, since the count checked above ends on it.
    const error_code ec = make_operation_request(request, compression, op, bytes_of(op.alias, alias.size),
                                                 token.payload_owners);
    // Builder errors, such as an unknown kind or an empty payload, become the operation's own
    // error as well.
    if (ec) op.error = local_api_error(ec);
    return ec;
}

// Prepares each operation and files its carrier request under the node that owns its key, keeping
// token.groups sorted by node id. request_id is the operation's index, which the reply collector
// uses to find the operation again. With stop_mode 1 the first failure returns at once and leaves
// already filed requests in the groups; otherwise the failed operation keeps its error and the
// rest go on.
error_code run_operations(std::int32_t compression, kvn_operation_t * operations, std::uint64_t count,
                          std::uint16_t flags, transaction_token & token, std::int32_t stop_mode)
{
    if (operations == nullptr || count == 0) return invalid();
    // Nothing is prepared or filed unless the ring is complete.
    if (token.nodes.empty() || !ring_is_complete(token.nodes)) return no_owner_error();
    try
    {
        const std::size_t node_count = token.nodes.size();
        // There can be at most one group per node, so this capacity keeps the inserts below from
        // reallocating.
        if (token.groups.capacity() < node_count) token.groups.reserve(node_count);
        for (std::uint64_t i = 0; i < count; ++i)
        {
            kvn_operation_t & op = operations[i];
            kvn::id key;
            operation_request_view request;
            if (const error_code ec = prepare_operation(compression, op, token, key, request))
            {
                if (stop_mode == 1) return ec;
                continue;
            }
            std::uint16_t request_flags = flags;
            if (op.type == kvn_op_has_tag)
            {
                // A has_tag request is routed by the link built from the tag's hash and the alias
                // key, not by the alias alone, and carries bit 0x4 besides the caller's flags.
                key = alias_entry::make_tag_link(kvn::alias_hash(op.has_tag.tag), key).id;
                request_flags = static_cast<std::uint16_t>(request_flags | 0x4);
            }
            const kvn::chord::arc * owner = ring_find_owner(token.nodes, key);
            if (owner == nullptr)
            {
                if (stop_mode == 1) return no_owner_error();
                // Not sent, so not done: an error the caller may have left at 0 must not read as success.
                op.error = local_api_error(no_owner_error());
                continue;
            }
            const kvn::id & node = owner->center.id;
            // Binary search for the node's group; a missing group is inserted at the place found,
            // so the vector stays sorted.
            auto it = std::lower_bound(token.groups.begin(), token.groups.end(), node,
                                       [](const node_group & g, const kvn::id & id) { return g.node < id; });
            if (it == token.groups.end() || it->node != node)
            {
                it = token.groups.insert(it, node_group{node, {}});
                // Reserves an even share: 10 operations over 4 nodes make each new group reserve 2
                // requests.
                it->requests.reserve(static_cast<std::size_t>(count / node_count));
            }
            kvn::chord::chord_carrier_request r;
            r.key = key;
            // operations_result_collector checks this index against count before it writes to any
            // operation.
            r.request_id = i;
            r.stamp = token.stamp;
            r.flags = request_flags;
            r.mode = 1;
            r.payload_kind = request.payload_kind;
            // The view points into token.payload_owners, which must outlive the filed requests.
            r.payload = request.view;
            it->requests.push_back(r);
        }
    }
    catch (const std::bad_alloc &)
    {
        // Operations filed before the failure stay in their groups.
        return kvn::serialization::out_of_memory_error();
    }
    return {};
}

} // namespace kvn::client
