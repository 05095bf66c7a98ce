/*
 * Formats bytes as uppercase hexadecimal pairs separated by single spaces, so {0x0A, 0xFF} becomes
 * "0A FF", and an empty range gives an empty string.
 */
#include "kvn/simcluster/cluster.hpp"

#include "kvn/util/hex.hpp"

namespace kvn::simcluster {

std::string to_hex(const_range bytes)
{
    std::string text;
    if (bytes.empty()) return text;
    text.resize(bytes.size() * 3 - 1);
    char * p = text.data();
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i != 0) *p++ = ' ';
        kvn::util::format_hex_byte(p, bytes[i], kvn::util::hex_case::upper);
        p += 2;
    }
    return text;
}

} // namespace kvn::simcluster
