/*
 * Tests read_node_status and read_time_point against hand-built byte streams, and
 * accumulate_node_statuses, which sums node statuses into a cluster total. The sample status is
 * built from five byte groups in wire order. Tests cut, corrupt or extend it to check that every
 * prefix fails with end_of_input, that bad marker bytes fail with unexpected_byte, that trailing
 * bytes stay unread and that fields read before a failure are kept. Time points are 100 ns ticks
 * since 1970, while the wire gives a distance in nanoseconds from 2008. The accumulation tests fix
 * which fields add with wraparound and how the total's timestamp is chosen.
 */
#include "kvn/client/admin/node_status_reader.hpp"

#include "kvn/client/admin/node_status_json.hpp"
#include "kvn/json/document.hpp"

#include "../../shared/error_codes.hpp"
#include "../../wire/bytes.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace ser = kvn::serialization;
using kvn::admin::node_status;
using kvn::test::bytes;

// 2008-01-01T00:00:00Z as 100 ns ticks since 1970: 1,199,145,600 s times 10,000,000.
constexpr std::int64_t epoch_2008_ticks = 11991456000000000;

using kvn::testing::end_of_input;
using kvn::test::hex;
using kvn::testing::unexpected_byte;

// A status as a node sends it, group by group.
const bytes memory_to_disk = hex("01 02 03 04  FB FF FF FF FF FF FF FF FF 01  06 07  08 09");
const bytes network_to_id = hex("80 01 00 00 7F 14 0B"   // listening endpoint 127.0.0.1:2836
                                " 02 00"                 // partitions count
                                " 0A"                    // max_sessions
                                " 02 03 AC 02"           // available_sessions {3, 300}
                                " 01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                                " 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 80"); // node_id
const bytes os_and_concurrency = hex("05 6C 69 6E 75 78"  // "linux"
                                     " 08 00");            // hardware_concurrency
const bytes sample_times = hex("04 E8 07"                  // timestamp: 1000 ns after 2008
                               " 80 64");                  // startup: 100 ns before 2008
const bytes version_to_overall = hex("03 32 2E 36"            // "2.6"
                                     " 04 00"                 // engine_build_date: 2008 exactly
                                     " 0B 0C 0D 0E"           // entries
                                     " 10 11 12 13 14 15 16"  // get
                                     " 20 21 22 23 24 25 26"  // get_and_remove
                                     " 30 31 32 33 34 35 36"  // put
                                     " 40 41 42 43 44 45 46"  // update
                                     " 50 51 52 53 54 55 56"  // get_and_update
                                     " 60 61 62 63 64 65 66"  // compare_and_swap
                                     " 70 71 72 73 74 75 76"  // remove
                                     " 01 02 03 04 05 06 07"  // remove_if
                                     " 80 01 00 00 00 00 00 7F" // purge_all: 128, then 0 x5, 127
                                     " 09 08 07 06 05 04 03"); // overall

// Concatenates the groups in the order given, so a test can reuse the shared groups and swap in
// one group of its own, as the time tests do.
bytes joined(std::initializer_list<const bytes *> pieces)
{
    bytes b;
    for (const bytes * p : pieces) b.insert(b.end(), p->begin(), p->end());
    return b;
}

bytes sample_status()
{
    // The groups follow the order in which the reader decodes them.
    return joined({&memory_to_disk, &network_to_id, &os_and_concurrency, &sample_times, &version_to_overall});
}

kvn::admin::operation_statistics counters(std::uint64_t base)
{
    // Seven consecutive values from base, in the field order of operation_statistics, so a
    // mismatch shows which field slipped.
    return {base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6};
}

TEST(NodeStatus, DecodesEveryField)
{
    const bytes wire = sample_status();
    ser::input_range in(wire);
    node_status s;
    // A falsy error code means success, and the reader must use the sample down to its last byte.
    ASSERT_FALSE(kvn::client::read_node_status(in, s));
    EXPECT_TRUE(in.empty());

    EXPECT_EQ(s.memory.vm.used, 1u);
    EXPECT_EQ(s.memory.vm.total, 2u);
    EXPECT_EQ(s.memory.physmem.used, 3u);
    EXPECT_EQ(s.memory.physmem.total, 4u);
    EXPECT_EQ(s.cpu_times.idle, -5) << "the 64-bit pattern of -5 reads back signed";
    EXPECT_EQ(s.cpu_times.system, 6);
    EXPECT_EQ(s.cpu_times.user, 7);
    EXPECT_EQ(s.disk_usage.free, 8u);
    EXPECT_EQ(s.disk_usage.total, 9u);
    EXPECT_EQ(s.network.listening_endpoint,
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2836));
    EXPECT_EQ(s.network.partitions.count, 2u);
    EXPECT_EQ(s.network.partitions.max_sessions, 10u);
    EXPECT_EQ(s.network.partitions.available_sessions, (std::vector<std::uint64_t>{3, 300}));
    EXPECT_EQ(s.node_id, (kvn::id{1, 0, 0, 0x8000000000000000ull}));
    EXPECT_EQ(s.operating_system, "linux");
    EXPECT_EQ(s.hardware_concurrency, 8u);
    // 1000 ns after 2008 is 10 ticks, and 100 ns before it is one tick back.
    EXPECT_EQ(s.timestamp, epoch_2008_ticks + 10);
    EXPECT_EQ(s.startup, epoch_2008_ticks - 1);
    EXPECT_EQ(s.engine_version, "2.6");
    EXPECT_EQ(s.engine_build_date, epoch_2008_ticks);
    EXPECT_EQ(s.entries.resident.count, 11u);
    EXPECT_EQ(s.entries.resident.size, 12u);
    EXPECT_EQ(s.entries.persisted.count, 13u);
    EXPECT_EQ(s.entries.persisted.size, 14u);

    using namespace kvn::protocol;
    EXPECT_EQ(s.operations.get<common::get>(), counters(0x10));
    EXPECT_EQ(s.operations.get<common::get_and_remove>(), counters(0x20));
    EXPECT_EQ(s.operations.get<blob::put>(), counters(0x30));
    EXPECT_EQ(s.operations.get<blob::update>(), counters(0x40));
    EXPECT_EQ(s.operations.get<blob::get_and_update>(), counters(0x50));
    EXPECT_EQ(s.operations.get<blob::compare_and_swap>(), counters(0x60));
    EXPECT_EQ(s.operations.get<common::remove>(), counters(0x70));
    EXPECT_EQ(s.operations.get<common::remove_if>(), counters(0x01));
    EXPECT_EQ(s.operations.get<control::purge_all>(), (kvn::admin::operation_statistics{128, 0, 0, 0, 0, 0, 127}));
    EXPECT_EQ(s.overall, (kvn::admin::operation_statistics{9, 8, 7, 6, 5, 4, 3}));
}

