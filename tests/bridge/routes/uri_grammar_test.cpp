/*
 * Tests parse_route, which turns a request target, a default daemon endpoint and a document root
 * into one alternative of the route variant. Accepted targets must give the expected alternative
 * and fields and log nothing. Refused targets must give unknown, and each logs at most one error
 * line naming what the grammar expected and the rest of the input, with unprintable bytes escaped.
 * The uri_grammar_test fixture restarts its process logger before each parse and keeps only the
 * lines that parse added. The history_dates fixture pins the time zone, because history dates
 * without a trailing Z are read as the host's local time.
 */
#include "kvn/www/routes/route.hpp"
#include "kvn/www/routes/uri_grammar.hpp"

#include "kvn/time/clock.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"
#include "../../shared/time_zone.hpp"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvn::www;
using boost::asio::ip::make_address;

// Default daemon: every route that takes no daemon= parameter carries this endpoint, as the
// expected rows show.
const endpoint remote_node{make_address("192.0.2.7"), 2836};
// Document root without a trailing slash; served files are joined under it, so "/view/js/app.js"
// becomes "/srv/kvn/www/js/app.js".
const boost::filesystem::path root{"/srv/kvn/www"};

using kvn::testing::endpoint_of;

// A route's alternative and fields, for failure messages.
std::string describe(const route & r)
{
    std::ostringstream out;
    out << "alternative " << r.index();
    // Each requires-check prints a field only if the held alternative has it, so one lambda covers
    // every alternative without naming them.
    std::visit(
        [&out](const auto & alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (requires { alt.target; }) out << " target=" << alt.target;
            if constexpr (requires { alt.path; }) out << " path=" << alt.path;
            if constexpr (requires { alt.daemon; }) out << " daemon=" << alt.daemon;
            if constexpr (requires { alt.address; }) out << " address=" << alt.address;
            if constexpr (requires { alt.start; }) out << " start=" << alt.start << " end=" << alt.end;
            if constexpr (requires { alt.alias; }) out << " alias=" << alt.alias;
            if constexpr (requires { alt.query; }) out << " query=" << alt.query;
            // date_format is printed as its integer value, so the message can show it without a
            // stream operator for the enum.
            if constexpr (std::is_same_v<T, query_exp>) out << " date_format=" << static_cast<int>(alt.date_format);
            if constexpr (requires { alt.callback; }) out << " callback=" << alt.callback;
        },
        r);
    return out.str();
}

// Parses with a process logger running and gives the lines each parse logged.
class uri_grammar_test : public kvn::test::logged_test
{
protected:
    // The logger must be running before parse_logged restarts it and reads its lines.
    void SetUp() override { start(); }

    // The route of the target and the "level|text" lines logged while parsing it, by a fresh
    // logger: every target's error line is written, however many the test makes.
    std::pair<route, std::vector<std::string>> parse_logged(const std::string & target)
    {
        restart();
        // The logger's line list may already hold lines from before this parse, so only entries
        // from this index on belong to this target.
        const std::size_t before = lines().size();
        route r = parse_route(remote_node, root, target);
        std::vector<std::string> logged;
        const auto all = lines();
        // Joining level and text lets a test compare whole lines, for example "error|parse error,
        // expecting: ...".
        for (std::size_t i = before; i < all.size(); ++i) logged.push_back(all[i].level + "|" + all[i].text);
        return {std::move(r), std::move(logged)};
    }
};

TEST(route, default_is_a_redirect_with_an_empty_target)
{
    // A default-constructed route holds alternative 0, which is redirect, with an empty target.
    const route r;
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<redirect>(r).target, "");
}

