// The node status, cluster status and topology entries against a simulated cluster.

#include "kvn/client/admin/cluster_status.hpp"
#include "kvn/client/core/failed_node.hpp"
#include "../ring_support.hpp"
#include "../../shared/endpoints.hpp"
#include "kvn/client/admin/node_status_entry.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/node_status_writer.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using kvn::test::repeat;

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;
using kvn::client::handle;

// rapidjson keeps members in the order they were parsed, so tests can compare the document's
// member order exactly.
std::vector<std::string> member_names(const rapidjson::Value & object)
{
    std::vector<std::string> names;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) names.emplace_back(it->name.GetString());
    return names;
}

// A parse error is reported with the text, but the test goes on with the document returned.
rapidjson::Document parse(const std::string & text)
{
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    EXPECT_FALSE(d.HasParseError()) << text;
    return d;
}

class cluster_status_test : public ::testing::Test
{
protected:
    // sodium_init returns 0, or 1 if already initialized, and a negative value only on failure.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    // If the cluster cannot start, ring is left null and no handle is made, so a caller must check
    // ring before using the fixture.
    void start_cluster(std::size_t nodes, const std::string & host = "127.0.0.1")
    {
        sim::cluster_options options;
        options.nodes = nodes;
        options.host = host;
        ring = std::make_unique<sim::cluster>(options);
        if (auto ec = ring->start())
        {
            ring.reset();
            return;
        }
        h = std::make_unique<handle>(10);
        // The handle connects through node 0; requests to other nodes then go through this handle.
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    }

    void TearDown() override
    {
        // The handle is dropped before the cluster stops, while its nodes still run.
        h.reset();
        if (ring) ring->stop();
    }

    // Holds the code and the two out-parameters of the calls that return a buffer owned by the
    // handle.
    struct document
    {
        kvn_error_t code{kvn_e_ok};
        const char * content{nullptr};
        std::size_t size{0};
        // size counts the trailing NUL, so size - 1 drops it; a null content gives an empty
        // string.
        std::string text() const { return content == nullptr ? std::string() : std::string(content, size - 1); }
    };

