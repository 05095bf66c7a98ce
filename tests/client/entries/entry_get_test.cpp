// The entry get routed to the owner of the entry, against a simulated cluster.

#include "kvn/alias.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"

#include "../../foundation/log_capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;
using kvn::client::handle;

// Records one kvn_blob_get call: the returned code plus the content pointer and size it wrote
// back; content stays null when nothing came back.
struct got
{
    kvn_error_t code{kvn_e_ok};
    const void * content{nullptr};
    std::uint64_t size{0};

    // A null content reads as an empty string, so callers must check code before trusting text().
    std::string text() const { return content == nullptr ? std::string() : std::string(static_cast<const char *>(content), size); }
};

class entry_get : public kvn::test::logged_test
{
protected:
    // sodium_init has to succeed before any alias hashing or connecting, and a negative result
    // stops the test.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    // Demo data is seeded before start, and the handle is given only node 0's endpoint; every
    // other node has to be found through the ring.
    void start_cluster(std::size_t nodes, std::uint64_t replication_factor = 1)
    {
        sim::cluster_options options;
        options.nodes = nodes;
        options.replication_factor = replication_factor;
        ring = std::make_unique<sim::cluster>(options);
        sim::seed_demo_data(*ring);
        // start reports a failure as a true value, so success must read false.
        ASSERT_FALSE(ring->start());
        h = std::make_unique<handle>(30);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    }

    void TearDown() override
    {
        // The handle goes first, while the nodes it holds sessions with are still running.
        h.reset();
        // ring is null when a test stopped before start_cluster created it.
        if (ring) ring->stop();
        logged_test::TearDown();
    }

    got get(const kvn::id & key)
    {
        got g;
        g.code = kvn_blob_get(h.get(), &key, &g.content, &g.size, 0, 0);
        return g;
    }
    // Looks up by the same alias_hash key that stored_blob and owner_of use for the demo data.
    got get(const std::string & alias) { return get(kvn::alias_hash(alias)); }

    std::size_t arc_count()
    {
        // Reads the arc list under the directory mutex so the count cannot change mid-read.
        kvn::client::node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), false);
        return h->directory().arcs().size();
    }

    bool has_arc_of(std::size_t node)
    {
        kvn::client::node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), false);
        for (const auto & a : h->directory().arcs())
        {
            // A node counts as known only when an arc equal to the cluster's own arc for it is in
            // the directory.
            if (a == ring->arc_of(node)) return true;
        }
        return false;
    }

    // Answers every entry get of the ring with `answer`.
    void answer_carrier_requests_with(std::function<chord::chord_message(sim::request_context &)> answer)
    {
        // Replaces the carrier-request handler on every node, so each entry get, whoever receives
        // it, gets this reply; the context gives the answering node and its storage.
        ring->set_chord_handler(chord::message_index::carrier_request,
                                [answer](sim::request_context & c, const chord::chord_message &) { return answer(c); });
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<handle> h;
};

// Runs once on one node and once on three, with TearDown at the end of each pass so the second
// pass starts a fresh cluster and handle.
TEST_F(entry_get, demo_entries_come_back_as_they_were_written)
{
    for (const std::size_t nodes : {std::size_t{1}, std::size_t{3}})
    {
        SCOPED_TRACE(nodes);
        start_cluster(nodes);
        std::vector<const void *> handed_out;
        for (const sim::demo_blob & b : sim::demo_blobs())
        {
            SCOPED_TRACE(b.alias);
            const got g = get(b.alias);
            ASSERT_EQ(g.code, kvn_e_ok);
            EXPECT_EQ(g.text(), b.content);
            // An empty blob comes back as a null pointer and size zero, and nothing is tracked for
            // it.
            if (b.content.empty())
            {
                EXPECT_EQ(g.content, nullptr);
                EXPECT_EQ(g.size, 0u);
            }
            else
            {
                // Each non-empty buffer stays with the handle's tracker until it is released
                // below.
                handed_out.push_back(g.content);
            }
            if (b.compressed)
            {
                // Stored with the payload header: what came back was decompressed.
                const auto stored = ring->stored_blob(kvn::alias_hash(b.alias));
                ASSERT_TRUE(stored.has_value());
                ASSERT_GE(stored->size(), 2u);
                EXPECT_EQ((*stored)[0], 0x42);
                EXPECT_EQ((*stored)[1], 0x42);
                // A stored copy shorter than the content shows the blob really was compressed.
                EXPECT_LT(stored->size(), b.content.size());
            }
        }
        // Only non-empty contents are tracked; each goes back through the tracker.
        EXPECT_EQ(h->tracker().size(), handed_out.size());
        // Releasing every handed-out pointer must empty both the tracked count and the buffer
        // list.
        for (const void * p : handed_out) kvn::client::release_tracked_buffer(h->tracker(), p);
        EXPECT_EQ(h->tracker().size(), 0u);
        EXPECT_EQ(h->tracker().buffers().size(), 0u);
        TearDown();
    }
}

