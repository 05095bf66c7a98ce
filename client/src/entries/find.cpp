/*
 * Implements queries that span the ring: prefix listing and counting, tag membership, and
 * translation of entry ids to aliases. Listing and counting walk the ring from the first arc, put
 * one request per node, or one per prefix per node, into id-ordered groups and dispatch them as
 * one carrier batch. A batch policy's handle_reply then folds each node's replies into shared data
 * under a lock. Listed records are sorted, merged into find_result without duplicates, and exposed
 * as a C array by make_alias_array. find_tagged chains these steps: check the tag's type, list its
 * link aliases, parse entry ids from them, and translate the ids back to aliases.
 */
#include "kvn/client/entries/find.hpp"

#include "kvn/alias.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/batch.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/node_directory.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/serialization/errors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

namespace kvn::client {

namespace {

namespace ser = kvn::serialization;


constexpr std::uint16_t metadata_flags = 0x20;
constexpr std::uint8_t tag_entry_type = 5;

std::string_view text_of(const kvn::alias & a) noexcept { return a.as_string_view(); }

// Byte order over the shorter length (the NUL ends every alias), then the type.
bool record_less(const typed_alias & a, const typed_alias & b) noexcept
{
    // For "ab" and "abc", memcmp over two bytes is equal, so the shorter sorts first; records with
    // the same text are ordered by type.
    const auto x = text_of(a.alias);
    const auto y = text_of(b.alias);
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0) return c < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a.type < b.type;
}

bool record_equal(const typed_alias & a, const typed_alias & b) noexcept
{
    // Two records are equal exactly when neither is less under record_less, so std::unique after
    // sorting removes repeated text and type pairs while keeping the same text under different
    // types.
    return a.type == b.type && text_of(a.alias) == text_of(b.alias);
}

// An empty alias fails, as does one whose last byte is not zero.
bool alias_ends_with_nul(const kvn::alias & a) noexcept { return a.size() > 0 && a.data()[a.size() - 1] == 0; }

bool not_found(const error_code & ec) noexcept
{
    // Value 1 counts only in the kernel or persistence category; value 1 in any other category is
    // a real error.
    return ec.value() == 1 && (ec.category() == kernel_category() || ec.category() == persistence_category());
}

// Appends one node's sorted records and merges them with those already there.
void merge_affix_records(find_result & result, typed_alias_vector & records)
{
    // The existing entries are already sorted by earlier merges, which inplace_merge requires; the
    // new records are sorted here. std::unique keeps the first of each equal run.
    std::stable_sort(records.begin(), records.end(), record_less);
    auto & e = result.entries;
    const auto middle = static_cast<std::ptrdiff_t>(e.size());
    for (auto & r : records) e.push_back(std::move(r));
    std::inplace_merge(e.begin(), e.begin() + middle, e.end(), record_less);
    e.erase(std::unique(e.begin(), e.end(), record_equal), e.end());
}

kvn::id plus_one(kvn::id id) noexcept
{
    // Steps the id by kvn::id{1, 0, 0, 0}, so ring_find_owner on the result reaches the next node
    // rather than the current one.
    id += kvn::id{1, 0, 0, 0};
    return id;
}

// One group per node of the ring: from the first arc, each node's successor is the owner of its
// id plus one, until the walk is back at the first node.
template <typename Add>
kvn_error_t walk_ring(transaction_token & token, Add && add)
{
    // position counts the nodes in visit order from 0. Meeting a node twice before returning to
    // the first ends the walk with kvn_e_internal_local, which also bounds the loop. With nodes A,
    // B and C, the groups are A(0), B(1) and C(2), then the owner of C's successor is A and the
    // walk stops. An error from add leaves the groups built so far in place.
    if (token.nodes.empty()) return kvn_e_unstable_cluster;
    const kvn::chord::node_info first = token.nodes.front().center;
    kvn::chord::node_info current = first;
    std::uint64_t position = 0;
    for (;;)
    {
        auto it = std::lower_bound(token.groups.begin(), token.groups.end(), current.id,
                                   [](const node_group & g, const kvn::id & id) { return g.node < id; });
        if (it != token.groups.end() && it->node == current.id) return kvn_e_internal_local;
        it = token.groups.insert(it, node_group{current.id, {}});
        if (const kvn_error_t e = add(*it, current, position++)) return e;
        const kvn::chord::arc * next = ring_find_owner(token.nodes, plus_one(current.id));
        if (next == nullptr) return kvn_e_unstable_cluster;
        current = next->center;
        if (current.id == first.id) return kvn_e_ok;
    }
}

// A request of the ring walk: addressed to the node itself (its id as the key), outside any
// transaction, with the flags the nodes expect of a ring-wide search.
constexpr std::uint16_t ring_walk_flags = 8;

// Fields not set here keep their default values.
kvn::chord::chord_carrier_request walk_request(const kvn::chord::node_info & node, std::uint64_t request_id,
                                               std::uint64_t payload_kind, ser::const_range payload) noexcept
{
    kvn::chord::chord_carrier_request r;
    r.key = node.id;
    r.request_id = request_id;
    r.flags = ring_walk_flags;
    r.payload_kind = payload_kind;
    r.payload = payload;
    return r;
}

kvn_error_t dispatch_result(handle & h, const error_code & ec)
{
    const kvn_error_t code = local_api_error(ec);
    // Codes whose top four bits match kvn_e_origin_connection also drop the handle's cached
    // directory.
    if ((code & 0xF0000000u) == kvn_e_origin_connection) h.clear_directory();
    return code;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Found entries and tag links

find_result::~find_result() { scalable_free(aliases); }

// Any previous array is freed first. At least one slot is allocated, so an empty result still gets
// a non-null array. Each slot holds the address of an alias's bytes inside entries, not a copy of
// the text.
kvn_error_t find_result::make_alias_array()
{
    scalable_free(aliases);
    aliases = static_cast<const char **>(scalable_malloc(std::max<std::size_t>(entries.size(), 1) * sizeof(char *)));
    if (aliases == nullptr) return kvn_e_no_memory_local;
    for (std::size_t i = 0; i < entries.size(); ++i)
        aliases[i] = reinterpret_cast<const char *>(entries[i].alias.data());
    return kvn_e_ok;
}

std::vector<kvn::id> parse_tag_links(const typed_alias_vector & links)
{
    // Each success fills the next free slot and a failed parse leaves it to be overwritten, so
    // with three links and an unparseable middle one, two ids remain after the resize.
    std::vector<kvn::id> ids(links.size());
    std::size_t parsed = 0;
    for (const auto & link : links)
    {
        const auto text = text_of(link.alias);
        if (kvn::parse_tag_link(text.data(), text.data() + text.size(), ids[parsed]))
            ++parsed;
        else
            log::write(log::level::warning, "*** cannot parse tag link {}", text);
    }
    ids.resize(parsed);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Entry metadata and id translation

error_code read_entry_metadata(ser::input_range & in, entry_metadata & out) noexcept
{
    // The fields are read in wire order: alias, a varint, a byte, two id records, then the type.
    // Only the alias and type are kept; the rest are read to advance the range. The first failing
    // read stops the decode and leaves out partly filled.
    std::uint64_t number = 0;
    std::uint8_t flag = 0;
    kvn::uuid first, second;
    if (auto ec = ser::read_alias(in, out.alias)) return ec;
    // Every alias travels with its NUL: one without it would be read past its end as text.
    if (!alias_ends_with_nul(out.alias)) return ser::make_error(ser::errc::inconsistent_result);
    if (auto ec = ser::read_varint(in, number)) return ec;
    if (auto ec = ser::read_byte(in, flag)) return ec;
    if (auto ec = ser::read_id_record(in, first)) return ec;
    if (auto ec = ser::read_id_record(in, second)) return ec;
    return ser::read_byte(in, out.type);
}

kvn_error_t read_metadata_reply(const kvn::chord::chord_carrier_reply & reply, entry_metadata & out)
{
    // A remote error takes precedence over the content; a reply without error or content is
    // invalid.
    if (reply.result.error) return remote_api_error(reply.result.error);
    if (reply.result.content.empty()) return kvn_e_invalid_reply;
    ser::input_range in(reply.result.content);
    return local_api_error(read_entry_metadata(in, out));
}

// Only a transaction in the open state is accepted, so one in open_with_changes also gets
// kvn_e_conflict. A single request goes to the id's owner on the transaction's ring with its
// stamp. The type is 0 on every failure.
std::pair<std::uint8_t, kvn_error_t> get_entry_metadata(handle & h, transaction & t, const kvn::id & id)
{
    if (t.state() != transaction::open) return {0, kvn_e_conflict};
    const routing_part & routing = t.routing();
    const kvn::chord::arc * owner = ring_find_owner(routing.nodes, id);
    if (owner == nullptr) return {0, kvn_e_unstable_cluster};
    built_carrier_request built = make_carrier_request(build_request_message_2(), id, 0, routing.stamp, metadata_flags,
                                                       kvn::chord::node_info{}, 1);
    if (built.error) return {0, local_api_error(built.error)};
    kvn::chord::chord_message reply;
    const operation_result sent = h.send_client_request(owner->center, kvn::chord::chord_message(built.request), reply);
    if (sent.error) return {0, local_api_error(sent.error)};
    if (const auto * r = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant()))
    {
        entry_metadata m;
        const kvn_error_t code = read_metadata_reply(*r, m);
        return {code == kvn_e_ok ? m.type : std::uint8_t{0}, code};
    }
    // A reply that is not a carrier reply clears both connection pools and the directory before
    // its error is returned.
    h.broker().synchronous_pool().clear();
    h.broker().asynchronous_pool().clear();
    h.clear_directory();
    return {0, unexpected_message_error(reply).second};
}

// The lock is held for the whole loop. The first error other than not-found fails the batch.
// Entries that do not decode are logged and skipped rather than failing it, and entries are
// appended in reply order, not in the order of the ids.
error_code translate_ids_batch_policy::handle_reply(data & d, const kvn::chord::carrier_requests &,
                                                    const kvn::chord::carrier_replies & replies, const shared_buffer &)
{
    tbb::queuing_mutex::scoped_lock lock(d.lock);
    for (const auto & reply : replies)
    {
        if (reply.result.error)
        {
            // Listed, then removed: nothing to report.
            if (not_found(reply.result.error)) continue;
            return reply.result.error;
        }
        typed_alias entry;
        entry_metadata m;
        ser::input_range in(reply.result.content);
        error_code ec = reply.result.content.empty() ? ser::make_error(ser::errc::unexpected_end) : error_code{};
        if (!ec) ec = read_entry_metadata(in, m);
        if (ec)
        {
            log::write(log::level::error, "could not deserialize entry: {}", ec.message());
            continue;
        }
        entry.alias = std::move(m.alias);
        entry.type = m.type;
        d.entries->push_back(std::move(entry));
    }
    return {};
}

// Each request id is the index of its id in ids. Grouping is strict, so an id without an owner
// fails the call with nothing sent. Results are appended to entries without clearing them.
kvn_error_t translate_ids(handle & h, const transaction_token & token, std::span<const kvn::id> ids,
                          typed_alias_vector & entries)
{
    transaction_token batch;
    batch.assign_routing(token.routing());
    kvn::chord::carrier_requests requests;
    requests.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        built_carrier_request built = make_carrier_request(build_request_message_2(), ids[i], i, token.stamp,
                                                           metadata_flags, kvn::chord::node_info{}, 1);
        if (built.error) return local_api_error(built.error);
        batch.payload_owners.push_back(std::move(built.payload_owner));
        requests.push_back(built.request);
    }
    if (const error_code ec = batch.group_requests_by_node(0, requests, true)) return local_api_error(ec);
    auto data = std::make_shared<translate_ids_data>();
    data->entries = &entries;
    const error_code ec = h.dispatch_carrier_batch<translate_ids_batch_policy>(batch, data);
    return local_api_error(ec);
}

// ---------------------------------------------------------------------------------------------
// Affix get and count

namespace {

// One node's listing payload, every record or an error: a listing that does not decode is a share
// of the answer lost, and the query fails.
error_code decode_affix_records(const kvn::chord::chord_carrier_reply & reply, typed_alias_vector & records)
{
    // If any record lacks its NUL, the error is returned and records may hold the records before
    // it; callers discard them.
    std::vector<typed_alias> decoded;
    ser::input_range in(reply.result.content);
    if (const error_code ec = ser::read_alias_vector(in, decoded)) return ec;
    records.reserve(decoded.size());
    for (auto & r : decoded)
    {
        if (!alias_ends_with_nul(r.alias)) return ser::make_error(ser::errc::inconsistent_result);
        records.push_back(std::move(r));
    }
    return {};
}

// The only node of the ring, asked directly; nothing on it is not a failure.
kvn_error_t get_affix_from_node(handle & h, const kvn::chord::node_info & node, serialized_request message,
                                find_result & result)
{
    // Request id 0 with a nil uuid stamp, so the reply must carry id 0 as checked below.
    built_carrier_request built =
        make_carrier_request(std::move(message), node.id, 0, kvn::uuid{}, 0, kvn::chord::node_info{}, 1);
    if (built.error) return local_api_error(built.error);
    kvn::chord::chord_message reply;
    // A connection failure drops the node from the directory.
    const operation_result sent = h.send_client_request(node, kvn::chord::chord_message(built.request), reply);
    if (sent.error) return local_api_error(sent.error);
    const auto * r = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant());
    if (r == nullptr) return unexpected_message_error(reply).second;
    if (r->request_id != 0) return kvn_e_invalid_reply;
    kvn_error_t code = kvn_e_ok;
    typed_alias_vector records;
    if (r->result.error)
        code = remote_api_error(r->result.error);
    else if (r->result.content.empty())
        return kvn_e_invalid_reply;
    else
        code = local_api_error(decode_affix_records(*r, records));
    // An alias-not-found answer from the node counts as an empty listing.
    if (code == kvn_e_alias_not_found) return kvn_e_ok;
    if (code != kvn_e_ok) return code;
    merge_affix_records(result, records);
    return kvn_e_ok;
}

} // namespace

