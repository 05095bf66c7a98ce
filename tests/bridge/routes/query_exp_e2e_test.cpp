// Query expressions end to end: HTTP requests to a bridge in this process, answered from the demo
// room tables of a three-node simulated cluster in this process.

#include "../routes_e2e_fixture.hpp"

#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/simcluster/entry_store.hpp"
#include "kvn/simcluster/ts_store.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_reply;
using kvn::test::parse;
using kvn::test::url_encoded;

// "2017-01-01T05:00:00.000Z" for hour 5 of the rooms' first day.
std::string js_hour(std::int64_t hour)
{
    // The day is 1 + hour / 24 and the clock hour is hour % 24, with minutes always 0: hour 29
    // gives "2017-01-02T05:00:00.000Z". Only hours below 31 * 24 stay in January, the one month
    // the format writes.
    return fmt::format("2017-01-{:02d}T{:02d}:{:02d}:00.000Z", 1 + hour / 24, hour % 24, 0);
}

// The epoch second of an hour of the rooms' data, 3600 seconds per hour past
// sim::demo_rooms_first_second. Hour 2 gives that second plus 7200, the tv_sec the native date
// format prints for the third row.
std::int64_t second_of_hour(std::int64_t hour) { return sim::demo_rooms_first_second + 3600 * hour; }

// Expected values come from the same demo functions that seeded the cluster, so the tests hold no
// hard-coded readings. Room 0 is demo_room_a and room 1 is demo_room_b, in the order of
// sim::demo_room_tables.
double temperature(std::int64_t room, std::int64_t hour) { return sim::demo_room_temperature(room, hour); }
std::int64_t humidity(std::int64_t room, std::int64_t hour) { return sim::demo_room_humidity(room, hour); }

// Sends query expressions to the /query_exp route of the bridge that the routes_e2e fixture
// serves, and checks that the JSON document it returns holds together.
class query_exp_e2e : public kvn::test::routes_e2e
{
protected:
    // Only the query is URL-encoded; the date format and callback go into the URL as given. A
    // non-empty callback adds &callback=, which makes the reply JSONP instead of plain JSON.
    http_reply ask(const std::string & query, const std::string & date_format = "js", const std::string & callback = "")
    {
        return get("/query_exp?query=" + url_encoded(query) + "&date_format=" + date_format +
                   (callback.empty() ? "" : "&callback=" + callback));
    }

    // The document of a query that must succeed, after checking that it names the query and that
    // its counts agree with its arrays.
    rapidjson::Document run(const std::string & query, const std::string & date_format = "js")
    {
        const http_reply r = ask(query, date_format);
        // EXPECT rather than ASSERT, so a wrong status or content type is reported and the body is
        // still parsed, which shows the route's own error text.
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        rapidjson::Document doc = parse(r.body);
        // On a body that is not a query document, a failure is recorded and an empty document is
        // returned. Callers can then read tables_count, see 0, and fail their own ASSERT without
        // reaching members that do not exist.
        if (!doc.IsObject() || !doc.HasMember("tables"))
        {
            ADD_FAILURE() << "not a query document: " << r.body;
            doc.Parse(R"({"tables_count":0,"tables":[]})");
            return doc;
        }
        // The reply must echo the query text exactly as it was sent, before URL encoding.
        EXPECT_EQ(std::string(doc["query"].GetString()), query);
        // Each count field must equal the size of the array it describes, for the tables, the rows
        // and the column names. No table may claim more or fewer rows or columns than it prints.
        EXPECT_EQ(doc["tables_count"].GetUint64(), doc["tables"].Size());
        for (const auto & table : doc["tables"].GetArray())
        {
            EXPECT_EQ(table["rows_count"].GetUint64(), table["results"].Size());
            EXPECT_EQ(table["columns_count"].GetUint64(), table["columns_names"].Size());
            for (const auto & row : table["results"].GetArray())
                EXPECT_EQ(row.Size(), table["columns_count"].GetUint64()) << "every cell of every row is printed";
        }
        return doc;
    }
};

