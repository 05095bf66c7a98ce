#pragma once

// Find queries: the entries that carry some tags, lack others and have one of some types.
//
//     kvn::client::find_result result;
//     if (kvn_error_t e = kvn::query::query_find(h, "find(tag='red' and not tag='old' and type=blob)", result))
//         return e;
//     // result.entries[i] / result.aliases[i]
//
// The tags are counted first and only the least used one is listed; the types filter that list,
// every further tag keeps the entries that carry it and every negated tag removes those that do.
// A query whose least used tag has as many links as the handle's find limit is refused before
// anything is listed.

#include "kvn/client/entries/find.hpp"

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvn::client {
class handle;
class transaction_token;
} // namespace kvn::client

namespace kvn::query {

// Declared only, so that callers that also see the handle (the bridge) can include this header.
struct find_request;
struct identifier;
struct select_statement;

// The working state of one find: the tag names (each range ends with the name's NUL and points
// into the request, which must outlive the plan), least used first once ordered.
struct find_plan
{
    find_plan(const kvn::client::transaction_token & t, std::uint64_t find_limit);

    // Tags and negated tags sorted and without duplicates, the types as a set; a query without a
    // positive tag is refused (kvn_e_invalid_argument).
    kvn_error_t classify_terms(const find_request & request);
    // Counts the tags' links and orders the tags by count, ties in name order; kvn_e_query_too_complex
    // when even the least used tag reaches the limit.
    kvn_error_t order_tags_by_count(kvn::client::handle & h);

    const kvn::client::transaction_token * token;
    std::uint64_t limit;
    std::vector<kvn::serialization::const_range> tags;
    std::vector<kvn::serialization::const_range> negated_tags;
    boost::container::flat_set<std::uint8_t> types;
};

// Runs the find query in the text; result.entries must be empty. On failure the result holds what
// was found so far and may only be destroyed.
kvn_error_t query_find(kvn::client::handle & h, std::string_view text, kvn::client::find_result & result);

// The select side: the entries of one find query as identifiers (the alias less its trailing NUL),
// in result order, appended to identifiers, which must be empty. The caller's token is used as it
// is; the handle is not checked.
kvn_error_t find_identifiers(kvn::client::handle & h, const kvn::client::transaction_token & token,
                             const find_request & request, std::vector<identifier> & identifiers);

// The tables of a select statement in list order: named tables as they are, find queries by their
// entries. On failure the identifiers resolved before stay.
kvn_error_t resolve_tables(kvn::client::handle & h, const kvn::client::transaction_token & token,
                           const select_statement & statement, std::vector<identifier> & identifiers);

} // namespace kvn::query