error_code affix_get_batch_policy::handle_reply(data & d, const kvn::chord::carrier_requests &,
                                                const kvn::chord::carrier_replies & replies, const shared_buffer &)
{
    // An empty listing is skipped, while any error reply fails the batch. Decoding happens outside
    // the lock, which is held only for the merge into the shared result.
    for (const auto & reply : replies)
    {
        if (reply.result.error) return reply.result.error;
        if (reply.result.content.empty()) continue;
        typed_alias_vector records;
        if (const error_code ec = decode_affix_records(reply, records)) return ec;
        std::lock_guard lock(d.lock);
        merge_affix_records(*d.result, records);
    }
    return {};
}

// max_count must be at least 1 and result must start empty. The token is built without refresh or
// stamp, and its nil key is used only to check that the ring has an owner. A single-node ring is
// asked directly; otherwise the ring walk sends every node one request. An empty merged result
// becomes kvn_e_alias_not_found.
kvn_error_t affix_get(handle & h, std::uint8_t kind, ser::const_range prefix, std::int64_t max_count,
                      find_result & result, bool flag)
{
    if (!is_valid_handle(&h)) return kvn_e_invalid_handle;
    if (max_count < 1 || !result.entries.empty()) return kvn_e_invalid_argument;
    transaction_token token;
    if (const kvn_error_t e = make_transaction_token(token, h, kvn::id{}, false, false)) return e;
    serialized_request message = make_prefix_get_request(prefix, kind, static_cast<std::uint64_t>(max_count), flag);
    if (message.error) return local_api_error(message.error);
    if (token.nodes.size() == 1)
    {
        if (const kvn_error_t e = get_affix_from_node(h, token.nodes.front().center, std::move(message), result))
            return e;
        if (result.entries.empty()) return kvn_e_alias_not_found;
        return result.make_alias_array();
    }
    const auto view = message.view;
    const auto payload_kind = message.payload_kind;
    // Every node's request views this one buffer, so the token keeps it alive for the batch.
    token.payload_owners.push_back(std::move(message.buffer));
    token.groups.reserve(token.nodes.size());
    const kvn_error_t walked = walk_ring(token, [&](node_group & g, const kvn::chord::node_info & node, std::uint64_t i) {
        // The node's position in the walk.
        g.requests.push_back(walk_request(node, i, payload_kind, view));
        return kvn_e_ok;
    });
    if (walked) return walked;
    auto data = std::make_shared<affix_get_data>();
    data->result = &result;
    if (const error_code ec = h.dispatch_carrier_batch<affix_get_batch_policy>(token, data)) return dispatch_result(h, ec);
    if (result.entries.empty()) return kvn_e_alias_not_found;
    return result.make_alias_array();
}

