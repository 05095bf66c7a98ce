#pragma once

// Test support shared by the client suites that talk to a simulated ring or a scripted node.

#include "kvn/client/core/api_translate.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn::test {

// The cluster URI that reaches node `i` of the ring.
inline std::string uri_of(const kvn::simcluster::cluster & ring, std::size_t i)
{
    return "kvn://" + kvn::network::endpoint_to_string(ring.at(i).listening_endpoint());
}

// `n` copies of one byte in the blank-separated hex form the byte tables use, each led by a blank.
inline std::string repeat(const char * hex_byte, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(" ") + hex_byte;
    return out;
}

// A 32-byte key in the text form the handle takes: its letter, then the key in base64.
inline std::string key_text(char letter, const std::uint8_t * key)
{
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, key, 32, sodium_base64_VARIANT_ORIGINAL);
    return std::string(1, letter) + b64;
}

// The API code of an error met by a call on this host.
inline kvn_error_t api(const kvn::error_code & ec) { return kvn::client::to_api_error(ec, kvn_e_origin_system_local); }

} // namespace kvn::test
