/*
 * Checks the 256-bit id type and its text forms. It covers printing through id_to_string, fmt and
 * streams; positional ids that place node i of n on the ring; parsing of the random, i/n and
 * four-word forms; round trips of random values; and parsing from several threads at once. It ends
 * with carrying addition and unsigned ordering. Every table builds its ids with make, which takes
 * the most significant word first so that cases read like the printed text.
 */
#include "kvn/id.hpp"
#include "kvn/id_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// All 64 bits set; a word of ones prints as sixteen f digits.
constexpr std::uint64_t ones = std::numeric_limits<std::uint64_t>::max();

// kvn::id's brace initializer takes w0 first, so the arguments are reversed here. Example:
// make(0xa, 0xb, 0xc, 0xd) prints as a-b-c-d, with the first argument leftmost.
kvn::id make(std::uint64_t w3, std::uint64_t w2, std::uint64_t w1, std::uint64_t w0)
{
    return kvn::id{w0, w1, w2, w3};
}

TEST(id_text, printed_forms)
{
    const struct
    {
        kvn::id value;
        const char * text;
    } cases[] = {
        {make(0, 0, 0, 0), "0-0-0-0"},
        {make(0x4000000000000000, 0, 0, 1), "4000000000000000-0-0-1"},
        {make(0xa, 0xb, 0xc, 0xd), "a-b-c-d"},
        {make(0x10, 0xABCDEF, 0, 0x123456789), "10-abcdef-0-123456789"},
        {make(ones, ones, ones, ones), "ffffffffffffffff-ffffffffffffffff-ffffffffffffffff-ffffffffffffffff"},
    };
    // Each value goes through all three printers, and they must agree character for character.
    for (const auto & c : cases)
    {
        EXPECT_EQ(kvn::id_to_string(c.value), c.text);
        EXPECT_EQ(fmt::format("{}", c.value), c.text);
        std::ostringstream os;
        os << c.value;
        EXPECT_EQ(os.str(), c.text);
    }
    // The longest text is four words of 16 hex digits plus three dashes: 4 * 16 + 3 = 67
    // characters.
    EXPECT_EQ(kvn::id_to_string(make(ones, ones, ones, ones)).size(), 67u);
    // Format specifications apply to the text as to a string.
    EXPECT_EQ(fmt::format("[{:>9}]", make(0, 0, 0, 1)), "[  0-0-0-1]");
}

// The expected top word is the fraction (i - 1) / n of 2^64 with only its upper 32 bits kept, and
// the low word is 1. An i outside 1..n, or an n of zero, gives the all-zero id. Example: i = 2, n
// = 3 gives 2^64 / 3 = 0x5555555555555555, kept as 0x5555555500000000.
TEST(id_text, positional_ids)
{
    const struct
    {
        std::uint64_t i, n;
        const char * text;
    } cases[] = {
        {1, 4, "0-0-0-1"},
        {2, 4, "4000000000000000-0-0-1"},
        {3, 4, "8000000000000000-0-0-1"},
        {4, 4, "c000000000000000-0-0-1"},
        {2, 3, "5555555500000000-0-0-1"},
        {3, 3, "aaaaaaaa00000000-0-0-1"},
        {0, 3, "0-0-0-0"},
        {4, 3, "0-0-0-0"},
        {1, 0, "0-0-0-0"},
        {0, 0, "0-0-0-0"},
        // From i = 2^32 + 1 on, shifting i left by 32 in 64 bits would wrap and place the node at the
        // wrong fraction (here at 0 instead of half the ring).
        {(std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, "8000000000000000-0-0-1"},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, "ffffffff00000000-0-0-1"},
        {ones, ones, "ffffffff00000000-0-0-1"},
        {ones / 2 + 1, ones, "7fffffff00000000-0-0-1"},
    };
    for (const auto & c : cases)
    {
        // The streamed i/n pair names the failing case.
        EXPECT_EQ(kvn::id_to_string(kvn::positional_id(c.i, c.n)), c.text) << c.i << "/" << c.n;
    }
}

