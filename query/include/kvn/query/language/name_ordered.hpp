#pragma once

// Vectors of records kept ordered by their `identifier` (name order), one record per name.

#include "kvn/query/language/identifier.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kvn::query {

// The record with `record`'s name, and whether it is the one just inserted: the record already
// there is kept (and `record` left as it was).
template <typename Record>
std::pair<Record &, bool> insert_by_name(std::vector<Record> & ordered, Record && record)
{
    const auto at = std::lower_bound(ordered.begin(), ordered.end(), record.identifier,
                                     [](const Record & r, const identifier & name) { return r.identifier < name; });
    if (at != ordered.end() && at->identifier == record.identifier) return {*at, false};
    return {*ordered.insert(at, std::move(record)), true};
}

} // namespace kvn::query
