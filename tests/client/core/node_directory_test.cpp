// The node directory: arcs, ownership, the cache, and the walk of the ring.

#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/node_directory.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace {

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;
using kvn::client::node_directory;

// Puts v in the first word of an id and zeroes the other three; the tests below order these ids
// like the plain integers 10, 20, 30.
kvn::id id_of(std::uint64_t v) { return kvn::id{v, 0, 0, 0}; }

chord::node_info node(std::uint64_t id, std::uint16_t port)
{
    return {id_of(id), kvn::serialization::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)};
}

// Builds a (predecessor, center, successor) arc whose nodes each listen on port id + 1000, so
// arc_of(10, 20, 30) puts center 20 on port 1020, which the find_node checks below rely on.
chord::arc arc_of(std::uint64_t p, std::uint64_t c, std::uint64_t s)
{
    return {node(p, static_cast<std::uint16_t>(p + 1000)), node(c, static_cast<std::uint16_t>(c + 1000)),
            node(s, static_cast<std::uint16_t>(s + 1000))};
}

// The rules as checked: three distinct ids are valid and three equal ids form a valid ring of one.
// A center equal to its successor is rejected, and so is an unset endpoint, but a wildcard address
// or port 0 still counts as set.
TEST(arc, validity)
{
    EXPECT_TRUE(chord::is_valid(arc_of(10, 20, 30)));
    EXPECT_TRUE(chord::is_valid(arc_of(5, 5, 5)));
    EXPECT_FALSE(chord::is_valid(arc_of(5, 5, 6))) << "a ring of one whose successor differs";
    EXPECT_FALSE(chord::is_valid(arc_of(10, 20, 20)));
    auto unset = arc_of(10, 20, 30);
    // The ids stay fine; only the successor's cleared endpoint makes this arc invalid.
    unset.successor.endpoint = {};
    EXPECT_FALSE(chord::is_valid(unset));
    auto any_port = arc_of(10, 20, 30);
    any_port.successor.endpoint = kvn::serialization::endpoint(boost::asio::ip::address_v4::any(), 7);
    EXPECT_TRUE(chord::is_valid(any_port));
    auto v6 = arc_of(10, 20, 30);
    v6.center.endpoint = kvn::serialization::endpoint(boost::asio::ip::address_v6::any(), 0);
    EXPECT_TRUE(chord::is_valid(v6));
}

// An arc owns the ids in (predecessor, center]: for arc_of(10, 20, 30), 10 is out and 20 is in.
// With predecessor 30 and center 10 the range wraps through zero, so 31, 0 and 10 are owned but 11
// and 30 are not. An arc whose three ids are equal owns every id.
TEST(arc, ownership_wraps_around_zero)
{
    const struct
    {
        chord::arc a;
        std::uint64_t id;
        bool owned;
    } cases[] = {
        {arc_of(10, 20, 30), 10, false}, {arc_of(10, 20, 30), 11, true}, {arc_of(10, 20, 30), 20, true},
        {arc_of(10, 20, 30), 21, false}, {arc_of(30, 10, 20), 31, true}, {arc_of(30, 10, 20), 0, true},
        {arc_of(30, 10, 20), 10, true},  {arc_of(30, 10, 20), 11, false}, {arc_of(30, 10, 20), 30, false},
        {arc_of(7, 7, 7), 12345, true},
    };
    // Streaming the id names the failing case in the test output.
    for (const auto & c : cases) EXPECT_EQ(chord::in_arc_range(c.a, id_of(c.id)), c.owned) << c.id;
    // The all-ones id, the largest there is, lies after predecessor 30 and so belongs to the arc
    // that wraps through zero.
    EXPECT_TRUE(chord::in_arc_range(arc_of(30, 10, 20), kvn::id{~0ull, ~0ull, ~0ull, ~0ull}));
}