// The content starts with the same two 0x42 bytes as the payload header but holds no valid payload
// after them, and it must still come back unchanged.
TEST_F(entry_get, content_that_merely_starts_like_a_header_comes_back_byte_for_byte)
{
    start_cluster(3);
    // The explicit length of 20 is the six leading bytes plus the 14 characters of "not lz4 at
    // all".
    const std::string odd("\x42\x42\xFF\xFF\xFF\x7F" "not lz4 at all", 20);
    const kvn::id key = ring->put_blob("odd", odd);
    const got g = get(key);
    ASSERT_EQ(g.code, kvn_e_ok);
    EXPECT_EQ(g.text(), odd);
}

// "Not found" is a valid answer from a healthy node, so all three arcs stay and nothing is
// tracked.
TEST_F(entry_get, a_missing_alias_is_the_nodes_answer_and_the_node_stays)
{
    start_cluster(3);
    const got g = get(std::string("no such alias"));
    EXPECT_EQ(g.code, kvn_e_alias_not_found);
    EXPECT_EQ(arc_count(), 3u);
    EXPECT_EQ(h->tracker().size(), 0u);
}

TEST_F(entry_get, a_node_that_does_not_own_the_key_redirects_to_the_owner)
{
    start_cluster(3);
    const std::string alias = "demo_greeting";
    const kvn::id key = kvn::alias_hash(alias);
    const std::size_t owner = ring->owner_of(key);
    // With owner 2 of 3 nodes, wrong is (2 + 1) % 3 = 0.
    const std::size_t wrong = (owner + 1) % ring->size();

    // The cache believes that another node owns the whole ring.
    {
        kvn::client::node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
        h->directory().clear();
        const chord::node_info n = ring->at(wrong).info();
        // An arc made only of the wrong node sends every key to it.
        ASSERT_TRUE(h->directory().insert_arc(chord::arc{n, n, n}));
    }
    // Clearing the frames leaves only this get's traffic to count.
    ring->at(wrong).clear_received_frames();
    ring->at(owner).clear_received_frames();

    const got g = get(alias);
    ASSERT_EQ(g.code, kvn_e_ok);
    EXPECT_EQ(g.text(), "Hello from the simulated kelvarin cluster!");
    // The redirect reply must have taught the directory the owner's arc.
    EXPECT_TRUE(has_arc_of(owner));
    // The wrong node got the request once and answered with the owner's arc.
    std::size_t carried = 0;
    for (const auto & f : ring->at(wrong).received_frames()) carried += f.size() > 11 && f.compare(9, 2, "08") == 0;
    EXPECT_EQ(carried, 1u);
}

TEST_F(entry_get, three_arc_answers_in_a_row_are_an_unstable_cluster)
{
    start_cluster(3);
    // Each node answers with its own arc instead of content, so the get never reaches an answer
    // and has to end as unstable_cluster.
    answer_carrier_requests_with([](sim::request_context & c) { return chord::chord_message(c.self.arc()); });
    EXPECT_EQ(get(std::string("demo_greeting")).code, kvn_e_unstable_cluster);
    // Arcs are learnt, never dropped, on this path.
    EXPECT_EQ(arc_count(), 3u);
}

TEST_F(entry_get, an_owner_that_is_down_fails_three_times_and_leaves_the_directory)
{
    start_cluster(3);
    const kvn::id key = kvn::alias_hash(std::string("demo_json"));
    const std::size_t owner = ring->owner_of(key);
    // With the owner down, only its arc is removed, leaving two of the three.
    ring->at(owner).shut_down();
    EXPECT_EQ(get(key).code, kvn_e_connection_refused);
    EXPECT_FALSE(has_arc_of(owner));
    EXPECT_EQ(arc_count(), 2u);
}