// The request id is the prefix index, and each reply's value is added to that slot, so replies
// from every node sum per prefix. With two prefixes over three nodes, counts[0] adds the three
// replies that carry id 0.
error_code affix_count_batch_policy::handle_reply(data & d, const kvn::chord::carrier_requests &,
                                                  const kvn::chord::carrier_replies & replies, const shared_buffer &)
{
    for (const auto & reply : replies)
    {
        if (reply.result.error) return reply.result.error;
        if (reply.request_id >= d.counts->size())
        {
            log::write(log::level::warning, "client id out of bound for affix_count: {}/{}", reply.request_id,
                       d.counts->size());
            return error_code(6, kernel_category());
        }
        tbb::spin_mutex::scoped_lock lock(d.lock);
        (*d.counts)[reply.request_id] += reply.result.value;
    }
    return {};
}

// The caller's routing is reused, with no fresh snapshot. Each node gets one request per prefix,
// and each request owns its own payload buffer. Counts start at zero and are returned only when
// the batch succeeds.
std::pair<count_vector, kvn_error_t> affix_count(handle & h, const transaction_token & token, std::uint8_t kind,
                                                 const std::vector<ser::const_range> & prefixes, std::uint64_t bound,
                                                 bool first_flag, bool second_flag)
{
    if (!is_valid_handle(&h)) return {{}, kvn_e_invalid_handle};
    transaction_token batch;
    batch.assign_routing(token.routing());
    if (batch.nodes.empty()) return {{}, kvn_e_unstable_cluster};
    batch.groups.reserve(batch.nodes.size());
    const kvn_error_t walked = walk_ring(batch, [&](node_group & g, const kvn::chord::node_info & node, std::uint64_t) {
        for (std::size_t i = 0; i < prefixes.size(); ++i)
        {
            serialized_request m = make_prefix_count_request(prefixes[i], kind, bound, first_flag, second_flag);
            if (m.error) return local_api_error(m.error);
            // The prefix's index, by which its replies are summed.
            const kvn::chord::chord_carrier_request r = walk_request(node, i, m.payload_kind, m.view);
            batch.payload_owners.push_back(std::move(m.buffer));
            g.requests.push_back(r);
        }
        return kvn_e_ok;
    });
    if (walked) return {{}, walked};
    count_vector counts(prefixes.size(), 0);
    auto data = std::make_shared<affix_count_data>();
    data->counts = &counts;
    if (const error_code ec = h.dispatch_carrier_batch<affix_count_batch_policy>(batch, data))
        return {{}, dispatch_result(h, ec)};
    return {std::move(counts), kvn_e_ok};
}

