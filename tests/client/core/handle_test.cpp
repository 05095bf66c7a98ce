// The client handle against a simulated cluster: connection and ring discovery, administration
// requests to one node, and the keys.

#include "kvn/client/admin/cluster_status.hpp"
#include "../ring_support.hpp"
#include "../../shared/endpoints.hpp"
#include "kvn/client/admin/node_config_entry.hpp"
#include "kvn/client/admin/node_status_entry.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/config/node_config_json.hpp"
#include "kvn/crypto/channel.hpp"
#include "kvn/id_text.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/security.hpp"

#include "../../foundation/log_capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kvn::test::key_text;
using kvn::test::repeat;
using kvn::test::uri_of;

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;
using kvn::client::handle;

// Lists the arc of every simulated node in index order, for comparison with the handle's
// directory.
std::vector<chord::arc> ring_arcs(const sim::cluster & ring)
{
    std::vector<chord::arc> arcs;
    for (std::size_t i = 0; i < ring.size(); ++i) arcs.push_back(ring.arc_of(i));
    return arcs;
}

// Takes the directory lock as a reader (false, as opposed to true for a writer) and copies the
// arcs out, so comparisons run after the lock is released.
std::vector<chord::arc> directory_arcs(handle & h)
{
    kvn::client::node_directory::mutex_type::scoped_lock lock(h.directory().mutex(), false);
    return {h.directory().arcs().begin(), h.directory().arcs().end()};
}

class handle_test : public kvn::test::logged_test
{
protected:
    // libsodium must be initialised before any handle builds its key pairs; a negative result
    // means it could not be.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    void start_cluster(std::size_t nodes, std::uint64_t replication_factor = 1)
    {
        sim::cluster_options options;
        options.nodes = nodes;
        options.replication_factor = replication_factor;
        start_cluster(std::move(options));
    }

    // A false result from start() means the ring is up. The handle is made only after that, with
    // 30 as its time-out argument.
    void start_cluster(sim::cluster_options options)
    {
        ring = std::make_unique<sim::cluster>(std::move(options));
        ASSERT_FALSE(ring->start());
        h = std::make_unique<handle>(30);
    }

    // The handle is destroyed before the ring is stopped.
    void TearDown() override
    {
        h.reset();
        if (ring) ring->stop();
        logged_test::TearDown();
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<handle> h;
};

TEST_F(handle_test, a_new_handle_is_valid_and_unconnected)
{
    start_cluster(1);
    // A fresh handle defaults to replication factor 1 and has no cluster public key. Its session
    // key pair is already allocated in protected memory.
    EXPECT_TRUE(kvn::client::is_valid_handle(h.get()));
    EXPECT_FALSE(h->connected());
    EXPECT_EQ(h->replication_factor(), 1u);
    EXPECT_EQ(h->find_limit(), 100003u);
    EXPECT_EQ(h->asynchronous_ready(), kvn_e_ok);
    EXPECT_TRUE(h->credentials().session_keys.public_key.is_protected());
    EXPECT_EQ(h->credentials().session_keys.secret_key.size(), 32u);
    EXPECT_EQ(h->security().cluster_public_key.size(), 0u);
    // Seeds 0 and 0x7FFFFFFF both become 1, while 5 is kept as it is.
    EXPECT_EQ(kvn::client::node_choice_seed(0), 1u);
    EXPECT_EQ(kvn::client::node_choice_seed(0x7FFFFFFFu), 1u);
    EXPECT_EQ(kvn::client::node_choice_seed(5), 5u);
    // None of the draws that choose a node is ever 0.
    for (int i = 0; i < 100; ++i) EXPECT_NE(h->next_node_choice(), 0u);
}

TEST_F(handle_test, connecting_walks_the_whole_ring_and_reads_the_replication_factor)
{
    for (const std::size_t nodes : {std::size_t{1}, std::size_t{3}})
    {
        SCOPED_TRACE(nodes);
        // A replication factor of 3 is used so that the value read back differs from the default
        // of 1.
        start_cluster(nodes, 3);
        // Any node will do as the entry point.
        ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, nodes - 1).c_str()), kvn_e_ok);
        // The directory holds every node's arc, in ring order, even when the walk starts at the
        // last node.
        EXPECT_EQ(directory_arcs(*h), ring_arcs(*ring));
        {
            kvn::client::node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), false);
            EXPECT_TRUE(h->directory().is_complete());
            // The bootstrap endpoint and every center the walk met.
            EXPECT_EQ(h->directory().endpoints().size(), nodes);
        }
        // A single-host URI leaves one bootstrap endpoint.
        EXPECT_EQ(h->replication_factor(), 3u);
        EXPECT_EQ(h->bootstrap_endpoints().size(), 1u);
        // The explicit TearDown drops the handle and stops the ring, so the next round starts on a
        // new cluster.
        TearDown();
    }
}

TEST_F(handle_test, a_cluster_uri_of_several_hosts_connects_through_the_one_that_answers)
{
    start_cluster(3);
    const auto live = kvn::network::endpoint_to_string(ring->at(1).listening_endpoint());
    // The host asked first refuses: nothing listens on its port, which sorts before the live one's
    // (the system's ports, the ring's among them, lie far above the lowest free one).
    const kvn::testing::refusing_port refusing(1024);
    // This precondition makes the refusing host sort first, so the connection really is tried
    // there before the live host.
    ASSERT_LT(refusing.port(), ring->at(1).listening_endpoint().port());
    // Hosts in the URI are separated by commas.
    ASSERT_EQ(kvn_connect(h.get(), ("kvn://" + refusing.text() + "," + live).c_str()), kvn_e_ok);
    EXPECT_EQ(directory_arcs(*h), ring_arcs(*ring));
    // Both hosts stay as bootstrap endpoints even though the first one refused.
    EXPECT_EQ(h->bootstrap_endpoints().size(), 2u);
}

