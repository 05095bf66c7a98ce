#pragma once

// Hashes of the select plan's keys: columns by identifier, native functions by aggregation and
// column.

#include "kvn/query/identifier.hpp"
#include "kvn/query/statement.hpp"

#include <cstddef>
#include <cstdint>

namespace kvn::query {

// Over the identifier's four words, which are the alias hash of its name.
struct identifier_hash
{
    std::size_t operator()(const identifier & i) const noexcept
    {
        return static_cast<std::size_t>((i.id.w1 + 0x9e3779b9ull) ^ (i.id.w2 + 0x13c6ef372ull)
                                        ^ (i.id.w3 + 0x1daa66d2bull) ^ i.id.w0);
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