    // Asks node i, by its listening endpoint, for its status document through the handle connected
    // to node 0.
    document node_status(std::size_t i)
    {
        document d;
        d.code = kvn::admin::node_status_json(h.get(), ring->at(i).listening_endpoint(), &d.content, &d.size);
        return d;
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<handle> h;
};

TEST_F(cluster_status_test, node_status_document_holds_the_nodes_status_in_order)
{
    start_cluster(3);
    const document d = node_status(1);
    ASSERT_EQ(d.code, kvn_e_ok);
    ASSERT_NE(d.content, nullptr);
    // The buffer ends with a NUL, and strlen equals size - 1, so there is no NUL inside the text.
    EXPECT_EQ(d.content[d.size - 1], '\0');
    EXPECT_EQ(std::string(d.content).size(), d.size - 1);

    const rapidjson::Document doc = parse(d.text());
    EXPECT_EQ(member_names(doc),
              (std::vector<std::string>{"memory", "cpu_times", "disk_usage", "network", "node_id", "operating_system",
                                        "hardware_concurrency", "timestamp", "startup", "engine_version",
                                        "engine_build_date", "entries", "operations", "overall"}));
    // The expected values come from the simulated cluster's own record of node 1, not from the
    // reply.
    const kvn::admin::node_status expected = ring->node_status_of(1);
    EXPECT_EQ(doc["node_id"].GetString(), kvn::id_to_string(ring->at(1).id()));
    EXPECT_EQ(doc["network"]["listening_endpoint"].GetString(),
              kvn::network::endpoint_to_string(ring->at(1).listening_endpoint()));
    EXPECT_EQ(doc["overall"]["count"].GetUint64(), expected.overall.count);
    EXPECT_EQ(member_names(doc["operations"]).size(), 9u);
    // Compact text: no line breaks.
    EXPECT_EQ(d.text().find('\n'), std::string::npos);

    // The buffer is tracked by the handle, so the test gives it back.
    kvn::client::release_tracked_buffer(h->tracker(), d.content);
}

TEST_F(cluster_status_test, node_status_request_as_the_node_receives_it)
{
    start_cluster(1);
    // Clearing first leaves only the frames sent by this one call.
    ring->at(0).clear_received_frames();
    const document d = node_status(0);
    ASSERT_EQ(d.code, kvn_e_ok);
    kvn::client::release_tracked_buffer(h->tracker(), d.content);

    const auto frames = ring->at(0).received_frames();
    // Exactly two frames: a ping, then one carrier request; the second holds the status request
    // payload.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "14 00 01 00"); // the ping
    // Carrier request: zero target (id and 0.0.0.0:0), the key (the node's id, w0 = 1), request
    // id 0, zero stamp, flags 0, mode 1, payload kind 2, the payload 15 00 with its length.
    EXPECT_EQ(frames[1], "14 00 73 08" + repeat("00", 32) + " 80 00 00 00 00 00 00 01" + repeat("00", 31) + " 00"
                             + repeat("00", 35) + " 00 00 01 02 02 15 00");
}

TEST_F(cluster_status_test, node_status_is_asked_with_request_identifier_zero)
{
    start_cluster(1);
    // Answer every carrier request with the status, under identifier 7.
    ring->set_chord_handler(chord::message_index::carrier_request, [](sim::request_context & c, const chord::chord_message &) {
        chord::chord_carrier_reply reply;
        reply.target = c.self.info();
        reply.request_id = 7;
        reply.result.error = kvn::make_generic_error(0);
        // storage.keep holds the encoded bytes for the reply to point at.
        reply.result.content = c.storage.keep(sim::encode_node_status(c.ring.node_status_of(0)));
        return chord::chord_message(std::move(reply));
    });
    EXPECT_EQ(node_status(0).code, kvn_e_invalid_reply);
}

TEST_F(cluster_status_test, node_status_failures_write_nothing)
{
    start_cluster(1);

    // A reply that stops inside the operations counters.
    ring->set_chord_handler(chord::message_index::carrier_request, [](sim::request_context & c, const chord::chord_message & m) {
        std::vector<std::uint8_t> bytes = sim::encode_node_status(c.ring.node_status_of(0));
        // Dropping the last 60 bytes cuts the reply inside the operations counters.
        bytes.resize(bytes.size() - 60);
        chord::chord_carrier_reply reply;
        reply.target = c.self.info();
        // The request id is echoed, so the truncation alone makes the call fail.
        reply.request_id = std::get<chord::chord_carrier_request>(m).request_id;
        reply.result.error = kvn::make_generic_error(0);
        reply.result.content = c.storage.keep(std::move(bytes));
        return chord::chord_message(std::move(reply));
    });
    document d = node_status(0);
    EXPECT_TRUE(kvn_is_failure(d.code));
    EXPECT_EQ(d.content, nullptr);
    EXPECT_EQ(d.size, 0u);

    // A node that does not listen: the ping's code, and no status request is sent.
    const kvn::testing::refusing_port refusing;
    const auto gone = refusing.endpoint();
    // Resetting d shows that the next call writes nothing on failure.
    d = {};
    d.code = kvn::admin::node_status_json(h.get(), gone, &d.content, &d.size);
    EXPECT_EQ(d.code, kvn_e_connection_refused);
    EXPECT_EQ(d.content, nullptr);

    // A null handle is rejected with kvn_e_invalid_handle.
    EXPECT_EQ(kvn::admin::node_status_json(nullptr, gone, &d.content, &d.size), kvn_e_invalid_handle);
}

TEST_F(cluster_status_test, cluster_status_sums_every_node)
{
    start_cluster(3);
    // The non-empty start shows the output is replaced, not appended: with "previous" still in
    // front, the parse would fail.
    std::string out = "previous";
    ASSERT_EQ(kvn::admin::cluster_status_json(h.get(), out), kvn_e_ok);
    const rapidjson::Document doc = parse(out);
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"memory", "cpu_times", "disk_usage", "hardware_concurrency",
                                                           "timestamp", "entries", "operations", "overall"}));

    std::vector<kvn::admin::node_status> statuses;
    for (std::size_t i = 0; i < 3; ++i) statuses.push_back(ring->node_status_of(i));
    // The expected totals come from summing the three simulated statuses with the same
    // accumulator, starting from an empty cluster_status.
    const kvn::admin::cluster_status total =
        kvn::client::accumulate_node_statuses(statuses.begin(), statuses.end(), kvn::admin::cluster_status{});
    EXPECT_EQ(doc["memory"]["vm"]["used"].GetUint64(), total.memory.vm.used);
    EXPECT_EQ(doc["cpu_times"]["idle"].GetInt64(), total.cpu_times.idle);
    EXPECT_EQ(doc["hardware_concurrency"].GetUint(), total.hardware_concurrency);
    EXPECT_EQ(doc["overall"]["in_bytes"].GetUint64(), total.overall.in_bytes);
    // The "put" member corresponds to kinds[2] of the operation counters.
    EXPECT_EQ(doc["operations"]["put"]["count"].GetUint64(), total.operations.kinds[2].count);
}

