/*
 * Tests the functions that turn results into reply bodies: json_reply wraps a finished document,
 * with JSONP only when given a callback; blob_to_json and find_results_to_json write small
 * documents; query_results_to_json writes whole query results. Each test builds the C result
 * structs by hand. Their string views and row pointers point into local strings and vectors, so
 * those locals must stay in place until the call returns. The query tests check the exact text,
 * covering escaping, each cell type, both date formats, memory charging and the deadline.
 */
#include "kvn/www/routes/json_reply.hpp"
#include "kvn/query/execution/column_kernels.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/sys/request_deadline.hpp"

#include "../../shared/query_cells.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kvn::www;
using namespace std::string_literals;

// With an empty callback the document passes through as application/json. Otherwise the body is
// callback(document); as text/javascript. The last three cases show that neither the callback name
// nor the document is checked, and that an empty document is still wrapped.
TEST(json_reply, wraps_the_document_as_jsonp_only_with_a_callback)
{
    const std::string document = R"({"a":[1,"x"]})";
    EXPECT_EQ(json_reply("", document), (route_reply{200, document, "application/json"}));
    EXPECT_EQ(json_reply("cb", document), (route_reply{200, R"(cb({"a":[1,"x"]});)", "text/javascript"}));
    EXPECT_EQ(json_reply("jQuery_1.2-3+4", "not json at all"), (route_reply{200, "jQuery_1.2-3+4(not json at all);", "text/javascript"}));
    EXPECT_EQ(json_reply("f", ""), (route_reply{200, "f();", "text/javascript"}));
    EXPECT_EQ(json_reply("", ""), (route_reply{200, "", "application/json"}));
}

TEST(json_reply, blob_document_holds_the_alias_and_the_base64_content)
{
    // One case: the alias, the raw bytes to encode, and the exact document expected.
    struct row
    {
        std::string alias;
        std::string content;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"a", "abc", R"({"alias":"a","content":"YWJj"})"},
        {"a", "ab", R"({"alias":"a","content":"YWI="})"},
        {"a", "\xff", R"({"alias":"a","content":"/w=="})"},
        {"a", "", R"({"alias":"a","content":""})"},
        {"entry-1", "\xfb\xef\xbe\xff\xff\xff\x00"s, R"({"alias":"entry-1","content":"++++////AA=="})"},
        {"q\"uo\\te\x01\x1f/\x7f\xc3\xa9"s, "x", "{\"alias\":\"q\\\"uo\\\\te\\u0001\\u001F/\x7f\xc3\xa9\",\"content\":\"eA==\"}"},
        {"zero\0byte"s, "Hello, world!", R"({"alias":"zero\u0000byte","content":"SGVsbG8sIHdvcmxkIQ=="})"},
        {"", "", R"({"alias":"","content":""})"},
    };
    for (const auto & r : rows)
    {
        EXPECT_EQ(blob_to_json(r.alias, r.content.data(), r.content.size()), r.expected) << r.expected;
    }
    // A null pointer with zero length encodes as empty content.
    EXPECT_EQ(blob_to_json("a", nullptr, 0), R"({"alias":"a","content":""})");

    // Every byte value goes through the standard alphabet.
    std::string all;
    // Bytes 0 to 255 in order. 256 = 85*3 + 1, so the content is 86 groups of four characters, 344
    // in all, and the lone last byte pads with "==".
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string document = blob_to_json("all", all.data(), all.size());
    EXPECT_EQ(document.size(), std::string(R"({"alias":"all","content":""})").size() + 344);
    // The prefix up to the opening quote of the content is 26 characters. Bytes 0 and 1 start the
    // encoding with "AA".
    EXPECT_EQ(document.substr(0, 28), R"({"alias":"all","content":"AA)");
    EXPECT_EQ(document.substr(document.size() - 7), R"(+/w=="})");
}

