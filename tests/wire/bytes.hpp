#pragma once

// Byte strings for tests: literal wire bytes written as blank-separated hexadecimal ("14 00 03"),
// and the few builders the suites join them with.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace kvn::test {

using bytes = std::vector<std::uint8_t>;

inline bytes hex(const std::string & text)
{
    bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

// The parts one after the other.
inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes & part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline bytes operator+(bytes a, const bytes & b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A double's eight bytes as the wire carries them: as they are in memory (little-endian here).
inline bytes f64(double v)
{
    bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

} // namespace kvn::test