// The accepted forms are the word random, which yields the all-zero id; decimal i/n, with leading
// zeros allowed; and four dash-separated hex words of either case with any count of leading zeros.
// An i/n outside range still parses without error but yields the all-zero id, as 12/3 and 0/3
// show.
TEST(id_text, parse_accepts_the_three_forms)
{
    const struct
    {
        const char * text;
        kvn::id expected;
    } cases[] = {
        {"random", kvn::id{}},
        {"1/4", make(0, 0, 0, 1)},
        {"2/4", make(0x4000000000000000, 0, 0, 1)},
        {"0002/00004", make(0x4000000000000000, 0, 0, 1)},
        {"2/3", make(0x5555555500000000, 0, 0, 1)},
        {"12/3", kvn::id{}},
        {"0/3", kvn::id{}},
        {"18446744073709551615/18446744073709551615", make(0xffffffff00000000, 0, 0, 1)},
        {"12-3-4-5", make(0x12, 3, 4, 5)},
        {"0000000000000000000000A-b-0-1", make(0xa, 0xb, 0, 1)},
        {"4000000000000000-0-0-1", make(0x4000000000000000, 0, 0, 1)},
        {"FFFFFFFFFFFFFFFF-ffffffffffffffff-0-00000000000000000000000000001",
         make(ones, ones, 0, 1)},
    };
    for (const auto & c : cases)
    {
        // Starting from a value no case expects means a parse that wrote nothing fails the
        // comparison.
        kvn::id out = make(7, 7, 7, 7);
        const auto ec = kvn::parse_id(c.text, out);
        EXPECT_FALSE(ec) << c.text << ": " << ec.message();
        EXPECT_EQ(out, c.expected) << c.text;
    }

    // Leading zeros are dropped when the id is printed again, so the parsed text is not kept
    // verbatim.
    kvn::id out;
    ASSERT_FALSE(kvn::parse_id("0000000000000000000000A-b-0-1", out));
    EXPECT_EQ(kvn::id_to_string(out), "a-b-0-1");
}

// Every refusal, text left after a form included, is generic invalid_argument and leaves the id alone.
TEST(id_text, parse_refuses_with_invalid_argument)
{
    // The cases cover random in the wrong case, words beyond 64 bits, missing or empty parts,
    // blanks around the text, a 0x prefix and non-hex digits.
    const char * cases[] = {
        "",
        "Random",
        "RANDOM",
        "rand",
        "10000000000000000-0-0-0",  // 17 digits, above 64 bits
        "18446744073709551616/1",   // 2^64
        "1/18446744073709551616",
        "1-2-3",
        "1-2-3-",
        "1--2-3-4",
        "-1-2-3-4",
        "1/",
        "/2",
        "1 /2",
        " 1/2",
        "0x1-2-3-4",
        "g-0-0-0",
        // A form followed by more text.
        "random ",
        "random-0-0-0",
        "1/2 ",
        "1/2x",
        "1/2/3",
        "1-2-3-4-5",
        "1-2-3-4 ",
        "1-2-3-4.",
    };
    // Each refused parse must leave this value untouched.
    const kvn::id sentinel = make(1, 2, 3, 4);
    for (const char * text : cases)
    {
        kvn::id out = sentinel;
        kvn::error_code ec;
        // A refusal must come back as an error code, never as an exception.
        ASSERT_NO_THROW(ec = kvn::parse_id(text, out)) << '"' << text << '"';
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << '"' << text << '"';
        // Comparing category addresses requires the generic category itself, not merely a code
        // that compares equal to invalid_argument.
        EXPECT_EQ(&ec.category(), &boost::system::generic_category()) << '"' << text << '"';
        EXPECT_EQ(out, sentinel) << '"' << text << '"';
    }

    // An embedded NUL is text like any other.
    kvn::id out = sentinel;
    // The explicit length 4 keeps the NUL inside the view, so the parser sees a character after
    // 1/2.
    EXPECT_EQ(kvn::parse_id(std::string_view("1/2\0", 4), out), boost::system::errc::invalid_argument);
    EXPECT_EQ(out, sentinel);
}