TEST_F(uri_grammar_test, accepted_targets_give_their_route_and_log_nothing)
{
    struct row
    {
        std::string target;
        route expected;
        // The expected index is checked on its own, so a row that picks the wrong alternative
        // fails separately from one with wrong fields.
        std::size_t index;
    };
    // Rows show the rules kept: doubled slashes after /view/ collapse, a query string stays part
    // of the file path, leading zeros in a port are read as one number, 65535 is the highest port
    // accepted, and status-like routes ignore parameters after callback.
    const std::vector<row> rows = {
        {"/", redirect{"/view/"}, 0},
        {"/view", redirect{"/view/"}, 0},
        {"/view/", serve_file{"/srv/kvn/www/index.html"}, 1},
        {"/view/js/app.js", serve_file{"/srv/kvn/www/js/app.js"}, 1},
        {"/view//js/app.js", serve_file{"/srv/kvn/www/js/app.js"}, 1},
        {"/view/a.b/c d~!", serve_file{"/srv/kvn/www/a.b/c d~!"}, 1},
        {"/view/index.html?v=1", serve_file{"/srv/kvn/www/index.html?v=1"}, 1},
        {"/favicon.ico", serve_file{"/srv/kvn/www/favicon.ico"}, 1},
        {"/global_status", status{remote_node, ""}, 2},
        {"/global_status?callback=cb", status{remote_node, "cb"}, 2},
        {"/global_status?callback=jQuery_1.2-3+4&_=1500", status{remote_node, "jQuery_1.2-3+4"}, 2},
        {"/global_status?daemon=10.0.0.5:2836&callback=cb", status{endpoint_of("10.0.0.5", 2836), "cb"}, 2},
        {"/global_status?daemon=[::1]:2836&callback=cb", status{endpoint_of("::1", 2836), "cb"}, 2},
        {"/global_status?daemon=[fe80::1:2]:1&callback=cb", status{endpoint_of("fe80::1:2", 1), "cb"}, 2},
        {"/global_status?daemon=10.0.0.5:65535&callback=cb", status{endpoint_of("10.0.0.5", 65535), "cb"}, 2},
        {"/global_status?daemon=10.0.0.5:000000000000000000002836&callback=cb", status{endpoint_of("10.0.0.5", 2836), "cb"}, 2},
        {"/cluster_status", cluster_status{remote_node, ""}, 3},
        {"/cluster_status?daemon=10.0.0.5:2836&callback=cb&_=1", cluster_status{endpoint_of("10.0.0.5", 2836), "cb"}, 3},
        {"/config", config{remote_node, ""}, 6},
        {"/config?daemon=10.0.0.6:1&callback=f", config{endpoint_of("10.0.0.6", 1), "f"}, 6},
        {"/topology", topology{remote_node, ""}, 8},
        {"/topology?daemon=10.0.0.7:2&callback=g&x=y", topology{endpoint_of("10.0.0.7", 2), "g"}, 8},
        {"/cluster_topology", cluster_topology{remote_node, ""}, 9},
        {"/cluster_topology?daemon=10.0.0.8:3&callback=h", cluster_topology{endpoint_of("10.0.0.8", 3), "h"}, 9},
        {"/get?alias=my_entry-1", get{remote_node, "my_entry-1", ""}, 7},
        {"/get?alias=a&callback=cb", get{remote_node, "a", "cb"}, 7},
        {"/resolve?address=10.0.0.5&callback=cb", resolve{make_address("10.0.0.5"), "cb"}, 10},
        {"/resolve?address=[::1]&callback=cb&_=2", resolve{make_address("::1"), "cb"}, 10},
        {"/query_find?query=find(tag='x')&callback=cb", query_find{remote_node, "find(tag='x')", "cb"}, 12},
        {"/query_find?query=find(tag=\"x\" and type=blob)", query_find{remote_node, "find(tag=\"x\" and type=blob)", ""}, 12},
        {"/query_exp?query=select x from t&date_format=js", query_exp{remote_node, "select x from t", query_date_format::js, ""}, 13},
        {"/query_exp?query=select * from t in range(2017, +1d)&date_format=native&callback=cb",
         query_exp{remote_node, "select * from t in range(2017, +1d)", query_date_format::native, "cb"}, 13},
        {"/query_exp?query=select a/b,c from t where a>=1;x<[2]:y&date_format=js",
         query_exp{remote_node, "select a/b,c from t where a>=1;x<[2]:y", query_date_format::js, ""}, 13},
    };
    for (const auto & r : rows)
    {
        const auto [got, logged] = parse_logged(r.target);
        EXPECT_EQ(got.index(), r.index) << r.target;
        // On failure, both routes are printed field by field, because route has no printer of its
        // own.
        EXPECT_TRUE(got == r.expected) << r.target << "\n  got:      " << describe(got) << "\n  expected: " << describe(r.expected);
        EXPECT_TRUE(logged.empty()) << r.target << ": " << (logged.empty() ? "" : logged.front());
    }
}

