#pragma once

#include "kvn/id.hpp"

#include <compare>
#include <string>

namespace kvn::query {

// A column name as conditions, select expressions, dependency lists and the as-of clause use it.
// `id` is always the alias hash of `name` (the bytes of the name and its terminating NUL); it only
// serves hashing. Identifiers compare and order by name, byte by byte as unsigned values, a proper
// prefix first.
struct identifier
{
    kvn::id id;
    std::string name;

    // The empty name with an all-zero id: "no identifier" (an as-of clause that is absent).
    identifier() = default;
    explicit identifier(std::string name_text);

    friend bool operator==(const identifier & a, const identifier & b) noexcept { return a.name == b.name; }
    friend std::strong_ordering operator<=>(const identifier & a, const identifier & b) noexcept
    {
        return a.name.compare(b.name) <=> 0;
    }
};

} // namespace kvn::query
