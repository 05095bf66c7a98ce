/*
 * Checks the exact JSON text that node_status_to_json and write_members make from node and cluster
 * statuses. Each document is rendered with document_to_string and compared either with a whole
 * expected string or by searching for substrings. A default status pins down every member's name,
 * order and zero form. A filled status checks number widths, endpoint and id formatting, string
 * escaping, truncation of ticks to dates and the nine operation kinds. zero_operation and
 * zero_operations build the repeated all-zero counter objects that the expected strings share.
 */
#include "kvn/client/admin/node_status_json.hpp"

#include "kvn/json/document.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using kvn::admin::node_status;

std::string text_of(const node_status & status)
{
    // Serializes and renders in one step so tests can compare plain strings, where member order is
    // part of what is checked.
    return kvn::json::document_to_string(kvn::admin::node_status_to_json(status));
}

constexpr const char * zero_operation = R"({"count":0,"successes":0,"failures":0,"pageins":0,"evictions":0,)"
                                        R"("in_bytes":0,"out_bytes":0})";

std::string zero_operations()
{
    // Starting the string at "{" makes the size test below add a comma before every kind except
    // the first, so the nine kinds come out in the order the serializer is expected to write them.
    std::string s = "{";
    for (const char * kind : {"get", "get_and_remove", "put", "update", "get_and_update", "compare_and_swap", "remove",
                              "remove_if", "purge_all"})
    {
        if (s.size() > 1) s += ",";
        s += std::string("\"") + kind + "\":" + zero_operation;
    }
    return s + "}";
}

TEST(NodeStatusJson, DefaultStatusPrintsEveryMemberInOrder)
{
    const std::string expected =
        std::string(R"({"memory":{"vm":{"used":0,"total":0},"physmem":{"used":0,"total":0}},)")
        + R"("cpu_times":{"idle":0,"system":0,"user":0},"disk_usage":{"free":0,"total":0},)"
        + R"("network":{"listening_endpoint":"0.0.0.0:0","partitions":{"count":0,"max_sessions":0,)"
        + R"("available_sessions":[]}},"node_id":"0-0-0-0","operating_system":"","hardware_concurrency":0,)"
        + R"("timestamp":"1970-01-01T00:00:00Z","startup":"1970-01-01T00:00:00Z","engine_version":"",)"
        + R"("engine_build_date":"1970-01-01T00:00:00Z",)"
        + R"("entries":{"resident":{"count":0,"size":0},"persisted":{"count":0,"size":0}},)"
        + R"("operations":)" + zero_operations() + R"(,"overall":)" + zero_operation + "}";
    EXPECT_EQ(text_of(node_status{}), expected);
}

TEST(NodeStatusJson, ValuesKeepTheirFormsAndOrder)
{
    node_status s;
    s.memory = {{1, 2}, {3, 4}};
    s.cpu_times = {5, 6, -1};
    // The largest uint64 must print as all twenty digits, not as a double or a negative number.
    s.disk_usage = {std::numeric_limits<std::uint64_t>::max(), 7};
    // An IPv6 address is bracketed in the printed endpoint, which gives [::1]:2836 below.
    s.network.listening_endpoint = {boost::asio::ip::make_address("::1"), 2836};
    s.network.partitions = {3, 10, {3, 300, 0}};
    // The id prints its four words in reverse order, in hex, joined by dashes:
    // abcdef0123456789-10-0-1 below.
    s.node_id = kvn::id{1, 0, 0x10, 0xabcdef0123456789ULL};
    s.operating_system = "linux \"x\"";
    s.hardware_concurrency = 65535;
    s.timestamp = 15'000'000;                      // 1.5 s: the half second is dropped
    s.startup = 1'700'000'000LL * 10'000'000LL;    // 2023-11-14T22:13:20Z
    s.engine_version = "2.6";
    s.engine_build_date = -15'000'000;             // -1.5 s: truncated toward 1970
    s.entries = {{8, 9}, {10, 11}};
    s.operations.get<kvn::protocol::control::purge_all>() = {1, 2, 3, 4, 5, 6, 7};
    s.operations.get<kvn::protocol::common::get>().count = 42;
    s.overall = {9, 8, 7, 6, 5, 4, 3};

    // The result is kept as a Document as well as text, so the operations object can be checked
    // member by member.
    rapidjson::Document d = kvn::admin::node_status_to_json(s);
    const std::string text = kvn::json::document_to_string(d);

    EXPECT_NE(text.find(R"("cpu_times":{"idle":5,"system":6,"user":-1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("disk_usage":{"free":18446744073709551615,"total":7})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("network":{"listening_endpoint":"[::1]:2836","partitions":{"count":3,"max_sessions":10,)"
                        R"("available_sessions":[3,300,0]}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("node_id":"abcdef0123456789-10-0-1","operating_system":"linux \"x\"",)"
                        R"("hardware_concurrency":65535,"timestamp":"1970-01-01T00:00:01Z",)"
                        R"("startup":"2023-11-14T22:13:20Z","engine_version":"2.6",)"
                        R"("engine_build_date":"1969-12-31T23:59:59Z")"),
              std::string::npos)
        << text;

    const auto & ops = d["operations"];
    // There are exactly nine kinds, with get first and purge_all last, whatever values they hold.
    ASSERT_EQ(ops.MemberCount(), 9u);
    EXPECT_STREQ(ops.MemberBegin()->name.GetString(), "get");
    EXPECT_EQ(ops["get"]["count"].GetUint64(), 42u);
    EXPECT_STREQ((ops.MemberEnd() - 1)->name.GetString(), "purge_all");
    EXPECT_NE(text.find(R"("purge_all":{"count":1,"successes":2,"failures":3,"pageins":4,"evictions":5,)"
                        R"("in_bytes":6,"out_bytes":7}},"overall":{"count":9,"successes":8,"failures":7,)"
                        R"("pageins":6,"evictions":5,"in_bytes":4,"out_bytes":3}})"),
              std::string::npos)
        << text;
}

TEST(NodeStatusJson, ClusterStatusHasItsEightMembers)
{
    kvn::admin::cluster_status c;
    c.hardware_concurrency = 12;
    c.timestamp = 10'000'000;
    rapidjson::Document d(rapidjson::kObjectType);
    // cluster_status is written into an empty object and has no network, node_id,
    // operating_system, startup or engine members, which leaves eight. Its 10'000'000 ticks are
    // one second, so the timestamp prints as 00:00:01.
    kvn::json::write_members(c, d, d.GetAllocator());

    const std::string expected =
        std::string(R"({"memory":{"vm":{"used":0,"total":0},"physmem":{"used":0,"total":0}},)")
        + R"("cpu_times":{"idle":0,"system":0,"user":0},"disk_usage":{"free":0,"total":0},)"
        + R"("hardware_concurrency":12,"timestamp":"1970-01-01T00:00:01Z",)"
        + R"("entries":{"resident":{"count":0,"size":0},"persisted":{"count":0,"size":0}},)"
        + R"("operations":)" + zero_operations() + R"(,"overall":)" + zero_operation + "}";
    EXPECT_EQ(kvn::json::document_to_string(d), expected);
}

} // namespace