TEST_F(handle_test, cluster_uri_errors)
{
    start_cluster(1);
    struct bad
    {
        const char * uri;
        kvn_error_t expected;
    };
    // Cases: a null URI, a scheme other than kvn, no host at all, and hosts that do not resolve.
    const bad cases[] = {
        {nullptr, kvn_e_invalid_argument},
        {"http://127.0.0.1:2836", kvn_e_invalid_argument},
        {"kvn://", kvn_e_invalid_argument},
        // The host does not resolve: no endpoint is left.
        {"kvn://a,b:2836", kvn_e_host_not_found},
    };
    for (const bad & c : cases)
    {
        SCOPED_TRACE(c.uri == nullptr ? "null" : c.uri);
        // Each case first connects successfully, so the check below shows that a failed connect
        // empties the bootstrap endpoints it had.
        ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
        EXPECT_EQ(kvn_connect(h.get(), c.uri), c.expected);
        EXPECT_TRUE(h->bootstrap_endpoints().empty());
        // Whatever the ring was, a request on an emptied directory has nowhere to reconnect.
        h->clear_directory();
        const kvn::id key = ring->put_blob("x", "y");
        const void * content = nullptr;
        std::uint64_t size = 0;
        // With the directory cleared and no bootstrap endpoints left, the read fails as not
        // connected rather than trying any node.
        EXPECT_EQ(kvn_blob_get(h.get(), &key, &content, &size, 0, 0), kvn_e_not_connected);
    }
}

TEST_F(handle_test, a_handle_with_only_one_half_of_the_keys_cannot_log_in)
{
    start_cluster(1);
    kvn::crypto::key_pair user;
    ASSERT_FALSE(user.allocate());
    // Fills the 32-byte public and secret keys that allocate() set up.
    crypto_box_keypair(user.public_key.data(), user.secret_key.data());

    handle only_user(30);
    const std::string secret = key_text('S', user.secret_key.data());
    // The user credentials take the key as text with an 'S' prefix; no cluster key is set on this
    // handle.
    ASSERT_EQ(kvn_set_user_credentials(&only_user, "alice", 5, secret.data(), secret.size()), kvn_e_ok);
    EXPECT_EQ(kvn_connect(&only_user, uri_of(*ring, 0).c_str()), kvn_e_login_failed);

    handle only_cluster(30);
    const std::string cluster = key_text('P', user.public_key.data());
    ASSERT_EQ(kvn_set_cluster_public_key(&only_cluster, cluster.data(), cluster.size()), kvn_e_ok);
    // Here only the cluster key is set. With either half missing, the login fails.
    EXPECT_EQ(kvn_connect(&only_cluster, uri_of(*ring, 0).c_str()), kvn_e_login_failed);

    // Neither handle got a connection accepted by the node.
    EXPECT_EQ(ring->at(0).accepted_connections(), 0u);
}

TEST_F(handle_test, a_replication_factor_that_cannot_be_read_leaves_one_and_is_logged)
{
    // Starts the log capture that lines_about reads from.
    start();
    start_cluster(3, 3);
    // With this handler removed, reading the replication factor fails; the logged message carries
    // kvn_e_not_implemented. Connecting still succeeds.
    ring->set_request_handler(23, nullptr);
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
    EXPECT_EQ(h->replication_factor(), 1u);
    EXPECT_EQ(directory_arcs(*h).size(), 3u);
    const auto lines = lines_about("could not update replication factor");
    ASSERT_EQ(lines.size(), 1u);
    // The error is logged exactly once, and the factor stays at its default of 1.
    EXPECT_EQ(lines[0], std::string("error|could not update replication factor: ") + kvn_error_message(kvn_e_not_implemented));
}