TEST_F(cluster_status_test, cluster_status_is_all_or_nothing)
{
    start_cluster(3);
    // Node 1 is down, and node 2's frames start empty, so what it receives next comes from this
    // call alone.
    ring->at(1).shut_down();
    ring->at(2).clear_received_frames();

    std::string out = "untouched";
    const kvn_error_t code = kvn::admin::cluster_status_json(h.get(), out);
    EXPECT_TRUE(kvn_is_failure(code)) << std::hex << code;
    EXPECT_EQ(out, "untouched");
    // The node after the failing one is never asked for its status.
    for (const std::string & frame : ring->at(2).received_frames()) EXPECT_EQ(frame.find("15 00"), std::string::npos) << frame;
}

TEST_F(cluster_status_test, a_ring_that_does_not_close_fails_both_cluster_entries)
{
    start_cluster(1);
    // Every question gets a new node that owns exactly the id asked about.
    ring->set_chord_handler(chord::message_index::get_successor_of, [](sim::request_context & c, const chord::chord_message & m) {
        // For an asked id x the node answers with the arc x - 1, x, x + 1, all at its own
        // endpoint. Asked about 5, it names 6 as the successor, so each step of the walk yields a
        // new id and the ring never closes.
        const kvn::id asked = std::get<chord::chord_request_get_successor_of>(m).id;
        kvn::id before = asked;
        before.w0 -= 1;
        kvn::id after = asked;
        after.w0 += 1;
        const auto ep = c.self.listening_endpoint();
        return chord::chord_message(chord::arc{{before, ep}, {asked, ep}, {after, ep}});
    });
    std::string out = "untouched";
    {
        // Every exchange succeeded: the node whose answers kept the ring open is the one to name.
        const kvn::client::failed_node_scope scope;
        EXPECT_EQ(kvn::admin::cluster_status_json(h.get(), out), kvn_e_unstable_cluster);
        EXPECT_EQ(kvn::client::failed_node(), ring->at(0).listening_endpoint());
    }
    // The topology call fails the same way and leaves out unchanged.
    EXPECT_EQ(kvn::admin::cluster_topology_json(h.get(), out), kvn_e_unstable_cluster);
    EXPECT_EQ(out, "untouched");
    kvn_error_t code = kvn_e_ok;
    // Failure here shows as an empty list, with the code passed back through the out-parameter.
    EXPECT_TRUE(kvn::admin::list_ring_nodes(h.get(), code).empty());
    EXPECT_EQ(code, kvn_e_unstable_cluster);
}

