/*
 * Tests how option values parse through Boost.Program_options, the way the command line reads
 * them. Each parse builds a description with one option called "value" and runs a command line
 * made up by the test. Any refused text must end in a validation_error of kind
 * invalid_option_value whose message names the option. A last test checks format_with_unit_prefix
 * against a table of values, suffixes and bases.
 */
#include "kvn/util/options.hpp"

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;

// Parses one option given as "--name=text" (or repeated) into a value of type T.
template <typename T>
T parse_option(const std::vector<std::string> & args)
{
    // po::value<T> without composing() accepts the option once, so a repeated option throws
    // multiple_occurrences from po::store.
    po::options_description desc;
    desc.add_options()("value", po::value<T>());
    po::variables_map vm;
    // The type's parser runs inside po::store, so refused text surfaces here as an exception,
    // before vm is read.
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    return vm["value"].as<T>();
}

template <typename T>
T parse_one(const std::string & text)
{
    // The text goes as a token of its own, not after '=', so spaces and other characters in it
    // reach the parser as written.
    return parse_option<T>({"--value", text});
}

template <typename T>
void expect_invalid(const std::string & text)
{
    // Text that parses fails the test. An exception other than validation_error is not caught and
    // fails it too.
    try
    {
        parse_one<T>(text);
        ADD_FAILURE() << "accepted '" << text << "'";
    }
    catch (const po::validation_error & e)
    {
        EXPECT_EQ(e.kind(), po::validation_error::invalid_option_value) << text;
        // "value" is the option's name, so the message must say which option was wrong.
        EXPECT_NE(std::string(e.what()).find("value"), std::string::npos) << e.what();
    }
}

TEST(SecondsOption, DigitsOnlyAndNotZero)
{
    EXPECT_EQ(parse_one<std::chrono::seconds>("3"), std::chrono::seconds(3));
    EXPECT_EQ(parse_one<std::chrono::seconds>("007"), std::chrono::seconds(7));
    // The largest signed 64-bit count is accepted. One more (…808) is refused rather than wrapped,
    // as are the unsigned maximum and one past it.
    EXPECT_EQ(parse_one<std::chrono::seconds>("9223372036854775807"),
              std::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
    // Leading zeros are accepted, but zero is not, and neither are signs, unit suffixes,
    // surrounding blanks, hex, fractions or empty text.
    for (const char * bad : {"0", "000", "-3", "+3", "3s", "", " 3", "3 ", "0x10", "1.5",
                             "9223372036854775808", "18446744073709551615", "18446744073709551616"})
    {
        expect_invalid<std::chrono::seconds>(bad);
    }
}

TEST(SecondsOption, SecondOccurrenceIsRefused)
{
    EXPECT_THROW(parse_option<std::chrono::seconds>({"--value=3", "--value", "4"}), po::multiple_occurrences);
}

TEST(LevelOption, ExactNames)
{
    const char * names[] = {"detailed", "debug", "info", "warning", "error", "panic"};
    // The names are listed in the enum's order, so index i is the level with value i. Only these
    // exact lowercase spellings are accepted.
    for (std::uint8_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(parse_one<kvn::log::level>(names[i]), static_cast<kvn::log::level>(i)) << names[i];
    }
    for (const char * bad : {"Info", "INFO", "verbose", "", "2", "info ", "unknown"}) expect_invalid<kvn::log::level>(bad);
}

TEST(EndpointOption, ParsesOrRefuses)
{
    const auto ep = parse_one<kvn::network::endpoint>("127.0.0.1:8080");
    EXPECT_EQ(ep, kvn::network::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080));
    EXPECT_EQ(parse_one<kvn::network::endpoint>("[::1]:2836").port(), 2836);
    // Refused: a missing port, a host name, a missing address, and a port past 65535.
    for (const char * bad : {"127.0.0.1", "localhost", ":80", "host:70000"}) expect_invalid<kvn::network::endpoint>(bad);
}

TEST(PathOption, AnyTextAsItIs)
{
    // Paths are taken whole: blanks, quotes, '&' and even empty text stay as given.
    for (const char * text : {"/var/log/kvn", "/tmp/a b/c", "\"quoted\"", "with&amp", "relative/dir", ""})
    {
        EXPECT_EQ(parse_one<boost::filesystem::path>(text), boost::filesystem::path(text)) << text;
    }
}

TEST(UnitPrefix, Formatting)
{
    struct row
    {
        std::uint64_t value;
        const char * suffix;
        double base;
        const char * text;
    };
    const row rows[] = {
        {1536, "B", 1024, "1.5 KiB"},
        {0, "B", 1024, "0.0 B"},
        {1'048'576, "B", 1024, "1.0 MiB"},
        {1023, "B", 1024, "1023.0 B"},
        {1024, "B", 1024, "1.0 KiB"},
        {1000, "B", 1024, "1000.0 B"},
        {1'234'567, "B", 1024, "1.177 MiB"},
        {std::numeric_limits<std::uint64_t>::max(), "B", 1024, "16.0 EiB"},
        {1500, "B/s", 1000, "1.5 KiB/s"},
        {99'999, "", 1e9, "99999.0 "},
        {100'000, "", 1e9, "1.0e05 "},
        {std::numeric_limits<std::uint64_t>::max(), "B", 2, "7.206e16 YiB"},
        {3, "B", 1, "3.0 YiB"},
    };
    for (const auto & r : rows)
    {
        EXPECT_EQ(kvn::util::format_with_unit_prefix(r.value, r.suffix, r.base), r.text) << r.value << " " << r.base;
    }
    // A suffix of 25 characters is still formatted; one of 26 gives an empty string.
    EXPECT_EQ(kvn::util::format_with_unit_prefix(1, std::string(25, 's'), 1024), "1.0 " + std::string(25, 's'));
    EXPECT_EQ(kvn::util::format_with_unit_prefix(1, std::string(26, 's'), 1024), "");
}

} // namespace