TEST_F(handle_test, every_entry_refuses_a_null_destroyed_or_made_up_handle)
{
    start_cluster(1);

    // Destroyed and freed: the check must not read the freed memory (the sanitizer build stops at
    // any such read). Only the address is kept, as a caller holding a stale pointer would.
    auto * doomed = new handle(5);
    ASSERT_TRUE(kvn::client::is_valid_handle(doomed));
    // The address is kept as an integer in a volatile, so the pointer below is rebuilt from a
    // number after the delete.
    volatile std::uintptr_t freed_address = reinterpret_cast<std::uintptr_t>(doomed);
    delete doomed;
    auto * freed = reinterpret_cast<handle *>(std::uintptr_t{freed_address});

    // Destroyed in place: its storage, magic word included, is still there to read.
    alignas(handle) unsigned char storage[sizeof(handle)];
    // The handle is built in place in a local buffer, so that after its destructor runs the bytes
    // are still readable.
    auto * dead = ::new (storage) handle(5);
    ASSERT_TRUE(kvn::client::is_valid_handle(dead));
    dead->~handle();

    // Never a handle, though every word of it reads as the live magic.
    alignas(handle) std::uint32_t look_alike[sizeof(handle) / sizeof(std::uint32_t)];
    // Fills every word with the live magic value, so a check that reads only that word would
    // accept it.
    std::fill(std::begin(look_alike), std::end(look_alike), kvn::client::handle_magic);
    auto * made_up = reinterpret_cast<handle *>(look_alike);

    // An address with nothing behind it.
    auto * wild = reinterpret_cast<handle *>(std::uintptr_t{0x10});

    const auto ep = ring->at(0).listening_endpoint();
    const std::pair<const char *, handle *> targets[] = {
        {"null", nullptr}, {"freed", freed}, {"destroyed in place", dead}, {"made up", made_up}, {"wild", wild}};
    // Every public entry, including the admin JSON helpers, must refuse each target with
    // kvn_e_invalid_handle and leave its outputs as they were.
    for (const auto & [name, target] : targets)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kvn::client::is_valid_handle(target));
        chord::arc a;
        kvn::config::node_config config;
        const kvn::id key{};
        const void * content = nullptr;
        std::uint64_t size = 0;
        const char * text = nullptr;
        std::size_t text_size = 0;
        std::string out = "untouched";
        EXPECT_EQ(kvn_connect(target, uri_of(*ring, 0).c_str()), kvn_e_invalid_handle);
        EXPECT_EQ(kvn_node_topology(target, ep, &a), kvn_e_invalid_handle);
        EXPECT_EQ(kvn_node_config(target, ep, &config), kvn_e_invalid_handle);
        EXPECT_EQ(kvn_blob_get(target, &key, &content, &size, 0, 0), kvn_e_invalid_handle);
        EXPECT_EQ(kvn_set_cluster_public_key(target, "P", 1), kvn_e_invalid_handle);
        EXPECT_EQ(kvn_set_user_credentials(target, "a", 1, "S", 1), kvn_e_invalid_handle);
        EXPECT_EQ(kvn::admin::node_config_json(target, ep, &text, &text_size), kvn_e_invalid_handle);
        EXPECT_EQ(kvn::admin::node_status_json(target, ep, &text, &text_size), kvn_e_invalid_handle);
        EXPECT_EQ(kvn::admin::node_topology_json(target, ep, &text, &text_size), kvn_e_invalid_handle);
        EXPECT_EQ(kvn::admin::cluster_status_json(target, out), kvn_e_invalid_handle);
        EXPECT_EQ(kvn::admin::cluster_topology_json(target, out), kvn_e_invalid_handle);
        kvn_error_t listed = kvn_e_ok;
        EXPECT_TRUE(kvn::admin::list_ring_nodes(target, listed).empty());
        EXPECT_EQ(listed, kvn_e_invalid_handle);
        // The timestamp request reports the refusal in .second and returns a zeroed uuid in
        // .first.
        const auto stamp = handle::request_timestamp(target, ring->at(0).info());
        EXPECT_EQ(stamp.second, kvn_e_invalid_handle);
        EXPECT_EQ(stamp.first, kvn::uuid{});
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(out, "untouched");
    }
    // Every refusal happened before any network work: the node accepted no connection.
    EXPECT_EQ(ring->at(0).accepted_connections(), 0u);
}

TEST_F(handle_test, handles_made_and_destroyed_on_several_threads_while_others_check_them)
{
    constexpr std::size_t makers = 4;
    constexpr int rounds = 6;
    // Slot m holds the newest handle made by maker m. It keeps that address after the handle is
    // destroyed, so the checkers also read freed handles.
    std::atomic<handle *> published[makers] = {};
    std::atomic<bool> done{false};
    std::atomic<int> live_refused{0};

    std::vector<std::thread> checkers;
    for (int c = 0; c < 2; ++c)
    {
        // Two checkers keep calling is_valid_handle on every published address until the makers
        // finish.
        checkers.emplace_back([&] {
            // Any answer will do for a handle that may be going away; the check itself must stay
            // sound while handles come and go.
            while (!done.load())
            {
                for (auto & p : published) (void)kvn::client::is_valid_handle(p.load());
            }
        });
    }
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uintptr_t>> seen(makers);
    for (std::size_t m = 0; m < makers; ++m)
    {
        threads.emplace_back([&, m] {
            for (int r = 0; r < rounds; ++r)
            {
                // h is destroyed at the end of each round, after its address has been published
                // and recorded.
                auto h = std::make_unique<handle>(5);
                // A live handle must always pass, even while other threads are making, destroying
                // and checking handles.
                if (!kvn::client::is_valid_handle(h.get())) ++live_refused;
                published[m].store(h.get());
                seen[m].push_back(reinterpret_cast<std::uintptr_t>(h.get()));
            }
        });
    }
    for (auto & t : threads) t.join();
    // done is set only after the makers have joined, so the checkers cover the whole run.
    done.store(true);
    for (auto & t : checkers) t.join();

    EXPECT_EQ(live_refused.load(), 0);
    // Every one of them is gone, so none of their addresses passes any more.
    for (const auto & addresses : seen)
    {
        // Addresses may repeat if memory is reused; every handle made at any of them is gone all
        // the same.
        for (const std::uintptr_t address : addresses)
            EXPECT_FALSE(kvn::client::is_valid_handle(reinterpret_cast<handle *>(address)));
    }
}