// ---------------------------------------------------------------------------------------------
// Tag counts, the entries of one tag, and the tag tests

std::uint64_t find_limit_of(const handle & h) noexcept { return h.find_limit(); }

// The reserve keeps emplace_back from reallocating, so no string moves and each range stays
// pointed at its prefix text. The strings live until affix_count returns.
std::pair<count_vector, kvn_error_t> count_tag_links(handle & h, const transaction_token & token,
                                                     std::span<const kvn::id> tags, std::uint64_t limit, bool flag)
{
    std::vector<std::string> prefixes;
    prefixes.reserve(tags.size());
    std::vector<ser::const_range> ranges;
    ranges.reserve(tags.size());
    for (const auto & tag : tags)
    {
        const std::string & p = prefixes.emplace_back(format_tag_prefix(tag));
        ranges.push_back({reinterpret_cast<const std::uint8_t *>(p.data()), p.size()});
    }
    return affix_count(h, token, 1, ranges, limit, false, flag);
}

// A tag that does not exist, or has no links, returns kvn_e_ok with result untouched and no alias
// array built. Links are listed without a count bound, parsed to entry ids, and translated through
// the transaction's routing. Codes that kvn_is_failure does not flag still lead to
// make_alias_array.
kvn_error_t find_tagged(handle & h, transaction & t, const kvn::id & tag, find_result & result)
{
    const auto [type, code] = get_entry_metadata(h, t, tag);
    if (code == kvn_e_alias_not_found) return kvn_e_ok;
    if (code != kvn_e_ok) return code;
    if (type != tag_entry_type) return kvn_e_incompatible_type;

    const std::string prefix = format_tag_prefix(tag);
    find_result links;
    const kvn_error_t listed =
        affix_get(h, 1, {reinterpret_cast<const std::uint8_t *>(prefix.data()), prefix.size()},
                  std::numeric_limits<std::int64_t>::max(), links, false);
    if (listed == kvn_e_alias_not_found) return kvn_e_ok;
    if (listed != kvn_e_ok) return listed;

    const std::vector<kvn::id> ids = parse_tag_links(links.entries);
    transaction_token token;
    token.assign_routing(t.routing());
    const kvn_error_t translated = translate_ids(h, token, ids, result.entries);
    if (kvn_is_failure(translated)) return translated;
    return result.make_alias_array();
}