TEST_F(uri_grammar_test, refused_targets_give_unknown_and_log_what_was_expected)
{
    // Builds the one exact line a refusal logs, with the unconsumed input quoted; for "/viewer"
    // that input is "er" after "/view" matched.
    const auto parse_error = [](const std::string & expected, const std::string & rest) {
        return "error|parse error, expecting: " + expected + " at: \"" + rest + "\"";
    };
    struct row
    {
        std::string target;
        std::vector<std::string> logged;
    };
    const std::vector<row> rows = {
        // No rule begins there: refused without a word.
        {"", {}},
        {"view/", {}},
        {"http://host/view/", {}},
        {"\x80/", {}},
        // A route that does not take the whole target.
        {"/foo", {parse_error("<eoi>", "foo")}},
        {"/viewer", {parse_error("<eoi>", "er")}},
        {"/view/../secret", {parse_error("<eoi>", "../secret")}},
        {"/view/a/../b", {parse_error("<eoi>", "../b")}},
        {"/view/a..b", {parse_error("<eoi>", "..b")}},
        {"/favicon.ico?v=1", {parse_error("<eoi>", "?v=1")}},
        {"/cluster_status/x", {parse_error("<eoi>", "/x")}},
        {"/get?alias=a&callback=cb&_=1", {parse_error("<eoi>", "&_=1")}},
        {"/get?alias=a.b", {parse_error("<eoi>", ".b")}},
        {"/query_find?query=a~b", {parse_error("<eoi>", "~b")}},
        {"/query_find?query=a!=b&callback=cb", {parse_error("<eoi>", "!=b&callback=cb")}},
        {"/query_exp?query=a&date_format=jsx", {parse_error("<eoi>", "x")}},
        // Bytes that could not be read back from a log line are escaped.
        {"/foo\nbar", {parse_error("<eoi>", "foo\\x0abar")}},
        {std::string("/foo\0bar", 8), {parse_error("<eoi>", "foo\\x00bar")}},
        {"/view/a\x80z", {parse_error("<eoi>", "\\x80z")}},
        {"/global_status?callback=a\xc3\xa9", {parse_error("<eoi>", "\\xc3\\xa9")}},
        // A required part missing or malformed after a route's leading text.
        {"/cluster_status?callback=cb", {parse_error("<daemon>", "callback=cb")}},
        {"/config?", {parse_error("<daemon>", "")}},
        {"/topology?daemon=10.0.0.5:2836", {parse_error("\"&\"", "")}},
        {"/global_status?daemon=10.0.0.5:2836", {parse_error("\"&\"", "")}},
        {"/global_status?daemon=10.0.0.5:2836&", {parse_error("<callback>", "")}},
        {"/global_status?", {parse_error("<callback>", "")}},
        {"/global_status?daemon=10.0.0.5&callback=cb", {parse_error("\":\"", "&callback=cb")}},
        {"/global_status?daemon=10.0.0.5:70000&callback=cb", {parse_error("<unsigned-integer>", "70000&callback=cb")}},
        {"/global_status?daemon=10.0.0.5:65536&callback=cb", {parse_error("<unsigned-integer>", "65536&callback=cb")}},
        {"/global_status?daemon=10.0.0.5:99999999999999999999999&callback=cb",
         {parse_error("<unsigned-integer>", "99999999999999999999999&callback=cb")}},
        {"/global_status?daemon=[::1:2836&callback=cb", {parse_error("<host>", "[::1:2836&callback=cb")}},
        {"/cluster_history?daemon=10.0.0.5:1&start=2017&end=201701020000&callback=cb",
         {parse_error("<integer>", "&end=201701020000&callback=cb")}},
        {"/history?daemon=10.0.0.5:1&start=x&end=201701020000&callback=cb",
         {parse_error("<time point>", "x&end=201701020000&callback=cb")}},
        {"/history?daemon=10.0.0.5:1&start=201701010000&callback=cb", {parse_error("\"&end=\"", "&callback=cb")}},
        {"/history?daemon=10.0.0.5:1&start=201701010000&end=201701020000", {parse_error("\"&\"", "")}},
        {"/history?start=201701010000&end=201701020000&callback=cb",
         {parse_error("<daemon>", "start=201701010000&end=201701020000&callback=cb")}},
        {"/get?callback=cb", {parse_error("<alias>", "callback=cb")}},
        {"/get?alias=a&", {parse_error("<callback>", "")}},
        {"/query_find?", {parse_error("<_query>", "")}},
        {"/query_exp?query=select x from t", {parse_error("\"&date_format=\"", "")}},
        {"/query_exp?query=select x from t&date_format=iso", {parse_error("<symbols>", "iso")}},
        {"/resolve?address=10.0.0.5", {parse_error("\"&\"", "")}},
        {"/resolve?address=", {parse_error("<ip address>", "")}},
    };
    for (const auto & r : rows)
    {
        const auto [got, logged] = parse_logged(r.target);
        // Every refused target, whether or not it logged, yields unknown.
        EXPECT_TRUE(std::holds_alternative<unknown>(got)) << r.target << ": " << describe(got);
        EXPECT_EQ(logged, r.logged) << r.target;
    }
}