// The names come back in document order, and the first is always "timestamp" in the tables these
// tests read.
std::vector<std::string> names_of(const rapidjson::Value & table)
{
    std::vector<std::string> names;
    for (const auto & n : table["columns_names"].GetArray()) names.emplace_back(n.GetString());
    return names;
}

// Reads the first cell of each row as text, so it only works on the js date format; native dates
// are objects.
std::vector<std::string> row_times(const rapidjson::Value & table)
{
    std::vector<std::string> times;
    for (const auto & row : table["results"].GetArray()) times.emplace_back(row[0].GetString());
    return times;
}

// A row of the document as compact JSON text.
std::string json_text(const rapidjson::Value & row)
{
    // The writer prints compact JSON with no spaces, so expected rows in the tests are written
    // without spaces, such as "[\"...\",null,1]".
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    row.Accept(w);
    return text.GetString();
}

// The rows of the only table of a document, as text.
std::vector<std::string> row_texts(const rapidjson::Document & doc)
{
    std::vector<std::string> rows;
    // Anything other than exactly one table is a failure. The empty vector then makes the caller's
    // comparison fail too, instead of indexing a missing table.
    if (doc["tables_count"].GetUint64() != 1u)
    {
        ADD_FAILURE() << "one table expected: " << json_text(doc);
        return rows;
    }
    for (const auto & row : doc["tables"][0]["results"].GetArray()) rows.push_back(json_text(row));
    return rows;
}

// Hours 0 to hours - 1 (a day by default) that the predicate keeps, as js dates. These are the row
// times a where clause over room a's first day should leave.
std::vector<std::string> hours_where(const std::function<bool(std::int64_t)> & keep, std::int64_t hours = 24)
{
    std::vector<std::string> times;
    for (std::int64_t h = 0; h < hours; ++h)
        if (keep(h)) times.push_back(js_hour(h));
    return times;
}

TEST_F(query_exp_e2e, plain_columns_with_js_and_native_dates)
{
    const std::string query = "select temperature, humidity from demo_room_a in range(2017-01-01, +3h)";
    rapidjson::Document doc = run(query);
    // scanned_rows_count counts cells read, not rows printed.
    EXPECT_EQ(doc["scanned_rows_count"].GetUint64(), 6u) << "three rows of two columns";
    ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
    const auto & table = doc["tables"][0];
    EXPECT_EQ(std::string(table["table_name"].GetString()), "demo_room_a");
    EXPECT_EQ(names_of(table), (std::vector<std::string>{"timestamp", "temperature", "humidity"}));
    ASSERT_EQ(table["rows_count"].GetUint64(), 3u);
    // The range's end is exclusive: +3h from midnight holds the points of hours 0, 1 and 2.
    for (std::int64_t h = 0; h < 3; ++h)
    {
        const auto & row = table["results"][static_cast<rapidjson::SizeType>(h)];
        EXPECT_EQ(std::string(row[0].GetString()), js_hour(h));
        EXPECT_DOUBLE_EQ(row[1].GetDouble(), temperature(0, h));
        // humidity is an integer column, and it must be printed as an integer, not as a double.
        ASSERT_TRUE(row[2].IsInt64());
        EXPECT_EQ(row[2].GetInt64(), humidity(0, h));
    }

    // The native format prints each date as an object of tv_sec and tv_nsec instead of text.
    doc = run(query, "native");
    ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
    const auto & native_row = doc["tables"][0]["results"][2];
    EXPECT_EQ(native_row[0]["tv_sec"].GetInt64(), second_of_hour(2));
    EXPECT_EQ(native_row[0]["tv_nsec"].GetInt64(), 0);

    // select * names every column of the table.
    doc = run("select * from demo_room_b in range(2017-01-02, +1h)");
    ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
    const auto & star = doc["tables"][0];
    ASSERT_EQ(star["rows_count"].GetUint64(), 1u);
    // select * does not fix the order of the non-time columns, so each cell is checked by the name
    // above it.
    const auto star_names = names_of(star);
    ASSERT_EQ(star_names.size(), 3u);
    const auto & star_row = star["results"][0];
    // The range starts on 2017-01-02, which is hour 24 of the rooms' data, so js_hour(24) reads
    // "2017-01-02T00:00:00.000Z".
    EXPECT_EQ(std::string(star_row[0].GetString()), js_hour(24));
    for (rapidjson::SizeType k = 1; k < 3; ++k)
    {
        if (star_names[k] == "temperature")
            EXPECT_DOUBLE_EQ(star_row[k].GetDouble(), temperature(1, 24));
        else if (star_names[k] == "humidity")
            EXPECT_EQ(star_row[k].GetInt64(), humidity(1, 24));
        else
            ADD_FAILURE() << "column " << star_names[k];
    }
}

