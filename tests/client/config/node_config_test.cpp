/*
 * Tests reading a node's JSON configuration reply into node_config and writing node_config back to
 * JSON. The read helper parses the text, runs read_json_local, then runs read_json_global with
 * local's error, so the first refusal stops everything after it. A table of reader cases pins down
 * type checks, numeric truncation, duplicate keys and unknown keys. Other tests check the writer's
 * exact text, its round trip through the reader, and the defaults that depend on the thread count.
 */
#include "kvn/client/config/node_config.hpp"
#include "kvn/client/config/node_config_json.hpp"
#include "kvn/json/document.hpp"
#include "kvn/client/config/json_read_string.hpp"

#include "../../shared/endpoints.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace {

using kvn::error_code;
using kvn::config::node_config;
namespace asio_ip = boost::asio::ip;

// The success value, and the single error every refused value yields: generic invalid_argument.
const error_code ok{};
const error_code invalid = kvn::make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));

using kvn::testing::endpoint_of;

// Parses the text as a node's reply is parsed, then runs both readers as the configuration
// request does: "global" is read with the result of "local".
error_code read(std::string text, node_config & config)
{
    // A 64 KiB pool backs the parsed document; the text is a by-value copy, so parse_document gets
    // a writable buffer of its own.
    rapidjson::MemoryPoolAllocator<> pool(64 * 1024);
    rapidjson::Document document(&pool);
    if (auto ec = kvn::json::parse_document(text.data(), document)) return ec;
    const error_code local = kvn::config::read_json_local(document, {}, config);
    // global is handed local's result, so a refusal in local is returned without global being
    // read.
    return kvn::config::read_json_global(document, local, config);
}

// Wraps members in one section: in_local("depot", "threads":7) gives
// {"local":{"depot":{"threads":7}}}.
std::string in_local(const std::string & section, const std::string & members)
{
    return R"({"local":{")" + section + R"(":{)" + members + "}}}";
}

std::string in_global(const std::string & section, const std::string & members)
{
    return R"({"global":{")" + section + R"(":{)" + members + "}}}";
}

// check inspects the record and runs only when reading succeeded, so refused rows leave it null.
struct json_case
{
    std::string json;
    error_code expected;
    std::function<void(const node_config &)> check;
};