// A directory whose ring client is never used: every lookup here is answered by the cache.
class directory_cache : public ::testing::Test
{
protected:
    kvn::crypto::credentials creds;
    kvn::network::client::security_options security;
    // The broker is built but never started; the directory only needs a ring client to exist for
    // these cache-only checks.
    kvn::network::client::broker broker{5, &creds, &security};
    chord::ring_client ring{broker};
    node_directory directory{ring};
};

TEST_F(directory_cache, owner_lookup_insertion_removal_and_completeness)
{
    // An empty directory has no owner for any id and is never complete.
    EXPECT_EQ(kvn::client::ring_find_owner(directory.arcs(), id_of(1)), nullptr);
    EXPECT_FALSE(directory.is_complete());

    EXPECT_TRUE(directory.insert_arc(arc_of(30, 10, 20)));
    EXPECT_TRUE(directory.insert_arc(arc_of(10, 20, 30)));
    // An invalid arc is refused with false and is not stored, so completeness is unchanged.
    EXPECT_FALSE(directory.insert_arc(arc_of(5, 5, 6)));
    EXPECT_FALSE(directory.is_complete());
    // The three arcs now link up as 10 to 20 to 30 and back to 10, which is what makes the
    // directory complete.
    EXPECT_TRUE(directory.insert_arc(arc_of(20, 30, 10)));
    EXPECT_TRUE(directory.is_complete());
    ASSERT_EQ(directory.arcs().size(), 3u);

    // Sorted by center; an id above the last center wraps to the first arc.
    EXPECT_EQ(directory.arcs()[0].center.id, id_of(10));
    // 31 is past the last center 30, so the search wraps to the arc centered at 10, whose range
    // (30, 10] holds 31.
    const auto * wrapped = kvn::client::ring_find_owner(directory.arcs(), id_of(31));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->center.id, id_of(10));
    // 15 falls in (10, 20], so the owner is center 20 on port 1020.
    EXPECT_EQ(directory.find_node(id_of(15), 0, false).node, node(20, 1020));
    // Flag bit 0: the first arc's center, whatever the id.
    EXPECT_EQ(directory.find_node(id_of(25), 1, false).node, node(10, 1010));

    // Replacing keeps one arc per center.
    EXPECT_TRUE(directory.insert_arc(arc_of(15, 20, 30)));
    // Arc (15, 20, 30) replaces the one centered at 20, so there are still three arcs, but its
    // predecessor 15 no longer matches center 10, and the ring stops being complete.
    EXPECT_EQ(directory.arcs().size(), 3u);
    EXPECT_FALSE(directory.is_complete());

    // An id that is no center erases nothing and returns a default arc.
    EXPECT_EQ(directory.erase_node(id_of(25)), chord::arc{});
    EXPECT_EQ(directory.arcs().size(), 3u);
    // Erasing a center returns the arc stored for it, here the replacement from above.
    EXPECT_EQ(directory.erase_node(id_of(20)), arc_of(15, 20, 30));
    EXPECT_EQ(directory.arcs().size(), 2u);
    // The gap is no one's: (10, 20] is not covered any more.
    EXPECT_EQ(kvn::client::ring_find_owner(directory.arcs(), id_of(15)), nullptr);
}