TEST_F(query_exp_e2e, jsonp_wraps_the_document)
{
    const http_reply r = ask("select humidity from demo_room_a in range(2017-01-01, +2h)", "js", "show");
    ASSERT_EQ(r.status, 200) << r.raw;
    // A callback changes the content type from application/json to text/javascript.
    EXPECT_EQ(r.header("Content-Type"), "text/javascript");
    ASSERT_TRUE(r.body.starts_with("show(") && r.body.ends_with(");")) << r.body;
    // Strips the 5 characters of "show(" and the 2 of ");", keeping the document between them.
    const rapidjson::Document doc = parse(r.body.substr(5, r.body.size() - 7));
    EXPECT_EQ(doc["tables"][0]["rows_count"].GetUint64(), 2u);
}

TEST_F(query_exp_e2e, limit_and_offset_cut_the_rows)
{
    struct window_case
    {
        std::string clause;
        std::vector<std::int64_t> hours;
    };
    // Each case cuts room a's 24 hourly rows. "limit 0 offset 23" still returns hour 23, so limit
    // 0 does not empty the reply. An offset of 24, or the largest 64-bit unsigned value (where
    // offset plus limit would overflow), leaves no rows.
    const std::vector<window_case> cases{
        {"limit 2", {0, 1}},
        {"limit 2 offset 1", {1, 2}},
        {"offset 22", {22, 23}},
        {"limit 0 offset 23", {23}},
        {"offset 24", {}},
        {"limit 5 offset 18446744073709551615", {}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.clause);
        const rapidjson::Document doc = run("select temperature from demo_room_a in range(2017-01-01, +1d) " + c.clause);
        ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
        std::vector<std::string> expected;
        for (const auto h : c.hours) expected.push_back(js_hour(h));
        EXPECT_EQ(row_times(doc["tables"][0]), expected);
        EXPECT_EQ(doc["scanned_rows_count"].GetUint64(), 24u) << "the window cuts the reply, not the scan";
    }
}

