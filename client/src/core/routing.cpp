// Requests routed to the node that owns their key, and the entry get.

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/routing.hpp"

#include "kvn/compression.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"

#include "ring_ids.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <typeinfo>
#include <variant>

namespace kvn::client {

namespace {

using lock_type = node_directory::mutex_type::scoped_lock;


error_code chord_error(int v) noexcept { return error_code(v, chord_category()); }

// Each request gets at most three rounds, each a lookup plus an exchange.
constexpr int max_attempts = 3;
constexpr std::size_t max_replica_candidates = 5;

// Forgets a node that failed or answered wrongly, so the next lookup of its keys asks the ring
// again.
void erase_node(handle & h, const kvn::id & id)
{
    lock_type lock(h.directory().mutex(), true);
    h.directory().erase_node(id);
}

using detail::next_id;

} // namespace

// The directory mutex is held for the whole lookup, including any network query it makes.
located_node locate_owner(handle & h, const kvn::id & key, std::uint16_t flags, bool refresh)
{
    lock_type lock(h.directory().mutex(), true);
    return h.directory().find_node(key, flags, refresh);
}

// Picks among the owner and its successors. The count is the replication factor bounded to 1..5: 0
// gives 1, 3 gives 3 and 8 gives 5. If a successor lookup fails, the walk stops and keeps the
// candidates it already has.
located_node locate_replica(handle & h, const kvn::id & key, std::uint16_t flags, bool refresh)
{
    const std::size_t wanted = std::min<std::size_t>(std::max<std::uint32_t>(h.replication_factor(), 1), max_replica_candidates);

    located_node owner = locate_owner(h, key, flags, refresh);
    if (owner.error) return owner;

    const auto reference = kvn::network::ipv4_value_of(h.ring().local_endpoint().address());

    struct candidate
    {
        kvn::chord::node_info node;
        std::uint32_t weight;
    };
    std::array<candidate, max_replica_candidates> candidates{};
    std::size_t count = 0;
    kvn::chord::node_info current = owner.node;
    for (;;)
    {
        // Back at the owner: the ring has fewer nodes than wanted.
        if (count > 0 && current.id == candidates[0].node.id) break;
        // Candidates are weighted by how the client's own local address matches theirs; a negative
        // affinity counts as 0.
        const int affinity = kvn::network::address_affinity(reference, current.endpoint.address());
        candidates[count++] = candidate{current, static_cast<std::uint32_t>(std::max(affinity, 0))};
        if (count == wanted) break;
        // Each step tries the cache before the network and never forces a refresh.
        const located_node next = locate_owner(h, next_id(current.id), flags, false);
        if (next.error) break;
        current = next.node;
    }

    located_node chosen;
    chosen.node = candidates[0].node;
    if (count == 1) return chosen;

    // With weights 3, 0 and 1 the sum is 4: draws 0 to 2 pick the first candidate and a draw of 3
    // picks the third. A draw not below the sum, as when every weight is 0, matches no candidate,
    // so the owner stays chosen.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += candidates[i].weight;
    std::uint32_t draw = weighted_pick_draw([&h] { return h.next_node_choice(); }, sum);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (draw < candidates[i].weight)
        {
            chosen.node = candidates[i].node;
            return chosen;
        }
        draw -= candidates[i].weight;
    }
    return chosen;
}

// A carrier reply succeeds. An arc means the node does not own the key, so the arc is cached and
// the caller retries. A result with an error drops the node and retries only for chord error 2. A
// result with content, or any other kind of reply, drops the node and gives chord error 4.
error_code result_from_reply(reply_context & context, const kvn::chord::chord_message & reply)
{
    handle & h = context.owner;
    const kvn::chord::node_info & node = context.node;
    return std::visit(
        [&](const auto & alternative) -> error_code {
            using type = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<type, kvn::chord::chord_carrier_reply>)
            {
                return {};
            }
            else if constexpr (std::is_same_v<type, kvn::chord::arc>)
            {
                // The node does not own the key: learn its answer and ask again.
                {
                    lock_type lock(h.directory().mutex(), true);
                    if (kvn::chord::is_valid(alternative)) h.directory().insert_arc(alternative);
                }
                context.retry = true;
                return chord_error(2);
            }
            else if constexpr (std::is_same_v<type, kvn::protocol::result>)
            {
                if (alternative.error)
                {
                    erase_node(h, node.id);
                    context.retry = alternative.error == chord_error(2);
                    return alternative.error;
                }
                if (!alternative.content.empty())
                {
                    log::write(log::level::error, "unexpected content from remote node {}",
                               kvn::network::endpoint_to_string(node.endpoint));
                    erase_node(h, node.id);
                    return chord_error(4);
                }
                return {};
            }
            else
            {
                log::write(log::level::error, "unexpected answer from {}: {}", kvn::network::endpoint_to_string(node.endpoint),
                           boost::core::demangle(typeid(type).name()));
                erase_node(h, node.id);
                return chord_error(4);
            }
        },
        reply.as_variant());
}

operation_result send_to_responsible_node(handle & h, locator locate, const kvn::id & key, const kvn::uuid & stamp,
                                          std::uint16_t flags, const get_parameters & parameters,
                                          kvn::chord::chord_message & reply)
{
    // Builds the same entry get carrier whatever node is targeted.
    return send_to_responsible_node(
        h, locate, key, flags,
        [&](const kvn::chord::node_info &) {
            return make_entry_get_carrier_request(key, parameters, 0, stamp, flags, kvn::chord::node_info{}, 1);
        },
        reply);
}