// What a reader may learn without the lock: whether there are arcs, and whether they changed.
TEST_F(directory_cache, version_changes_exactly_when_the_arcs_do)
{
    // A fresh directory reports no arcs without taking the lock.
    EXPECT_FALSE(directory.holds_arcs());
    struct step
    {
        const char * what;
        std::function<void()> act;
        bool changes;
    };
    // Each step states whether the version must move. A repeated identical insert, a refused arc,
    // erasing an absent center and clearing an empty directory leave it alone. A new arc for an
    // existing center with a different predecessor counts as a change.
    const std::vector<step> steps{
        {"a new arc", [&] { directory.insert_arc(arc_of(30, 10, 20)); }, true},
        {"the same arc again", [&] { directory.insert_arc(arc_of(30, 10, 20)); }, false},
        {"an invalid arc", [&] { directory.insert_arc(arc_of(5, 5, 6)); }, false},
        {"another arc of the same center", [&] { directory.insert_arc(arc_of(25, 10, 20)); }, true},
        {"erasing a center it does not have", [&] { directory.erase_node(id_of(99)); }, false},
        {"erasing a center it has", [&] { directory.erase_node(id_of(10)); }, true},
        {"clearing an empty directory", [&] { directory.clear(); }, false},
        {"a second arc", [&] { directory.insert_arc(arc_of(10, 20, 30)); }, true},
        {"clearing", [&] { directory.clear(); }, true},
    };
    for (const step & s : steps)
    {
        const std::uint64_t before = directory.version();
        s.act();
        // Only whether the version changed is checked, not which way it moved.
        EXPECT_EQ(directory.version() != before, s.changes) << s.what;
        // After every step, holds_arcs must agree with empty().
        EXPECT_EQ(directory.holds_arcs(), !directory.empty()) << s.what;
    }

    // A directory set up anew never starts at a version another one had.
    node_directory other{ring};
    // Both directories use the same ring client, so the differing versions come from each
    // directory's own start value.
    EXPECT_NE(other.version(), directory.version());
}

// The walk against nodes that answer the get-successor-of request in odd ways.
class ring_walk : public kvn::test::logged_test
{
protected:
    // One simulated node is started; start returns a false error on success. The uri points the
    // handle at that node's listening endpoint.
    void SetUp() override
    {
        // sodium_init returns 0, or 1 if it was already initialised, and -1 on failure.
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<sim::cluster>(1);
        ASSERT_FALSE(ring->start());
        h = std::make_unique<kvn::client::handle>(30);
        uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
    }

    void TearDown() override
    {
        h.reset();
        ring->stop();
        logged_test::TearDown();
    }