TEST_F(uri_grammar_test, a_composite_expectation_is_described_by_the_parser_library)
{
    // The text is the library's; what matters is that one error line names the rest.
    const auto [got, logged] = parse_logged("/get?alias=&callback=cb");
    EXPECT_TRUE(std::holds_alternative<unknown>(got));
    ASSERT_EQ(logged.size(), 1u);
    // rfind with position 0 works as a starts-with check. The library's wording of the composite
    // expectation is left unchecked.
    EXPECT_EQ(logged[0].rfind("error|parse error, expecting: <", 0), 0u) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(" at: \"&callback=cb\"")) << logged[0];
}

TEST_F(uri_grammar_test, a_host_name_where_an_address_is_needed_ends_the_parse_with_the_conversion_error)
{
    // The expected text is taken from make_address itself, so the test does not depend on the
    // exact wording of Boost's error message.
    std::string conversion_error;
    try
    {
        (void)make_address("localhost");
    }
    catch (const boost::system::system_error & e)
    {
        conversion_error = e.what();
    }
    ASSERT_FALSE(conversion_error.empty());
    const std::vector<std::string> expected = {"error|caught exception during uri parsing: " + conversion_error};

    // Each of these targets matches the grammar, but its host or address text cannot be converted.
    // The conversion throws, and parse_route catches the exception and logs one line.
    for (const std::string target : {"/global_status?daemon=localhost:2836&callback=cb", "/cluster_status?daemon=db-1.local:1&callback=cb",
                                     "/history?daemon=node_2:1&start=201701010000&end=201701020000&callback=cb",
                                     "/resolve?address=localhost&callback=cb", "/resolve?address=10.0.0.256&callback=cb",
                                     "/resolve?address=[fe80::zz]&callback=cb"})
    {
        const auto [got, logged] = parse_logged(target);
        EXPECT_TRUE(std::holds_alternative<unknown>(got)) << target;
        EXPECT_EQ(logged, expected) << target;
    }
}

TEST_F(uri_grammar_test, long_targets_are_read_whole_and_logged_in_one_bounded_line)
{
    // The text is 1,048,576 characters long; a match of this size must be returned whole, not cut
    // short.
    const std::string text(1 << 20, 'a');
    const auto [found, found_logged] = parse_logged("/query_find?query=" + text + "&callback=cb");
    EXPECT_TRUE((found == route{query_find{remote_node, text, "cb"}}));
    EXPECT_TRUE(found_logged.empty());

    // Each escaped newline takes four characters, so the remainder would be about four mebibytes.
    // The line must still fit within "error|" plus log_packet::max_text.
    const auto [refused, refused_logged] = parse_logged("/foo" + std::string(1 << 20, '\n'));
    EXPECT_TRUE(std::holds_alternative<unknown>(refused));
    ASSERT_EQ(refused_logged.size(), 1u);
    const std::string prefix = "error|parse error, expecting: <eoi> at: \"foo\\x0a\\x0a";
    EXPECT_EQ(refused_logged[0].substr(0, prefix.size()), prefix);
    EXPECT_LE(refused_logged[0].size(), std::string("error|").size() + kvn::log::log_packet::max_text);
}

