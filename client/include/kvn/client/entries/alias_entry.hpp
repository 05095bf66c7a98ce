#pragma once

#include "kvn/id.hpp"

#include <cstdint>
#include <string>

namespace kvn::client {

// An alias together with the id it hashes to.
struct alias_entry
{
    // Hashes the alias with its NUL, then takes the string over (the argument is left empty).
    explicit alias_entry(std::string && alias_text);

    // The link that says the entry carries the tag: C0 80 "tag.<tag id>.<entry id>.tag".
    static alias_entry make_tag_link(const kvn::id & tag, const kvn::id & entry);

    kvn::id id;
    std::string alias;
};

// C0 80 "tag.<tag id>.": the beginning of every link of the tag.
std::string format_tag_prefix(const kvn::id & tag);

} // namespace kvn::client

namespace kvn {

// The reserved alias of bucket number bucket of a time series: C0 80 "ts.<series id>.bucket.<bucket>",
// the bucket in signed decimal, with its id.
client::alias_entry ts_bucket_alias(const id & series, std::int64_t bucket);

} // namespace kvn
