// What the simulated nodes keep and report: entries, node status, configuration text.

#include "kvn/alias.hpp"
#include "kvn/client/admin/node_status_reader.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/simcluster/node_status_writer.hpp"
#include "kvn/time/clock.hpp"

#include "raw_client.hpp"

#include <gtest/gtest.h>

namespace {

namespace sim = kvn::simcluster;

using kvn::test::hex;

TEST(node_status_writer, time_points_count_nanoseconds_from_2008_in_both_directions)
{
    const struct
    {
        std::int64_t ticks;
        const char * bytes;
    } cases[] = {
        {kvn::time::epoch_2008, "04 00"},
        {kvn::time::epoch_2008 + 1, "04 64"},
        {kvn::time::epoch_2008 - 2, "80 C8 01"},
    };
    for (const auto & c : cases)
    {
        std::vector<std::uint8_t> out;
        sim::append_time_point(out, c.ticks);
        EXPECT_EQ(hex(out), c.bytes);
    }
}

TEST(node_status_writer, the_client_reads_back_what_a_node_reports)
{
    sim::cluster ring(3);
    sim::seed_demo_data(ring);
    ASSERT_FALSE(ring.start());
    // The record opens with the memory figures: node 0's 1000000 bytes of virtual memory used are C0 84 3D.
    EXPECT_EQ(hex(sim::encode_node_status(ring.node_status_of(0))).substr(0, 8), "C0 84 3D");
    std::size_t resident = 0;
    for (std::size_t i = 0; i < ring.size(); ++i)
    {
        const kvn::admin::node_status status = ring.node_status_of(i);
        const std::vector<std::uint8_t> bytes = sim::encode_node_status(status);
        kvn::serialization::input_range in(bytes);
        kvn::admin::node_status decoded;
        ASSERT_FALSE(kvn::client::read_node_status(in, decoded));
        EXPECT_EQ(in.left, 0u);
        EXPECT_EQ(decoded, status);
        EXPECT_EQ(decoded.node_id, ring.at(i).id());
        EXPECT_EQ(decoded.network.listening_endpoint, ring.at(i).listening_endpoint());
        resident += decoded.entries.resident.count;
    }
    // Each entry counts on its owner only.
    EXPECT_EQ(resident, sim::demo_blobs().size());
}

TEST(entry_store, blobs_are_kept_as_stored_and_served_by_their_owner)
{
    sim::cluster_options options;
    options.nodes = 4;
    options.replication_factor = 2;
    sim::cluster ring(options);
    const kvn::id plain = ring.put_blob("plain", "abc");
    EXPECT_EQ(plain, kvn::alias_hash(std::string("plain")));
    EXPECT_EQ(*ring.stored_blob(plain), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // Too short to pay for compression: stored plain even when asked.
    EXPECT_EQ(ring.stored_blob(ring.put_blob("short", "abc", true))->size(), 3u);
    const kvn::id packed = ring.put_blob("packed", std::string(1000, 'z'), true);
    EXPECT_LT(ring.stored_blob(packed)->size(), 100u);
    EXPECT_FALSE(ring.stored_blob(kvn::alias_hash(std::string("none"))).has_value());
    EXPECT_TRUE(ring.erase_blob(plain));
    EXPECT_FALSE(ring.erase_blob(plain));

    const std::size_t owner = ring.owner_of(packed);
    const std::size_t next = (owner + 1) % ring.size();
    const std::size_t far = (owner + 2) % ring.size();
    EXPECT_TRUE(ring.serves(owner, packed, false));
    EXPECT_FALSE(ring.serves(next, packed, false));
    EXPECT_TRUE(ring.serves(next, packed, true));
    EXPECT_FALSE(ring.serves(far, packed, true));
    EXPECT_TRUE(ring.routed(1));
    EXPECT_FALSE(ring.routed(21));
}

TEST(demo_data, every_demo_alias_is_stored_once)
{
    sim::cluster ring(2);
    sim::seed_demo_data(ring);
    const auto blobs = sim::demo_blobs();
    EXPECT_EQ(ring.blob_count(), blobs.size());
    for (const auto & b : blobs) EXPECT_TRUE(ring.stored_blob(kvn::alias_hash(b.alias)).has_value()) << b.alias;
}

} // namespace
