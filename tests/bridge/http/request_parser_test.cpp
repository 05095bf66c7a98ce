/*
 * Tests the HTTP request-head parser against a table of byte strings. Each string is fed whole,
 * one byte per call, and split in two at every position, and every way must give the same result,
 * the same count of bytes taken and the same parsed record. feed drives one fresh parser over a
 * sequence of chunks and sums what each parse call consumed; expect_outcome compares that outcome
 * with the case row. Further tests build inputs exactly at and one past the caps on the request
 * line, a header line, the header count and the whole head, and check version numbers too large to
 * hold.
 */
#include "kvn/www/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::server3::header;
using http::server3::request;
using http::server3::request_parser;
using result = request_parser::result_type;

// What feeding some bytes gave: the result, the number of bytes taken (the byte that decided
// included) and the record.
struct outcome
{
    // Starts as incomplete so that feeding no chunks at all, as the byte-by-byte run of the empty
    // case does, reports incomplete with nothing taken.
    result r = result::incomplete;
    std::size_t taken = 0;
    request req;
};

outcome feed(const std::vector<std::string> & chunks)
{
    outcome o;
    request_parser parser;
    for (const std::string & chunk : chunks)
    {
        // The same request is passed on every call, so fields and headers built from earlier
        // chunks keep growing; next points one past the last byte the parser consumed.
        const auto [r, next] = parser.parse(o.req, chunk.begin(), chunk.end());
        // On incomplete the whole chunk is consumed, so the sum is the total so far; on bad or
        // complete next stops right after the deciding byte, e.g. 18 for the minimal request even
        // with a second request behind it.
        o.taken += static_cast<std::size_t>(next - chunk.begin());
        o.r = r;
        // Bytes after a decision are never offered, so later chunks never add to taken.
        if (r != result::incomplete) break;
    }
    return o;
}