TEST(json_reply, find_document_lists_the_aliases_in_order)
{
    // An empty list gives an empty array. Aliases keep the given order ("b" before "a") and are
    // escaped like the query text.
    EXPECT_EQ(find_results_to_json("find(tag='x')", {}), R"j({"query":"find(tag='x')","results":[]})j");
    EXPECT_EQ(find_results_to_json("find(tag=\"x\" and type=blob)", {"b", "a", "c\"d", "e\\f"}),
              R"j({"query":"find(tag=\"x\" and type=blob)","results":["b","a","c\"d","e\\f"]})j");
    EXPECT_EQ(find_results_to_json("q", {"with\0zero"s, "\xc3\xa9t\xc3\xa9"}), "{\"query\":\"q\",\"results\":[\"with\\u0000zero\",\"\xc3\xa9t\xc3\xa9\"]}");
}

using kvn::testing::blob_cell;
using kvn::testing::double_cell;
using kvn::testing::int64_cell;
using kvn::testing::timestamp_cell;
using kvn::testing::typed_cell;

// A view of s, valid only while s lives and is unchanged.
kvn_string_t text(const std::string & s)
{
    return kvn_string_t{s.c_str(), s.size()};
}

TEST(json_reply, query_document_without_tables)
{
    // Null tables with a zero count. The scanned row count is still written, and the two date
    // formats agree because no timestamp is printed.
    const kvn_query_result_t result{nullptr, 0, 12};
    EXPECT_EQ(query_results_to_json("select x from t", result, query_date_format::js),
              R"({"query":"select x from t","scanned_rows_count":12,"tables_count":0,"tables":[]})");
    EXPECT_EQ(query_results_to_json("select x from t", result, query_date_format::native),
              R"({"query":"select x from t","scanned_rows_count":12,"tables_count":0,"tables":[]})");
}

TEST(json_reply, query_document_of_a_table_without_rows_still_names_its_columns)
{
    const std::string name = "t", ts = "timestamp", x = "x";
    kvn_string_t names[] = {text(ts), text(x)};
    // Column names but null rows and a zero row count. The "results" array is written empty, not
    // left out.
    kvn_table_result_t table{text(name), names, 2, nullptr, 0};
    const kvn_query_result_t result{&table, 1, 0};
    EXPECT_EQ(query_results_to_json("q", result, query_date_format::js),
              R"({"query":"q","scanned_rows_count":0,"tables_count":1,"tables":[{"table_name":"t","rows_count":0,"columns_count":2,)"
              R"("columns_names":["timestamp","x"],"results":[]}]})");
}

// The query document of many rows, each a timestamp and a long text.
struct many_rows
{
    // Each row is a timestamp of r seconds and a 200-byte text. The cells point into texts, and
    // the table into the members below, so the object is used where it was built.
    explicit many_rows(std::size_t count) : texts(count, std::string(200, 'x')), cells(count), rows(count)
    {
        for (std::size_t r = 0; r < count; ++r)
        {
            cells[r] = {timestamp_cell(static_cast<std::int64_t>(r), 0), blob_cell(texts[r])};
            rows[r] = cells[r].data();
        }
        table = {text(name), names, 2, rows.data(), count};
        result = {&table, 1, count};
    }

    // These are declared before names, so they are initialized before names reads them.
    const std::string name = "t", ts = "timestamp", b = "b";
    std::vector<std::string> texts;
    std::vector<std::array<kvn_point_result_t, 2>> cells;
    std::vector<kvn_point_result_t *> rows;
    kvn_string_t names[2] = {text(ts), text(b)};
    kvn_table_result_t table{};
    kvn_query_result_t result{};
};