// Every aggregation of both column types over one day gives one row; the values that follow plainly
// from the points are checked against them. Without a group-by, a row is dated by the point its
// value comes from when it has one (the first, the last, the least...), else by the range's start.
TEST_F(query_exp_e2e, every_aggregation_over_a_day)
{
    // Room a's 24 hourly values, with humidity turned into doubles so that one set of reference
    // lambdas serves both columns.
    std::vector<double> t, u;
    for (std::int64_t h = 0; h < 24; ++h)
    {
        t.push_back(temperature(0, h));
        u.push_back(static_cast<double>(humidity(0, h)));
    }
    using values = const std::vector<double> &;
    // Aggregations whose result follows directly from the points. Kinds missing from this map are
    // only checked to give one numeric row with the expected column name.
    const std::map<std::string, std::function<double(values)>> plain{
        {"first", [](values v) { return v.front(); }},
        {"last", [](values v) { return v.back(); }},
        {"min", [](values v) { return *std::min_element(v.begin(), v.end()); }},
        {"max", [](values v) { return *std::max_element(v.begin(), v.end()); }},
        {"abs_min", [](values v) { return *std::min_element(v.begin(), v.end()); }}, // all positive
        {"abs_max", [](values v) { return *std::max_element(v.begin(), v.end()); }},
        {"count", [](values v) { return static_cast<double>(v.size()); }},
        {"sum", [](values v) { return std::accumulate(v.begin(), v.end(), 0.0); }},
        {"arithmetic_mean", [](values v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }},
        {"spread", [](values v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); }},
        {"sum_of_squares", [](values v) { return std::inner_product(v.begin(), v.end(), v.begin(), 0.0); }},
    };
    const std::string day = " from demo_room_a in range(2017-01-01, +1d)";
    // The loop walks every kind the kernel counts, so any aggregation kind it adds is queried here
    // too, over both the double and the integer column.
    for (unsigned kind = 0; kind < kvn::kernel::aggregation_kind_count; ++kind)
    {
        const std::string name(kvn::kernel::aggregation_name(static_cast<kvn::kernel::aggregation_type>(kind)));
        for (const bool integers : {false, true})
        {
            const std::string column = integers ? "humidity" : "temperature";
            SCOPED_TRACE(name + " of " + column);
            const rapidjson::Document doc = run("select " + name + "(" + column + ")" + day);
            ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
            const auto & table = doc["tables"][0];
            EXPECT_EQ(names_of(table), (std::vector<std::string>{"timestamp", name + "(" + column + ")"}));
            ASSERT_EQ(table["rows_count"].GetUint64(), 1u);
            const auto & row = table["results"][0];
            ASSERT_TRUE(row[1].IsNumber());
            if (name == "count")
            {
                // count must be printed as an unsigned integer, whichever column type it counts.
                ASSERT_TRUE(row[1].IsUint64());
                EXPECT_EQ(row[1].GetUint64(), 24u);
            }
            // Without a group-by, first, count and sum are dated by the range start (hour 0), and
            // last by its own point (hour 23).
            if (name == "first" || name == "count" || name == "sum") { EXPECT_EQ(std::string(row[0].GetString()), js_hour(0)); }
            if (name == "last") { EXPECT_EQ(std::string(row[0].GetString()), js_hour(23)); }
            const auto reference = plain.find(name);
            if (reference == plain.end()) continue;
            const double expected = reference->second(integers ? u : t);
            // The tolerance is relative: 1e-9 times the expected value when that is above 1, else
            // 1e-9. Large results such as sums of squares may then differ by rounding in the order
            // of addition.
            EXPECT_NEAR(row[1].GetDouble(), expected, 1e-9 * std::max(1.0, std::abs(expected)));
        }
    }
}

TEST_F(query_exp_e2e, group_by_over_the_tables_a_find_names)
{
    const rapidjson::Document doc = run("select arithmetic_mean(temperature), count(humidity), max(humidity) from "
                                        "find(tag='demo_rooms') in range(2017-01-01, +1d) group by 6h");
    EXPECT_EQ(doc["scanned_rows_count"].GetUint64(), 3u * 24u * 2u) << "three functions over a day of two tables";
    ASSERT_EQ(doc["tables_count"].GetUint64(), 2u);
    for (std::int64_t room = 0; room < 2; ++room)
    {
        SCOPED_TRACE(room);
        const auto & table = doc["tables"][static_cast<rapidjson::SizeType>(room)];
        // The tables of the find come back in the order of sim::demo_room_tables.
        EXPECT_EQ(std::string(table["table_name"].GetString()), sim::demo_room_tables[room]);
        // Six-hour windows over one day give four rows, each dated by its window's start: hours 0,
        // 6, 12 and 18.
        EXPECT_EQ(row_times(table), (std::vector<std::string>{js_hour(0), js_hour(6), js_hour(12), js_hour(18)}));
        for (std::int64_t w = 0; w < static_cast<std::int64_t>(table["results"].Size()); ++w)
        {
            const auto & row = table["results"][static_cast<rapidjson::SizeType>(w)];
            double sum = 0;
            // Window w covers hours 6w to 6w + 5. For w = 1 that is hours 6 to 11, and their mean
            // must match the first value column.
            for (std::int64_t h = 6 * w; h < 6 * w + 6; ++h) sum += temperature(room, h);
            EXPECT_NEAR(row[1].GetDouble(), sum / 6, 1e-9);
            EXPECT_EQ(row[2].GetUint64(), 6u);
            // The test expects each window's greatest humidity at its last hour, 6w + 5, so it
            // depends on the demo humidity rising within each six hours.
            EXPECT_EQ(row[3].GetInt64(), humidity(room, 6 * w + 5));
        }
    }
}