TEST_F(cluster_status_test, ring_nodes_and_cluster_topology_follow_the_ring)
{
    start_cluster(3);
    // Starting from an error code proves the call itself set kvn_e_ok.
    kvn_error_t code = kvn_e_internal_local;
    const std::vector<chord::node_info> nodes = kvn::admin::list_ring_nodes(h.get(), code);
    ASSERT_EQ(code, kvn_e_ok);
    ASSERT_EQ(nodes.size(), 3u);
    // The list follows the ring from node 0 in the same order as the cluster's indices.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(nodes[i], ring->at(i).info());

    std::string out;
    ASSERT_EQ(kvn::admin::cluster_topology_json(h.get(), out), kvn_e_ok);
    const rapidjson::Document doc = parse(out);
    EXPECT_EQ(member_names(doc), std::vector<std::string>{"nodes"});
    ASSERT_EQ(doc["nodes"].Size(), 3u);
    for (rapidjson::SizeType i = 0; i < 3; ++i)
    {
        const auto & node = doc["nodes"][i];
        EXPECT_EQ(member_names(node), (std::vector<std::string>{"reference", "endpoint", "hostname"}));
        EXPECT_EQ(node["reference"].GetString(), kvn::id_to_string(ring->at(i).id()));
        EXPECT_EQ(node["endpoint"].GetString(), kvn::network::endpoint_to_string(ring->at(i).listening_endpoint()));
        // The hostname comes from a lookup, so only a non-empty value is checked.
        EXPECT_GT(node["hostname"].GetStringLength(), 0u);
    }
}

TEST_F(cluster_status_test, node_topology_document_is_the_nodes_arc)
{
    start_cluster(3);
    document d;
    d.code = kvn::admin::node_topology_json(h.get(), ring->at(1).listening_endpoint(), &d.content, &d.size);
    ASSERT_EQ(d.code, kvn_e_ok);
    // The returned text must match arc_to_json of the simulated arc of node 1 exactly.
    EXPECT_EQ(d.text(), kvn::admin::arc_to_json(ring->arc_of(1)));
    const rapidjson::Document doc = parse(d.text());
    EXPECT_EQ(member_names(doc), (std::vector<std::string>{"predecessor", "center", "successor"}));
    // Node 1's predecessor is node 0 and its successor is node 2, matching the cluster's index
    // order.
    EXPECT_EQ(doc["predecessor"]["reference"].GetString(), kvn::id_to_string(ring->at(0).id()));
    EXPECT_EQ(doc["successor"]["endpoint"].GetString(), kvn::network::endpoint_to_string(ring->at(2).listening_endpoint()));
    kvn::client::release_tracked_buffer(h->tracker(), d.content);
}

TEST_F(cluster_status_test, ipv6_nodes_print_their_endpoints_in_brackets)
{
    start_cluster(2, "::1");
    // start_cluster leaves ring null when the nodes cannot bind ::1, so the test is skipped.
    if (!ring) GTEST_SKIP() << "no IPv6 loopback here";

    const std::string port = std::to_string(ring->at(1).listening_endpoint().port());
    // (The node topology, not the cluster one: the loopback's IPv6 name may not be in the hosts
    // file, and a reverse lookup must not leave the machine.)
    document t;
    t.code = kvn::admin::node_topology_json(h.get(), ring->at(0).listening_endpoint(), &t.content, &t.size);
    ASSERT_EQ(t.code, kvn_e_ok);
    // The IPv6 address is printed in brackets, so the port after the last ':' stays apart from the
    // address.
    EXPECT_NE(t.text().find("\"successor\":{\"reference\":\"" + kvn::id_to_string(ring->at(1).id())
                            + "\",\"endpoint\":\"[::1]:" + port + "\"}"),
              std::string::npos)
        << t.text();
    kvn::client::release_tracked_buffer(h->tracker(), t.content);

    const document d = node_status(1);
    ASSERT_EQ(d.code, kvn_e_ok);
    // The status document uses the same bracketed form for the node's listening endpoint.
    EXPECT_NE(d.text().find("\"listening_endpoint\":\"[::1]:" + port + "\""), std::string::npos) << d.text();
    kvn::client::release_tracked_buffer(h->tracker(), d.content);
}

} // namespace