    // Replaces the node's get-successor-of handler: the callback gets the id asked for, and its
    // arc is sent back as the reply message.
    void answer_successor_with(std::function<chord::arc(sim::request_context &, const kvn::id &)> answer)
    {
        ring->set_chord_handler(chord::message_index::get_successor_of,
                                [answer](sim::request_context & c, const chord::chord_message & m) {
                                    return chord::chord_message(answer(c, std::get<chord::chord_request_get_successor_of>(m).id));
                                });
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
    std::string uri;
};

TEST_F(ring_walk, a_node_that_keeps_inventing_ids_ends_the_walk_as_unstable)
{
    // Log capture is started before the walk, because lines_about at the end reads what the walk
    // logged.
    start();
    // Each answer owns the id asked and names a new center: the ring never closes.
    answer_successor_with([](sim::request_context & c, const kvn::id & id) {
        const auto ep = c.self.listening_endpoint();
        // Adding all ones to every word wraps around to id - 1, and adding {1, 0, 0, 0} gives id +
        // 1, so each reply is the arc (id - 1, id, id + 1) on the same endpoint.
        kvn::id before = id;
        before += kvn::id{~0ull, ~0ull, ~0ull, ~0ull};
        kvn::id after = id;
        after += kvn::id{1, 0, 0, 0};
        return chord::arc{{before, ep}, {id, ep}, {after, ep}};
    });
    {
        // set_endpoints and refresh run with the directory mutex held exclusively, the second
        // argument being true.
        node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
        h->directory().set_endpoints({ring->at(0).listening_endpoint()});
        // The walk gives up with unstable cluster and keeps none of the arcs it collected before
        // giving up.
        EXPECT_EQ(h->directory().refresh(), kvn_e_unstable_cluster);
        EXPECT_TRUE(h->directory().empty());
    }
    // A walk that does not close is logged once.
    EXPECT_EQ(lines_about("ring walk did not close").size(), 1u);

    // The connection itself still succeeds; the directory stays empty and the factor unread.
    EXPECT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    // kvn_connect reported success, yet the handle is not counted as connected while the directory
    // is empty.
    EXPECT_FALSE(h->connected());
    EXPECT_EQ(lines_about("could not update replication factor").size(), 1u);
}

TEST_F(ring_walk, an_arc_that_does_not_own_the_id_is_an_unstable_cluster)
{
    // Whatever id is asked, the reply is the same fixed arc (100, 200, 300) on this node's
    // endpoint.
    answer_successor_with([](sim::request_context & c, const kvn::id &) {
        const auto ep = c.self.listening_endpoint();
        return chord::arc{{id_of(100), ep}, {id_of(200), ep}, {id_of(300), ep}};
    });
    node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
    h->directory().set_endpoints({ring->at(0).listening_endpoint()});
    EXPECT_EQ(h->directory().refresh(), kvn_e_unstable_cluster);
    EXPECT_TRUE(h->directory().empty());
}

TEST_F(ring_walk, a_ring_that_does_not_close_gives_an_empty_snapshot)
{
    // Two centers whose arcs own what is asked but disagree about their neighbours.
    answer_successor_with([](sim::request_context & c, const kvn::id & id) {
        const auto ep = c.self.listening_endpoint();
        const kvn::id top{~0ull, ~0ull, ~0ull, ~0ull};
        // Ids up to 100 get arc top to 100 to 200; every other id gets 100 to top to 100. The
        // first names 200 as successor while the second's center is top, so the neighbours never
        // agree.
        if (id <= id_of(100)) return chord::arc{{top, ep}, {id_of(100), ep}, {id_of(200), ep}};
        return chord::arc{{id_of(100), ep}, {top, ep}, {id_of(100), ep}};
    });
    const auto snapshot = [&] {
        node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
        h->directory().set_endpoints({ring->at(0).listening_endpoint()});
        // copy(true) is taken under the lock and reports the walk's error along with its arcs,
        // which here are none.
        return h->directory().copy(true);
    }();
    EXPECT_EQ(snapshot.error, kvn_e_unstable_cluster);
    EXPECT_TRUE(snapshot.arcs.empty());
    EXPECT_FALSE(h->connected());

    // A consistent ring gives every arc.
    ring->set_chord_handler(chord::message_index::get_successor_of,
                            [](sim::request_context & c, const chord::chord_message & m) {
                                const auto & r = std::get<chord::chord_request_get_successor_of>(m);
                                return chord::chord_message(c.ring.arc_of(c.ring.owner_of(r.id)));
                            });
    // ring_snapshot(false) is called without the test holding the lock; a one-node ring yields the
    // single arc the cluster holds for node 0.
    const auto good = h->directory().ring_snapshot(false);
    EXPECT_EQ(good.error, kvn_e_ok);
    ASSERT_EQ(good.arcs.size(), 1u);
    EXPECT_EQ(good.arcs[0], ring->arc_of(0));
}

// A ring walk holds the lock across its round trips; whether the handle is connected is asked by
// every request, and is answered meanwhile. A walk that finds the ring it knew changes nothing.
TEST_F(ring_walk, a_connected_handle_says_so_while_a_walk_holds_the_lock)
{
    ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    ASSERT_TRUE(h->connected());
    // The version is taken after connecting, so the refresh below can be checked for leaving it
    // unchanged.
    const std::uint64_t known = h->directory().version();

    node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
    EXPECT_EQ(h->directory().refresh(), kvn_e_ok);
    EXPECT_EQ(h->directory().version(), known);
    // connected() is asked on another thread while this thread still holds the lock exclusively;
    // an answer within 10 seconds shows it does not wait for the lock.
    auto asked = std::async(std::launch::async, [&] { return h->connected(); });
    const bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    lock.release();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(asked.get());
}

TEST_F(ring_walk, nothing_to_ask_and_nobody_answering)
{
    node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), true);
    // With no endpoints set there is nothing to ask, and refresh reports host not found.
    EXPECT_EQ(h->directory().refresh(), kvn_e_host_not_found);
    const kvn::testing::refusing_port refusing;
    h->directory().set_endpoints({refusing.endpoint()});
    // An endpoint that refuses connections makes refresh report connection refused.
    EXPECT_EQ(h->directory().refresh(), kvn_e_connection_refused);
}

} // namespace