namespace key_allocation {

// The call (counted from 1) that fails; 0 for none.
std::atomic<int> failing_call{0};
// Counts every key-pair allocation made through fail_one.
std::atomic<int> calls{0};

// Increments calls on each allocation and fails the one whose number equals failing_call. Because
// calls is at least 1 after the increment, a failing_call of 0 never matches and every allocation
// goes to keys.allocate().
kvn::error_code fail_one(kvn::crypto::key_pair & keys) noexcept
{
    if (++calls == failing_call.load()) return kvn::make_generic_error(ENOMEM);
    return keys.allocate();
}

} // namespace key_allocation

TEST_F(handle_test, a_handle_whose_keys_cannot_be_allocated_is_not_built)
{
    // The user's key pair (first) or the session key pair (second) finds no guarded memory.
    for (int failing : {1, 2})
    {
        SCOPED_TRACE(failing);
        // Resetting calls here lets this round's count start again from 1.
        key_allocation::calls = 0;
        key_allocation::failing_call = failing;
        // set_key_allocator returns the allocator it replaces; it is put back after each round,
        // before any assertion can return.
        const kvn::client::key_allocator previous = kvn::client::set_key_allocator(&key_allocation::fail_one);
        // Raw storage keeps the bytes after the failed construction, so validity can be checked on
        // them.
        alignas(handle) unsigned char storage[sizeof(handle)];
        bool thrown = false;
        try
        {
            ::new (storage) handle(5);
        }
        catch (const std::system_error & e)
        {
            thrown = true;
            // ENOMEM in the generic category compares equal to std::errc::not_enough_memory.
            EXPECT_EQ(e.code(), std::errc::not_enough_memory);
        }
        kvn::client::set_key_allocator(previous);
        ASSERT_TRUE(thrown);
        // Construction stops at the failing allocation. For failing 1 only one call was made, so
        // the session pair was never tried.
        EXPECT_EQ(key_allocation::calls.load(), failing);
        // A handle whose construction threw never becomes valid.
        EXPECT_FALSE(kvn::client::is_valid_handle(reinterpret_cast<handle *>(storage)));
    }

    // With guarded memory again, handles get both key pairs.
    handle whole(5);
    EXPECT_TRUE(kvn::client::is_valid_handle(&whole));
    EXPECT_EQ(whole.credentials().user_keys.secret_key.size(), 32u);
    EXPECT_TRUE(whole.credentials().user_keys.secret_key.is_protected());
    EXPECT_EQ(whole.credentials().session_keys.public_key.size(), 32u);
    EXPECT_TRUE(whole.credentials().session_keys.public_key.is_protected());
}

TEST_F(handle_test, a_broker_that_does_not_run_is_reported_to_the_asynchronous_paths)
{
    start_cluster(1);
    // After construction the broker reports no start error.
    EXPECT_FALSE(h->broker_start_error());
    h->broker().stop();
    // Once the broker is stopped, asynchronous_ready reports a failure code.
    EXPECT_NE(h->asynchronous_ready(), kvn_e_ok);
    EXPECT_TRUE(kvn_is_failure(h->asynchronous_ready()));
}

TEST_F(handle_test, topology_is_the_arc_each_node_reports)
{
    start_cluster(3);
    for (std::size_t i = 0; i < ring->size(); ++i)
    {
        chord::arc a;
        // Topology is read straight from each node's endpoint, without connecting the handle
        // first.
        ASSERT_EQ(kvn_node_topology(h.get(), ring->at(i).listening_endpoint(), &a), kvn_e_ok);
        EXPECT_EQ(a, ring->arc_of(i));
    }
    ring->at(2).shut_down();
    chord::arc a;
    // A node that has shut down refuses the connection.
    EXPECT_EQ(kvn_node_topology(h.get(), ring->at(2).listening_endpoint(), &a), kvn_e_connection_refused);
    // A null output is refused as an invalid argument.
    EXPECT_EQ(kvn_node_topology(h.get(), ring->at(0).listening_endpoint(), nullptr), kvn_e_invalid_argument);
}

TEST_F(handle_test, node_status_is_read_from_the_endpoint_in_the_nodes_own_arc)
{
    start_cluster(3);
    ring->put_blob("owned somewhere", "content");
    for (std::size_t i = 0; i < ring->size(); ++i)
    {
        kvn::admin::node_status status;
        // The status is read from each node through its node info, and must equal the status the
        // simulated node holds.
        ASSERT_EQ(h->get_node_status(ring->at(i).info(), status), kvn_e_ok);
        EXPECT_EQ(status, ring->node_status_of(i));
    }
    // The status request as it travels: key the node's id, request id 7, payload 15 00.
    const auto frames = ring->at(0).received_frames();
    // Node 0 received two frames: the first has the form below, and the second is the status
    // request.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "14 00 01 00");
    // Zero target, the key (node 0's id has w0 = 1), request id 7, zero stamp, flags 0, mode 1,
    // payload kind 2, the payload 15 00 with its length.
    EXPECT_EQ(frames[1], "14 00 73 08" + repeat("00", 32) + " 80 00 00 00 00 00 00 01" + repeat("00", 31) + " 07"
                             + repeat("00", 35) + " 00 00 01 02 02 15 00");
}

