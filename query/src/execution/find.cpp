/*
 * Answers find queries. The tag, negated-tag and entry-type terms of a parsed request are
 * collected into a find_plan, whose tags are sorted, deduplicated and then reordered by link
 * count. run_find lists the entries of the least used tag, drops entries of types not asked for,
 * intersects the list with each further tag and removes entries that carry a negated tag.
 * query_find wraps this with parsing, a new transaction token and the alias array, while
 * find_identifiers and resolve_tables turn results into identifiers. classify_terms must run
 * before order_tags_by_count, which relies on the nonempty tag list it leaves.
 */
#include "kvn/query/execution/find.hpp"

#include "kvn/alias.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/query/parse/parser.hpp"
#include "kvn/query/language/statement.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <variant>

namespace kvn::query {

namespace {

namespace ser = kvn::serialization;

ser::const_range name_with_nul(const std::string & name) noexcept
{
    // The range includes the terminating NUL and points into the string's own storage, so it stays
    // valid only while that string lives and is unchanged.
    return {reinterpret_cast<const std::uint8_t *>(name.c_str()), name.size() + 1};
}

// Byte order over the shorter length; the NUL that ends each range makes a name sort before its
// own extensions.
bool range_less(const ser::const_range & a, const ser::const_range & b) noexcept
{
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

bool range_equal(const ser::const_range & a, const ser::const_range & b) noexcept
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void sort_unique(std::vector<ser::const_range> & names)
{
    std::sort(names.begin(), names.end(), range_less);
    // Sorting first puts equal names side by side, which std::unique needs in order to drop every
    // duplicate.
    names.erase(std::unique(names.begin(), names.end(), range_equal), names.end());
}

// Relies on the range's trailing NUL to give alias_hash a terminated string.
kvn::id tag_id(const ser::const_range & name) { return kvn::alias_hash(reinterpret_cast<const char *>(name.data())); }

const char * tag_text(const ser::const_range & name) noexcept { return reinterpret_cast<const char *>(name.data()); }

} // namespace

// Only the token's address is kept, so the token must outlive the plan.
find_plan::find_plan(const kvn::client::transaction_token & t, std::uint64_t find_limit) : token(&t), limit(find_limit)
{
    tags.reserve(50);
    negated_tags.reserve(50);
    types.reserve(10);
}

kvn_error_t find_plan::classify_terms(const find_request & request)
{
    for (const auto & term : request.terms)
    {
        if (const auto * t = std::get_if<find_request::tag>(&term))
            tags.push_back(name_with_nul(t->name));
        else if (const auto * n = std::get_if<node_holder<find_request::negation<find_request::tag>>>(&term))
            negated_tags.push_back(name_with_nul((*n)->term.name));
        else
            types.insert(static_cast<std::uint8_t>(std::get<find_request::entry_type>(term).type));
    }
    sort_unique(tags);
    // At least one plain tag is needed because the search starts by listing a tag, so negations
    // and types alone are rejected.
    if (tags.empty()) return kvn_e_invalid_argument;
    sort_unique(negated_tags);
    return kvn_e_ok;
}

kvn_error_t find_plan::order_tags_by_count(kvn::client::handle & h)
{
    std::vector<kvn::id> ids;
    ids.reserve(tags.size());
    for (const auto & t : tags) ids.push_back(tag_id(t));
    // counts comes back parallel to ids, one count per tag in name order.
    auto [counts, code] = kvn::client::count_tag_links(h, *token, ids, limit, true);
    if (code != kvn_e_ok) return code;
    // Stable by count: ties keep the name order.
    std::vector<std::size_t> order(tags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // With counts 40, 5 and 5 for tags a, b and c, the order becomes b, c, a.
    std::stable_sort(order.begin(), order.end(),
                     [&counts = counts](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
    // If even the least used tag reaches the limit, the query is refused. front() is valid only
    // because classify_terms rejects an empty tag list.
    if (counts[order.front()] >= limit) return kvn_e_query_too_complex;
    std::vector<ser::const_range> ordered;
    ordered.reserve(tags.size());
    for (const std::size_t i : order) ordered.push_back(tags[i]);
    tags = std::move(ordered);
    return kvn_e_ok;
}

namespace {

// Counts, lists the least used tag, filters by type, then tests the further and the negated tags.
// result.aliases is left as it was.
kvn_error_t run_find(kvn::client::handle & h, const kvn::client::transaction_token & token,
                     const find_request & request, kvn::client::find_result & result)
{
    find_plan plan(token, kvn::client::find_limit_of(h));
    if (const kvn_error_t e = plan.classify_terms(request); kvn_is_failure(e)) return e;
    if (const kvn_error_t e = plan.order_tags_by_count(h); kvn_is_failure(e)) return e;

    // Only read through; dropped without a commit.
    kvn::client::transaction t(&h, token.routing());
    // Fills result with the entries of the least used tag, which is first after reordering.
    if (const kvn_error_t e = kvn::client::find_tagged(h, t, tag_id(plan.tags.front()), result); kvn_is_failure(e))
        return e;

    auto & entries = result.entries;
    // An empty type set means no type filter is applied.
    if (!entries.empty() && !plan.types.empty())
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const kvn::client::typed_alias & e) { return !plan.types.contains(e.type); }),
                      entries.end());
    for (auto it = std::next(plan.tags.begin()); it != plan.tags.end(); ++it)
        if (const kvn_error_t e = kvn::client::intersect_find_results(h, token, tag_text(*it), result)) return e;
    for (const auto & negated : plan.negated_tags)
        if (const kvn_error_t e = kvn::client::filter_find_results(h, token, tag_text(negated), result)) return e;
    return kvn_e_ok;
}

} // namespace

kvn_error_t query_find(kvn::client::handle & h, std::string_view text, kvn::client::find_result & result)
{
    if (!kvn::client::is_valid_handle(&h)) return kvn_e_invalid_handle;
    // result must start empty because run_find adds to it.
    if (!result.entries.empty()) return kvn_e_invalid_argument;
    find_request request;
    if (const error_code ec = parse_find_query(text, request))
        return kvn::client::to_api_error(ec, kvn_e_origin_system_local);

    kvn::client::transaction_token token;
    if (const kvn_error_t e = kvn::client::make_transaction_token(token, h, kvn::id{}, false, true);
        kvn_is_failure(e))
        return e;
    if (const kvn_error_t e = run_find(h, token, request, result)) return e;
    // The final code is whatever make_alias_array returns.
    return result.make_alias_array();
}

kvn_error_t find_identifiers(kvn::client::handle & h, const kvn::client::transaction_token & token,
                             const find_request & request, std::vector<identifier> & identifiers)
{
    kvn::client::find_result found;
    if (const kvn_error_t e = run_find(h, token, request, found)) return e;
    identifiers.resize(found.entries.size());
    for (std::size_t i = 0; i < found.entries.size(); ++i)
    {
        const auto & alias = found.entries[i].alias;
        std::size_t size = alias.size();
        // One trailing NUL, if present, is dropped, so alias bytes abc followed by NUL give the
        // identifier abc.
        if (size != 0 && alias.data()[size - 1] == 0) --size;
        identifiers[i] = identifier(std::string(reinterpret_cast<const char *>(alias.data()), size));
    }
    return kvn_e_ok;
}

kvn_error_t resolve_tables(kvn::client::handle & h, const kvn::client::transaction_token & token,
                           const select_statement & statement, std::vector<identifier> & identifiers)
{
    // Names and find results are appended in table order. An error returns early and leaves
    // identifiers only partly filled.
    identifiers.clear();
    identifiers.reserve(statement.tables.size());
    for (const auto & table : statement.tables)
    {
        if (const auto * name = std::get_if<identifier>(&table))
        {
            identifiers.push_back(*name);
            continue;
        }
        std::vector<identifier> found;
        if (const kvn_error_t e = find_identifiers(h, token, std::get<find_request>(table), found)) return e;
        identifiers.insert(identifiers.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
    }
    return kvn_e_ok;
}

} // namespace kvn::query
