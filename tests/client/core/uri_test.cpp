/*
 * Tests parse_cluster_uri on texts that parse, texts that do not, a null pointer, hosts that fail
 * to resolve and a resolvable name. Parsed endpoints come back sorted, IPv4 before IPv6, with
 * duplicates merged, and parsing stops at the first piece after the scheme that is not a host and
 * port pair. A text rejected as a whole gives a generic invalid_argument, no endpoints and one
 * error line naming the text, while a host that fails to resolve is logged and left out without an
 * error. The fixture starts log capture in SetUp.
 */
#include "kvn/client/core/uri.hpp"

#include "kvn/client/core/api_translate.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using endpoint = kvn::network::endpoint;
namespace asio_ip = boost::asio::ip;

using kvn::testing::endpoint_of;

class cluster_uri : public kvn::test::logged_test
{
protected:
    void SetUp() override { start(); }

    // Lines logged for exactly this text.
    std::size_t parse_errors_about(const std::string & text)
    {
        const auto all = texts(lines());
        // Counts only lines that equal the full message, so a text that is a prefix of another is
        // not counted twice.
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "could not parse uri string " + text));
    }
};

TEST_F(cluster_uri, texts_that_parse)
{
    struct row
    {
        std::string text;
        std::vector<endpoint> expected;
    };
    const row rows[] = {
        {"kvn://127.0.0.1:2836", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.2:2836,127.0.0.1:2837", {endpoint_of("127.0.0.1", 2837), endpoint_of("127.0.0.2", 2836)}},
        {"kvn://127.0.0.1:2836,127.0.0.1:2836", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836,127.0.0.1:02836", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://[::1]:2836", {{asio_ip::address_v6::loopback(), 2836}}},
        // IPv4 endpoints order before IPv6 ones.
        {"kvn://[::1]:1,127.0.0.1:1", {endpoint_of("127.0.0.1", 1), {asio_ip::address_v6::loopback(), 1}}},
        {"kvn://127.0.0.1:0", {endpoint_of("127.0.0.1", 0)}},
        {"kvn://127.0.0.1:002836", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:65535", {endpoint_of("127.0.0.1", 65535)}},
        // What follows the last pair that parses is ignored.
        {"kvn://127.0.0.1:2836,not a pair", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836/some/path", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836,", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836,127.0.0.2:99999", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836,h\xC3\xA9:1", {endpoint_of("127.0.0.1", 2836)}},
        {"kvn://127.0.0.1:2836,[::1]", {endpoint_of("127.0.0.1", 2836)}},
    };
    for (const auto & r : rows)
    {
        const auto result = kvn::client::parse_cluster_uri(r.text.c_str());
        EXPECT_FALSE(result.error) << r.text << ": " << result.error.message();
        // The endpoints are copied into a vector to compare order and content with the row.
        EXPECT_EQ(std::vector<endpoint>(result.endpoints.begin(), result.endpoints.end()), r.expected) << r.text;
        // None of these texts, trailing leftovers included, logs a parse error.
        EXPECT_EQ(parse_errors_about(r.text), 0u) << r.text;
    }
    EXPECT_TRUE(lines_about("could not resolve").empty());
}

TEST_F(cluster_uri, texts_that_do_not_parse)
{
    const std::string texts[] = {
        "",
        "kvn",
        "kvn://",
        "KVN://127.0.0.1:2836",
        "kvn:/127.0.0.1:2836",
        "kvn:127.0.0.1:2836",
        "http://127.0.0.1:2836",
        "kvn://:2836",
        "kvn://127.0.0.1",
        "kvn://127.0.0.1:",
        "kvn://127.0.0.1:99999",
        "kvn://127.0.0.1:65536",
        "kvn://127.0.0.1:-1",
        "kvn://127.0.0.1:+1",
        "kvn://[::1]2836",
        "kvn://[]:2836",
        "kvn://[::1:2836",
        "kvn://]:2836",
        "kvn://h\xC3\xA9:2836",
    };
    // Every rejected text, from the empty one to a port out of range or a bracketed address left
    // open, gives this same error.
    const kvn::error_code invalid = kvn::make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
    for (const auto & text : texts)
    {
        // More texts than the log keeps of one kind at once: a fresh logger for each.
        restart();
        const auto result = kvn::client::parse_cluster_uri(text.c_str());
        EXPECT_EQ(result.error, invalid) << text;
        EXPECT_TRUE(result.endpoints.empty()) << text;
        // The connection reports it as an invalid argument.
        EXPECT_EQ(kvn::client::to_api_error(result.error, kvn_e_origin_system_local), kvn_e_invalid_argument);
    }
    // Each text was logged exactly once, at error level, across the fresh loggers.
    for (const auto & text : texts) EXPECT_EQ(parse_errors_about(text), 1u) << text;
    EXPECT_EQ(lines_about("could not parse uri string").size(), std::size(texts));
    for (const auto & line : lines_about("could not parse uri string")) EXPECT_EQ(line.substr(0, 6), "error|");
}

TEST_F(cluster_uri, a_null_text_is_invalid_and_not_logged)
{
    const auto result = kvn::client::parse_cluster_uri(nullptr);
    // The null pointer gives invalid_argument in the generic category and logs nothing about a
    // uri.
    EXPECT_EQ(result.error, boost::system::errc::invalid_argument);
    EXPECT_EQ(result.error.category(), boost::system::generic_category());
    EXPECT_TRUE(result.endpoints.empty());
    EXPECT_TRUE(lines_about("uri").empty());
}

TEST_F(cluster_uri, hosts_that_do_not_resolve_are_logged_and_left_out)
{
    // A plain host takes commas and blanks as its own: "a,b" is one host.
    const auto none = kvn::client::parse_cluster_uri("kvn://a,b:2836");
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.endpoints.empty());
    const auto leading_comma = kvn::client::parse_cluster_uri("kvn://,127.0.0.1:2836");
    EXPECT_FALSE(leading_comma.error);
    EXPECT_TRUE(leading_comma.endpoints.empty());

    // A host that fails to resolve is skipped while the pairs around it are kept in order.
    const auto some = kvn::client::parse_cluster_uri("kvn://127.0.0.1:1,bad host:2,127.0.0.1:3");
    EXPECT_FALSE(some.error);
    EXPECT_EQ(std::vector<endpoint>(some.endpoints.begin(), some.endpoints.end()),
              (std::vector<endpoint>{endpoint_of("127.0.0.1", 1), endpoint_of("127.0.0.1", 3)}));

    const auto lines = lines_about("could not resolve");
    ASSERT_EQ(lines.size(), 3u);
    // rfind from position 0 tests a prefix; the resolver's message follows the colon.
    EXPECT_EQ(lines[0].rfind("error|could not resolve a,b:2836: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("error|could not resolve ,127.0.0.1:2836: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("error|could not resolve bad host:2: ", 0), 0u) << lines[2];
    EXPECT_TRUE(lines_about("could not parse").empty());
}

TEST_F(cluster_uri, host_names_are_resolved)
{
    // Resolves a real name, so the result depends on localhost mapping to a loopback address.
    const auto result = kvn::client::parse_cluster_uri("kvn://localhost:2836");
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.endpoints.size(), 1u);
    EXPECT_TRUE(result.endpoints.begin()->address().is_loopback());
    EXPECT_EQ(result.endpoints.begin()->port(), 2836);
}

} // namespace
