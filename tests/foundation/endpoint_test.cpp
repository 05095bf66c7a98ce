/*
 * Checks the endpoint helpers: parse_endpoint reads "host:port" text, with IPv6 in brackets, and
 * resolve_endpoint looks up a bare host. endpoint_to_string prints the same form back, and
 * ipv4_value_of and address_affinity rank addresses against an IPv4 reference. A parse either
 * fills the endpoint and returns no error, or returns generic invalid_argument and leaves the
 * endpoint as it was. Hosts that are not numeric go through the resolver, so one test needs
 * "localhost" to resolve to loopback.
 */
#include "kvn/network/endpoint.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using kvn::network::endpoint;
namespace ip = boost::asio::ip;

TEST(Endpoint, NumericTexts)
{
    struct row
    {
        const char * text;
        const char * address;
        std::uint16_t port;
    };
    // These rows pin how the port is read. Leading zeros are accepted ("00080" gives 80), and
    // reading stops at the first non-digit, so "80abc" and "[2001:db8::1]:80:90" both give port 80
    // with no error.
    const row rows[] = {
        {"127.0.0.1:2836", "127.0.0.1", 2836},
        {"[::1]:8080", "::1", 8080},
        {"127.0.0.1:80abc", "127.0.0.1", 80},
        {"127.0.0.1:00080", "127.0.0.1", 80},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[fe80::1]:443", "fe80::1", 443},
        {"[::ffff:192.168.1.2]:1", "::ffff:192.168.1.2", 1},
        {"[2001:db8::1]:80:90", "2001:db8::1", 80},
    };
    for (const auto & r : rows)
    {
        endpoint ep;
        const kvn::error_code ec = kvn::network::parse_endpoint(r.text, ep);
        EXPECT_FALSE(ec) << r.text << ": " << ec.message();
        EXPECT_EQ(ep.address(), ip::make_address(r.address)) << r.text;
        EXPECT_EQ(ep.port(), r.port) << r.text;
    }
}

TEST(Endpoint, SyntaxErrorsLeaveTheEndpointAlone)
{
    // Refused: no port or an empty one, no host, missing or misplaced brackets, an unbracketed
    // IPv6 address, a signed port, a port above 65535, and non-ASCII bytes in the host.
    const char * bad[] = {
        "127.0.0.1", ":80", "[::1]8080", "[]:80", "host:70000", "", "[::1", "[::1]", "a]b:80", "a[b:80",
        "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:+80", "h\xC3\xA9:80", "[\xC3\xA9]:80", "host:655350", "::1:80",
    };
    // A non-default start value, so a failed parse that still wrote into the endpoint shows up in
    // the comparison.
    const endpoint before(ip::make_address("192.0.2.7"), 4242);
    for (const char * text : bad)
    {
        endpoint ep = before;
        const kvn::error_code ec = kvn::network::parse_endpoint(text, ep);
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << text;
        EXPECT_EQ(ec.category(), boost::system::generic_category()) << text;
        EXPECT_EQ(ep, before) << text;
    }
}

TEST(Endpoint, HostNamesGoThroughTheResolver)
{
    endpoint ep;
    ASSERT_FALSE(kvn::network::parse_endpoint("localhost:80", ep));
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    EXPECT_EQ(ep.port(), 80);

    const auto resolved = kvn::network::resolve_endpoint("localhost", 0);
    EXPECT_FALSE(resolved.error);
    EXPECT_TRUE(resolved.address.address().is_loopback());
}

TEST(Endpoint, ResolveNumericAndEmpty)
{
    // An empty host is refused outright, and the endpoint stays default.
    const auto empty = kvn::network::resolve_endpoint("", 80);
    EXPECT_EQ(empty.error, boost::system::errc::invalid_argument);
    EXPECT_EQ(empty.address, endpoint());

    // A numeric host is taken as it is, the unspecified address included.
    const auto any = kvn::network::resolve_endpoint("0.0.0.0", 0);
    EXPECT_FALSE(any.error);
    EXPECT_EQ(any.address, endpoint());

    const auto v6 = kvn::network::resolve_endpoint("::", 9);
    EXPECT_FALSE(v6.error);
    EXPECT_TRUE(v6.address.address().is_v6());
}

TEST(Endpoint, Text)
{
    EXPECT_EQ(kvn::network::endpoint_to_string(endpoint(ip::make_address("10.0.0.1"), 80)), "10.0.0.1:80");
    EXPECT_EQ(kvn::network::endpoint_to_string(endpoint(ip::make_address("fe80::1"), 443)), "[fe80::1]:443");
    EXPECT_EQ(kvn::network::endpoint_to_string(endpoint()), "0.0.0.0:0");
    // Scope id 7 adds a zone suffix after '%'; only the first nine characters are compared.
    EXPECT_EQ(kvn::network::endpoint_to_string(endpoint(ip::make_address_v6(ip::address_v6::bytes_type{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 7), 1)).substr(0, 9), "[fe80::1%");

    // Every printed endpoint parses back to itself.
    for (const char * text : {"127.0.0.1:2836", "[2001:db8::8:800:200c:417a]:65535", "[::]:0"})
    {
        endpoint ep;
        ASSERT_FALSE(kvn::network::parse_endpoint(text, ep)) << text;
        EXPECT_EQ(kvn::network::endpoint_to_string(ep), text);
    }
}

TEST(AddressAffinity, Scores)
{
    const auto reference = kvn::network::ipv4_value_of(ip::make_address("10.1.9.9"));
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(*reference, 0x0A010909u);
    EXPECT_FALSE(kvn::network::ipv4_value_of(ip::make_address("::1")).has_value());

    struct row
    {
        const char * reference;
        const char * address;
        int score;
    };
    const row rows[] = {
        {"10.1.9.9", "10.1.2.3", 27},
        {"10.1.2.3", "10.1.2.3", 625},
        {"192.168.0.1", "10.1.2.3", 1},
        {"10.1.2.4", "10.1.2.3", 64},
        {"10.2.2.3", "10.1.2.3", 8},
        {"11.1.2.3", "10.1.2.3", 1},
        {"10.1.9.9", "::ffff:10.1.9.9", 0},
        {"10.1.9.9", "fe80::1", 0},
    };
    for (const auto & r : rows)
    {
        EXPECT_EQ(kvn::network::address_affinity(kvn::network::ipv4_value_of(ip::make_address(r.reference)),
                                                 ip::make_address(r.address)),
                  r.score)
            << r.reference << " / " << r.address;
    }
    // Without an IPv4 reference, every address scores 0.
    EXPECT_EQ(kvn::network::address_affinity(std::nullopt, ip::make_address("10.1.2.3")), 0);
    EXPECT_EQ(kvn::network::address_affinity(kvn::network::ipv4_value_of(ip::make_address("::1")),
                                             ip::make_address("10.1.2.3")),
              0);
}

} // namespace