TEST_F(handle_test, node_status_reply_faults)
{
    start();
    start_cluster(3);
    // The handle is connected first, so the checks below can show that none of these faults
    // shrinks the directory.
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
    struct fault
    {
        const char * name;
        std::uint64_t request_id;
        kvn::error_code error;
        bool content;
        kvn_error_t expected;
    };
    // Request id 8 does not match the expected 7. The empty-content case has no content where a
    // status is expected. The remote error case has the node answer kernel error 1.
    const fault faults[] = {
        {"request id 8", 8, kvn::make_generic_error(0), true, kvn_e_invalid_reply},
        {"empty content", 7, kvn::make_generic_error(0), false, kvn_e_invalid_reply},
        // Kernel error 1 from the node: its entry is unknown.
        {"remote error", 7, kvn::error_code(1, ::kernel_category()), false, kvn_e_alias_not_found},
    };
    for (const fault & f : faults)
    {
        SCOPED_TRACE(f.name);
        // Every carrier request after this is answered by the handler, and each round replaces it.
        // Capturing f by reference is enough because the reply is built during the call below.
        ring->set_chord_handler(chord::message_index::carrier_request,
                                [&f](sim::request_context & c, const chord::chord_message &) {
                                    chord::chord_carrier_reply reply;
                                    reply.target = c.self.info();
                                    reply.request_id = f.request_id;
                                    reply.result.error = f.error;
                                    if (f.content) reply.result.content = c.storage.keep({1, 2, 3});
                                    return chord::chord_message(reply);
                                });
        kvn::admin::node_status status;
        // 99 is a marker: it must survive a failed call unchanged.
        status.hardware_concurrency = 99;
        EXPECT_EQ(h->get_node_status(ring->at(1).info(), status), f.expected);
        EXPECT_EQ(status.hardware_concurrency, 99) << "nothing is written on failure";
        // None of these is a connection failure: the node stays.
        EXPECT_EQ(directory_arcs(*h).size(), 3u);
    }
    // Only the request-id mismatch writes this error line, and it does so once.
    const auto lines = lines_about("invalid ID from the carrier reply");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error|invalid ID from the carrier reply, received 8 instead of 7");
}

TEST_F(handle_test, connection_failures_remove_the_node_from_the_directory)
{
    start_cluster(3);
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
    ring->at(1).shut_down();

    kvn::admin::node_status status;
    // A refused connection removes node 1 from the directory; the other two arcs stay in ring
    // order.
    EXPECT_EQ(h->get_node_status(ring->at(1).info(), status), kvn_e_connection_refused);
    auto arcs = directory_arcs(*h);
    ASSERT_EQ(arcs.size(), 2u);
    EXPECT_EQ(arcs[0], ring->arc_of(0));
    EXPECT_EQ(arcs[1], ring->arc_of(2));

    // The timestamp path drops a node through the generic send.
    ring->at(2).shut_down();
    // The same removal happens on the timestamp path once node 2 is shut down, leaving node 0
    // alone.
    EXPECT_EQ(handle::request_timestamp(h.get(), ring->at(2).info()).second, kvn_e_connection_refused);
    arcs = directory_arcs(*h);
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_EQ(arcs[0], ring->arc_of(0));
}

TEST_F(handle_test, a_node_that_is_slow_to_answer_is_not_a_connection_failure)
{
    start_cluster(3);
    // Short, so that the silent node is given up soon, and still long enough for the others to be
    // connected well within it on a loaded machine.
    h = std::make_unique<handle>(5);
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
    ring->at(1).set_fault(sim::fault::silent);
    kvn::admin::node_status status;
    // A silent node produces a time-out, and unlike a refused connection this does not remove it
    // from the directory.
    EXPECT_EQ(h->get_node_status(ring->at(1).info(), status), kvn_e_timeout);
    EXPECT_EQ(directory_arcs(*h).size(), 3u);
}

TEST_F(handle_test, timestamps_must_name_a_node_and_carry_a_value)
{
    start_cluster(3);
    const auto first = handle::request_timestamp(h.get(), ring->at(1).info());
    ASSERT_EQ(first.second, kvn_e_ok);
    // A valid stamp carries the node's own id and a non-zero value_a.
    EXPECT_EQ(first.first.id, ring->at(1).id());
    EXPECT_NE(first.first.value_a, 0u);

    // The first stamp names the right node but has zero values; the second has values but a zero
    // id. Both are refused.
    const kvn::uuid refused[] = {
        kvn::uuid{0, 0, ring->at(1).id(), 7},
        kvn::uuid{1, 2, kvn::id{}, 0},
    };
    for (const kvn::uuid & stamp : refused)
    {
        ring->set_chord_handler(chord::message_index::timestamp,
                                [stamp](sim::request_context &, const chord::chord_message &) { return chord::chord_message(stamp); });
        const auto got = handle::request_timestamp(h.get(), ring->at(1).info());
        EXPECT_EQ(got.second, kvn_e_invalid_reply);
        // A refused stamp is returned zeroed.
        EXPECT_EQ(got.first, kvn::uuid{});
    }
    ring->set_chord_handler(chord::message_index::timestamp,
                            [](sim::request_context & c, const chord::chord_message &) { return chord::chord_message(c.self.arc()); });
    EXPECT_EQ(handle::request_timestamp(h.get(), ring->at(1).info()).second, kvn_e_invalid_reply);
}

// Configuration.

