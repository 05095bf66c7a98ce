#pragma once

// One table of a query as the select plan holds it. Only the table's identifier is given here; the
// rest of the description comes with the tables' column lists.

#include "kvn/query/identifier.hpp"

namespace kvn::query {

struct table_description
{
    kvn::query::identifier identifier;
};

} // namespace kvn::query