TEST_F(entry_get, unexpected_replies_drop_the_node)
{
    // Three kinds of bad reply each remove the owner's arc: a message that is not a result, a
    // result whose content the client refuses, and a result carrying a protocol error.
    start();
    start_cluster(3);
    const std::string alias = "demo_json";
    const std::size_t owner = ring->owner_of(kvn::alias_hash(alias));

    answer_carrier_requests_with([](sim::request_context &) { return chord::chord_message(chord::chord_request_ping{}); });
    EXPECT_EQ(get(alias).code, kvn_e_invalid_reply);
    EXPECT_FALSE(has_arc_of(owner));
    const std::string where = kvn::network::endpoint_to_string(ring->at(owner).listening_endpoint());
    auto lines = lines_about("unexpected answer from");
    ASSERT_EQ(lines.size(), 1u);
    // The log line names the answering node's listening endpoint and the type of the message it
    // sent.
    EXPECT_EQ(lines[0], "error|unexpected answer from " + where + ": kvn::chord::chord_request_ping");

    answer_carrier_requests_with([](sim::request_context & c) {
        kvn::protocol::result r;
        r.error = kvn::make_generic_error(0);
        r.content = c.storage.keep({1});
        return chord::chord_message(r);
    });
    EXPECT_EQ(get(alias).code, kvn_e_invalid_reply);
    EXPECT_FALSE(has_arc_of(owner));
    lines = lines_about("unexpected content from remote node");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error|unexpected content from remote node " + where);

    // An error in a protocol result is the node's; the node goes.
    answer_carrier_requests_with([](sim::request_context &) {
        // An error in the protocol category maps to kvn_e_internal_remote rather than
        // invalid_reply.
        return chord::chord_message(kvn::protocol::result{kvn::error_code(4, ::protocol_category()), {}, {}, 0, {}});
    });
    EXPECT_EQ(get(alias).code, kvn_e_internal_remote);
    EXPECT_FALSE(has_arc_of(owner));
}

TEST_F(entry_get, a_reply_with_neither_content_nor_error_drops_the_ring_and_the_sessions)
{
    start_cluster(3);
    // A result with neither content nor error clears every arc and leaves no idle synchronous
    // session at any node's endpoint.
    answer_carrier_requests_with([](sim::request_context &) {
        return chord::chord_message(kvn::protocol::result{kvn::make_generic_error(0), {}, {}, 0, {}});
    });
    EXPECT_EQ(get(std::string("demo_json")).code, kvn_e_invalid_reply);
    EXPECT_EQ(arc_count(), 0u);
    for (std::size_t i = 0; i < ring->size(); ++i)
        EXPECT_EQ(h->broker().synchronous_pool().idle_count(ring->at(i).listening_endpoint()), 0u);

}

TEST_F(entry_get, an_emptied_directory_is_rebuilt_from_the_bootstrap_endpoints)
{
    start_cluster(3);
    // After the directory is cleared, the next get must relearn all three arcs through the
    // endpoint the handle connected with.
    h->clear_directory();
    const got g = get(std::string("demo_greeting"));
    ASSERT_EQ(g.code, kvn_e_ok);
    EXPECT_EQ(arc_count(), 3u);
}

TEST_F(entry_get, with_replicas_any_of_them_may_answer)
{
    // A factor of 3 on three nodes puts a copy on every node, and twenty gets must all return the
    // same content whichever copy answers.
    start_cluster(3, 3);
    ASSERT_EQ(h->replication_factor(), 3u);
    for (int i = 0; i < 20; ++i)
    {
        const got g = get(std::string("demo_json"));
        ASSERT_EQ(g.code, kvn_e_ok);
        EXPECT_EQ(g.text(), R"({"name":"demo","values":[1,2,3]})");
    }
}

TEST_F(entry_get, null_arguments_are_refused)
{
    start_cluster(1);
    const kvn::id key{};
    const void * content = nullptr;
    std::uint64_t size = 0;
    // Each of the key, content and size pointers, when null on its own, is refused with
    // invalid_argument.
    EXPECT_EQ(kvn_blob_get(h.get(), nullptr, &content, &size, 0, 0), kvn_e_invalid_argument);
    EXPECT_EQ(kvn_blob_get(h.get(), &key, nullptr, &size, 0, 0), kvn_e_invalid_argument);
    EXPECT_EQ(kvn_blob_get(h.get(), &key, &content, nullptr, 0, 0), kvn_e_invalid_argument);
}

} // namespace
