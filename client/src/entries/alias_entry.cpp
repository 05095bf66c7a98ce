/*
 * Builds alias entries whose id is the alias_hash of their text, and formats the reserved alias
 * names for tag links and time-series buckets, each starting with reserved_alias_prefix.
 */
#include "kvn/client/entries/alias_entry.hpp"

#include "kvn/alias.hpp"

#include <fmt/format.h>

#include <utility>

namespace kvn::client {

alias_entry::alias_entry(std::string && alias_text) : id{alias_hash(alias_text)}, alias{std::move(alias_text)}
{
    // The moved-from argument is cleared, so the caller's string is left empty.
    alias_text.clear();
}

alias_entry alias_entry::make_tag_link(const kvn::id & tag, const kvn::id & entry)
{
    std::string text(reserved_alias_prefix);
    fmt::format_to(std::back_inserter(text), "tag.{}.{}.tag", tag, entry);
    return alias_entry(std::move(text));
}

std::string format_tag_prefix(const kvn::id & tag)
{
    std::string text(reserved_alias_prefix);
    // The trailing dot makes this a prefix of every make_tag_link text for this tag, and of no
    // other tag's links.
    fmt::format_to(std::back_inserter(text), "tag.{}.", tag);
    return text;
}

} // namespace kvn::client

namespace kvn {

client::alias_entry ts_bucket_alias(const id & series, std::int64_t bucket)
{
    std::string text(reserved_alias_prefix);
    fmt::format_to(std::back_inserter(text), "ts.{}.bucket.{}", series, bucket);
    return client::alias_entry(std::move(text));
}

} // namespace kvn
