#pragma once

// Hashes of the select plan's keys: columns by identifier, native functions by aggregation and
// column.

#include "kvn/query/language/identifier.hpp"
#include "kvn/query/language/statement.hpp"

#include <boost/container_hash/hash.hpp>

#include <cstddef>
#include <cstdint>

namespace kvn::query {

// Identifiers are the same key when their names are equal, whatever their words: an identifier
// can carry words that are not its name's alias hash (built field by field, or decoded), and a key
// must hash as every key equal to it does. So the hash reads the name's bytes, never the words.
struct identifier_hash
{
    std::size_t operator()(const identifier & i) const noexcept
    {
        return boost::hash_range(i.name.begin(), i.name.end());
    }
};

// The aggregation byte, then the column's identifier hash, combined with MurmurHash2 mixing.
struct native_function_hash
{
    static constexpr std::uint64_t combine(std::uint64_t h, std::uint64_t k) noexcept
    {
        constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
        k *= m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
        return h + 0xe6546b64ull;
    }

    std::size_t operator()(const native_function & f) const noexcept
    {
        std::uint64_t h = combine(0, static_cast<std::uint8_t>(f.function));
        return static_cast<std::size_t>(combine(h, identifier_hash{}(f.column)));
    }
};

} // namespace kvn::query
