/*
 * Turns an HTTP request target into one route value with a Boost.Spirit Qi grammar. Small rules
 * for host, daemon, callback, alias, query, dates and file paths are combined into one rule per
 * route, which _start tries in order and then requires the end of input. Routes that omit a daemon
 * get the node the grammar was built with, and file paths are placed under the document root.
 * parse_route keeps one built grammar per thread, rebuilding it only when the node or root
 * changes, and turns every failed parse or exception into unknown. A failed expectation (an
 * operand of >) calls error_handler, which logs what was expected and the escaped rest of the
 * target.
 */
#include "kvn/www/routes/uri_grammar.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/util/hex.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/proto/deep_copy.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <sstream>
#include <system_error>

// The routes whose fields the grammar fills in declaration order.
BOOST_FUSION_ADAPT_STRUCT(kvn::www::detail::date_struct, year, month, day, hours, minutes)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::status, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::cluster_status, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::past_statuses, daemon, start, end, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::cluster_past_statuses, daemon, start, end, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::config, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::get, daemon, alias, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::topology, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::cluster_topology, daemon, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::resolve, address, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::query_find, daemon, query, callback)
BOOST_FUSION_ADAPT_STRUCT(kvn::www::query_exp, daemon, query, date_format, callback)

namespace kvn::www {

namespace detail {

time_point to_time_point(const date_struct & date)
{
    // Seconds are always zero, since the target carries minutes only.
    return kvn::calendar_to_ticks(date.year, date.month, date.day, date.hours, date.minutes, 0);
}

time_point to_utc_time_point(const date_struct & date)
{
    // Ticks of 100 ns. For 15:30Z the offset added to the day's ticks is (15*3600 + 30*60) *
    // 10'000'000 = 558,000,000,000.
    constexpr std::int64_t ticks_per_second = 10'000'000;
    return kvn::calendar_to_ticks(date.year, date.month, date.day) +
           (std::int64_t{date.hours} * 3600 + std::int64_t{date.minutes} * 60) * ticks_per_second;
}

endpoint make_endpoint(const std::string & host, std::uint16_t port)
{
    // make_address throws on text that is not a numeric IPv4 or IPv6 address, so a host name ends
    // the parse with an exception, which parse_route logs before answering unknown.
    return endpoint(boost::asio::ip::make_address(host), port);
}

} // namespace detail

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
namespace phx = boost::phoenix;

boost::asio::ip::address make_ip_address(const std::string & host)
{
    return boost::asio::ip::make_address(host);
}

// Boost.Filesystem's append: one separator between root and text unless either side has it;
// a text that starts with a separator stays under the root.
boost::filesystem::path under_root(const boost::filesystem::path & root, const std::string & text)
{
    boost::filesystem::path result = root;
    result /= text;
    return result;
}

// The rest of the target goes into the log; it comes from the client, so bytes that could break
// a log line, or forge one, are written as \xNN. The logger keeps at most 255 characters of a
// line, so no more than that is looked at.
std::string printable_rest(uri_iterator where, uri_iterator last)
{
    // The limit counts input bytes; each escaped byte takes four output characters, so the result
    // can be up to four times longer.
    constexpr std::size_t limit = kvn::log::log_packet::max_text;
    std::string out;
    for (std::size_t n = 0; where != last && n < limit; ++where, ++n)
    {
        const auto c = static_cast<unsigned char>(*where);
        if (c < 0x20 || c >= 0x7F)
        {
            // Not NUL-terminated: all four characters are appended by size, and the last two take
            // the byte's hex digits.
            char escaped[4] = {'\\', 'x'};
            kvn::util::format_hex_byte(escaped + 2, c);
            out.append(escaped, sizeof escaped);
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

void error_handler::operator()(const boost::spirit::info & what, uri_iterator where, uri_iterator last) const noexcept
{
    try
    {
        std::ostringstream expected;
        // Streaming the info gives the names set with .name() below, such as "daemon" or "time
        // point".
        expected << what;
        kvn::log::write(kvn::log::level::error, "parse error, expecting: {} at: \"{}\"", expected.str(), printable_rest(where, last));
    }
    catch (...)
    {
        // Out of memory while describing the failure: the parse fails all the same.
    }
}

// The rules refer to each other and to _document_root as members, so they are only valid inside
// this object. Every attr(_default_endpoint) copies the node as it was at construction.
uri_grammar::uri_grammar(const endpoint & remote_node, const boost::filesystem::path & document_root)
    : uri_grammar::base_type(_start, "kvn httpd uri parser")
    , _default_endpoint(remote_node)
    , _document_root(document_root)
{
    using ascii::alnum;
    using qi::_1;
    using qi::_2;
    using qi::_val;
    using qi::attr;
    using qi::eoi;
    using qi::lit;
    using qi::omit;

    // A port above 65535 does not match: the parser checks for overflow of the 16-bit value.
    const qi::uint_parser<std::uint16_t, 10, 1, -1> port;
    // Exactly four and exactly two digits. "202401021530" reads as year 2024, month 01, day 02,
    // 15:30. Nothing here checks that month or hour are in range.
    const qi::int_parser<std::int32_t, 10, 4, 4> four_digits;
    const qi::int_parser<std::int32_t, 10, 2, 2> two_digits;
    // Deep-copied: a proto expression kept in a variable must not refer to the temporaries it was made of.
    const auto any_characters = boost::proto::deep_copy(omit[*ascii::char_]);
    // The callback of the bare routes that take no query string.
    const std::string no_callback;

    // Only the bracketed form allows ':', so that an IPv6 address can hold colons while an
    // unbracketed host stops at the ':' before the port. The brackets are not part of the
    // attribute.
    _host = (lit('[') >> +(alnum | ascii::char_(":.")) >> lit(']')) | +(alnum | ascii::char_("._-"));
    _host.name("host");

    _ip_address = _host[_val = phx::bind(&make_ip_address, _1)];
    _ip_address.name("ip address");

    // Once "daemon=" matches, host, ':' and port are expected: a malformed daemon fails the whole
    // parse instead of falling back to another alternative.
    _daemon = (lit("daemon=") > _host > lit(':') > port)[_val = phx::bind(&detail::make_endpoint, _1, _2)];
    _daemon.name("daemon");

    _callback %= lit("callback=") > +(alnum | ascii::char_("_.+-"));
    _callback.name("callback");

    _alias %= lit("alias=") > +(alnum | ascii::char_("_-"));
    _alias.name("alias");

    // '&' is not allowed, so a query ends where the next parameter starts.
    _query %= lit("query=") > +(alnum | ascii::char_(".\"' /_()[]*+=<>,:;-"));
    _query.name("_query");

    _date %= four_digits > two_digits > two_digits > two_digits > two_digits;
    _date.name("date");

    _utc_date %= _date >> lit('Z');
    _utc_date.name("utc date");

    // Twelve digits are a local time of this host; followed by 'Z', a time in UTC.
    _time_point = _utc_date[_val = phx::bind(&detail::to_utc_time_point, _1)]
                | _date[_val = phx::bind(&detail::to_time_point, _1)];
    _time_point.name("time point");

    // Each step takes one printable character that does not begin "..". A path such as "a/../b"
    // stops before the "..", and the required end of input then fails the parse.
    _path = qi::as_string[+(ascii::print - lit(".."))][_val = phx::bind(&under_root, phx::cref(_document_root), _1)];
    _path.name("path");

    // The only two accepted values of date_format.
    _date_formats.add("native", query_date_format::native)("js", query_date_format::js);
    _date_formats.name("symbols");

    const serve_file index_file{under_root(_document_root, "index.html")};
    // An empty path fails _path without consuming input, so "/view/" alone serves index.html.
    _view %= lit("/view/") > ((_path[_val = phx::construct<serve_file>(_1)]) | attr(index_file));
    _view.name("view");

    _favicon %= lit("/favicon.ico") >> attr(serve_file{under_root(_document_root, "favicon.ico")});
    _favicon.name("favicon.ico");

    // With '?', the daemon is optional and falls back to the default, but the callback is required
    // and anything after it is ignored. Without '?', the bare form must end right there because of
    // eoi.
    _global_status %= (lit("/global_status?") > ((_daemon > lit('&')) | attr(_default_endpoint)) > _callback > any_characters)
                    | (lit("/global_status") >> attr(_default_endpoint) >> attr(no_callback));
    _global_status.name("global_status");

    _cluster_status %= (lit("/cluster_status?") > _daemon > lit('&') > _callback > any_characters)
                     | (lit("/cluster_status") >> attr(_default_endpoint) >> attr(no_callback));
    _cluster_status.name("cluster_status");

    _past_statuses %= lit("/history?") > _daemon > lit("&start=") > _time_point > lit("&end=") > _time_point > lit('&') > _callback
                      > any_characters;
    _past_statuses.name("past statuses");

    _cluster_history %= lit("/cluster_history?") > _daemon > lit("&start=") > _time_point > lit("&end=") > _time_point > lit('&')
                        > _callback > any_characters;
    _cluster_history.name("cluster_history");

    _config %= (lit("/config?") > _daemon > lit('&') > _callback > any_characters)
             | (lit("/config") >> attr(_default_endpoint) >> attr(no_callback));
    _config.name("config");

    _topology %= (lit("/topology?") > _daemon > lit('&') > _callback > any_characters)
               | (lit("/topology") >> attr(_default_endpoint) >> attr(no_callback));
    _topology.name("topology");

    _cluster_topology %= (lit("/cluster_topology?") > _daemon > lit('&') > _callback > any_characters)
                       | (lit("/cluster_topology") >> attr(_default_endpoint) >> attr(no_callback));
    _cluster_topology.name("cluster_topology");

    // The node is always the default one here. The callback is optional, and no other parameter
    // may follow it.
    _get %= lit("/get?") > attr(_default_endpoint) > _alias > -(lit('&') > _callback);
    _get.name("get");

    _query_find %= lit("/query_find?") > attr(_default_endpoint) > _query > -(lit('&') > _callback);
    _query_find.name("query_find");

    // date_format is required and must come before the optional callback.
    _query_exp %= lit("/query_exp?") > attr(_default_endpoint) > _query > lit("&date_format=") > _date_formats
                  > -(lit('&') > _callback);
    _query_exp.name("query_exp");

    _resolve %= lit("/resolve?address=") > _ip_address > lit('&') > _callback > any_characters;
    _resolve.name("resolve");

    const redirect to_view{"/view/"};
    // "/view" and a bare "/" redirect to "/view/". This rule comes last so that "/view/..."
    // reaches _view first. Any other target beginning with '/' matches "/" here and then fails at
    // eoi.
    _redirect %= (lit("/view") >> attr(to_view)) | (lit("/") >> attr(to_view));
    _redirect.name("redirect");

    _start = (_view[_val = _1] | _favicon[_val = _1] | _global_status[_val = _1] | _cluster_status[_val = _1]
              | _past_statuses[_val = _1] | _cluster_history[_val = _1] | _config[_val = _1] | _topology[_val = _1]
              | _cluster_topology[_val = _1] | _get[_val = _1] | _query_find[_val = _1] | _query_exp[_val = _1]
              | _resolve[_val = _1] | _redirect[_val = _1])
             > eoi;

    // Spirit hands the handler _4 (what was expected), _3 (where it failed) and _2 (end of input).
    // The fail action makes qi::parse return false.
    qi::on_error<qi::fail>(_start, phx::function<error_handler>(error_handler{})(qi::_4, qi::_3, qi::_2));
}

// document_root is taken by value so that it can be moved into the thread's cache.
route parse_route(const endpoint & remote_node, boost::filesystem::path document_root, const std::string & target) noexcept
{
    try
    {
        // Building the grammar costs more than a parse: each thread keeps the last one it built,
        // for the node and root it was built with.
        struct built_grammar
        {
            endpoint node;
            boost::filesystem::path root;
            std::unique_ptr<const uri_grammar> grammar;
        };
        thread_local built_grammar built;
        if (built.grammar == nullptr || built.node != remote_node || built.root != document_root)
        {
            // The old grammar is freed before the new one is built, so a thread holds at most one.
            // If construction throws, grammar stays null and the next call rebuilds it.
            built.grammar.reset();
            built.grammar = std::make_unique<const uri_grammar>(remote_node, document_root);
            built.node = remote_node;
            built.root = std::move(document_root);
        }
        const uri_grammar & grammar = *built.grammar;
        route result;
        auto first = target.cbegin();
        // qi::parse has no skipper, so spaces are significant. A failed parse can leave result
        // partly filled, so it is overwritten.
        if (!qi::parse(first, target.cend(), grammar, result)) result = unknown{};
        return result;
    }
    catch (const std::exception & e)
    {
        kvn::log::write(kvn::log::level::error, "caught exception during uri parsing: {}", e.what());
    }
    catch (const boost::system::error_code & ec)
    {
        kvn::log::write(kvn::log::level::error, "caught exception during uri parsing: {}", ec.message());
    }
    catch (const std::error_code & ec)
    {
        kvn::log::write(kvn::log::level::error, "caught exception during uri parsing: {}", ec.message());
    }
    catch (...)
    {
        kvn::log::write(kvn::log::level::error, "caught unknown exception during uri parsing");
    }
    // Every caught exception ends as unknown, which on_unknown answers with 400.
    return unknown{};
}

} // namespace kvn::www
