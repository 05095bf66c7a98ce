/*
 * Checks format_hex, which writes a 64-bit value without leading zeros unless a minimum digit
 * count asks for them, and format_hex_byte, which always writes two digits.
 */
#include "kvn/util/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using kvn::util::hex_case;

std::string hex_of(std::uint64_t value, std::size_t min_digits = 1, hex_case letters = hex_case::lower)
{
    char out[24] = {};
    // format_hex returns the end of what it wrote; 24 bytes fit the widest case, 20 digits.
    return std::string(out, kvn::util::format_hex(out, value, min_digits, letters));
}

TEST(hex, numbers_without_leading_zeros_unless_asked)
{
    EXPECT_EQ(hex_of(0), "0");
    EXPECT_EQ(hex_of(0xa), "a");
    EXPECT_EQ(hex_of(0x4000000000000000ULL), "4000000000000000");
    EXPECT_EQ(hex_of(~std::uint64_t{0}), "ffffffffffffffff");
    EXPECT_EQ(hex_of(0xBEEF, 1, hex_case::upper), "BEEF");
    EXPECT_EQ(hex_of(0x10, 16), "0000000000000010");
    EXPECT_EQ(hex_of(0, 14), "00000000000000");
    // A minimum below the natural length never truncates.
    EXPECT_EQ(hex_of(0x123456789abcdef0ULL, 14), "123456789abcdef0");
    EXPECT_EQ(hex_of(1, 20), "00000000000000000001");

    char byte[3] = {};
    kvn::util::format_hex_byte(byte, 0x0F, hex_case::upper);
    EXPECT_STREQ(byte, "0F");
    kvn::util::format_hex_byte(byte, 0xA7);
    EXPECT_STREQ(byte, "a7");
}

} // namespace