TEST(NodeStatus, KindsAreInTheirFixedOrder)
{
    using kvn::admin::operations_statistics;
    using namespace kvn::protocol;
    // The index of each kind and the name table must agree: index 0 is get, 5 is compare_and_swap
    // and 8 is purge_all.
    EXPECT_EQ(operations_statistics::index_of<common::get>, 0u);
    EXPECT_EQ(operations_statistics::index_of<blob::compare_and_swap>, 5u);
    EXPECT_EQ(operations_statistics::index_of<control::purge_all>, 8u);
    EXPECT_EQ(kvn::admin::operation_kind_names[0], "get");
    EXPECT_EQ(kvn::admin::operation_kind_names[8], "purge_all");
}

TEST(NodeStatus, ExtraBytesAfterOverallAreIgnored)
{
    bytes wire = sample_status();
    const std::size_t size = wire.size();
    wire.push_back(0xFF);
    wire.push_back(0x80);
    ser::input_range in(wire);
    node_status s;
    ASSERT_FALSE(kvn::client::read_node_status(in, s));
    // Reading stops after overall: the two extra bytes stay in the range, and the decoded status
    // equals the one read from the exact input.
    EXPECT_EQ(in.left, 2u);
    ser::input_range exact(wire.data(), size);
    node_status t;
    ASSERT_FALSE(kvn::client::read_node_status(exact, t));
    EXPECT_EQ(s, t);
}

TEST(NodeStatus, EveryTruncationFailsWithEndOfInput)
{
    const bytes wire = sample_status();
    // Every proper prefix, from empty to one byte short, must fail with end_of_input, so no field
    // is optional and no cut varint reads as complete.
    for (std::size_t cut = 0; cut < wire.size(); ++cut)
    {
        ser::input_range in(wire.data(), cut);
        node_status s;
        ASSERT_EQ(kvn::client::read_node_status(in, s), end_of_input) << "cut at " << cut;
    }
}

