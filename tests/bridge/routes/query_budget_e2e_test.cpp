// The memory budgets of the bridge end to end: a query past its own budget, past the budget of all
// queries and replies, and static files held by replies in flight, against a three-node simulated
// cluster in this process.

#include "../routes_e2e_fixture.hpp"

#include "kvn/simcluster/demo_data.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::test::http_reply;
using kvn::test::url_encoded;

class query_budget_e2e : public kvn::test::routes_e2e
{
protected:
    static constexpr std::size_t rows = 100'000;

    void SetUp() override
    {
        routes_e2e::SetUp();
        sim::seed_large_time_series(*ring, rows);
    }

    // "select t, t, ... from demo_large in range(...)", the term n times.
    static std::string select_of(const std::string & term, int n, const std::string & tail = "")
    {
        std::string select = "select " + term;
        for (int i = 1; i < n; ++i) select += ", " + term;
        return select + " from " + sim::large_ts_table + " in range(2020-01-01, +" + std::to_string(rows) + "s)" + tail;
    }

    http_reply ask(const std::string & select) { return get("/query_exp?query=" + url_encoded(select) + "&date_format=js"); }

    // The rows of the only table of a query document.
    static std::size_t rows_of(const http_reply & r)
    {
        const rapidjson::Document doc = kvn::test::parse(r.body);
        if (!doc.IsObject() || !doc.HasMember("tables") || doc["tables"].Size() != 1) return 0;
        return doc["tables"][0]["results"].Size();
    }

    // The budget's line about the query and the error line of the route, the `nth` of each.
    void expect_refusal_lines(std::size_t nth, const std::string & select, const std::string & budget_words,
                              const std::string & error)
    {
        const auto refusals = lines_about("query of ");
        ASSERT_EQ(refusals.size(), nth) << ::testing::PrintToString(refusals);
        EXPECT_TRUE(refusals.back().starts_with(
            fmt::format("warning|query of {} bytes refused: it needed more than ", select.size())))
            << refusals.back();
        EXPECT_NE(refusals.back().find(budget_words), std::string::npos) << refusals.back();
        const auto errors = errors_about("query exp");
        ASSERT_EQ(errors.size(), nth);
        EXPECT_EQ(errors.back(), "error|an error (context: query exp, " + error);
    }
};

// Rows of many columns, windows of a fine group-by: past the query's own budget each ends with the
// error that says so, not a time-out, and the bridge answers the next query whole.
TEST_F(query_budget_e2e, a_query_past_its_own_budget_ends_with_the_error_that_says_so)
{
    config.query_memory_mib = 16;
    const std::vector<std::string> too_large = {
        select_of("value*counter", 20),
        select_of("max(value)", 10, " group by 1s"),
    };
    std::size_t refused = 0;
    for (const std::string & select : too_large)
    {
        SCOPED_TRACE(select);
        EXPECT_EQ(ask(select).status, 500);
        expect_refusal_lines(++refused, select, "16.0 MiB of memory (query_memory_mib, the budget of one query)",
                             "code 0xb2000040): The query has been refused as it would result in excessive server load.");
    }

    const http_reply whole = ask(select_of("value", 1));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(rows_of(whole), rows);
}

// The budget all queries share: a query it has no room for is told to try again (503), and what the
// refused query held is given back, so the next one that fits is answered.
TEST_F(query_budget_e2e, past_the_budget_of_all_queries_a_query_is_told_to_try_again)
{
    config.query_memory_mib = 64;
    config.total_memory_mib = 8;
    const std::string select = select_of("value*counter", 10);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ask(select).status, 503);
        expect_refusal_lines(static_cast<std::size_t>(i) + 1, select, "8.0 MiB of memory (total_memory_mib, the budget of all queries and replies at once)",
                             "code 0xd2000017): A temporary error occurred. Please try again.");
        const http_reply small = get("/query_exp?query=" + url_encoded("select value from demo_large in range(2020-01-01, +20000s)")
                                     + "&date_format=js&callback=cb");
        EXPECT_EQ(small.status, 200);
        EXPECT_TRUE(small.body.starts_with("cb({") && small.body.ends_with("});")) << small.body.substr(0, 40);
    }
}

// Refused by the budget of all queries while a node's rows arrive (their frame is counted from its
// head on): the budget cut the exchange short, no node failed, and the line names none.
TEST_F(query_budget_e2e, a_query_refused_while_its_rows_arrive_names_no_node)
{
    config.query_memory_mib = 64;
    config.total_memory_mib = 1;
    const std::string select = select_of("value", 1);
    EXPECT_EQ(ask(select).status, 503);
    expect_refusal_lines(1, select, "1.0 MiB of memory (total_memory_mib, the budget of all queries and replies at once)",
                         "code 0xd2000017): A temporary error occurred. Please try again.");
}

// A static file is held whole until its reply is written: replies still in flight leave no room for
// another, which is answered 503 until they go; a file larger than the whole budget is never served.
TEST_F(query_budget_e2e, static_files_wait_for_the_room_that_replies_in_flight_hold)
{
    config.total_memory_mib = 8;
    kvn::test::write_file(root / "six.bin", std::string(std::size_t{6} << 20, 'x'));
    kvn::test::write_file(root / "nine.bin", std::string(std::size_t{9} << 20, 'y'));
    serve();

    // A client that asks and does not read: the reply cannot leave, and holds its six MiB.
    kvn::test::http_connection stalled(server->endpoint(), 30);
    const int small = 4096;
    ::setsockopt(stalled.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_FALSE(stalled.send(kvn::test::get_request("/view/six.bin")));
    // Its reply has begun (and holds its memory) before anyone else asks.
    ASSERT_TRUE(kvn::test::eventually([&] { return stalled.answered(); }, std::chrono::seconds(10)));
    char status_line[12] = {};
    ASSERT_EQ(::recv(stalled.socket().native_handle(), status_line, sizeof status_line, MSG_PEEK), 12);
    ASSERT_EQ(std::string(status_line, 12), "HTTP/1.0 200");
    EXPECT_EQ(get("/view/six.bin").status, 503);
    EXPECT_FALSE(lines_about("cannot serve the file").empty());
    EXPECT_EQ(get("/view/nine.bin").status, 500);

    // Once the stalled reply goes, the file is served again.
    stalled.socket().close();
    EXPECT_TRUE(kvn::test::eventually([&] { return get("/view/six.bin").status == 200; }, std::chrono::seconds(10)));
}

} // namespace