// Results go through strings so that a failed EXPECT_EQ prints the name rather than an enum value.
std::string describe(result r)
{
    switch (r)
    {
    case result::bad: return "bad";
    case result::complete: return "complete";
    case result::incomplete: return "incomplete";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

std::string describe(const std::vector<header> & headers)
{
    std::string out;
    // Renders each header as [name|value] so whole lists compare in one EXPECT_EQ, with order and
    // letter case included.
    for (const auto & h : headers) out += "[" + h.name + "|" + h.value + "]";
    return out;
}

struct parse_case
{
    const char * what;
    std::string bytes;
    result expected;
    // Bytes taken when the result was given: the index of the deciding byte plus one.
    std::size_t taken;
    // Checked for complete requests only.
    std::string method = {};
    std::string uri = {};
    int major = 0;
    int minor = 0;
    std::vector<header> headers = {};
};

// Sixteen bytes. The header cases count their taken value from here: in "Host:x" the x sits at
// index 21 and fails, so 22 bytes are taken.
const std::string head = "GET / HTTP/1.0\r\n";

// For bad rows, taken names the first byte that cannot fit. In "GET  / HTTP/1.0" the second space
// ends an empty uri, as in the accepted "GET  HTTP/1.0", so the '/' at index 5 is what fails,
// giving 6.
const std::vector<parse_case> cases = {
    {"minimal request", "GET / HTTP/1.0\r\n\r\n", result::complete, 18, "GET", "/", 1, 0},
    {"bytes after the head are not taken", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", result::complete, 18,
     "GET", "/", 1, 0},
    {"version 1.1 and several digits", "GET /a?b=c HTTP/10.20\r\n\r\n", result::complete, 25, "GET", "/a?b=c", 10,
     20},
    {"method keeps its case and may be any token", "gEt-X! / HTTP/1.1\r\n\r\n", result::complete, 21, "gEt-X!",
     "/", 1, 1},
    {"two spaces then the version give an empty uri", "GET  HTTP/1.0\r\n\r\n", result::complete, 17, "GET", "", 1,
     0},
    {"high bytes pass in the uri", "GET /\x80\xc3\xa9\xff HTTP/1.0\r\n\r\n", result::complete, 22, "GET",
     "/\x80\xc3\xa9\xff", 1, 0},
    {"headers in arrival order, case kept", head + "Host: a\r\naccept-Encoding: gzip, br\r\n\r\n",
     result::complete, 54, "GET", "/", 1, 0, {{"Host", "a"}, {"accept-Encoding", "gzip, br"}}},
    {"continuation appends without separator", head + "Host: x\r\n y\r\n\r\n", result::complete, 31, "GET", "/",
     1, 0, {{"Host", "xy"}}},
    {"continuation drops its leading blanks", head + "A: 1\r\n \t \tz z\r\n\r\n", result::complete, 33, "GET", "/",
     1, 0, {{"A", "1z z"}}},
    {"continuation of blanks adds nothing", head + "A: 1\r\n  \t\r\n\r\n", result::complete, 29, "GET", "/", 1,
     0, {{"A", "1"}}},
    {"empty value still needs its space", head + "X: \r\n\r\n", result::complete, 23, "GET", "/", 1, 0,
     {{"X", ""}}},
    {"extra and trailing spaces stay in the value", head + "X:   v  \r\n\r\n", result::complete, 28, "GET", "/",
     1, 0, {{"X", "  v  "}}},
    {"high bytes pass in a value", head + "X: a\xc8z\r\n\r\n", result::complete, 26, "GET", "/", 1, 0,
     {{"X", "a\xc8z"}}},
    {"separators other than the colon pass in a value", head + "X: a:b;c=\"d\"\r\n\r\n", result::complete, 32,
     "GET", "/", 1, 0, {{"X", "a:b;c=\"d\""}}},

    {"empty method", " / HTTP/1.0\r\n\r\n", result::bad, 1},
    {"separator in the method", "GE(T / HTTP/1.0\r\n\r\n", result::bad, 3},
    {"two spaces after the method", "GET  / HTTP/1.0\r\n\r\n", result::bad, 6},
    {"control byte in the uri", "GET /a\x01 HTTP/1.0\r\n\r\n", result::bad, 7},
    {"tab in the uri", "GET /a\tb HTTP/1.0\r\n\r\n", result::bad, 7},
    {"delete byte in the uri", "GET /\x7f HTTP/1.0\r\n\r\n", result::bad, 6},
    {"version in lower case", "GET / http/1.0\r\n\r\n", result::bad, 7},
    {"version letters mixed case", "GET / HTtP/1.0\r\n\r\n", result::bad, 9},
    {"version without major digits", "GET / HTTP/.1\r\n\r\n", result::bad, 12},
    {"version without minor digits", "GET / HTTP/1.\r\n\r\n", result::bad, 14},
    {"version without a dot", "GET / HTTP/1\r\n\r\n", result::bad, 13},
    {"letter in the version", "GET / HTTP/1.0a\r\n\r\n", result::bad, 15},
    {"request line ending in LF alone", "GET / HTTP/1.0\n\r\n", result::bad, 15},
    {"CR without LF after the request line", "GET / HTTP/1.0\r\r\n", result::bad, 16},
    {"header with no space after the colon", head + "Host:x\r\n\r\n", result::bad, 22},
    {"header with a tab after the colon", head + "Host:\tx\r\n\r\n", result::bad, 22},
    {"header with no space and an empty value", head + "X:\r\n\r\n", result::bad, 19},
    {"header name holding @", head + "a@b: x\r\n\r\n", result::bad, 18},
    {"header name holding /", head + "a/b: x\r\n\r\n", result::bad, 18},
    {"header name holding a space", head + "a b: x\r\n\r\n", result::bad, 18},
    {"header line without a colon", head + "ab\r\n\r\n", result::bad, 19},
    {"tab inside a value", head + "X: a\tb\r\n\r\n", result::bad, 21},
    {"control byte inside a value", head + "X: a\x02\r\n\r\n", result::bad, 21},
    {"continuation before any header", head + " x\r\n\r\n", result::bad, 17},
    {"header line ending in LF alone", head + "X: a\n\r\n", result::bad, 21},
    {"CR without LF after a header", head + "X: a\rb\r\n\r\n", result::bad, 22},
    {"final CR without LF", head + "\rX", result::bad, 18},
    {"final LF alone", head + "\n", result::bad, 17},

    {"head cut short", "GET / HTTP/1.0\r\nHost: a\r\n", result::incomplete, 25},
    {"nothing", "", result::incomplete, 0},
};

void expect_outcome(const parse_case & c, const outcome & o, const std::string & how)
{
    SCOPED_TRACE(std::string(c.what) + " (" + how + ")");
    EXPECT_EQ(describe(o.r), describe(c.expected));
    EXPECT_EQ(o.taken, c.taken);
    // Partial records of bad or incomplete rows are left unchecked.
    if (c.expected != result::complete) return;
    EXPECT_EQ(o.req.method, c.method);
    EXPECT_EQ(o.req.uri, c.uri);
    EXPECT_EQ(o.req.http_version_major, c.major);
    EXPECT_EQ(o.req.http_version_minor, c.minor);
    EXPECT_EQ(describe(o.req.headers), describe(c.headers));
}

TEST(request_parser, table_whole_byte_by_byte_and_in_every_split)
{
    for (const parse_case & c : cases)
    {
        expect_outcome(c, feed({c.bytes}), "whole");

        std::vector<std::string> bytes;
        for (char b : c.bytes) bytes.emplace_back(1, b);
        expect_outcome(c, feed(bytes), "byte by byte");

        // Splits at 0 and at size put an empty chunk first or last, so parse is also called with
        // an empty range in mid-stream.
        for (std::size_t split = 0; split <= c.bytes.size(); ++split)
        {
            expect_outcome(c, feed({c.bytes.substr(0, split), c.bytes.substr(split)}),
                           "split at " + std::to_string(split));
        }
    }
}

// The caps: exactly at a cap is accepted, one byte or one header beyond it is bad at that point.
std::string request_line_of_length(std::size_t n)
{
    const std::string fixed = "GET / HTTP/1.0\r\n";
    // Five bytes before the a's and eleven after make n in all, e.g. n of 20 gives "GET /aaaa
    // HTTP/1.0\r\n". n must be at least 16 or the unsigned count wraps.
    std::string line = "GET /" + std::string(n - fixed.size(), 'a') + " HTTP/1.0\r\n";
    return line;
}

std::string header_line_of_length(std::size_t n)
{
    // The three bytes of "X: " and the two of CR LF around n - 5 v's make n bytes; n must be at
    // least 5.
    return "X: " + std::string(n - 5, 'v') + "\r\n";
}

TEST(request_parser, request_line_is_capped)
{
    const std::size_t cap = request_parser::max_request_line;
    const std::string at_cap = request_line_of_length(cap);
    ASSERT_EQ(at_cap.size(), cap);
    const outcome ok = feed({at_cap + "\r\n"});
    EXPECT_EQ(describe(ok.r), "complete");
    // The uri is the slash plus cap - 16 a's.
    EXPECT_EQ(ok.req.uri.size(), cap - 15);

    const outcome over = feed({request_line_of_length(cap + 1) + "\r\n"});
    EXPECT_EQ(describe(over.r), "bad");
    // The first byte past the cap is the deciding one, so taken is exactly cap + 1.
    EXPECT_EQ(over.taken, cap + 1);
}

TEST(request_parser, header_line_is_capped_and_continuations_count_as_lines)
{
    const std::size_t cap = request_parser::max_header_line;
    const std::string at_cap = header_line_of_length(cap);
    ASSERT_EQ(at_cap.size(), cap);
    // The continuation line (a blank, cap - 3 w's and CR LF) is itself exactly cap bytes long. Its
    // leading blank is dropped from the value.
    const outcome ok = feed({head + at_cap + " " + std::string(cap - 3, 'w') + "\r\n\r\n"});
    EXPECT_EQ(describe(ok.r), "complete");
    ASSERT_EQ(ok.req.headers.size(), 1u);
    EXPECT_EQ(ok.req.headers[0].value.size(), (cap - 5) + (cap - 3));

    const outcome over = feed({head + header_line_of_length(cap + 1) + "\r\n"});
    EXPECT_EQ(describe(over.r), "bad");
    EXPECT_EQ(over.taken, head.size() + cap + 1);

    const outcome long_continuation = feed({head + "X: a\r\n " + std::string(cap, 'w') + "\r\n\r\n"});
    EXPECT_EQ(describe(long_continuation.r), "bad");
    // The six bytes of "X: a\r\n" come before the continuation. The continuation's cap + 1 th
    // byte, a w, is the deciding one, so a continuation is capped on its own length, not counted
    // together with the header it extends.
    EXPECT_EQ(long_continuation.taken, head.size() + 6 + cap + 1);
}

TEST(request_parser, number_of_headers_is_capped)
{
    std::string headers;
    for (std::size_t i = 0; i < request_parser::max_headers; ++i) headers += "H" + std::to_string(i) + ": v\r\n";
    const outcome ok = feed({head + headers + "\r\n"});
    EXPECT_EQ(describe(ok.r), "complete");
    EXPECT_EQ(ok.req.headers.size(), request_parser::max_headers);

    const outcome over = feed({head + headers + "Z: v\r\n\r\n"});
    EXPECT_EQ(describe(over.r), "bad");
    // The leading Z of the extra header decides, before its name is read, and the earlier headers
    // stay in the record.
    EXPECT_EQ(over.taken, head.size() + headers.size() + 1);
    EXPECT_EQ(over.req.headers.size(), request_parser::max_headers);
}

TEST(request_parser, whole_head_is_capped)
{
    // Headers each under the line cap whose sum passes the head cap.
    const std::string line = header_line_of_length(4000);
    std::string bytes = head;
    while (bytes.size() <= request_parser::max_head) bytes += line;
    const outcome over = feed({bytes + "\r\n"});
    EXPECT_EQ(describe(over.r), "bad");
    // The head cap is checked across lines: the first byte past max_head is bad although no single
    // line reaches the line cap.
    EXPECT_EQ(over.taken, request_parser::max_head + 1);

    // A head of exactly the cap, final CR LF included, is complete.
    std::string exact = head;
    while (exact.size() + line.size() + 2 <= request_parser::max_head) exact += line;
    // What remains after the whole lines and the final CR LF becomes one shorter header line.
    const std::size_t missing = request_parser::max_head - exact.size() - 2;
    // Keeps header_line_of_length above its 5-byte minimum, with at least one v.
    ASSERT_GE(missing, 6u);
    exact += header_line_of_length(missing) + "\r\n";
    ASSERT_EQ(exact.size(), request_parser::max_head);
    EXPECT_EQ(describe(feed({exact}).r), "complete");
}

TEST(request_parser, version_numbers_cannot_overflow)
{
    struct version_case
    {
        std::string version;
        result expected;
        int major;
        int minor;
    };
    // Leading zeros do not count toward the limit, and 999 is the largest value these rows accept.
    // Larger values are reported bad rather than wrapped.
    const std::vector<version_case> versions = {
        {"999.999", result::complete, 999, 999},
        {"0001.0000000000000000001", result::complete, 1, 1},
        {"1000.0", result::bad, 0, 0},
        {"1.1000", result::bad, 0, 0},
        {"2147483648.0", result::bad, 0, 0},
        {"1.99999999999999999999", result::bad, 0, 0},
    };
    for (const auto & v : versions)
    {
        SCOPED_TRACE(v.version);
        const outcome o = feed({"GET / HTTP/" + v.version + "\r\n\r\n"});
        EXPECT_EQ(describe(o.r), describe(v.expected));
        if (v.expected == result::complete)
        {
            EXPECT_EQ(o.req.http_version_major, v.major);
            EXPECT_EQ(o.req.http_version_minor, v.minor);
        }
    }
}

} // namespace