TEST_F(handle_test, node_configuration_is_read_into_the_record)
{
    start_cluster(3, 2);
    kvn::config::node_config config;
    // kvn_node_config parses the node's JSON into the record.
    ASSERT_EQ(kvn_node_config(h.get(), ring->at(2).listening_endpoint(), &config), kvn_e_ok);
    EXPECT_EQ(config.local.network.listen_on, ring->at(2).listening_endpoint());
    EXPECT_EQ(config.local.chord.node_id, ring->at(2).id());
    // no_stabilization reads back as true from a node of the simulated ring.
    EXPECT_TRUE(config.local.chord.no_stabilization);
    EXPECT_EQ(config.global.cluster.replication_factor, 2u);
}

TEST_F(handle_test, an_empty_configuration_gives_every_default_as_text)
{
    start_cluster(1);
    // An empty JSON object, so every member of the reply takes its default.
    ring->set_config_json(std::string("{}"));
    const char * text = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(kvn::admin::node_config_json(h.get(), ring->at(0).listening_endpoint(), &text, &size), kvn_e_ok);
    const std::string expected = kvn::config::node_config_to_json(kvn::config::node_config{});
    // size counts the terminating NUL, so the text is one byte longer than the JSON.
    ASSERT_EQ(size, expected.size() + 1);
    EXPECT_EQ(std::string(text, size - 1), expected);
    EXPECT_EQ(text[size - 1], '\0');
    // One default, history, is checked by name to show that defaults are written out.
    EXPECT_NE(expected.find(R"("history":true)"), std::string::npos);

    // The text is the handle's until it is given back.
    EXPECT_EQ(h->tracker().size(), 1u);
    EXPECT_EQ(h->tracker().buffers().size(), 1u);
    kvn::client::release_tracked_buffer(h->tracker(), text);
    EXPECT_EQ(h->tracker().size(), 0u);
    EXPECT_EQ(h->tracker().buffers().size(), 0u);
}

TEST_F(handle_test, configuration_reply_faults)
{
    start_cluster(1);
    struct fault
    {
        const char * name;
        std::string text;
        kvn_error_t expected;
    };
    // Cases: JSON that does not parse, a member with a refused value, and a root that is not an
    // object. Each gives kvn_e_invalid_argument.
    const fault faults[] = {
        {"not json", "{\"local\":", kvn_e_invalid_argument},
        {"refused member", R"({"local":{"depot":{"threads":-1}},"global":{}})", kvn_e_invalid_argument},
        {"root not an object", "[1,2]", kvn_e_invalid_argument},
    };
    const auto ep = ring->at(0).listening_endpoint();
    for (const fault & f : faults)
    {
        SCOPED_TRACE(f.name);
        ring->set_config_json(f.text);
        const char * text = nullptr;
        // 7 is a marker: on failure neither text nor size may be written.
        std::size_t size = 7;
        EXPECT_EQ(kvn::admin::node_config_json(h.get(), ep, &text, &size), f.expected);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(size, 7u);
    }

    // A reply of another kind, an empty text, and the node's own error.
    const std::pair<const char *, sim::chord_handler> replies[] = {
        {"node info", [](sim::request_context & c, const chord::chord_message &) { return chord::chord_message(c.self.info()); }},
        {"empty text",
         [](sim::request_context &, const chord::chord_message &) {
             // A successful result that carries no text.
             return chord::chord_message(kvn::protocol::result{kvn::make_generic_error(0), {}, {}, 0, {}});
         }},
    };
    for (const auto & [name, answer] : replies)
    {
        SCOPED_TRACE(name);
        ring->set_chord_handler(chord::message_index::config, answer);
        kvn::config::node_config config;
        // A reply of the wrong kind and an empty text are both reported as a protocol mismatch.
        EXPECT_EQ(kvn_node_config(h.get(), ep, &config), kvn_e_remote_protocol_mismatch);
    }
    ring->set_chord_handler(chord::message_index::config, [](sim::request_context &, const chord::chord_message &) {
        // The node's own protocol error 2 comes back as kvn_e_not_implemented.
        return chord::chord_message(kvn::protocol::result{kvn::error_code(2, ::protocol_category()), {}, {}, 0, {}});
    });
    kvn::config::node_config config;
    EXPECT_EQ(kvn_node_config(h.get(), ep, &config), kvn_e_not_implemented);
    // None of the failed calls left a buffer in the tracker.
    EXPECT_EQ(h->tracker().size(), 0u);
}

TEST_F(handle_test, copy_to_api_buffer_of_an_empty_text_is_its_nul)
{
    start_cluster(1);
    const char * text = nullptr;
    std::size_t size = 0;
    // An empty string still yields a one-byte buffer holding only its NUL, and the tracker holds
    // that buffer.
    ASSERT_EQ(h->copy_to_api_buffer("", &text, &size), kvn_e_ok);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(h->tracker().size(), 1u);
    EXPECT_EQ(h->tracker().buffers().size(), 1u);
}

// Keys.

class keyed_handle_test : public handle_test
{
protected:
    // Builds a fresh cluster key pair and user key pair for each test. Their text forms take a 'P'
    // prefix for the public key and an 'S' prefix for the secret key.
    void SetUp() override
    {
        handle_test::SetUp();
        ASSERT_FALSE(cluster_keys.allocate());
        crypto_box_keypair(cluster_keys.public_key.data(), cluster_keys.secret_key.data());
        ASSERT_FALSE(user_keys.allocate());
        crypto_box_keypair(user_keys.public_key.data(), user_keys.secret_key.data());
        cluster_text = key_text('P', cluster_keys.public_key.data());
        user_text = key_text('S', user_keys.secret_key.data());
    }

