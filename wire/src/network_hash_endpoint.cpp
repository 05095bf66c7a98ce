/*
 * Reduces a TCP endpoint to a 64-bit value: an IPv4 address is taken as its 32-bit number, an IPv6
 * address is folded byte by byte through combine, and the result is then combined with the port.
 */
#include "kvn/network/hash_endpoint.hpp"

namespace kvn::network {

namespace {

constexpr std::uint64_t mix_multiplier = 0xC6A4A7935BD1E995ull;

constexpr std::uint64_t combine(std::uint64_t h, std::uint64_t v) noexcept
{
    std::uint64_t k = v * mix_multiplier;
    k ^= k >> 47;
    k *= mix_multiplier;
    h ^= k;
    h *= mix_multiplier;
    return h + 0xE6546B64ull;
}

} // namespace

std::uint64_t hash_endpoint(const boost::asio::ip::tcp::endpoint & endpoint) noexcept
{
    const boost::asio::ip::address address = endpoint.address();
    std::uint64_t a = 0;
    if (address.is_v4())
    {
        a = address.to_v4().to_uint();
    }
    else
    {
        for (const unsigned char b : address.to_v6().to_bytes()) a = combine(a, b);
    }
    // The address is mixed once on its own before the port, so a raw IPv4 number never reaches the
    // result unmixed.
    return combine(combine(0, a), endpoint.port());
}

} // namespace kvn::network
