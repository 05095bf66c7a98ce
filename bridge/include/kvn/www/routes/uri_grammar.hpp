#pragma once

// The grammar behind parse_route. It is built for one parse and holds copies of the two
// configuration values it needs, so nothing is shared between requests.

#include "kvn/www/routes/route.hpp"

#include <boost/spirit/include/qi.hpp>

#include <cstdint>
#include <string>

namespace kvn::www {

namespace detail {

struct date_struct
{
    std::int32_t year{0};
    std::int32_t month{0};
    std::int32_t day{0};
    std::int32_t hours{0};
    std::int32_t minutes{0};
};

// That date and time (seconds 0) as a local time of this host; mktime normalises fields out of
// range and decides daylight saving time from the host's rules.
time_point to_time_point(const date_struct & date);
// The same fields read as UTC (a date followed by 'Z'): what a client in another time zone than
// this host's sends.
time_point to_utc_time_point(const date_struct & date);

// Throws boost::system::system_error when the host is not a numeric IPv6 or IPv4 address.
endpoint make_endpoint(const std::string & host, std::uint16_t port);

} // namespace detail

using uri_iterator = std::string::const_iterator;

// Logs an expectation failure: what the grammar expected and the rest of the target.
struct error_handler
{
    using result_type = void;
    void operator()(const boost::spirit::info & what, uri_iterator where, uri_iterator last) const noexcept;
};

class uri_grammar : public boost::spirit::qi::grammar<uri_iterator, route()>
{
public:
    uri_grammar(const endpoint & remote_node, const boost::filesystem::path & document_root);

    uri_grammar(const uri_grammar &) = delete;
    uri_grammar & operator=(const uri_grammar &) = delete;

private:
    template <typename Signature>
    using rule = boost::spirit::qi::rule<uri_iterator, Signature>;

    endpoint _default_endpoint;
    boost::filesystem::path _document_root;

    // Building blocks.
    rule<std::string()> _host;
    rule<boost::asio::ip::address()> _ip_address;
    rule<endpoint()> _daemon;
    rule<std::string()> _callback;
    rule<std::string()> _alias;
    rule<std::string()> _query;
    rule<detail::date_struct()> _date;
    rule<detail::date_struct()> _utc_date;
    rule<time_point()> _time_point;
    rule<boost::filesystem::path()> _path;
    boost::spirit::qi::symbols<char, query_date_format> _date_formats;

    // One rule per kind of request.
    rule<serve_file()> _view;
    rule<serve_file()> _favicon;
    rule<status()> _global_status;
    rule<cluster_status()> _cluster_status;
    rule<past_statuses()> _past_statuses;
    rule<cluster_past_statuses()> _cluster_history;
    rule<config()> _config;
    rule<topology()> _topology;
    rule<cluster_topology()> _cluster_topology;
    rule<get()> _get;
    rule<query_find()> _query_find;
    rule<query_exp()> _query_exp;
    rule<resolve()> _resolve;
    rule<redirect()> _redirect;

    rule<route()> _start;
};

} // namespace kvn::www