TEST(uri_grammar, parse_without_a_process_logger_still_refuses)
{
    // Without the fixture, no process logger exists; parse_route must then refuse without logging,
    // even on the exception path, and still accept valid targets.
    ASSERT_EQ(kvn::log::process_logger(), nullptr);
    EXPECT_TRUE(std::holds_alternative<unknown>(parse_route(remote_node, root, "/foo")));
    EXPECT_TRUE(std::holds_alternative<unknown>(parse_route(remote_node, root, "/resolve?address=localhost&callback=cb")));
    EXPECT_TRUE(std::holds_alternative<status>(parse_route(remote_node, root, "/global_status")));
}

TEST(uri_grammar, files_stay_under_the_document_root_as_given)
{
    struct row
    {
        boost::filesystem::path root;
        std::string target;
        boost::filesystem::path expected;
    };
    // A root with a trailing slash keeps every separator from the target. Without one, a single
    // separator is used. An empty root gives a relative path.
    const std::vector<row> rows = {
        {"/srv/www/", "/view/js/app.js", "/srv/www/js/app.js"},
        {"/srv/www/", "/view//js/app.js", "/srv/www//js/app.js"}, // neither separator is dropped
        {"/srv/www", "/view//etc/passwd", "/srv/www/etc/passwd"},
        {"", "/view/js/app.js", "js/app.js"},
        {"", "/view/", "index.html"},
        {"", "/favicon.ico", "favicon.ico"},
        {"relative/www", "/favicon.ico", "relative/www/favicon.ico"},
    };
    for (const auto & r : rows)
    {
        const route got = parse_route(remote_node, r.root, r.target);
        ASSERT_TRUE(std::holds_alternative<serve_file>(got)) << r.root << " " << r.target;
        EXPECT_EQ(std::get<serve_file>(got).path.string(), r.expected.string()) << r.root << " " << r.target;
    }
}

TEST(uri_grammar, remote_node_and_root_are_read_at_every_parse)
{
    const endpoint other = endpoint_of("::1", 9000);
    // Nothing is cached between calls: each parse uses the endpoint and root passed to it.
    EXPECT_TRUE((parse_route(remote_node, root, "/config") == route{config{remote_node, ""}}));
    EXPECT_TRUE((parse_route(other, "/elsewhere", "/config") == route{config{other, ""}}));
    EXPECT_TRUE(parse_route(other, "/elsewhere", "/view/") == route{serve_file{"/elsewhere/index.html"}});
    EXPECT_TRUE(parse_route(remote_node, root, "/view/") == route{serve_file{"/srv/kvn/www/index.html"}});
}

// History dates are local times of the host; the time zone is pinned for each case.
class history_dates : public kvn::testing::pinned_time_zone
{
protected:
    // Returns a default past_statuses when the alternative is wrong, so the caller's checks fail
    // instead of std::get throwing.
    static past_statuses history(const std::string & start, const std::string & end)
    {
        const route r = parse_route(remote_node, root, "/history?daemon=10.0.0.5:2836&start=" + start + "&end=" + end + "&callback=cb");
        EXPECT_TRUE(std::holds_alternative<past_statuses>(r)) << start << " " << end << ": " << describe(r);
        if (!std::holds_alternative<past_statuses>(r)) return {};
        const auto & got = std::get<past_statuses>(r);
        EXPECT_EQ(got.daemon, endpoint_of("10.0.0.5", 2836));
        EXPECT_EQ(got.callback, "cb");
        return got;
    }
};

// Ticks are units of 100 nanoseconds.
constexpr std::int64_t ticks_per_second = 10'000'000;
// 2017-01-01 00:00 UTC, counted in Unix seconds.
constexpr std::int64_t jan_1_2017_utc = 1'483'228'800; // seconds

