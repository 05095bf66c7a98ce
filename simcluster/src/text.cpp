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

kvn::id positional_id(std::uint64_t i, std::uint64_t n) noexcept
{
    if (i == 0 || n == 0 || i > n) return kvn::id{};
    // The 128-bit product keeps (i - 1) * 2^32 exact for every 64-bit i.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(i - 1) << 32;
    const auto fraction = static_cast<std::uint64_t>(scaled / n);
    return kvn::id{1, 0, 0, fraction << 32};
}

namespace {

void append_word(std::string & out, std::uint64_t word)
{
    static constexpr char digits[] = "0123456789abcdef";
    char reversed[16];
    std::size_t n = 0;
    do
    {
        reversed[n++] = digits[word & 0xF];
        word >>= 4;
    } while (word != 0);
    while (n != 0) out.push_back(reversed[--n]);
}

} // namespace

std::string id_text(const kvn::id & value)
{
    std::string text;
    text.reserve(67);
    append_word(text, value.w3);
    text.push_back('-');
    append_word(text, value.w2);
    text.push_back('-');
    append_word(text, value.w1);
    text.push_back('-');
    append_word(text, value.w0);
    return text;
}

} // namespace kvn::simcluster