TEST(NodeStatus, EndingAfterTheIdKeepsWhatWasRead)
{
    const bytes wire = sample_status();
    // The input ends right after the node id, so the fields decoded so far keep their values and
    // every later field keeps its default.
    ser::input_range in(wire.data(), memory_to_disk.size() + network_to_id.size());
    node_status s;
    ASSERT_EQ(kvn::client::read_node_status(in, s), end_of_input);
    EXPECT_EQ(s.memory.vm.used, 1u);
    EXPECT_EQ(s.node_id.w0, 1u);
    EXPECT_EQ(s.network.partitions.available_sessions.size(), 2u);
    EXPECT_TRUE(s.operating_system.empty());
    EXPECT_EQ(s.timestamp, 0);
    EXPECT_EQ(s.overall, kvn::admin::operation_statistics{});
}

TEST(NodeStatus, BadDirectionAndAddressKindBytes)
{
    {
        bytes wire = sample_status();
        // The first byte after memory_to_disk is the listening endpoint's address-kind byte, and
        // 0x06 is not a kind the reader accepts.
        wire[memory_to_disk.size()] = 0x06; // address kind
        ser::input_range in(wire);
        node_status s;
        EXPECT_EQ(kvn::client::read_node_status(in, s), unexpected_byte);
    }
    {
        bytes wire = sample_status();
        // Six bytes of operating_system (a length byte and five letters) and two of
        // hardware_concurrency put timestamp_at on the timestamp's direction byte, which is then
        // set to 0x05, neither direction.
        const std::size_t timestamp_at = memory_to_disk.size() + network_to_id.size() + 6 + 2;
        ASSERT_EQ(wire[timestamp_at], 0x04);
        wire[timestamp_at] = 0x05;
        ser::input_range in(wire);
        node_status s;
        EXPECT_EQ(kvn::client::read_node_status(in, s), unexpected_byte);
    }
}

TEST(NodeStatus, SessionCountBeyondTheInputIsRefusedBeforeAllocating)
{
    // A count of 1000 and of 500 with 50 bytes after the count: neither can be met.
    for (const char * count : {"E8 07", "F4 03", "FF FF FF FF FF FF FF FF FF 01"})
    {
        bytes wire = memory_to_disk;
        // This head repeats network_to_id up to max_sessions, so the varint that follows is read
        // as the available_sessions count.
        const bytes head = hex("80 01 00 00 7F 14 0B 02 00 0A");
        wire.insert(wire.end(), head.begin(), head.end());
        const bytes c = hex(count);
        wire.insert(wire.end(), c.begin(), c.end());
        wire.insert(wire.end(), 50, 0x01);
        ser::input_range in(wire);
        node_status s;
        // Each count is larger than the 50 bytes that remain, so the reader must fail with
        // end_of_input and leave the list empty instead of making room for that many values.
        EXPECT_EQ(kvn::client::read_node_status(in, s), end_of_input) << count;
        EXPECT_TRUE(s.network.partitions.available_sessions.empty());
    }
}

TEST(TimePoint, Readings)
{
    struct row
    {
        // A row holds the encoded bytes, the error they must give, and the ticks expected on
        // success.
        const char * wire;
        kvn::error_code expected;
        std::int64_t ticks;
    };
    // The distance is cut to whole ticks toward 2008: 99 ns gives 0 ticks and 1500 ns gives 15,
    // whether before or after. 2^63 ns is 92,233,720,368,547,758 ticks and 2^64-1 ns is
    // 184,467,440,737,095,516 ticks.
    const row rows[] = {
        {"04 00", {}, epoch_2008_ticks},
        {"04 63", {}, epoch_2008_ticks},          // 99 ns: still the same tick
        {"04 64", {}, epoch_2008_ticks + 1},      // 100 ns
        {"80 64", {}, epoch_2008_ticks - 1},
        {"04 DC 0B", {}, epoch_2008_ticks + 15},  // 1500 ns
        {"80 DC 0B", {}, epoch_2008_ticks - 15},
        // A distance of 2^63 ns is a time long after 2008, not before it.
        {"04 80 80 80 80 80 80 80 80 80 01", {}, epoch_2008_ticks + 92233720368547758},
        {"80 FF FF FF FF FF FF FF FF FF 01", {}, epoch_2008_ticks - 184467440737095516},
        {"05 00", unexpected_byte, 0},
        {"04", end_of_input, 0},
        {"", end_of_input, 0},
        {"80 FF", end_of_input, 0},
    };
    for (const auto & r : rows)
    {
        const bytes wire = hex(r.wire);
        ser::input_range in(wire);
        std::int64_t t = 0;
        EXPECT_EQ(kvn::client::read_time_point(in, t), r.expected) << r.wire;
        // Ticks are compared only on success.
        if (!r.expected)
        {
            EXPECT_EQ(t, r.ticks) << r.wire;
        }
    }
}