TEST_F(history_dates, dates_are_local_times_of_the_host)
{
    struct row
    {
        const char * tz;
        // For example, with JST-9 local midnight on 1 January is 15:00 UTC on 31 December. The
        // start is then (1483228800 - 32400) * 10,000,000.
        std::int64_t offset_seconds; // local time minus UTC in January
    };
    for (const row r : {row{"UTC0", 0}, row{"JST-9", 9 * 3600}, row{"EST5EDT,M3.2.0,M11.1.0", -5 * 3600},
                        row{"<+0545>-5:45", 5 * 3600 + 45 * 60}})
    {
        use(r.tz);
        const past_statuses got = history("201701010000", "201701020000");
        EXPECT_EQ(got.start, (jan_1_2017_utc - r.offset_seconds) * ticks_per_second) << r.tz;
        // Zones without a change in January keep the day at exactly 86,400 seconds.
        EXPECT_EQ(got.end - got.start, 86'400 * ticks_per_second) << r.tz;
    }
}

TEST_F(history_dates, daylight_saving_time_follows_the_hosts_rules)
{
    // Central European rules: UTC+1 in winter, UTC+2 from the last Sunday of March.
    use("CET-1CEST,M3.5.0,M10.5.0/3");
    const past_statuses winter = history("201701011200", "201707011200");
    // 12:00 local is 11:00 UTC in winter, hence +12 hours then -1 hour.
    EXPECT_EQ(winter.start, (jan_1_2017_utc + 12 * 3600 - 3600) * ticks_per_second);
    // 1 July 2017 12:00 local is 10:00 UTC; 181 days after 1 January.
    EXPECT_EQ(winter.end, (jan_1_2017_utc + 181 * 86'400 + 10 * 3600) * ticks_per_second);

    // The day of the change has 23 hours.
    const past_statuses change = history("201703260000", "201703270000");
    // The change happens on 26 March 2017, the last Sunday of March, so 00:00 to 00:00 spans 23
    // hours.
    EXPECT_EQ(change.end - change.start, 23 * 3600 * ticks_per_second);

    // Southern hemisphere: daylight saving time in effect on 1 January.
    use("NZST-12NZDT,M9.5.0,M4.1.0/3");
    const past_statuses nz = history("201701010000", "201707010000");
    // New Zealand is at UTC+13 on 1 January, so local midnight is 11:00 UTC the day before.
    EXPECT_EQ(nz.start, (jan_1_2017_utc - 13 * 3600) * ticks_per_second);
    // On 1 July New Zealand is back at UTC+12.
    EXPECT_EQ(nz.end, (jan_1_2017_utc + 181 * 86'400 - 12 * 3600) * ticks_per_second);
}

// A date followed by 'Z' is UTC, whatever the host's zone and its daylight saving time: a client in
// another zone names the same instants.
TEST_F(history_dates, dates_marked_z_are_utc_in_every_zone)
{
    for (const char * tz : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0", "<+0545>-5:45", "CET-1CEST,M3.5.0,M10.5.0/3",
                            "NZST-12NZDT,M9.5.0,M4.1.0/3"})
    {
        use(tz);
        const past_statuses got = history("201701011230Z", "201707011200Z");
        // 12:30Z gives +12 hours and +30 minutes in every zone.
        EXPECT_EQ(got.start, (jan_1_2017_utc + 12 * 3600 + 30 * 60) * ticks_per_second) << tz;
        EXPECT_EQ(got.end, (jan_1_2017_utc + 181 * 86'400 + 12 * 3600) * ticks_per_second) << tz;
        // Each end of the range is read on its own.
        EXPECT_EQ(history("201701010000", "201701010000Z").end, jan_1_2017_utc * ticks_per_second) << tz;
    }
    use("UTC0");
    // Normalised as the local form is.
    EXPECT_EQ(history("201613010000Z", "201612312400Z").start, jan_1_2017_utc * ticks_per_second);
    EXPECT_EQ(history("201613010000Z", "201612312400Z").end, jan_1_2017_utc * ticks_per_second);
    // Twelve digits of 9 give year 9999 and month, day, hour and minute 99; with signs on every
    // field, the lowest reading is the negative one.
    const past_statuses extreme = history("999999999999Z", "-9999-99-99-99-99Z");
    EXPECT_GT(extreme.start, 0);
    EXPECT_LT(extreme.end, 0);
    // Only an upper-case Z marks UTC; a lower-case z leaves input unread, so the route is unknown.
    EXPECT_TRUE(std::holds_alternative<unknown>(
        parse_route(remote_node, root, "/history?daemon=10.0.0.5:2836&start=201701010000z&end=201701010000&callback=cb")));
}

TEST_F(history_dates, fields_are_normalised_and_signs_are_read)
{
    use("UTC0");
    // Month 13 is January of the next year; hour 24 the next day; minute 60 the next hour.
    const past_statuses normalised = history("201613010000", "201612312400");
    EXPECT_EQ(normalised.start, jan_1_2017_utc * ticks_per_second);
    EXPECT_EQ(normalised.end, jan_1_2017_utc * ticks_per_second);
    // Minute 60 carries into the hour: 00:60 is 01:00, which is +3600 seconds.
    EXPECT_EQ(history("201701010060", "201701010000").start, (jan_1_2017_utc + 3600) * ticks_per_second);

    // A sign may stand before each number and does not count as a digit.
    const past_statuses signed_fields = history("+2017+01+01+00+00", "2017-01-02-0000");
    EXPECT_EQ(signed_fields.start, jan_1_2017_utc * ticks_per_second);
    EXPECT_EQ(signed_fields.end, kvn::calendar_to_ticks(2017, -1, -2, 0, 0, 0));

    // The largest fields the grammar can read stay within the tick range.
    const past_statuses extreme = history("999999999999", "-9999-99-99-99-99");
    // calendar_to_ticks normalises out-of-range fields the same way as the parser, so it serves as
    // the reference.
    EXPECT_EQ(extreme.start, kvn::calendar_to_ticks(9999, 99, 99, 99, 99, 0));
    EXPECT_EQ(extreme.end, kvn::calendar_to_ticks(-9999, -99, -99, -99, -99, 0));
    EXPECT_GT(extreme.start, 0);
    EXPECT_LT(extreme.end, 0);
}

TEST(uri_grammar, parses_run_at_once_on_several_threads)
{
    const std::vector<std::pair<std::string, route>> cases = {
        {"/config?daemon=10.0.0.6:1&callback=f", config{endpoint_of("10.0.0.6", 1), "f"}},
        {"/get?alias=a&callback=cb", get{remote_node, "a", "cb"}},
        {"/view/js/app.js", serve_file{"/srv/kvn/www/js/app.js"}},
        {"/foo", unknown{}},
    };
    // One counter per thread, so no two threads ever write the same element.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
            {
                // Offsetting by the thread number makes the threads parse different targets at the
                // same moment.
                const auto & c = cases[(t + static_cast<std::size_t>(i)) % cases.size()];
                if (!(parse_route(remote_node, root, c.first) == c.second)) ++mismatches[t];
            }
        });
    }
    for (auto & th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(uri_grammar, detail_conversions)
{
    // make_endpoint only takes literal addresses; a host name or an empty string throws, which is
    // the exception parse_route logs.
    EXPECT_EQ(detail::make_endpoint("10.1.2.3", 80), endpoint_of("10.1.2.3", 80));
    EXPECT_EQ(detail::make_endpoint("::ffff:10.1.2.3", 0), endpoint_of("::ffff:10.1.2.3", 0));
    EXPECT_THROW((void)detail::make_endpoint("example.com", 80), boost::system::system_error);
    EXPECT_THROW((void)detail::make_endpoint("", 80), boost::system::system_error);

    // to_time_point reads the process time zone, so TZ is saved first and restored afterwards,
    // leaving later tests unaffected.
    const char * saved = std::getenv("TZ");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    // 09:00 on 1 January 2017 in JST-9 is 00:00 UTC.
    EXPECT_EQ(detail::to_time_point(detail::date_struct{2017, 1, 1, 9, 0}), jan_1_2017_utc * ticks_per_second);
    // TZ is unset again if it had no value before, and tzset then makes the restored zone take
    // effect.
    if (old) ::setenv("TZ", old->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

} // namespace