// As of the points of another table: each row is the last value at or before that point.
TEST_F(query_exp_e2e, asof_takes_the_last_value_at_each_point_of_the_other_table)
{
    // A table of one column, "mark", in the simulated cluster's time series. Only its points'
    // times matter to asof, not their value 1.0.
    const kvn::id ticks = ring->time_series().create_table("ticks", {{"mark", 0}}, 86400);
    // Offsets in seconds from the rooms' first second: 00:30, 05:30, 05:45 and 23:59.
    const std::vector<std::int64_t> tick_seconds{1800, 5 * 3600 + 1800, 5 * 3600 + 2700, 23 * 3600 + 59 * 60};
    std::vector<std::pair<kvn::timespec, sim::ts_value>> marks;
    for (const auto s : tick_seconds) marks.emplace_back(kvn::timespec{sim::demo_rooms_first_second + s, 0}, 1.0);
    ASSERT_TRUE(ring->time_series().insert_many(ticks, "mark", std::move(marks)));
    // Registers "ticks" as a time-series entry in the entry store, next to the points themselves.
    ring->entries().put_entry("ticks", sim::entry_kind::ts);

    const rapidjson::Document doc =
        run("select temperature, humidity from demo_room_a in range(2017-01-01, +1d) asof(ticks)", "native");
    ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
    const auto & rows = doc["tables"][0]["results"];
    // Each point reads the values after the one before it: nothing arrived between 05:30 and 05:45.
    const std::vector<std::int64_t> answered{tick_seconds[0], tick_seconds[1], tick_seconds[3]};
    ASSERT_EQ(rows.Size(), answered.size());
    for (rapidjson::SizeType i = 0; i < rows.Size(); ++i)
    {
        SCOPED_TRACE(answered[i]);
        EXPECT_EQ(rows[i][0]["tv_sec"].GetInt64(), sim::demo_rooms_first_second + answered[i]);
        // Integer division gives the hour of the last point at or before the tick: 1800 gives 0,
        // 19800 gives 5, and 86340 gives 23.
        const std::int64_t hour = answered[i] / 3600;
        EXPECT_DOUBLE_EQ(rows[i][1].GetDouble(), temperature(0, hour));
        EXPECT_EQ(rows[i][2].GetInt64(), humidity(0, hour));
    }
}