kvn_error_t test_tag_links(handle & h, const transaction_token & token, const typed_alias_vector & entries,
                           const char * tag, alias_address_set & holders)
{
    // Each operation is a has-tag test whose alias and tag point at the caller's text, so entries
    // and tag must outlive the batch.
    std::vector<kvn_operation_t> operations(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        kvn_operation_t & op = operations[i];
        op = kvn_operation_t{};
        op.type = kvn_op_has_tag;
        op.alias = reinterpret_cast<const char *>(entries[i].alias.data());
        // Starting as uninitialized means an operation the batch never answers is not counted as a
        // holder below.
        op.error = kvn_e_uninitialized;
        op.has_tag.tag = tag;
    }
    transaction_token batch;
    batch.assign_routing(token.routing());
    // Running the operations only fills batch with requests; the dispatch below sends them and
    // writes each result back into operations.
    if (const error_code ec = run_operations(0, operations.data(), operations.size(), 0, batch, 1)) return local_api_error(ec);
    auto data = std::make_shared<update_results_data>();
    data->results = &h.tracker();
    data->operations = operations.data();
    data->count = operations.size();
    if (const error_code ec = h.dispatch_carrier_batch<update_results_batch_policy>(batch, data)) return local_api_error(ec);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (operations[i].error == kvn_e_ok) holders.insert(entries[i].alias.data());
    return kvn_e_ok;
}

