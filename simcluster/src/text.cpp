#include "kvn/simcluster/cluster.hpp"

namespace kvn::simcluster {

std::string to_hex(const_range bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes.empty()) return text;
    text.resize(bytes.size() * 3 - 1);
    char * p = text.data();
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i != 0) *p++ = ' ';
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace kvn::simcluster