TEST_F(query_exp_e2e, where_conditions_select_the_rows)
{
    struct where_case
    {
        std::string where;
        std::function<bool(std::int64_t)> keep; // by hour of the first day, room a
    };
    // Each case pairs the clause sent with the same test in C++ over room a's hourly values. The
    // constant cases check that folding keeps or drops every row, or drops only the constant half
    // of a conjunction.
    const std::vector<where_case> cases{
        {"humidity > 60", [](std::int64_t h) { return humidity(0, h) > 60; }},
        {"humidity > 60 and temperature < 17", [](std::int64_t h) { return humidity(0, h) > 60 && temperature(0, h) < 17; }},
        {"humidity >= 64 or temperature > 21.8", [](std::int64_t h) { return humidity(0, h) >= 64 || temperature(0, h) > 21.8; }},
        {"not humidity < 65", [](std::int64_t h) { return humidity(0, h) >= 65; }},
        {"humidity > 100", [](std::int64_t) { return false; }},
        // Constant conditions, folded before anything is asked of the nodes.
        {"1 = 1", [](std::int64_t) { return true; }},
        {"2 > 3", [](std::int64_t) { return false; }},
        {"1 = 1 and humidity < 45", [](std::int64_t h) { return humidity(0, h) < 45; }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.where);
        const rapidjson::Document doc =
            run("select temperature, humidity from demo_room_a in range(2017-01-01, +1d) where " + c.where);
        const auto expected = hours_where(c.keep);
        // When no row passes, the document has no table at all, rather than a table with zero
        // rows.
        if (expected.empty())
        {
            EXPECT_EQ(doc["tables_count"].GetUint64(), 0u) << "no table has a row";
            continue;
        }
        ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
        const auto & table = doc["tables"][0];
        EXPECT_EQ(row_times(table), expected);
        for (const auto & row : table["results"].GetArray())
        {
            // Characters 11 and 12 of a js date are the hour: "2017-01-01T05:00:00.000Z" gives 5.
            // The day is not read, which only works because the range is a single day.
            const std::int64_t h = std::stoll(std::string(row[0].GetString()).substr(11, 2));
            EXPECT_DOUBLE_EQ(row[1].GetDouble(), temperature(0, h));
            EXPECT_EQ(row[2].GetInt64(), humidity(0, h));
        }
    }
}

TEST_F(query_exp_e2e, arithmetic_between_columns_and_constants)
{
    const rapidjson::Document doc = run("select temperature - humidity, humidity * 2 + 1, temperature / 2, humidity / 0 "
                                        "from demo_room_a in range(2017-01-01, +3h)");
    ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
    const auto & table = doc["tables"][0];
    // Column names are the fully parenthesised expression without spaces, so humidity * 2 + 1
    // becomes "((humidity*2)+1)".
    EXPECT_EQ(names_of(table), (std::vector<std::string>{"timestamp", "(temperature-humidity)", "((humidity*2)+1)",
                                                         "(temperature/2)", "(humidity/0)"}));
    ASSERT_EQ(table["rows_count"].GetUint64(), 3u);
    for (std::int64_t h = 0; h < 3; ++h)
    {
        const auto & row = table["results"][static_cast<rapidjson::SizeType>(h)];
        // An integer column minus a double column gives a double.
        EXPECT_DOUBLE_EQ(row[1].GetDouble(), temperature(0, h) - static_cast<double>(humidity(0, h)));
        // Integer times and plus integer constants stay integers, printed as int64.
        ASSERT_TRUE(row[2].IsInt64());
        EXPECT_EQ(row[2].GetInt64(), humidity(0, h) * 2 + 1);
        EXPECT_DOUBLE_EQ(row[3].GetDouble(), temperature(0, h) / 2);
        EXPECT_EQ(row[4].GetInt64(), 0) << "an integer division by zero gives 0";
    }
}

