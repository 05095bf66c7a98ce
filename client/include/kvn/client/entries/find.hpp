#pragma once

// What the find queries ask of the cluster: the found entries and their caller-owned output, the
// tag links, the entry metadata of one id, the translation of many ids into entries, and the
// listing and counting of aliases by prefix over the whole ring.

#include "kvn/chord/messages.hpp"
#include "kvn/client/core/api_error.hpp"
#include "kvn/serialization/codec.hpp"

#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/scalable_allocator.h>
#include <oneapi/tbb/spin_mutex.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace kvn::client {

class handle;
class transaction;
class transaction_token;

using typed_alias_vector = std::vector<typed_alias, tbb::scalable_allocator<typed_alias>>;

// The output of a find or of a prefix listing. The caller owns it; the aliases array points into
// the entries, so the two go together.
struct find_result
{
    find_result() = default;
    ~find_result();
    find_result(const find_result &) = delete;
    find_result & operator=(const find_result &) = delete;

    // One pointer per entry to its alias bytes, in entry order; an empty result still gets an
    // array. kvn_e_no_memory_local when it cannot be had (the entries stay).
    kvn_error_t make_alias_array();

    const char ** aliases{nullptr};
    typed_alias_vector entries;
};

// The ids of the tagged entries that the listed links name, in listing order; a link that does
// not parse is logged ("*** cannot parse tag link {}") and skipped.
std::vector<kvn::id> parse_tag_links(const typed_alias_vector & links);

// Alias (with its NUL), a number, a byte, two stamp records and the type. An alias without its
// terminating NUL is refused as inconsistent rather than read as text.
struct entry_metadata
{
    kvn::alias alias;
    std::uint8_t type{0};
};
error_code read_entry_metadata(kvn::serialization::input_range & in, entry_metadata & out) noexcept;

// The reply to one metadata request: the node's error (remote), kvn_e_invalid_reply for an empty
// payload, else the decoding's outcome (local).
kvn_error_t read_metadata_reply(const kvn::chord::chord_carrier_reply & reply, entry_metadata & out);

// The type of the entry with the id, asked of its owner through the transaction (open only:
// kvn_e_conflict otherwise). A wrong kind of reply empties the handle's pools and forgets its ring.
std::pair<std::uint8_t, kvn_error_t> get_entry_metadata(handle & h, transaction & t, const kvn::id & id);

// Translation of ids into entries: one metadata request per id, grouped by owner.
struct translate_ids_data
{
    tbb::queuing_mutex lock;
    typed_alias_vector * entries{nullptr};
};
struct translate_ids_batch_policy
{
    using data = translate_ids_data;
    static error_code handle_reply(data & d, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const shared_buffer & owner);
    static void set_listed_errors(data &, const kvn::chord::carrier_requests &, kvn_error_t) noexcept {}
    static void set_all_errors(data &, kvn_error_t) noexcept {}
};
// Appends one entry per id that still exists (the ones removed meanwhile are skipped).
kvn_error_t translate_ids(handle & h, const transaction_token & token, std::span<const kvn::id> ids,
                          typed_alias_vector & entries);

// Listing by prefix (message 10): every node's records merged, sorted and without duplicates.
struct affix_get_data
{
    std::mutex lock;
    find_result * result{nullptr};
};
struct affix_get_batch_policy
{
    using data = affix_get_data;
    static error_code handle_reply(data & d, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const shared_buffer & owner);
    static void set_listed_errors(data &, const kvn::chord::carrier_requests &, kvn_error_t) noexcept {}
    static void set_all_errors(data &, kvn_error_t) noexcept {}
};
// kvn_e_alias_not_found when no node has anything; a reply that does not decode fails the call.
kvn_error_t affix_get(handle & h, std::uint8_t kind, kvn::serialization::const_range prefix, std::int64_t max_count,
                      find_result & result, bool flag);

// Counting by prefix (message 15), one request per node and prefix, the counts summed per prefix.
using count_vector = std::vector<std::uint64_t, tbb::scalable_allocator<std::uint64_t>>;
struct affix_count_data
{
    tbb::spin_mutex lock;
    count_vector * counts{nullptr};
};
struct affix_count_batch_policy
{
    using data = affix_count_data;
    static error_code handle_reply(data & d, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const shared_buffer & owner);
    static void set_listed_errors(data &, const kvn::chord::carrier_requests &, kvn_error_t) noexcept {}
    static void set_all_errors(data &, kvn_error_t) noexcept {}
};
std::pair<count_vector, kvn_error_t> affix_count(handle & h, const transaction_token & token, std::uint8_t kind,
                                                 const std::vector<kvn::serialization::const_range> & prefixes,
                                                 std::uint64_t bound, bool first_flag, bool second_flag);

// The handle's find limit, for callers that cannot see the handle's definition.
std::uint64_t find_limit_of(const handle & h) noexcept;

// The link counts of the tags, in their order: one tag-link prefix per tag counted over the ring
// with the limit as bound (the flag is the count's second flag).
std::pair<count_vector, kvn_error_t> count_tag_links(handle & h, const transaction_token & token,
                                                     std::span<const kvn::id> tags, std::uint64_t limit, bool flag);

// The entries that carry the tag, appended to result.entries in the order of their links (aliases
// rebuilt on success). A tag that does not exist, or has no links, gives success and no entries;
// an entry of another type than tag under the tag's alias gives kvn_e_incompatible_type.
kvn_error_t find_tagged(handle & h, transaction & t, const kvn::id & tag, find_result & result);

// The addresses of the alias bytes of the entries that carry the tag (NUL-terminated name). One
// has-tag operation per entry, grouped by owner; an entry whose test failed does not carry it.
using alias_address_set = std::set<const std::uint8_t *>;
kvn_error_t test_tag_links(handle & h, const transaction_token & token, const typed_alias_vector & entries,
                           const char * tag, alias_address_set & holders);

// Keep only the entries that carry the tag, or remove those that carry it; the rest keep their
// order. Nothing is sent for an empty result.
kvn_error_t intersect_find_results(handle & h, const transaction_token & token, const char * tag, find_result & result);
kvn_error_t filter_find_results(handle & h, const transaction_token & token, const char * tag, find_result & result);

} // namespace kvn::client