TEST(id_text, printed_ids_parse_back)
{
    // A fixed seed keeps the random ids the same on every run.
    std::mt19937_64 rng(20240611);
    std::vector<kvn::id> ids = {kvn::id{}, make(ones, ones, ones, ones), make(1, 0, 0, 0)};
    for (int i = 0; i < 200; ++i)
    {
        // Mix in short words so that varied lengths are printed.
        ids.push_back(make(rng() >> (rng() % 64), rng() >> (rng() % 64), rng() >> (rng() % 64), rng() >> (rng() % 64)));
    }
    // Every printed id must parse back to an equal value.
    for (const auto & value : ids)
    {
        kvn::id back;
        ASSERT_FALSE(kvn::parse_id(kvn::id_to_string(value), back)) << kvn::id_to_string(value);
        EXPECT_EQ(back, value);
    }
}

// Four threads each print and parse 500 distinct ids and also parse 3/4. Each thread counts
// mismatches in its own slot, so no counter is shared.
TEST(id_text, parser_is_shared_safely_between_threads)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([t, &failures] {
            for (std::uint64_t k = 1; k <= 500; ++k)
            {
                const kvn::id value = make(k, static_cast<std::uint64_t>(t), k * 31, k ^ 0xfff);
                kvn::id back;
                // A nonzero error code or a different value counts as a failure.
                if (kvn::parse_id(kvn::id_to_string(value), back) || back != value) ++failures[t];
                if (kvn::parse_id("3/4", back) || back != kvn::positional_id(3, 4)) ++failures[t];
            }
        });
    }
    for (auto & th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The four words add as one 256-bit number, carrying from w0 upward and dropping the carry out of
// the top word. Example: all ones plus one wraps to zero.
TEST(id, addition_carries_across_words_modulo_2_256)
{
    const struct
    {
        kvn::id a, b, sum;
    } cases[] = {
        {make(0, 0, 0, ones), make(0, 0, 0, 1), make(0, 0, 1, 0)},
        {make(ones, ones, ones, ones), make(0, 0, 0, 1), kvn::id{}},
        {make(0, ones, ones, ones), make(0, 0, 0, 1), make(1, 0, 0, 0)},
        {make(1, 2, 3, 4), make(5, 6, 7, 8), make(6, 8, 10, 12)},
        {make(ones, 0, 0, 0), make(1, 0, 0, 0), kvn::id{}},
    };
    for (const auto & c : cases)
    {
        kvn::id x = c.a;
        // operator+= must return a reference to its left operand.
        EXPECT_EQ(&(x += c.b), &x);
        EXPECT_EQ(x, c.sum) << c.a << " + " << c.b;
    }
}

// Comparison looks at the most significant word first and treats each word as unsigned. A 1 in the
// top word beats ones in every lower word, and 0x8000000000000000 ranks above 0x7fffffffffffffff,
// the reverse of a signed order.
TEST(id, orders_as_unsigned_256_bit_numbers)
{
    EXPECT_GT(make(1, 0, 0, 0), make(0, ones, ones, ones));
    EXPECT_GT(make(0x8000000000000000, 0, 0, 0), make(0x7fffffffffffffff, 0, 0, 0));
    EXPECT_LT(make(0, 0, 0, ones), make(0, 0, 1, 0));
    EXPECT_GT(make(0, 0, 0, 0x8000000000000000), make(0, 0, 0, 1));
    EXPECT_EQ(make(1, 2, 3, 4), make(1, 2, 3, 4));
    EXPECT_NE(make(1, 2, 3, 4), make(1, 2, 3, 5));
}

} // namespace