    // Passes the text with its explicit length, so no terminating NUL is needed.
    kvn_error_t set_cluster_key(const std::string & text)
    {
        return kvn_set_cluster_public_key(h.get(), text.data(), text.size());
    }
    kvn_error_t set_user(const std::string & name, const std::string & text)
    {
        return kvn_set_user_credentials(h.get(), name.data(), name.size(), text.data(), text.size());
    }

    // Three nodes that run the handshake with the cluster keys and know each user's public key.
    void start_secure_cluster(const std::vector<std::pair<std::string, const kvn::crypto::guarded_buffer *>> & users)
    {
        // One set of security keys is shared by the ring's nodes: the cluster pair, plus each
        // user's public key under that user's name.
        auto keys = std::make_shared<sim::security_keys>();
        ASSERT_FALSE(keys->cluster.public_key.assign(cluster_keys.public_key));
        ASSERT_FALSE(keys->cluster.secret_key.assign(cluster_keys.secret_key));
        // assign returns a false error code on success.
        for (const auto & [name, public_key] : users) ASSERT_FALSE(keys->users[name].assign(*public_key));
        sim::cluster_options options;
        options.nodes = 3;
        options.security = keys;
        start_cluster(std::move(options));
    }

    kvn::crypto::key_pair cluster_keys;
    kvn::crypto::key_pair user_keys;
    std::string cluster_text;
    std::string user_text;
};

TEST_F(keyed_handle_test, keys_set_on_the_handle_open_a_handshake_enabled_cluster)
{
    // The handshake needs AES-256-GCM, so the test is skipped where the processor lacks it.
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start_secure_cluster({{"alice", &user_keys.public_key}});
    // An ASSERT failure inside the helper returns only from the helper, so the test has to stop
    // here itself.
    if (HasFatalFailure()) return;
    const kvn::id key = ring->put_blob("secret.entry", "behind the handshake");

    // Without keys the node ends the connection after the first frame.
    EXPECT_NE(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);

    // With the cluster public key and alice's secret key set, the handshake succeeds and the whole
    // ring is discovered.
    ASSERT_EQ(set_cluster_key(cluster_text), kvn_e_ok);
    ASSERT_EQ(set_user("alice", user_text), kvn_e_ok);
    EXPECT_TRUE(h->credentials().user_keys.secret_key.is_protected());
    EXPECT_TRUE(h->security().cluster_public_key.is_protected());
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);
    EXPECT_EQ(directory_arcs(*h), ring_arcs(*ring));

    const void * content = nullptr;
    std::uint64_t size = 0;
    // The blob is read through the encrypted session.
    ASSERT_EQ(kvn_blob_get(h.get(), &key, &content, &size, 0, 0), kvn_e_ok);
    EXPECT_EQ(std::string(static_cast<const char *>(content), size), "behind the handshake");

    // Setting a key again forgets the ring and the pooled sessions.
    ASSERT_EQ(set_cluster_key(cluster_text), kvn_e_ok);
    // Setting the same key again still disconnects the handle and leaves no idle pooled session to
    // node 0.
    EXPECT_FALSE(h->connected());
    EXPECT_EQ(h->broker().synchronous_pool().idle_count(ring->at(0).listening_endpoint()), 0u);
}

TEST_F(keyed_handle_test, refused_key_texts_leave_the_keys_as_they_were)
{
    start_cluster(1);
    ASSERT_EQ(set_cluster_key(cluster_text), kvn_e_ok);
    ASSERT_EQ(set_user("alice", user_text), kvn_e_ok);
    const std::vector<std::uint8_t> cluster_before(h->security().cluster_public_key.bytes().begin(),
                                                   h->security().cluster_public_key.bytes().end());
    const std::vector<std::uint8_t> secret_before(h->credentials().user_keys.secret_key.bytes().begin(),
                                                  h->credentials().user_keys.secret_key.bytes().end());
    const std::vector<std::uint8_t> public_before(h->credentials().user_keys.public_key.bytes().begin(),
                                                  h->credentials().user_keys.public_key.bytes().end());

    std::string lower = cluster_text;
    // A lower-case prefix is refused. So is empty text, and so is a secret-key text ('S') offered
    // as the cluster public key.
    lower[0] = 'p';
    EXPECT_EQ(set_cluster_key(lower), kvn_e_invalid_crypto_key);
    EXPECT_EQ(set_cluster_key(""), kvn_e_invalid_crypto_key);
    EXPECT_EQ(set_cluster_key(user_text), kvn_e_invalid_crypto_key);

    const std::string other_secret = key_text('S', cluster_keys.secret_key.data());
    // Refused: an empty user name, a 121-byte name, a malformed key body, and a public-key text
    // offered as the secret key.
    EXPECT_EQ(set_user("", other_secret), kvn_e_invalid_argument);
    EXPECT_EQ(set_user(std::string(121, 'u'), other_secret), kvn_e_invalid_argument);
    EXPECT_EQ(set_user("bob", "S" + std::string(44, '!')), kvn_e_invalid_crypto_key);
    EXPECT_EQ(set_user("bob", cluster_text), kvn_e_invalid_crypto_key);

    // Every refused call left the name and all three keys byte for byte as they were, still in
    // protected memory.
    EXPECT_EQ(h->credentials().user_name, "alice");
    const auto & keys = h->credentials().user_keys;
    EXPECT_TRUE(keys.secret_key.is_protected());
    EXPECT_TRUE(keys.public_key.is_protected());
    EXPECT_TRUE(h->security().cluster_public_key.is_protected());
    EXPECT_EQ(std::vector<std::uint8_t>(keys.secret_key.bytes().begin(), keys.secret_key.bytes().end()), secret_before);
    EXPECT_EQ(std::vector<std::uint8_t>(keys.public_key.bytes().begin(), keys.public_key.bytes().end()), public_before);
    EXPECT_EQ(std::vector<std::uint8_t>(h->security().cluster_public_key.bytes().begin(),
                                        h->security().cluster_public_key.bytes().end()),
              cluster_before);

    // 120 bytes is the longest name; the public key follows from the secret one.
    ASSERT_EQ(set_user(std::string(120, 'u'), other_secret), kvn_e_ok);
    // other_secret is the cluster's secret key, so the derived public key must equal the cluster
    // public key.
    EXPECT_EQ(std::vector<std::uint8_t>(keys.public_key.bytes().begin(), keys.public_key.bytes().end()),
              std::vector<std::uint8_t>(cluster_keys.public_key.bytes().begin(), cluster_keys.public_key.bytes().end()));
}

