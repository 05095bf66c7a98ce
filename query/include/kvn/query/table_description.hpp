#pragma once

#include "kvn/query/identifier.hpp"

#include <cstdint>

namespace kvn::query {

// One table of a query as its column-list request described it. The select plan only keeps a copy.
struct table_description
{
    kvn::query::identifier identifier;
    std::uint64_t columns_count{0};
    std::uint64_t series_value{0};

    friend bool operator==(const table_description &, const table_description &) = default;
};

} // namespace kvn::query