// The document counts against the budget as it is written, a step at a time: one past the budget
// is given up, and one within it is held whole by its charge. Past the request's deadline the
// writing ends with the time-out code.
TEST(json_reply, query_document_is_written_within_its_budget_and_deadline)
{
    // 20000 rows of 200 text bytes plus a date and punctuation each come to some 4.6 MB, more than
    // the 3 MiB budget below.
    const many_rows large(20000); // some 4.6 MB of text
    const auto budget = std::make_shared<kvn::sys::memory_budget>(std::size_t{3} << 20);
    // The charge starts at zero bytes and grows as the writing goes on.
    kvn::sys::memory_charge refused(budget, 0);
    EXPECT_THROW(query_results_to_json("q", large.result, query_date_format::js, &refused), kvn::sys::memory_budget_exceeded);
    // A refused charge never holds more than its budget.
    EXPECT_LE(refused.bytes(), std::size_t{3} << 20);

    const auto roomy = std::make_shared<kvn::sys::memory_budget>(std::size_t{16} << 20);
    kvn::sys::memory_charge held(roomy, 0);
    const std::string document = query_results_to_json("q", large.result, query_date_format::js, &held);
    // The held charge covers the whole document but overshoots it by less than 1 MiB, and the
    // budget counts exactly what the charge holds.
    EXPECT_GE(held.bytes(), document.size());
    EXPECT_LT(held.bytes(), document.size() + (std::size_t{1} << 20));
    EXPECT_EQ(roomy->held(), held.bytes());

    // More rows than one batch between two looks at the deadline.
    const many_rows longer(kvn::query::deadline_check_rows + 10);
    // The deadline was already a second past before writing began. With more rows than
    // deadline_check_rows, at least one check sees it, and the writing throws kvn_error_t without
    // needing a charge.
    const kvn::sys::deadline_scope passed(kvn::sys::deadline_clock::now() - std::chrono::seconds(1));
    EXPECT_THROW(query_results_to_json("q", longer.result, query_date_format::js), kvn_error_t);
}