TEST_F(keyed_handle_test, keys_and_connections_from_several_threads_at_once)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start_secure_cluster({{"alice", &user_keys.public_key}});
    if (HasFatalFailure()) return;

    const std::string uri = uri_of(*ring, 0);
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so the counters are not shared.
    std::vector<int> failures(4, 0);
    for (std::size_t t = 0; t < failures.size(); ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
            {
                // Every thread sets the keys, sets the user and connects on the same handle, five
                // times each.
                if (set_cluster_key(cluster_text) != kvn_e_ok) ++failures[t];
                if (set_user("alice", user_text) != kvn_e_ok) ++failures[t];
                if (kvn_connect(h.get(), uri.c_str()) != kvn_e_ok) ++failures[t];
                (void)h->bootstrap_endpoints();
            }
        });
    }
    for (auto & t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    // After the threads, the handle still connects and discovers the whole ring.
    ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
    EXPECT_EQ(directory_arcs(*h), ring_arcs(*ring));
}

// Requests open sessions, and so read the keys for the handshake, without the handle's lock: keys
// replaced meanwhile must never be read half-swapped or after being freed.
TEST_F(keyed_handle_test, requests_through_the_handshake_while_other_threads_replace_the_keys)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    kvn::crypto::key_pair other_keys;
    ASSERT_FALSE(other_keys.allocate());
    crypto_box_keypair(other_keys.public_key.data(), other_keys.secret_key.data());
    const std::string other_text = key_text('S', other_keys.secret_key.data());
    // Names longer than any in-place string, so a name swapped under a reader is freed memory.
    const std::string first_name = "alice.of.the.first.department";
    // Both names belong to users the ring knows, each with its own key pair.
    const std::string second_name = "bob.of.the.second.department";

    start_secure_cluster({{first_name, &user_keys.public_key}, {second_name, &other_keys.public_key}});
    if (HasFatalFailure()) return;
    const kvn::id key = ring->put_blob("keyed.entry", "read while the keys change");

    ASSERT_EQ(set_cluster_key(cluster_text), kvn_e_ok);
    ASSERT_EQ(set_user(first_name, user_text), kvn_e_ok);
    ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok);

    std::atomic<int> setter_failures{0};
    std::atomic<int> wrong_contents{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
            {
                // Thread 0 starts with the first user and thread 1 with the second, so the two
                // setters write different users at the same time.
                const bool first = (i + t) % 2 == 0;
                if (set_user(first ? first_name : second_name, first ? user_text : other_text) != kvn_e_ok)
                    ++setter_failures;
                if (set_cluster_key(cluster_text) != kvn_e_ok) ++setter_failures;
            }
        });
    }
    for (int t = 0; t < 3; ++t)
    {
        // Three readers request the blob while the setters run.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
            {
                const void * content = nullptr;
                std::uint64_t size = 0;
                // A request may lose its session to a key change; one that succeeds reads the entry.
                if (kvn_blob_get(h.get(), &key, &content, &size, 0, 0) != kvn_e_ok) continue;
                // A read that succeeds must return the stored text exactly; anything else is
                // counted.
                if (std::string(static_cast<const char *>(content), size) != "read while the keys change")
                    ++wrong_contents;
                // Each successful read's buffer is released, so the tracker can end empty.
                kvn::client::release_tracked_buffer(h->tracker(), content);
            }
        });
    }
    for (auto & t : threads) t.join();
    EXPECT_EQ(setter_failures.load(), 0);
    EXPECT_EQ(wrong_contents.load(), 0);

    const void * content = nullptr;
    std::uint64_t size = 0;
    // Once the setters stop, a read succeeds with the last keys set.
    ASSERT_EQ(kvn_blob_get(h.get(), &key, &content, &size, 0, 0), kvn_e_ok);
    EXPECT_EQ(std::string(static_cast<const char *>(content), size), "read while the keys change");
    kvn::client::release_tracked_buffer(h->tracker(), content);
    // The tracker is empty, so every buffer handed out was released.
    EXPECT_EQ(h->tracker().size(), 0u);
}

} // namespace
