#pragma once

// Literal wire bytes for tests, written as blank-separated hexadecimal: "14 00 03".

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kvn::test {

inline std::vector<std::uint8_t> hex(const std::string & text)
{
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

} // namespace kvn::test