TEST(TimePoint, DistancesOfAnyWidthPrintAsTheirDates)
{
    // The distance is an unsigned count of nanoseconds: at 2^63 and above it is still a distance,
    // so the dates go on past 2300 (and back before 1715) instead of folding back onto 2008.
    struct row
    {
        // Each row holds the varint distance, the ticks and dates expected the same distance after
        // and before 2008.
        const char * distance; // varint
        std::int64_t after;
        const char * after_text;
        std::int64_t before;
        const char * before_text;
    };
    // 2^63-1 and 2^63 ns both cut to 92,233,720,368,547,758 ticks. The epoch plus that gives
    // 104,225,176,368,547,758 and minus it gives -80,242,264,368,547,758, so those two rows share
    // their dates.
    const row rows[] = {
        {"00", epoch_2008_ticks, "2008-01-01T00:00:00Z", epoch_2008_ticks, "2008-01-01T00:00:00Z"},
        {"FF FF FF FF FF FF FF FF 7F", 104225176368547758, "2300-04-11T23:47:16Z", -80242264368547758,
         "1715-09-22T00:12:44Z"}, // 2^63 - 1
        {"80 80 80 80 80 80 80 80 80 01", 104225176368547758, "2300-04-11T23:47:16Z", -80242264368547758,
         "1715-09-22T00:12:44Z"}, // 2^63
        {"FF FF FF FF FF FF FF FF FF 01", 196458896737095516, "2592-07-20T23:34:33Z", -172475984737095516,
         "1423-06-13T00:25:27Z"}, // 2^64 - 1
    };
    for (const row & r : rows)
    {
        // timestamp after 2008, startup before it, by the same distance.
        const bytes times = hex(std::string("04 ") + r.distance + " 80 " + r.distance);
        // Only the time group differs from the sample, so the rest still decodes and the range
        // must end empty.
        const bytes wire = joined({&memory_to_disk, &network_to_id, &os_and_concurrency, &times, &version_to_overall});
        ser::input_range in(wire);
        node_status s;
        ASSERT_FALSE(kvn::client::read_node_status(in, s)) << r.distance;
        EXPECT_TRUE(in.empty()) << r.distance;
        EXPECT_EQ(s.timestamp, r.after) << r.distance;
        EXPECT_EQ(s.startup, r.before) << r.distance;

        // The dates go through the JSON writer, which must print years far outside the 1970 to
        // 2038 range correctly.
        const std::string text = kvn::json::document_to_string(kvn::admin::node_status_to_json(s));
        const std::string dates = std::string(R"("timestamp":")") + r.after_text + R"(","startup":")" + r.before_text + '"';
        EXPECT_NE(text.find(dates), std::string::npos) << r.distance << "\n" << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Cluster totals

node_status node_with(std::int64_t timestamp, std::uint16_t concurrency, std::uint64_t base)
{
    // Every summed field comes from base, so nodes with bases 1, 10 and 100 add up to totals built
    // on 111. node_id and operating_system have no place in a cluster_status and must not matter.
    node_status n;
    n.timestamp = timestamp;
    n.hardware_concurrency = concurrency;
    n.memory.vm = {base, base + 1};
    n.memory.physmem = {base + 2, base + 3};
    n.cpu_times = {-static_cast<std::int64_t>(base), 1, 2};
    n.disk_usage = {base, 2 * base};
    n.entries.resident = {base, 1};
    n.entries.persisted = {1, base};
    // Kind i gets counters(base*(i+1)), so kind 8 across the three nodes counts 9+90+900 = 999.
    for (std::size_t i = 0; i < n.operations.kinds.size(); ++i) n.operations.kinds[i] = counters(base * (i + 1));
    n.overall = counters(base);
    n.node_id = kvn::id{base, 0, 0, 0};
    n.operating_system = "ignored";
    return n;
}

TEST(ClusterStatus, EmptyRangeGivesTheStart)
{
    const std::vector<node_status> none;
    // With no nodes, the start value comes back unchanged.
    const auto total = kvn::client::accumulate_node_statuses(none.begin(), none.end(), kvn::admin::cluster_status{});
    EXPECT_EQ(total, kvn::admin::cluster_status{});
}

TEST(ClusterStatus, SumsCountersAndKeepsTheFirstTimestamp)
{
    // Bases 1, 10 and 100 give vm.used 111, physmem.total 111+3*3, idle -111 and user 2*3. The
    // first node's timestamp is 0, so the total takes 111 from the second node and keeps it over
    // the third node's 222.
    const std::vector<node_status> nodes = {node_with(0, 40000, 1), node_with(111, 40000, 10), node_with(222, 1, 100)};
    const auto total = kvn::client::accumulate_node_statuses(nodes.begin(), nodes.end(), kvn::admin::cluster_status{});
    EXPECT_EQ(total.timestamp, 111);
    // 40000+40000+1 = 80001 wraps in uint16 to 80001-65536.
    EXPECT_EQ(total.hardware_concurrency, static_cast<std::uint16_t>(80001 - 65536));
    EXPECT_EQ(total.memory.vm.used, 111u);
    EXPECT_EQ(total.memory.physmem.total, 111u + 9);
    EXPECT_EQ(total.cpu_times.idle, -111);
    EXPECT_EQ(total.cpu_times.user, 6);
    EXPECT_EQ(total.disk_usage.total, 222u);
    EXPECT_EQ(total.entries.resident.count, 111u);
    EXPECT_EQ(total.entries.persisted.size, 111u);
    // kinds[0] sums counters(1), counters(10) and counters(100): 111, then 3 more for each later
    // field.
    EXPECT_EQ(total.operations.kinds[0], (kvn::admin::operation_statistics{111, 114, 117, 120, 123, 126, 129}));
    EXPECT_EQ(total.operations.kinds[8].count, 999u);
    EXPECT_EQ(total.overall.out_bytes, 111u + 18);
}

TEST(ClusterStatus, CountersWrapAround)
{
    std::vector<node_status> nodes(2);
    nodes[0].hardware_concurrency = 40000;
    nodes[1].hardware_concurrency = 40000;
    nodes[0].memory.vm.used = ~std::uint64_t{0};
    nodes[1].memory.vm.used = 2;
    nodes[0].cpu_times.idle = std::numeric_limits<std::int64_t>::max();
    nodes[1].cpu_times.idle = 1;
    nodes[0].operations.kinds[3].failures = ~std::uint64_t{0};
    nodes[1].operations.kinds[3].failures = 5;
    const auto total = kvn::client::accumulate_node_statuses(nodes.begin(), nodes.end(), kvn::admin::cluster_status{});
    // 80000-65536 = 14464. The vm total 2^64-1+2 wraps to 1, int64 max plus 1 is expected to come
    // out as min, and failures 2^64-1+5 wraps to 4. Every timestamp is 0, so the total stays 0.
    EXPECT_EQ(total.hardware_concurrency, 14464u);
    EXPECT_EQ(total.memory.vm.used, 1u);
    EXPECT_EQ(total.cpu_times.idle, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(total.operations.kinds[3].failures, 4u);
    EXPECT_EQ(total.timestamp, 0);
}

TEST(ClusterStatus, StartsFromTheGivenTotal)
{
    kvn::admin::cluster_status start;
    start.timestamp = 5;
    start.overall.count = 1000;
    const std::vector<node_status> nodes = {node_with(7, 1, 1)};
    const auto total = kvn::client::accumulate_node_statuses(nodes.begin(), nodes.end(), start);
    // A nonzero starting timestamp is kept over the node's 7, while counters add onto the starting
    // ones: 1000+1.
    EXPECT_EQ(total.timestamp, 5);
    EXPECT_EQ(total.overall.count, 1001u);
}

} // namespace