namespace {

// Keeps the entries for which the test of the tag answers `keep_holders`. Whether an entry is kept
// is decided for every entry by its address before any entry moves.
kvn_error_t keep_by_tag(handle & h, const transaction_token & token, const char * tag, find_result & result,
                        bool keep_holders)
{
    auto & entries = result.entries;
    if (entries.empty()) return kvn_e_ok;
    alias_address_set holders;
    if (const kvn_error_t e = test_tag_links(h, token, entries, tag, holders)) return e;
    std::vector<bool> keep(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keep[i] = holders.contains(entries[i].alias.data()) == keep_holders;
    std::size_t kept = 0;
    // The compaction keeps the order: with keep set to true, false, true, entries[2] moves to slot
    // 1 and two entries remain.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (keep[i])
        {
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return kvn_e_ok;
}

} // namespace

// Keeps only the entries that hold the tag.
kvn_error_t intersect_find_results(handle & h, const transaction_token & token, const char * tag, find_result & result)
{
    return keep_by_tag(h, token, tag, result, true);
}

// Keeps only the entries that do not hold the tag.
kvn_error_t filter_find_results(handle & h, const transaction_token & token, const char * tag, find_result & result)
{
    return keep_by_tag(h, token, tag, result, false);
}

} // namespace kvn::client