// Whatever a select expression lacks in a row (a skipped NaN, a skipped empty blob, a column without
// any row, a count in a row that another column made), its cell stays under its own name as null;
// real zeros and empty blobs keep their values. Every format prints the same cells.
TEST_F(query_exp_e2e, every_row_has_one_cell_per_column_name)
{
    struct row
    {
        // seconds is the tv_sec the native format must print, date the js text of the same
        // instant, and cells the cells after the timestamp as compact JSON, shared by every
        // format.
        std::int64_t seconds;
        std::string date; // js
        std::string cells; // after the timestamp
    };
    struct row_case
    {
        std::string query;
        std::vector<std::string> names; // after "timestamp"
        std::vector<row> rows;
    };
    const std::string rooms_hour = " from demo_room_a in range(2017-01-01, +1h)";
    const std::string ts_week = " from demo_ts in range(1969-12-30, +8d)"; // holds the demo NaN
    // Each case lists every row it expects. A null marks a cell its expression has no value for in
    // that row, while zeros and the empty payload "" are real values.
    const std::vector<row_case> cases{
        // The skewness of one point is NaN.
        {"select skewness(temperature), count(humidity)" + rooms_hour,
         {"skewness(temperature)", "count(humidity)"},
         {{1483228800, "2017-01-01T00:00:00.000Z", "null,1"}}},
        {"select sum(value), count(value)" + ts_week,
         {"sum(value)", "count(value)"},
         {{-172800, "1969-12-30T00:00:00.000Z", "null,32"}}},
        // The last payload of the day is empty; the plain column shows it as the empty text it is.
        {"select first(payload), last(payload), payload from demo_ts in range(1969-12-30, +1d)",
         {"first(payload)", "last(payload)", "payload"},
         {{-172800, "1969-12-30T00:00:00.000Z", R"("payload 0",null,"payload 0")"},
          {-151200, "1969-12-30T06:00:00.000Z", R"(null,null,"payload 1")"},
          {-129600, "1969-12-30T12:00:00.000Z", R"(null,null,"payload 2")"},
          {-108000, "1969-12-30T18:00:00.000Z", R"(null,null,"")"}}},
        {"select 5, humidity from demo_room_a in range(2017-01-01, +1d) where humidity > 100",
         {"5", "humidity"},
         {{0, "1970-01-01T00:00:00.000Z", "5,null"}}},
        // The least and the greatest value are dated by their points, the others by the range.
        {"select count(value), sum(value), min(value), max(value), arithmetic_mean(value)" + ts_week,
         {"count(value)", "sum(value)", "min(value)", "max(value)", "arithmetic_mean(value)"},
         {{-172800, "1969-12-30T00:00:00.000Z", "32,null,-4.0,null,null"},
          {496800, "1970-01-06T18:00:00.000Z", "null,null,null,11.5,null"}}},
        // A window without points counts 0, a value, and has no greatest value.
        {"select count(value), max(value) from demo_ts in range(1969-12-29, +2d) group by 1d",
         {"count(value)", "max(value)"},
         {{-259200, "1969-12-29T00:00:00.000Z", "0,null"}, {-172800, "1969-12-30T00:00:00.000Z", "4,-2.5"}}},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.query);
        std::vector<std::string> names{"timestamp"};
        names.insert(names.end(), c.names.begin(), c.names.end());
        // The same cells are wrapped with either a js date string or a native date object whose
        // tv_nsec is 0. fmt's doubled braces print literal braces.
        std::vector<std::string> js_rows, native_rows;
        for (const auto & r : c.rows)
        {
            js_rows.push_back("[\"" + r.date + "\"," + r.cells + "]");
            native_rows.push_back(fmt::format(R"([{{"tv_sec":{},"tv_nsec":0}},{}])", r.seconds, r.cells));
        }

        // run checks that each row has as many cells as the table has column names.
        rapidjson::Document doc = run(c.query);
        ASSERT_EQ(doc["tables_count"].GetUint64(), 1u);
        EXPECT_EQ(names_of(doc["tables"][0]), names);
        EXPECT_EQ(row_texts(doc), js_rows);
        doc = run(c.query, "native");
        EXPECT_EQ(row_texts(doc), native_rows);

        // The JSONP form must carry exactly the js rows, once "show(" and ");" are stripped.
        const http_reply r = ask(c.query, "js", "show");
        ASSERT_EQ(r.status, 200) << r.raw;
        ASSERT_TRUE(r.body.starts_with("show(") && r.body.ends_with(");")) << r.body;
        doc = parse(r.body.substr(5, r.body.size() - 7));
        EXPECT_EQ(row_texts(doc), js_rows);
    }
}

