#include "kvn/client/core/uri.hpp"

#include "kvn/log/logger.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvn::client::detail {

// Adapted with Boost.Fusion so the pair rule fills host first, then port.
struct uri_pair
{
    std::string host;
    std::uint16_t port{0};
};

} // namespace kvn::client::detail

BOOST_FUSION_ADAPT_STRUCT(kvn::client::detail::uri_pair, host, port)

namespace kvn::client {

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

using iterator = const char *;

struct uri_grammar : qi::grammar<iterator, std::vector<detail::uri_pair>()>
{
    uri_grammar()
        : uri_grammar::base_type(uri)
    {
        // A plain host takes commas, slashes and blanks as its own; the bracket form (for IPv6
        // addresses) is only reached when the first character cannot start a plain host.
        host = +(ascii::char_ - ':' - '[' - ']') | (qi::lit('[') >> +(ascii::char_ - ']') >> qi::lit(']'));
        // The port is decimal with at least one digit, and a value that does not fit std::uint16_t
        // fails the parse.
        pair = host >> qi::lit(':') >> qi::uint_parser<std::uint16_t, 10, 1, -1>();
        uri = qi::lit("kvn://") >> (pair % ',');
    }

    qi::rule<iterator, std::string()> host;
    qi::rule<iterator, detail::uri_pair()> pair;
    qi::rule<iterator, std::vector<detail::uri_pair>()> uri;
};

} // namespace

cluster_uri parse_cluster_uri(const char * text)
{
    cluster_uri result;
    if (text == nullptr)
    {
        result.error = make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
        return result;
    }

    // Built once on the first call and reused by every later call.
    static const uri_grammar grammar;
    std::vector<detail::uri_pair> pairs;
    iterator first = text;
    const iterator last = text + std::strlen(text);
    // qi::parse skips no whitespace and does not require first to reach last, so text after the
    // last pair that matches no further pair is left unread.
    if (!qi::parse(first, last, grammar, pairs))
    {
        kvn::log::write(kvn::log::level::error, "could not parse uri string {}", text);
        result.error = make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
        return result;
    }

    for (const auto & p : pairs)
    {
        const auto resolved = kvn::network::resolve_endpoint(p.host, p.port);
        if (resolved.error)
        {
            kvn::log::write(kvn::log::level::error, "could not resolve {}:{}: {}", p.host, p.port,
                            resolved.error.message());
            continue;
        }
        result.endpoints.insert(resolved.address);
    }
    return result;
}

} // namespace kvn::client