// Each row reads into a fresh record, so each shows one rule alone; failing rows name only the
// expected error, since what is left in the record is not checked.
TEST(node_config_json, reader_table)
{
    // Unsigned values drop their fraction, then keep as many low bits as the member has. threads
    // 4294967297 is 2^32 + 1, so 1 in 32 bits, and storage_warning_level 300 is 300 − 256 = 44 in
    // 8 bits. partitions_count 65537.5 truncates to 65537, then 65537 − 65536 = 1 in 16 bits, and
    // max_bytes 2^64 + 4096 keeps 4096. log_level 258 keeps 2, which is info, and −1 keeps 255;
    // 2^63 is past int64 and refused.
    const json_case cases[] = {
        // A node that answers {} leaves every default.
        {"{}", ok, [](const node_config & c) { EXPECT_EQ(c, node_config{}); }},
        // "local" without "global": the cluster-wide defaults stay.
        {in_local("depot", R"("max_open_files":7)"), ok,
         [](const node_config & c) {
             // Setting a local value leaves the global defaults, history and security on, in
             // place.
             EXPECT_EQ(c.local.depot.max_open_files, 7u);
             EXPECT_TRUE(c.global.cluster.history);
             EXPECT_TRUE(c.global.security.enabled);
         }},
        {in_global("security", R"("enabled":false,"user_list":"/etc/users")"), ok,
         [](const node_config & c) {
             EXPECT_FALSE(c.global.security.enabled);
             EXPECT_EQ(c.global.security.user_list, boost::filesystem::path("/etc/users"));
             EXPECT_EQ(c.local, node_config{}.local);
         }},
        // Unknown keys at any depth are skipped; keys are case-sensitive.
        {R"({"x":1,"local":{"odd":{"a":[]},"depot":{"unknown":null,"threads":7}},"global":{"cluster":{"zz":{}}}})", ok,
         [](const node_config & c) { EXPECT_EQ(c.local.depot.threads, 7u); }},
        {R"({"Local":{"depot":{"threads":9}},"local":{"Depot":{"threads":9},"depot":{"Threads":9}}})", ok,
         [](const node_config & c) { EXPECT_EQ(c, node_config{}); }},
        // The first of two members of one name counts, for members and for sections.
        {in_local("depot", R"("threads":3,"threads":5)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.depot.threads, 3u); }},
        {R"({"local":{"user":{"daemon":true}},"local":{"user":{"daemon":false},"limiter":{"max_bytes":1}}})", ok,
         [](const node_config & c) {
             // Only the first local section is read, so daemon stays true and the limiter found
             // only in the second is never applied.
             EXPECT_TRUE(c.local.user.daemon);
             EXPECT_EQ(c.local.limiter.max_bytes, 0u);
         }},

        // Unsigned members: fractions truncated, then cut to the member's width.
        {in_local("depot", R"("threads":2.9)"), ok, [](const node_config & c) { EXPECT_EQ(c.local.depot.threads, 2u); }},
        {in_local("depot", R"("threads":4294967297)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.depot.threads, 1u); }},
        {in_local("depot", R"("storage_warning_level":300)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.depot.storage_warning_level, 44u); }},
        {in_local("network", R"("partitions_count":65537.5)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.network.partitions_count, 1u); }},
        {in_local("depot", R"("threads":1e2)"), ok, [](const node_config & c) { EXPECT_EQ(c.local.depot.threads, 100u); }},
        {in_local("limiter", R"("max_bytes":18446744073709551615)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.limiter.max_bytes, std::numeric_limits<std::uint64_t>::max()); }},
        // Past 64 bits the low 64 bits of the (exactly representable) number are kept.
        {in_local("limiter", R"("max_bytes":18446744073709555712)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.limiter.max_bytes, 4096u); }},
        {in_local("limiter", R"("max_bytes":-0.0)"), ok, [](const node_config & c) { EXPECT_EQ(c.local.limiter.max_bytes, 0u); }},
        {in_local("depot", R"("threads":-1)"), invalid, nullptr},
        {in_local("depot", R"("threads":-0.5)"), invalid, nullptr},
        {in_local("depot", R"("threads":-1e300)"), invalid, nullptr},
        {in_local("depot", R"("threads":null)"), invalid, nullptr},
        {in_local("depot", R"("threads":"4")"), invalid, nullptr},
        {in_local("depot", R"("threads":true)"), invalid, nullptr},
        {in_local("depot", R"("threads":[4])"), invalid, nullptr},

        // Log level: any signed 64-bit integer, low 8 bits kept; no fractions, exponents or names.
        {in_local("logger", R"("log_level":258)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.logger.log_level, kvn::log::level::info); }},
        {in_local("logger", R"("log_level":-1)"), ok,
         [](const node_config & c) { EXPECT_EQ(static_cast<int>(c.local.logger.log_level), 255); }},
        {in_local("logger", R"("log_level":3.0)"), invalid, nullptr},
        {in_local("logger", R"("log_level":3e0)"), invalid, nullptr},
        {in_local("logger", R"("log_level":"info")"), invalid, nullptr},
        {in_local("logger", R"("log_level":9223372036854775808)"), invalid, nullptr},
        {in_local("logger", R"("flush_interval":0,"log_directory":"/var/log/kvn","log_to_syslog":true)"), ok,
         [](const node_config & c) {
             // A zero interval is accepted; only negative values are refused.
             EXPECT_EQ(c.local.logger.flush_interval.count(), 0);
             EXPECT_EQ(c.local.logger.log_directory, boost::filesystem::path("/var/log/kvn"));
             EXPECT_TRUE(c.local.logger.log_to_syslog);
             EXPECT_FALSE(c.local.logger.log_to_console);
         }},
        {in_local("logger", R"("flush_interval":7.9)"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.logger.flush_interval.count(), 7); }},
        {in_local("logger", R"("flush_interval":-3)"), invalid, nullptr},

        // Flags: only the literals.
        {in_global("cluster", R"("history":false,"transient":true)"), ok,
         [](const node_config & c) {
             EXPECT_FALSE(c.global.cluster.history);
             EXPECT_TRUE(c.global.cluster.transient);
         }},
        {in_global("cluster", R"("history":1)"), invalid, nullptr},
        {in_local("user", R"("daemon":"true")"), invalid, nullptr},

        // Strings and paths: JSON strings only, every byte kept.
        {in_local("depot", R"("helium_url":"he://a\u0000b","root":"")"), ok,
         [](const node_config & c) {
             EXPECT_EQ(c.local.depot.helium_url, std::string("he://a\0b", 8));
             EXPECT_TRUE(c.local.depot.root.empty());
         }},
        {in_local("depot", R"("root":5)"), invalid, nullptr},
        {in_local("depot", R"("helium_url":null)"), invalid, nullptr},

        // Endpoints and the endpoint list.
        {in_local("network", R"("listen_on":"[::1]:2836")"), ok,
         [](const node_config & c) {
             // Bracketed IPv6 with a port parses, while a bare address without a port is refused.
             EXPECT_EQ(c.local.network.listen_on, asio_ip::tcp::endpoint(asio_ip::address_v6::loopback(), 2836));
         }},
        {in_local("network", R"("listen_on":"127.0.0.1")"), invalid, nullptr},
        {in_local("network", R"("listen_on":2836)"), invalid, nullptr},
        {in_local("chord", R"("bootstrapping_peers":[])"), ok,
         [](const node_config & c) { EXPECT_TRUE(c.local.chord.bootstrapping_peers.empty()); }},
        {in_local("chord", R"("bootstrapping_peers":["10.0.0.1:2836","[::1]:1","10.0.0.1:2836"])"), ok,
         [](const node_config & c) {
             // The list keeps both its order and its duplicates.
             const std::vector<asio_ip::tcp::endpoint> expected{
                 endpoint_of("10.0.0.1", 2836), {asio_ip::address_v6::loopback(), 1}, endpoint_of("10.0.0.1", 2836)};
             EXPECT_EQ(c.local.chord.bootstrapping_peers, expected);
         }},
        {in_local("chord", R"("bootstrapping_peers":"10.0.0.1:2836")"), invalid, nullptr},
        {in_local("chord", R"("bootstrapping_peers":["10.0.0.1:2836",7])"), invalid, nullptr},
        {in_local("chord", R"("bootstrapping_peers":["10.0.0.1"])"), invalid, nullptr},

        // Ids: whatever the id parser takes.
        {in_local("chord", R"("node_id":"4-3-2-1")"), ok,
         [](const node_config & c) { EXPECT_EQ(c.local.chord.node_id, (kvn::id{1, 2, 3, 4})); }},
        {in_local("chord", R"("node_id":"4-3-2")"), invalid, nullptr},
        {in_local("chord", R"("node_id":1)"), invalid, nullptr},

        // The first refusal ends all reading, "global" included.
        {R"({"local":{"depot":{"threads":-1}},"global":{"cluster":{"history":false}}})", invalid, nullptr},
        // Values of another kind where an object belongs are refused without being looked into.
        {"[]", invalid, nullptr},
        {"5", invalid, nullptr},
        {R"({"local":5})", invalid, nullptr},
        {R"({"global":null})", invalid, nullptr},
        {R"({"local":{"depot":[]}})", invalid, nullptr},
        // Not JSON at all.
        {R"({"local":)", invalid, nullptr},
    };

    // SCOPED_TRACE tags each failure with its JSON, and the check runs only on success.
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.json);
        node_config config;
        const error_code ec = read(c.json, config);
        EXPECT_EQ(ec, c.expected) << ec.message();
        if (!ec && c.check) c.check(config);
    }
}

// The refused threads value comes first, so max_open_files after it keeps its default 10000, and
// the user and global sections are never reached.
TEST(node_config_json, a_refused_member_stops_the_rest)
{
    node_config config;
    EXPECT_EQ(read(R"({"local":{"depot":{"threads":-1,"max_open_files":5},"user":{"daemon":true}},)"
                   R"("global":{"cluster":{"history":false}}})",
                   config),
              invalid);
    EXPECT_EQ(config.local.depot.max_open_files, 10000u);
    EXPECT_FALSE(config.local.user.daemon);
    EXPECT_TRUE(config.global.cluster.history);
}

TEST(node_config_json, an_incoming_failure_reads_nothing)
{
    std::string text = in_local("depot", R"("threads":9)");
    rapidjson::Document document;
    ASSERT_FALSE(kvn::json::parse_document(text.data(), document));
    const error_code earlier = kvn::make_generic_error(5);
    node_config config;
    // An error passed in is returned as is and nothing is read, leaving the record at its
    // defaults; generic 5 serves only as a non-empty error.
    EXPECT_EQ(kvn::config::read_json_local(document, earlier, config), earlier);
    EXPECT_EQ(kvn::config::read_json_global(document, earlier, config), earlier);
    EXPECT_EQ(config, node_config{});
}

// A host that cannot be resolved yields the resolver's own error, not invalid, so callers cannot
// treat every failure as invalid_argument.
TEST(node_config_json, an_unresolvable_host_gives_the_resolvers_error)
{
    node_config config;
    const error_code ec = read(in_local("network", R"("listen_on":"no such host:2836")"), config);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, invalid);
}

TEST(node_config_json, read_string_keeps_every_byte_and_refuses_other_kinds)
{
    rapidjson::Document document;
    std::string text = R"({"s":"a\u0000b","n":1})";
    ASSERT_FALSE(kvn::json::parse_document(text.data(), document));
    std::string out = "before";
    // On success the embedded NUL is kept, giving three bytes.
    EXPECT_FALSE(kvn::json::read_string(document["s"], out));
    EXPECT_EQ(out, std::string("a\0b", 3));
    out = "before";
    // On refusal, out keeps its old value.
    EXPECT_EQ(kvn::json::read_string(document["n"], out), invalid);
    EXPECT_EQ(out, "before");
}

TEST(node_config_json, section_keys_come_from_the_type_names)
{
    using kvn::config::section_name;
    // Section keys follow the type's unqualified name, so kvn::config::depot gives depot.
    EXPECT_EQ(section_name<kvn::config::local>(), "local");
    EXPECT_EQ(section_name<kvn::config::global>(), "global");
    EXPECT_EQ(section_name<kvn::config::depot>(), "depot");
    EXPECT_EQ(section_name<kvn::config::user>(), "user");
    EXPECT_EQ(section_name<kvn::config::limiter>(), "limiter");
    EXPECT_EQ(section_name<kvn::config::logger>(), "logger");
    EXPECT_EQ(section_name<kvn::config::network>(), "network");
    EXPECT_EQ(section_name<kvn::config::chord>(), "chord");
    EXPECT_EQ(section_name<kvn::config::cluster>(), "cluster");
    EXPECT_EQ(section_name<kvn::config::security>(), "security");
}

// The writer's text for a record whose every value differs from its default.
TEST(node_config_json, writer_output_of_a_sample_record)
{
    node_config c;
    auto & d = c.local.depot;
    d.sync_every_write = true;
    d.root = "/data/kvn";
    // The quote is written escaped in the output.
    d.helium_url = "he://x\"y";
    d.max_bytes = 1;
    d.storage_warning_level = 255;
    d.storage_warning_interval = 2;
    d.disable_wal = true;
    d.direct_read = true;
    d.direct_write = true;
    d.max_total_wal_size = 3;
    d.metadata_mem_budget = 4;
    d.data_cache = 18446744073709551615u;
    d.threads = 6;
    d.hi_threads = 7;
    d.max_open_files = 8;
    c.local.user.daemon = true;
    // Brace order is max_resident_entries, max_bytes, max_trim_queue_length, matching the keys
    // written.
    c.local.limiter = {9, 10, 11};
    // Level 200 is written signed in 8 bits: 200 − 256 = −56.
    c.local.logger.log_level = static_cast<kvn::log::level>(200);
    // −1 second is written as an unsigned 64-bit count: 2^64 − 1 = 18446744073709551615.
    c.local.logger.flush_interval = std::chrono::seconds(-1);
    c.local.logger.log_directory = "logs";
    c.local.logger.log_to_console = true;
    c.local.logger.log_to_syslog = true;
    c.local.network.server_sessions = 12;
    c.local.network.partitions_count = 13;
    c.local.network.idle_timeout = 14;
    c.local.network.client_timeout = 15;
    // IPv6 endpoints are written in brackets with the port after.
    c.local.network.listen_on = {asio_ip::make_address_v6("fe80::1"), 16};
    // Id words are written last first in hex, so {1, 0, 0xabc, max} gives
    // ffffffffffffffff-abc-0-1.
    c.local.chord.node_id = kvn::id{0x1, 0x0, 0xabc, 0xffffffffffffffffu};
    c.local.chord.no_stabilization = true;
    c.local.chord.bootstrapping_peers = {endpoint_of("192.168.1.2", 2836), {asio_ip::address_v6::loopback(), 2837}};
    c.local.chord.min_stabilization_interval = 17;
    c.local.chord.max_stabilization_interval = 18;
    // Order is transient, history, replication_factor, max_versions, max_transaction_duration.
    c.global.cluster = {true, false, 19, 20, 21};
    // Order is enable_stop, enable_purge_all, enabled, encrypt_traffic, then the two file paths.
    c.global.security = {true, true, false, true, "private.key", "users.cfg"};

    const std::string expected =
        R"({"local":{)"
        R"("depot":{"sync_every_write":true,"root":"/data/kvn","helium_url":"he://x\"y","max_bytes":1,)"
        R"("storage_warning_level":255,"storage_warning_interval":2,"disable_wal":true,"direct_read":true,)"
        R"("direct_write":true,"max_total_wal_size":3,"metadata_mem_budget":4,"data_cache":18446744073709551615,)"
        R"("threads":6,"hi_threads":7,"max_open_files":8},)"
        R"("user":{"daemon":true},)"
        R"("limiter":{"max_resident_entries":9,"max_bytes":10,"max_trim_queue_length":11},)"
        R"("logger":{"log_level":-56,"flush_interval":18446744073709551615,"log_directory":"logs",)"
        R"("log_to_console":true,"log_to_syslog":true},)"
        R"("network":{"server_sessions":12,"partitions_count":13,"idle_timeout":14,"client_timeout":15,)"
        R"("listen_on":"[fe80::1]:16"},)"
        R"("chord":{"node_id":"ffffffffffffffff-abc-0-1","no_stabilization":true,)"
        R"("bootstrapping_peers":["192.168.1.2:2836","[::1]:2837"],)"
        R"("min_stabilization_interval":17,"max_stabilization_interval":18}},)"
        R"("global":{)"
        R"("cluster":{"transient":true,"history":false,"replication_factor":19,"max_versions":20,)"
        R"("max_transaction_duration":21},)"
        R"("security":{"enable_stop":true,"enable_purge_all":true,"enabled":false,"encrypt_traffic":true,)"
        R"("cluster_private_file":"private.key","user_list":"users.cfg"}}})";
    const std::string text = kvn::config::node_config_to_json(c);
    EXPECT_EQ(text, expected);

    // The text reads back into the same record.
    node_config back;
    ASSERT_FALSE(read(text, back));
    // The round trip holds even for −56 and 2^64 − 1, which the reader turns back into level 200
    // and −1 second.
    EXPECT_EQ(back, c);
}

// A node that answers {} is handed back with every key and its default, in the record's order.
TEST(node_config_json, defaults_written_for_an_empty_reply)
{
    node_config c;
    ASSERT_FALSE(read("{}", c));
    // Three defaults depend on the thread count, so the expected text is formatted with the same
    // rules: threads 4 and hi_threads 2 from eight threads up, else 2 and 1.
    const unsigned n = std::thread::hardware_concurrency();
    // Literal braces are doubled for fmt, and {} marks the three thread-dependent numbers.
    const std::string expected = fmt::format(
        R"({{"local":{{)"
        R"("depot":{{"sync_every_write":false,"root":"db","helium_url":"","max_bytes":0,)"
        R"("storage_warning_level":90,"storage_warning_interval":3600,"disable_wal":false,"direct_read":false,)"
        R"("direct_write":false,"max_total_wal_size":1073741824,"metadata_mem_budget":268435456,)"
        R"("data_cache":134217728,"threads":{},"hi_threads":{},"max_open_files":10000}},)"
        R"("user":{{"daemon":false}},)"
        R"("limiter":{{"max_resident_entries":0,"max_bytes":0,"max_trim_queue_length":10000000}},)"
        R"("logger":{{"log_level":2,"flush_interval":3,"log_directory":"","log_to_console":false,)"
        R"("log_to_syslog":false}},)"
        R"("network":{{"server_sessions":5000,"partitions_count":{},"idle_timeout":600,"client_timeout":60,)"
        R"("listen_on":"127.0.0.1:2836"}},)"
        R"("chord":{{"node_id":"0-0-0-0","no_stabilization":false,"bootstrapping_peers":[],)"
        R"("min_stabilization_interval":100,"max_stabilization_interval":60000}}}},)"
        R"("global":{{)"
        R"("cluster":{{"transient":false,"history":true,"replication_factor":1,"max_versions":3,)"
        R"("max_transaction_duration":60}},)"
        R"("security":{{"enable_stop":false,"enable_purge_all":false,"enabled":true,"encrypt_traffic":false,)"
        R"("cluster_private_file":"","user_list":""}}}}}})",
        n >= 8 ? 4 : 2, n >= 8 ? 2 : 1, kvn::config::default_partitions_count(n));
    EXPECT_EQ(kvn::config::node_config_to_json(c), expected);
}

TEST(node_config_json, keys_are_written_once_and_in_the_records_order)
{
    node_config c;
    // The input puts global first and gives threads twice; the writer still puts local before
    // global and cluster before security, and writes only the first threads.
    ASSERT_FALSE(read(R"({"global":{"security":{"enabled":false},"cluster":{"max_versions":9}},)"
                      R"("local":{"chord":{},"depot":{"threads":3,"threads":4}}})",
                      c));
    const std::string text = kvn::config::node_config_to_json(c);
    EXPECT_LT(text.find(R"("local")"), text.find(R"("global")"));
    EXPECT_LT(text.find(R"("cluster")"), text.find(R"("security")"));
    EXPECT_NE(text.find(R"("threads":3,)"), std::string::npos);
    EXPECT_EQ(text.find(R"("threads":4)"), std::string::npos);
    EXPECT_NE(text.find(R"("max_versions":9)"), std::string::npos);
}

// Each row gives a thread count n and the three defaults expected for it; threads and hi_threads
// switch from 2 and 1 to 4 and 2 at n = 8.
TEST(node_config, machine_dependent_defaults)
{
    struct row
    {
        unsigned n;
        std::uint32_t threads;
        std::uint32_t hi_threads;
        std::uint16_t partitions;
    };
    // Partitions follow n − 3 capped at 8 from n = 4 up, and 2 below that: 4 gives 1, 10 gives 7,
    // 256 gives 8. n = 0 is what hardware_concurrency returns when the count is unknown.
    const row rows[] = {
        {0, 2, 1, 2},  {1, 2, 1, 2},  {3, 2, 1, 2},  {4, 2, 1, 1},  {5, 2, 1, 2},
        {7, 2, 1, 4},  {8, 4, 2, 5},  {10, 4, 2, 7}, {11, 4, 2, 8}, {256, 4, 2, 8},
    };
    for (const auto & r : rows)
    {
        EXPECT_EQ(kvn::config::default_depot_threads(r.n), r.threads) << r.n;
        EXPECT_EQ(kvn::config::default_depot_hi_threads(r.n), r.hi_threads) << r.n;
        EXPECT_EQ(kvn::config::default_partitions_count(r.n), r.partitions) << r.n;
    }
}

TEST(node_config, default_record)
{
    const node_config c;
    // Defaults use this machine's thread count, so they are compared through the same functions
    // rather than fixed numbers.
    const unsigned n = std::thread::hardware_concurrency();
    EXPECT_EQ(c.local.depot.threads, kvn::config::default_depot_threads(n));
    EXPECT_EQ(c.local.depot.hi_threads, kvn::config::default_depot_hi_threads(n));
    EXPECT_EQ(c.local.network.partitions_count, kvn::config::default_partitions_count(n));
    EXPECT_EQ(c.local.depot.root, boost::filesystem::path("db"));
    EXPECT_TRUE(c.local.depot.root.is_relative());
    EXPECT_EQ(c.local.chord.node_id, kvn::id{});
    EXPECT_TRUE(c.local.chord.bootstrapping_peers.empty());
    EXPECT_EQ(c.local.network.listen_on, endpoint_of("127.0.0.1", 2836));
    EXPECT_TRUE(c.global.cluster.history);
    EXPECT_TRUE(c.global.security.enabled);
    // Every flag except history and security.enabled defaults to false.
    EXPECT_FALSE(c.global.cluster.transient || c.global.security.enable_stop || c.global.security.enable_purge_all ||
                 c.global.security.encrypt_traffic || c.local.user.daemon || c.local.depot.sync_every_write ||
                 c.local.depot.disable_wal || c.local.depot.direct_read || c.local.depot.direct_write ||
                 c.local.chord.no_stabilization || c.local.logger.log_to_console || c.local.logger.log_to_syslog);
    // The logger section is the bridge's, with the bridge's defaults.
    EXPECT_EQ(c.local.logger, kvn::config::logger{});
    // Info and 3 seconds match log_level 2 and flush_interval 3 in the written defaults.
    EXPECT_EQ(c.local.logger.log_level, kvn::log::level::info);
    EXPECT_EQ(c.local.logger.flush_interval, std::chrono::seconds(3));
    EXPECT_TRUE(c.local.logger.log_directory.empty());
}

} // namespace