// A negated timestamp keeps its negative nanoseconds: the native date shows them as they are, the
// js date shows the instant they mean.
TEST_F(query_exp_e2e, negated_timestamps_print_as_valid_dates)
{
    // Over twelve hours demo_ts has two rows, at 00:00 and 06:00 on 1969-12-30, each with a stamp
    // column.
    const std::string query = "select -stamp, stamp from demo_ts in range(1969-12-30, +12h)";
    EXPECT_EQ(row_texts(run(query)),
              (std::vector<std::string>{
                  R"(["1969-12-30T00:00:00.000Z","1970-01-03T00:00:00.000Z","1969-12-30T00:00:00.000Z"])",
                  R"(["1969-12-30T06:00:00.000Z","1970-01-02T18:59:59.998Z","1969-12-30T05:00:00.001Z"])"}));
    // In the second row stamp is tv_sec -154800 with tv_nsec 1000001, which is 05:00:00.001.
    // Negated, it is 154800 with -1000001: in js that is 19:00 on 1970-01-02 minus 1.000001 ms,
    // printed as 18:59:59.998 with the sub-millisecond part dropped.
    EXPECT_EQ(row_texts(run(query, "native")),
              (std::vector<std::string>{
                  R"([{"tv_sec":-172800,"tv_nsec":0},{"tv_sec":172800,"tv_nsec":0},{"tv_sec":-172800,"tv_nsec":0}])",
                  R"([{"tv_sec":-151200,"tv_nsec":0},{"tv_sec":154800,"tv_nsec":-1000001},{"tv_sec":-154800,"tv_nsec":1000001}])"}));
}

// Each refusal answers with the status its code maps to, and logs the code.
TEST_F(query_exp_e2e, refusals_answer_with_the_status_of_their_code)
{
    struct refusal
    {
        std::string query;
        int status;
        std::string code;
    };
    const std::string day = " in range(2017-01-01, +1d)";
    // Each case sends a query and expects the status and code on the route's last error line. The
    // 1ns group-by over a day passes the window limit that the log line at the end names.
    const std::vector<refusal> cases{
        {"select temperature from", 400, "0xc2000042"},
        {"select temperature from demo_room_a", 400, "0xc2000042"}, // no time range
        {"select temperature from no_such_table" + day, 404, "0xb1000008"},
        {"select temperature from find(tag='no_such_tag')" + day, 404, "0xb1000008"},
        {"select no_such_column from demo_room_a" + day, 500, "0xb1000039"},
        {"select temperature from demo_room_a" + day + " group by 1h asof(demo_room_b)", 501, "0xf3000011"},
        {"select temperature from demo_room_a" + day + " where temperature > humidity - 30", 501, "0xf3000011"},
        {"select temperature from demo_room_a" + day + " group by 1ns", 400, "0xc2000018"}, // too many windows
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.query);
        const http_reply r = ask(c.query);
        EXPECT_EQ(r.status, c.status) << r.raw;
        // The error lines gather across the loop, so only the last one belongs to the case just
        // sent.
        const auto lines = errors_about("query exp");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("code " + c.code + ")"), std::string::npos) << lines.back();
    }
    // An empty query is refused with 400, and so is a query without date_format, even when the
    // query itself is valid.
    EXPECT_EQ(get("/query_exp?query=&date_format=js").status, 400);
    EXPECT_EQ(get("/query_exp?query=" + url_encoded("select temperature from demo_room_a" + day)).status, 400)
        << "the date format is required";

    // The refusal of too many windows names the limit it passed.
    EXPECT_EQ(lines_about("windows"),
              std::vector<std::string>{
                  "warning|a query's group-by makes more than 1000000 windows (max_time_windows): refused"});
}

} // namespace