// Runs up to max_attempts rounds of locate, build and send. A failed lookup, a failed send or a
// reply asking for a retry makes the next lookup refresh, and a failed send also drops the node. A
// build error returns at once. Otherwise the last outcome is returned, error or not.
operation_result send_to_responsible_node(handle & h, locator locate, const kvn::id & key, std::uint16_t flags,
                                          const entry_builder & build, kvn::chord::chord_message & reply)
{
    operation_result last;
    bool refresh = false;
    for (int attempt = 0; attempt < max_attempts; ++attempt)
    {
        const located_node target = locate(h, key, flags, refresh);
        if (target.error)
        {
            last = operation_result(target.error);
            refresh = true;
            continue;
        }

        const built_carrier_request built = build(target.node);
        if (built.error) return operation_result(built.error);

        // Cleared on each attempt so that a reply left from an earlier attempt is never read.
        reply = kvn::chord::chord_message{};
        operation_result sent =
            h.ring().request(target.node.endpoint, "client request", kvn::chord::chord_message(built.request), reply);
        if (sent.error)
        {
            erase_node(h, target.node.id);
            last = std::move(sent);
            refresh = true;
            continue;
        }

        reply_context context{h, target.node, false};
        last = operation_result(result_from_reply(context, reply), std::move(sent.reply));
        if (!context.retry) break;
        refresh = true;
    }
    return last;
}

kvn_error_t entry_get_request::decode_content(kvn::serialization::const_range content)
{
    return hand_out_content(owner.tracker(), buffer, content, content_out, length_out);
}

kvn_error_t entry_get_request::decode_reply(const kvn::protocol::result & result)
{
    // The stamp is kept even on failure, and a decoding error takes precedence over the remote
    // node's error.
    stamp = result.stamp;
    if (const kvn_error_t decoded = decode_content(result.content)) return decoded;
    return remote_api_error(result.error);
}

kvn_error_t ready_to_send(handle & h)
{
    if (!is_valid_handle(&h)) return kvn_e_invalid_handle;
    // A handle that is not connected reconnects first, and the reconnect's result, success
    // included, is returned.
    if (!h.connected()) return h.reconnect();
    return kvn_e_ok;
}

const kvn::chord::chord_carrier_reply * carrier_reply_of(handle & h, const kvn::chord::chord_message & reply,
                                                          kvn_error_t & code)
{
    if (const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant())) return carried;
    // A reply that is not a carrier reply empties both broker pools and the handle's directory
    // before the error is reported.
    h.broker().asynchronous_pool().clear();
    h.broker().synchronous_pool().clear();
    h.clear_directory();
    code = unexpected_message_error(reply).second;
    return nullptr;
}

kvn_error_t run_request(handle & h, const routed_request & request, entry_get_request & sink)
{
    if (const kvn_error_t e = ready_to_send(h)) return e;

    kvn::chord::chord_message reply;
    operation_result sent =
        send_to_responsible_node(h, request.locate, request.key, request.stamp, request.flags, request.parameters, reply);
    if (sent.error) return local_api_error(sent.error);

    kvn_error_t code = kvn_e_ok;
    const auto * carried = carrier_reply_of(h, reply, code);
    if (carried == nullptr) return code;
    // The sink holds the reply's buffer, which decode_content hands to the tracker together with
    // the content.
    sink.buffer = std::move(sent.reply);
    return sink.decode_reply(carried->result);
}

routed_request replica_request(const kvn::id & key, std::uint16_t flags, const get_parameters & parameters) noexcept
{
    // Adds flag value 2 and lets any replica serve; owner_request keeps flags as given and always
    // asks the owner.
    return routed_request{key, static_cast<std::uint16_t>(flags | 2u), kvn::uuid{}, parameters, &locate_replica};
}

routed_request owner_request(const kvn::id & key, std::uint16_t flags, const get_parameters & parameters) noexcept
{
    return routed_request{key, flags, kvn::uuid{}, parameters, &locate_owner};
}

} // namespace kvn::client

kvn_error_t kvn_blob_get(kvn_handle_t h, const kvn::id * key, const void ** content, std::uint64_t * content_length,
                         std::uint64_t first_argument, std::uint64_t second_argument)
{
    using namespace kvn::client;
    // The handle is checked before anything touches it, and a null key or null output pointer is
    // refused.
    if (!is_valid_handle(h)) return kvn_e_invalid_handle;
    if (key == nullptr || content == nullptr || content_length == nullptr) return kvn_e_invalid_argument;

    const get_parameters parameters{first_argument, second_argument, 0};
    entry_get_request sink{*h, content, content_length, kvn::uuid{}, nullptr};
    // Tried on a replica first; when the replication factor is above 1, a failure is retried at
    // the owner with the same sink.
    kvn_error_t result = run_request(*h, replica_request(*key, 0, parameters), sink);
    if (result != kvn_e_ok && h->replication_factor() > 1)
        result = run_request(*h, owner_request(*key, 0, parameters), sink);
    // The tracker keeps what it needs; the sink's own hold on the reply goes now.
    sink.buffer.reset();
    return result;
}
