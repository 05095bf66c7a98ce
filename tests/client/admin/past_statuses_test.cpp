// Past statuses: thinning, buckets and their merge as pure functions, the documents' exact text,
// and the entries against a simulated ring whose nodes keep statistics histories.

#include "../../foundation/log_capture.hpp"

#include "kvn/client/admin/past_statuses.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/node_status_writer.hpp"
#include "kvn/simcluster/statistics.hpp"
#include "kvn/time/clock.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kvn::admin;
namespace sim = kvn::simcluster;

// Ticks per second, since time points count 100 ns units.
constexpr std::int64_t tick = 10'000'000;
// 2017-01-01T12:00:00Z in seconds.
constexpr std::int64_t noon = 1'483'272'000;

// marker is stored in physmem.used so a test can tell which record survived thinning, bucketing or
// merging.
node_status at_seconds(std::int64_t seconds, std::uint64_t marker = 0)
{
    node_status s;
    s.timestamp = seconds * tick;
    s.memory.physmem.used = marker;
    return s;
}

TEST(past_statuses_thinning, keeps_every_step_th_record_up_to_300)
{
    struct
    {
        std::size_t n, kept, step;
    } const cases[] = {{0, 0, 1}, {1, 1, 1}, {300, 300, 1}, {301, 151, 2}, {600, 200, 3}, {900, 225, 4}, {2881, 289, 10}};
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.n);
        std::vector<node_status> records;
        for (std::size_t i = 0; i < c.n; ++i) records.push_back(at_seconds(static_cast<std::int64_t>(i), i));
        thin_statuses(records);
        ASSERT_EQ(records.size(), c.kept);
        // Kept record k must be the one first at k*step, identified by its marker.
        for (std::size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k].memory.physmem.used, k * c.step) << k;
    }
}

TEST(past_statuses_thinning, kept_records_stay_whole)
{
    // Strings too long to be held inline, and a list, as a real status has: the first kept record
    // is the one that stays in place.
    const auto full = [](std::size_t i) {
        node_status s = at_seconds(static_cast<std::int64_t>(i), i);
        s.operating_system = "Linux 6.1.0-18-amd64 (record " + std::to_string(i) + ")";
        s.engine_version = "engine 3.14.159 build " + std::to_string(i) + " of the release branch";
        s.network.partitions.available_sessions = {i, i + 1, i + 2};
        return s;
    };
    for (const std::size_t n : {301u, 600u, 901u})
    {
        SCOPED_TRACE(n);
        std::vector<node_status> records;
        for (std::size_t i = 0; i < n; ++i) records.push_back(full(i));
        thin_statuses(records);
        // The same step rule applies, and the kept count is n over step rounded up, so 901 gives
        // step 4 and 226 records.
        const std::size_t step = n / max_past_statuses + 1;
        ASSERT_EQ(records.size(), (n + step - 1) / step);
        for (std::size_t k = 0; k < records.size(); ++k)
        {
            const node_status expected = full(k * step);
            EXPECT_EQ(records[k].operating_system, expected.operating_system) << k;
            EXPECT_EQ(records[k].engine_version, expected.engine_version) << k;
            // Whole equality catches a record whose strings or list were lost, or taken from
            // another record, while the survivors were moved down.
            EXPECT_TRUE(records[k] == expected) << k;
        }
    }
}