// The timestamp is always the first column, printed by the chosen format. Each cell after it
// prints by its own type.
TEST(json_reply, query_document_prints_each_cell_by_its_type)
{
    const std::string name1 = "ts.one", name2 = "two", ts = "timestamp", d = "d", b = "b", i = "i", u = "u";
    // It holds a quote, a zero byte, a backslash, a control byte and UTF-8, each escaped
    // differently in cells1.
    const std::string quoted = "a\"b\0c\\\x01\xc3\xa9"s;
    const std::string empty, x_text = "x", y_text = "y";

    kvn_string_t names1[] = {text(ts), text(d), text(b), text(i), text(u)};
    kvn_point_result_t row1[] = {timestamp_cell(0, 1'999'999), double_cell(1.5), blob_cell(quoted), int64_cell(-42),
                                 typed_cell(kvn_query_result_uint64, 7)};
    // The nanoseconds 999'999'999 floor to .999 in js dates and stay whole in native dates.
    kvn_point_result_t row2[] = {timestamp_cell(1'483'228'800, 999'999'999), double_cell(3.0), blob_cell(empty),
                                 int64_cell(std::numeric_limits<std::int64_t>::min()), typed_cell(kvn_query_result_none, 0)};
    // NaN, a valueless cell and the unknown type 9 each print null. -1 s plus 0.5 s is half a
    // second before 1970.
    kvn_point_result_t row3[] = {timestamp_cell(-1, 500'000'000), double_cell(std::nan("")), blob_cell(x_text),
                                 int64_cell(std::numeric_limits<std::int64_t>::max()), typed_cell(kvn_query_result_value_type_t(9), 0)};
    // A count is unsigned: its full range prints, not the int64 reading of its bits.
    kvn_point_result_t row4[] = {timestamp_cell(std::numeric_limits<std::int64_t>::max(), 0), double_cell(-HUGE_VAL), blob_cell(y_text),
                                 int64_cell(0), typed_cell(kvn_query_result_uint64, std::numeric_limits<std::uint64_t>::max())};
    kvn_point_result_t * rows1[] = {row1, row2, row3, row4};

    kvn_string_t names2[] = {text(ts), text(d)};
    kvn_point_result_t row5[] = {timestamp_cell(951'868'799, 123'000'000), double_cell(0.1)};
    kvn_point_result_t * rows2[] = {row5};

    kvn_table_result_t tables[] = {{text(name1), names1, 5, rows1, 4}, {text(name2), names2, 2, rows2, 1}};
    // scanned_rows_count comes from the result as given, not from counting the tables' rows.
    const kvn_query_result_t result{tables, 2, 1234};

    const std::string head = R"({"query":"select d, b, i, u from ts.one, two","scanned_rows_count":1234,"tables_count":2,"tables":[)";
    const std::string one_head = R"({"table_name":"ts.one","rows_count":4,"columns_count":5,"columns_names":["timestamp","d","b","i","u"],"results":[)";
    const std::string two_head = R"({"table_name":"two","rows_count":1,"columns_count":2,"columns_names":["timestamp","d"],"results":[)";
    const std::string cells1 = "1.5,\"a\\\"b\\u0000c\\\\\\u0001\xc3\xa9\",-42,7]";
    // A cell without a value, or of a type the document does not know, holds its place as null.
    const std::string cells2 = R"(3.0,"",-9223372036854775808,null])";
    const std::string cells3 = R"(null,"x",9223372036854775807,null])";
    const std::string cells4 = R"(null,"y",0,18446744073709551615])";

    // js dates are ISO text floored to the millisecond: 1'999'999 ns is .001.
    EXPECT_EQ(query_results_to_json("select d, b, i, u from ts.one, two", result, query_date_format::js),
              head + one_head +                                   //
                  R"(["1970-01-01T00:00:00.001Z",)" + cells1 + "," //
                  + R"(["2017-01-01T00:00:00.999Z",)" + cells2 + "," //
                  + R"(["1969-12-31T23:59:59.500Z",)" + cells3 + "," //
                  + R"([null,)" + cells4 + "]},"                    //
                  + two_head + R"(["2000-02-29T23:59:59.123Z",0.1]]}]})");

    // Native dates are tv_sec and tv_nsec objects, printed as the cell holds them.
    EXPECT_EQ(query_results_to_json("select d, b, i, u from ts.one, two", result, query_date_format::native),
              head + one_head +                                                //
                  R"([{"tv_sec":0,"tv_nsec":1999999},)" + cells1 + ","          //
                  + R"([{"tv_sec":1483228800,"tv_nsec":999999999},)" + cells2 + "," //
                  + R"([{"tv_sec":-1,"tv_nsec":500000000},)" + cells3 + ","     //
                  + R"([{"tv_sec":9223372036854775807,"tv_nsec":0},)" + cells4 + "]}," //
                  + two_head + R"([{"tv_sec":951868799,"tv_nsec":123000000},0.1]]}]})");
}

// A document written in runs: thousands of rows cross the writer's buffer many times, and texts
// that escape to several times their length outgrow both that buffer and the room reserved for the
// document. The text comes out whole and in order.
TEST(json_reply, query_document_longer_than_its_buffer_and_its_reservation)
{
    const std::string name = "t", ts = "timestamp", d = "d", b = "b";
    // Each 0x01 escapes to six characters, 240000 in all, and each quote to two, 60000 in all.
    const std::string control(40'000, '\x01'), quotes(30'000, '"');
    kvn_string_t names[] = {text(ts), text(d), text(b)};
    std::vector<std::string> numbers; // the cells point into these: never moved
    numbers.reserve(5000);
    std::vector<std::vector<kvn_point_result_t>> cells;
    std::string expected_rows;
    for (int i = 0; i < 5000; ++i)
    {
        numbers.push_back("n" + std::to_string(i));
        // Rows 10 and 4000 carry the long texts; every other row carries its own "n" number.
        const std::string & blob = i == 10 ? control : i == 4000 ? quotes : numbers.back();
        cells.push_back({timestamp_cell(0, 0), double_cell(i + 0.25), blob_cell(blob)});
        std::string escaped;
        // The expected escaping is built apart from the writer, covering only the bytes these
        // texts hold.
        for (const char c : blob) escaped += c == '\x01' ? "\\u0001" : c == '"' ? "\\\"" : std::string(1, c);
        expected_rows += (i == 0 ? "" : ",") + std::string(R"(["1970-01-01T00:00:00.000Z",)") + std::to_string(i) + ".25,\""
                         + escaped + "\"]";
    }
    std::vector<kvn_point_result_t *> rows;
    for (auto & row : cells) rows.push_back(row.data());
    kvn_table_result_t table{text(name), names, 3, rows.data(), rows.size()};
    const kvn_query_result_t result{&table, 1, 5000};

    // The whole document is compared, so any lost, repeated or reordered run fails.
    const std::string document = query_results_to_json("q", result, query_date_format::js);
    EXPECT_EQ(document, R"({"query":"q","scanned_rows_count":5000,"tables_count":1,"tables":[{"table_name":"t","rows_count":5000,)"
                            R"("columns_count":3,"columns_names":["timestamp","d","b"],"results":[)"
                            + expected_rows + "]}]}");
}

// One row's timestamp and the exact text expected for it, quotes included, or null.
struct js_date_case
{
    std::int64_t seconds;
    std::int64_t nanoseconds;
    const char * text;
};

// The rows in order, each holding one timestamp cell, printed with js dates: each must print as its
// case's text.
void expect_js_dates(const std::vector<js_date_case> & cases)
{
    // The cells vector is filled before any pointer to it is taken, so growth cannot leave rows
    // dangling.
    const std::string name = "t", ts = "timestamp";
    kvn_string_t names[] = {text(ts)};
    std::vector<kvn_point_result_t> cells;
    for (const js_date_case & c : cases) cells.push_back(timestamp_cell(c.seconds, c.nanoseconds));
    std::vector<kvn_point_result_t *> rows;
    for (auto & cell : cells) rows.push_back(&cell);
    kvn_table_result_t table{text(name), names, 1, rows.data(), rows.size()};
    const kvn_query_result_t result{&table, 1, rows.size()};

    std::string expected = R"({"query":"q","scanned_rows_count":)" + std::to_string(rows.size())
                           + R"(,"tables_count":1,"tables":[{"table_name":"t","rows_count":)" + std::to_string(rows.size())
                           + R"(,"columns_count":1,"columns_names":["timestamp"],"results":[)";
    // Each single-cell row prints as [text], with rows separated by commas.
    for (std::size_t i = 0; i < cases.size(); ++i) expected += (i == 0 ? "[" : ",[") + std::string(cases[i].text) + "]";
    expected += "]}]}";
    EXPECT_EQ(query_results_to_json("q", result, query_date_format::js), expected);
}

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Rows that go back and forth across midnights, before and after 1970, and out to the calendar's
// edges: each timestamp prints as its own date.
TEST(json_reply, query_document_prints_js_timestamps_across_days)
{
    // Going back to 86400 after 86399 checks that each row is printed from its own instant,
    // independent of the row before. 1'577'836'800+3662 s minus 1 ns floors to 01:01:01.999, and
    // 3664 s plus 1.5e9 ns carries to 01:01:05.500. Year 10000 takes "+010000" and year -1 takes
    // "-000001". The two int64 rows lie past a JavaScript date and print null.
    expect_js_dates({
        {86400, 0, R"("1970-01-02T00:00:00.000Z")"},
        {86399, 999'000'000, R"("1970-01-01T23:59:59.999Z")"},
        {86400, 0, R"("1970-01-02T00:00:00.000Z")"},
        {86399, 1'000'000, R"("1970-01-01T23:59:59.001Z")"},
        {-1, 0, R"("1969-12-31T23:59:59.000Z")"},
        {-86400, 0, R"("1969-12-31T00:00:00.000Z")"},
        {-86401, 0, R"("1969-12-30T23:59:59.000Z")"},
        {0, 0, R"("1970-01-01T00:00:00.000Z")"},
        {951'782'400, 0, R"("2000-02-29T00:00:00.000Z")"},
        {951'868'800, 0, R"("2000-03-01T00:00:00.000Z")"},
        {1'577'836'800 + 3661, 0, R"("2020-01-01T01:01:01.000Z")"},
        {1'577'836'800 + 3662, -1, R"("2020-01-01T01:01:01.999Z")"},
        {1'577'836'800 + 3663, -5'000'000, R"("2020-01-01T01:01:02.995Z")"},
        {1'577'836'800 + 3664, 1'500'000'000, R"("2020-01-01T01:01:05.500Z")"},
        {253'402'300'799, 0, R"("9999-12-31T23:59:59.000Z")"},
        {253'402'300'800, 0, R"("+010000-01-01T00:00:00.000Z")"},
        {-62'167'219'200, 0, R"("0000-01-01T00:00:00.000Z")"},
        {-62'167'219'201, 0, R"("-000001-12-31T23:59:59.000Z")"},
        {int64_min, 0, "null"},
        {int64_max - 86400, 0, "null"},
        {1'483'228'800, 0, R"("2017-01-01T00:00:00.000Z")"},
    });
}

// Nanoseconds outside a second (a negated timestamp has negative ones) are carried into the seconds
// before the date is printed: the text is the instant the pair means, floored to the millisecond.
// Years past four digits take a sign and six, as JavaScript writes them; instants past the range of
// a JavaScript date print as null.
TEST(json_reply, query_document_prints_js_timestamps_as_the_instant_they_mean)
{
    // 0 s plus int64_max ns is 9223372036.854775807 s, which prints 2262-04-11T23:47:16.854.
    // 154800 s is 43 h, so 1'000'001 ns less floors to 18:59:59.998. At +8.64e12 s, 999'999 ns
    // stays in the last valid millisecond, while 1'000'000 ns passes it and prints null. Carries
    // that would overflow int64 seconds also print null.
    expect_js_dates({
        {0, 0, R"("1970-01-01T00:00:00.000Z")"},
        {0, 1'999'999, R"("1970-01-01T00:00:00.001Z")"},
        {-1, -5, R"("1969-12-31T23:59:58.999Z")"},
        {0, -1, R"("1969-12-31T23:59:59.999Z")"},
        {-1, 999'999'999, R"("1969-12-31T23:59:59.999Z")"},
        {-1, 1'000'000'000, R"("1970-01-01T00:00:00.000Z")"},
        {0, -1'000'000'000, R"("1969-12-31T23:59:59.000Z")"},
        {0, -1'000'000'001, R"("1969-12-31T23:59:58.999Z")"},
        {86400, -1, R"("1970-01-01T23:59:59.999Z")"},
        {86399, 1'000'000'000, R"("1970-01-02T00:00:00.000Z")"},
        {154'800, -1'000'001, R"("1970-01-02T18:59:59.998Z")"},
        {-154'800, 1'000'001, R"("1969-12-30T05:00:00.001Z")"},
        {0, int64_max, R"("2262-04-11T23:47:16.854Z")"},
        {0, int64_min, R"("1677-09-21T00:12:43.145Z")"},
        {253'402'300'799, 999'999'999, R"("9999-12-31T23:59:59.999Z")"},
        {253'402'300'799, 1'000'000'000, R"("+010000-01-01T00:00:00.000Z")"},
        {-62'167'219'200, -1, R"("-000001-12-31T23:59:59.999Z")"},
        // The ends of a JavaScript date: 8.64e15 ms either side of 1970.
        {8'640'000'000'000, 999'999, R"("+275760-09-13T00:00:00.000Z")"},
        {8'640'000'000'000, 1'000'000, "null"},
        {-8'640'000'000'000, 0, R"("-271821-04-20T00:00:00.000Z")"},
        {-8'640'000'000'000, -1, "null"},
        {-8'640'000'000'001, 999'999'999, "null"},
        // Carries that leave the seconds' range.
        {int64_max, 1'000'000'000, "null"},
        {int64_min, -1, "null"},
        {int64_max, -1'000'000'000, "null"},
    });
}

} // namespace