TEST(past_statuses_buckets, keys_round_down_before_1970_too)
{
    // Every bucket spans 300 s, on either side of 1970.
    struct
    {
        // Keys are seconds rounded down to a multiple of 300, not toward zero. -1 tick gives -300,
        // exactly -300 s stays at -300, and one tick less gives -600. The int64 extremes, about
        // ±922,337,203,685 s, land on 922,337,203,500 and -922,337,203,800.
        std::int64_t ticks, key;
    } const cases[] = {
        {0, 0},
        {100 * tick, 0},
        {300 * tick - 1, 0},
        {300 * tick, 300},
        {-1, -300},
        {-100 * tick, -300},
        {-300 * tick, -300},
        {-300 * tick - 1, -600},
        {-301 * tick, -600},
        {-600 * tick, -600},
        {-601 * tick, -900},
        {std::numeric_limits<std::int64_t>::max(), 922'337'203'500},
        {std::numeric_limits<std::int64_t>::min(), -922'337'203'800},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.ticks);
        node_status s;
        s.timestamp = c.ticks;
        // A single record always makes one bucket, so its key can be read from the first entry.
        const status_buckets buckets = bucket_statuses({s});
        ASSERT_EQ(buckets.size(), 1u);
        EXPECT_EQ(buckets.begin()->first, c.key);
    }
    // -100 s and +100 s are 200 s apart but in two buckets.
    EXPECT_EQ(bucket_statuses({at_seconds(-100, 1), at_seconds(100, 2)}).size(), 2u);
}

TEST(past_statuses_buckets, five_minute_buckets_keep_their_first_record)
{
    const status_buckets buckets = bucket_statuses(
        {at_seconds(noon + 10, 1), at_seconds(noon + 299, 2), at_seconds(noon + 300, 3), at_seconds(noon - 1, 4)});
    ASSERT_EQ(buckets.size(), 3u);
    EXPECT_EQ(buckets.at(noon).memory.physmem.used, 1u);        // 12:00:10 and 12:04:59 share 12:00:00
    EXPECT_EQ(buckets.at(noon + 300).memory.physmem.used, 3u);  // 12:05:00 opens the next one
    EXPECT_EQ(buckets.at(noon - 300).memory.physmem.used, 4u);
}

TEST(past_statuses_buckets, merge_follows_the_node_with_the_most_buckets)
{
    const std::int64_t t1 = noon, t2 = noon + 300, t3 = noon + 600, t4 = noon + 900;
    // A has t1, t2, t3; B has t2 and t4: B's t4 is not reported.
    std::vector<cluster_status> totals =
        merge_buckets({bucket_statuses({at_seconds(t1, 1), at_seconds(t2, 2), at_seconds(t3, 4)}),
                       bucket_statuses({at_seconds(t2 + 5, 10), at_seconds(t4, 100)})});
    // The node with more buckets decides which keys appear, and each total sums every node's
    // record under that key, so t2 gives 2+10 = 12.
    ASSERT_EQ(totals.size(), 3u);
    EXPECT_EQ(totals[0].memory.physmem.used, 1u);
    EXPECT_EQ(totals[1].memory.physmem.used, 12u);
    EXPECT_EQ(totals[2].memory.physmem.used, 4u);
    EXPECT_EQ(totals[1].timestamp, t2 * tick); // the reference's record stamps the total

    // A with two buckets, B with three: B leads, and its later stamp is the total's.
    totals = merge_buckets({bucket_statuses({at_seconds(t1, 1), at_seconds(t2, 2)}),
                            bucket_statuses({at_seconds(t1 + 7, 10), at_seconds(t3, 20), at_seconds(t4, 40)})});
    ASSERT_EQ(totals.size(), 3u);
    // Now B leads: A's t2 bucket is dropped, and t1 sums 1+10 = 11 and takes B's stamp.
    EXPECT_EQ(totals[0].memory.physmem.used, 11u);
    EXPECT_EQ(totals[0].timestamp, (t1 + 7) * tick);
    EXPECT_EQ(totals[1].memory.physmem.used, 20u);
    EXPECT_EQ(totals[2].memory.physmem.used, 40u);

    // No nodes, or nodes with no buckets, merge to no totals.
    EXPECT_TRUE(merge_buckets({}).empty());
    EXPECT_TRUE(merge_buckets({{}, {}}).empty());
}

TEST(past_statuses_documents, exact_members)
{
    // end is one tick past 13:00, and the printed date drops that part below a second.
    const std::int64_t start = noon * tick, end = (noon + 3600) * tick + 1;
    std::string text = "left over";
    // The earlier text is replaced, not appended to.
    empty_past_statuses_json(text, &start, &end);
    EXPECT_EQ(text, R"({"count":0,"start_date":"2017-01-01T12:00:00Z","end_date":"2017-01-01T13:00:00Z","results":[]})");

    const std::string node = node_past_statuses_text(start, end, {at_seconds(noon), at_seconds(noon + 60)});
    rapidjson::Document d;
    d.Parse(node.c_str());
    ASSERT_TRUE(d.IsObject()) << node;
    std::vector<std::string> keys;
    for (const auto & m : std::as_const(d).GetObject()) keys.emplace_back(m.name.GetString());
    // The members must appear in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "start_date", "end_date", "results"}));
    EXPECT_EQ(d["count"].GetUint(), 2u);
    ASSERT_EQ(d["results"].Size(), 2u);
    EXPECT_STREQ(d["results"][1]["timestamp"].GetString(), "2017-01-01T12:01:00Z");
    EXPECT_TRUE(d["results"][0].HasMember("node_id"));

    past_statuses_document cluster;
    cluster.count = 1;
    cluster.start_date = start;
    cluster.end_date = end;
    cluster.results = merge_buckets({bucket_statuses({at_seconds(noon, 5)})});
    const std::string total = cluster_past_statuses_text(cluster);
    // rfind from position 0 only matches at the start, so this checks that the text begins with
    // this prefix.
    EXPECT_EQ(total.rfind(R"({"count":1,"start_date":"2017-01-01T12:00:00Z","end_date":"2017-01-01T13:00:00Z","results":[{"memory":)", 0), 0u)
        << total;
    d.Parse(total.c_str());
    ASSERT_TRUE(d.IsObject());
    EXPECT_FALSE(d["results"][0].HasMember("node_id")); // a cluster total, not a node status
    EXPECT_STREQ(d["results"][0]["timestamp"].GetString(), "2017-01-01T12:00:00Z");
}

TEST(past_statuses_documents, statistics_alias_and_hash)
{
    // The alias is kvn.statistics. followed by the id as it prints, words reversed.
    EXPECT_EQ(statistics_alias(kvn::id{1, 0, 0, 0}), "kvn.statistics.0-0-0-1");
    // The whole name is hashed, however long.
    const std::string longer(2000, 'x');
    // The two names differ only in the last of 2000 characters, so a hash of a prefix alone would
    // make them collide.
    EXPECT_NE(kvn::hash_alias(longer), kvn::hash_alias(longer.substr(0, 1999) + "y"));
    // The two hash spellings must agree.
    EXPECT_EQ(kvn::hash_alias("a"), kvn::alias_hash("a"));
}

class past_statuses_ring : public kvn::test::logged_test
{
protected:
    void SetUp() override
    {
        // Log capture starts first. The ring then gets two hours of seeded history ending at now,
        // and the handle connects last.
        start();
        ring = std::make_unique<sim::cluster>(3);
        ASSERT_FALSE(ring->start());
        // Two hours of history, up to 2017-01-01T12:00:00Z.
        sim::seed_statistics_history(*ring, now, std::chrono::hours(2));
        connect(10);
    }

    void connect(std::int64_t timeout)
    {
        h = std::make_unique<kvn::client::handle>(timeout);
        // The handle always connects through node 0, while the tests query other nodes by
        // endpoint.
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    }

    void TearDown() override
    {
        // The client handle is released before the ring it is connected to stops, and the log
        // capture's teardown runs last.
        h.reset();
        ring->stop();
        logged_test::TearDown();
    }

    kvn::network::endpoint node(std::size_t i) const { return ring->at(i).listening_endpoint(); }

    static rapidjson::Document parse(const std::string & text)
    {
        rapidjson::Document d;
        d.Parse(text.c_str());
        // EXPECT is used rather than ASSERT because the function returns a value. Text that does
        // not parse leaves a non-object, and the caller's lookups then fail.
        EXPECT_TRUE(d.IsObject()) << text;
        return d;
    }

    // noon in ticks, with hour_ago exactly 3600 s before it.
    const std::int64_t now = noon * tick;
    const std::int64_t hour_ago = now - 3600 * tick;
    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
};

TEST_F(past_statuses_ring, node_history_in_series_order)
{
    std::string out;
    // The last hour: 60 records, 11:00 to 11:59 (the end is not included).
    ASSERT_EQ(node_past_statuses_json(&hour_ago, &now, h.get(), node(1), out), kvn_e_ok);
    rapidjson::Document d = parse(out);
    EXPECT_EQ(d["count"].GetUint(), 60u);
    EXPECT_STREQ(d["start_date"].GetString(), "2017-01-01T11:00:00Z");
    EXPECT_STREQ(d["end_date"].GetString(), "2017-01-01T12:00:00Z");
    ASSERT_EQ(d["results"].Size(), 60u);
    EXPECT_STREQ(d["results"][0]["timestamp"].GetString(), "2017-01-01T11:00:00Z");
    EXPECT_STREQ(d["results"][59]["timestamp"].GetString(), "2017-01-01T11:59:00Z");
    EXPECT_EQ(d["results"][0]["node_id"].GetString(), kvn::id_to_string(ring->at(1).id()));
    // Values move with time.
    EXPECT_NE(d["results"][0]["memory"]["physmem"]["used"].GetUint64(), d["results"][59]["memory"]["physmem"]["used"].GetUint64());

    // An empty range reads nothing.
    ASSERT_EQ(node_past_statuses_json(&now, &now, h.get(), node(1), out), kvn_e_ok);
    EXPECT_EQ(parse(out)["count"].GetUint(), 0u);
}

TEST_F(past_statuses_ring, a_thinned_node_history_keeps_every_record_whole)
{
    // Six hours: 361 records, every second one kept.
    sim::seed_statistics_history(*ring, now, std::chrono::hours(6));
    // after is one tick past now, so the seeded six hours give 361 records including now. The step
    // 361/300+1 = 2 keeps 181 of them.
    const std::int64_t six_hours_ago = now - 6 * 3600 * tick, after = now + 1;
    std::string out;
    ASSERT_EQ(node_past_statuses_json(&six_hours_ago, &after, h.get(), node(1), out), kvn_e_ok);
    rapidjson::Document d = parse(out);
    ASSERT_EQ(d["count"].GetUint(), 181u);
    const kvn::admin::node_status expected = sim::statistics_record(*ring, 1, six_hours_ago);
    ASSERT_FALSE(expected.operating_system.empty());
    ASSERT_FALSE(expected.engine_version.empty());
    for (rapidjson::SizeType i = 0; i < d["results"].Size(); ++i)
    {
        SCOPED_TRACE(i);
        const auto & record = d["results"][i];
        // Each kept record's strings must match statistics_record's, so none came out emptied or
        // swapped.
        EXPECT_EQ(record["operating_system"].GetString(), expected.operating_system);
        EXPECT_EQ(record["engine_version"].GetString(), expected.engine_version);
    }
    EXPECT_STREQ(d["results"][0]["timestamp"].GetString(), "2017-01-01T06:00:00Z");
}

TEST_F(past_statuses_ring, cluster_totals_per_five_minutes)
{
    std::string out;
    ASSERT_EQ(cluster_past_statuses_json(&hour_ago, &now, h.get(), out), kvn_e_ok);
    rapidjson::Document d = parse(out);
    // One hour in 300 s buckets gives 12 totals, from 11:00 to 11:55.
    ASSERT_EQ(d["count"].GetUint(), 12u);
    ASSERT_EQ(d["results"].Size(), 12u);
    EXPECT_STREQ(d["results"][1]["timestamp"].GetString(), "2017-01-01T11:05:00Z");
    // Every bucket sums the three nodes' first records.
    std::uint64_t used = 0;
    // Each node's record at 11:05 opens that bucket, so the bucket's total is the sum of the
    // three.
    for (std::size_t i = 0; i < 3; ++i) used += sim::statistics_record(*ring, i, hour_ago + 300 * tick).memory.physmem.used;
    EXPECT_EQ(d["results"][1]["memory"]["physmem"]["used"].GetUint64(), used);
}

TEST_F(past_statuses_ring, a_history_that_cannot_be_read_fails_the_entry)
{
    std::string out = "untouched";
    sim::set_statistics_fault(*ring, 1, sim::series_fault::refuse);
    // A refused history fails the node entry.
    EXPECT_EQ(node_past_statuses_json(&hour_ago, &now, h.get(), node(1), out), kvn_e_access_denied);
    // The cluster total is not made of the two nodes that answered.
    EXPECT_EQ(cluster_past_statuses_json(&hour_ago, &now, h.get(), out), kvn_e_access_denied);
    // Neither failure writes to out.
    EXPECT_EQ(out, "untouched");
    const auto logged = lines_about("cannot get statistics for " + sim::statistics_series_name(*ring, 1));
    // There is one error line per failed call, naming the series and the error's message.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged.front(), "error|cannot get statistics for " + sim::statistics_series_name(*ring, 1) + ": "
                                  + kvn_error_message(kvn_e_access_denied));
    sim::set_statistics_fault(*ring, 1, sim::series_fault::none);
    // Once the fault is cleared, the same cluster request succeeds.
    EXPECT_EQ(cluster_past_statuses_json(&hour_ago, &now, h.get(), out), kvn_e_ok);

    // A record that does not decode.
    out = "untouched";
    // A two-byte value at 11:59:30 falls inside the range and cannot decode as a status, so both
    // entries fail.
    ring->time_series().insert(sim::statistics_series(*ring, 2), "snapshot", {noon - 30, 0}, std::string("\x01\x02", 2));
    EXPECT_TRUE(kvn_is_failure(node_past_statuses_json(&hour_ago, &now, h.get(), node(2), out)));
    EXPECT_TRUE(kvn_is_failure(cluster_past_statuses_json(&hour_ago, &now, h.get(), out)));
    EXPECT_EQ(out, "untouched");
    // An empty point holds no status and is passed over.
    const std::int64_t after = now + 1, later = now + 3600 * tick;
    // An empty value at 12:00:30, inside a range that starts after now, yields no record.
    ring->time_series().insert(sim::statistics_series(*ring, 0), "snapshot", {noon + 30, 0}, std::string());
    ASSERT_EQ(node_past_statuses_json(&after, &later, h.get(), node(0), out), kvn_e_ok);
    EXPECT_EQ(parse(out)["count"].GetUint(), 0u);
}

TEST_F(past_statuses_ring, a_node_that_does_not_answer_times_out)
{
    // Reconnects with a timeout of 1 against a node that never answers.
    connect(1);
    sim::set_statistics_fault(*ring, 0, sim::series_fault::silent);
    std::string out;
    EXPECT_EQ(node_past_statuses_json(&hour_ago, &now, h.get(), node(0), out), kvn_e_timeout);
    EXPECT_EQ(cluster_past_statuses_json(&hour_ago, &now, h.get(), out), kvn_e_timeout);
}

TEST_F(past_statuses_ring, a_series_not_there_yet)
{
    // A fresh ring without statistics: the node entry says so, the cluster has no past.
    sim::cluster bare(2);
    // A fresh two-node ring has no statistics series: the node lookup fails with
    // kvn_e_alias_not_found and leaves out alone, while the cluster request reports an empty past.
    ASSERT_FALSE(bare.start());
    kvn::client::handle other(10);
    const std::string uri = "kvn://" + kvn::network::endpoint_to_string(bare.at(0).listening_endpoint());
    ASSERT_EQ(kvn_connect(&other, uri.c_str()), kvn_e_ok);
    std::string out = "untouched";
    EXPECT_EQ(node_past_statuses_json(&hour_ago, &now, &other, bare.at(1).listening_endpoint(), out),
              kvn_e_alias_not_found);
    EXPECT_EQ(out, "untouched");
    ASSERT_EQ(cluster_past_statuses_json(&hour_ago, &now, &other, out), kvn_e_ok);
    EXPECT_EQ(parse(out)["count"].GetUint(), 0u);

    // One node with a history, one without: the total follows the node that has one.
    const kvn::id series = bare.time_series().create_table(sim::statistics_series_name(bare, 0),
                                                            {{"snapshot", kvn_ts_column_blob}}, 3600);
    // Only node 0 gets a series, with one record at 11:00, so the cluster total has a single
    // bucket.
    const std::vector<std::uint8_t> bytes = sim::encode_node_status(sim::statistics_record(bare, 0, hour_ago));
    ASSERT_TRUE(bare.time_series().insert(series, "snapshot", {noon - 3600, 0}, std::string(bytes.begin(), bytes.end())));
    ASSERT_EQ(cluster_past_statuses_json(&hour_ago, &now, &other, out), kvn_e_ok);
    EXPECT_EQ(parse(out)["count"].GetUint(), 1u);
    bare.stop();
}

} // namespace
