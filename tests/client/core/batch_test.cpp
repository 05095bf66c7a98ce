// Grouped requests, per-node completions and transactions against a simulated cluster of one and
// three nodes: what the nodes receive, what a silent, slow or misbehaving node does to a batch, the
// replay on a reused session, the handshake on the asynchronous path.

#include "kvn/alias.hpp"
#include "../ring_support.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/core/batch.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/security.hpp"

#include "../../foundation/log_capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::test::api;
using kvn::test::key_text;
using kvn::test::repeat;
using kvn::test::uri_of;

namespace chord = kvn::chord;
namespace sim = kvn::simcluster;
using kvn::client::commit_batch_policy;
using kvn::client::handle;
using kvn::client::transaction;
using kvn::client::transaction_token;
using kvn::client::update_results_batch_policy;
using kvn::client::update_results_data;
using clock_type = std::chrono::steady_clock;

// Frames the node received that carry a vector of carrier requests (alternative 9).
std::vector<std::string> vector_frames(const sim::node & n)
{
    std::vector<std::string> out;
    for (const auto & f : n.received_frames())
    {
        // 14 00, a one- or two-byte length, then the index.
        const bool short_head = f.size() > 9 && f.substr(9, 2) == "09";
        const bool long_head = f.size() > 12 && f.substr(9, 2) != "09" && f.substr(12, 2) == "09";
        if (short_head || long_head) out.push_back(f);
    }
    return out;
}

class batch_test : public kvn::test::logged_test
{
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    // The session time-out of tests that wait one out for a silent node: long enough for the healthy
    // nodes to answer well within it on a loaded two-core machine.
    static constexpr std::int64_t fault_timeout = 5;

    void start_cluster(std::size_t nodes, std::int64_t timeout = 30)
    {
        sim::cluster_options options;
        options.nodes = nodes;
        start_cluster(std::move(options), timeout);
    }

    void start_cluster(sim::cluster_options options, std::int64_t timeout = 30)
    {
        ring = std::make_unique<sim::cluster>(std::move(options));
        ASSERT_FALSE(ring->start());
        h = std::make_unique<handle>(timeout);
    }

    void connect() { ASSERT_EQ(kvn_connect(h.get(), uri_of(*ring, 0).c_str()), kvn_e_ok); }

    // Three nodes that admit only a handshake with the user "alice", and a handle holding her keys.
    void start_secure_cluster(std::int64_t timeout)
    {
        kvn::crypto::key_pair cluster_keys;
        kvn::crypto::key_pair user_keys;
        ASSERT_FALSE(cluster_keys.allocate());
        ASSERT_FALSE(user_keys.allocate());
        crypto_box_keypair(cluster_keys.public_key.data(), cluster_keys.secret_key.data());
        crypto_box_keypair(user_keys.public_key.data(), user_keys.secret_key.data());
        auto keys = std::make_shared<sim::security_keys>();
        ASSERT_FALSE(keys->cluster.public_key.assign(cluster_keys.public_key));
        ASSERT_FALSE(keys->cluster.secret_key.assign(cluster_keys.secret_key));
        ASSERT_FALSE(keys->users["alice"].assign(user_keys.public_key));
        sim::cluster_options options;
        options.nodes = 3;
        options.security = keys;
        start_cluster(std::move(options), timeout);
        if (HasFatalFailure()) return;

        const std::string cluster_text = key_text('P', cluster_keys.public_key.data());
        const std::string user_text = key_text('S', user_keys.secret_key.data());
        ASSERT_EQ(kvn_set_cluster_public_key(h.get(), cluster_text.data(), cluster_text.size()), kvn_e_ok);
        ASSERT_EQ(kvn_set_user_credentials(h.get(), "alice", 5, user_text.data(), user_text.size()), kvn_e_ok);
    }

    void TearDown() override
    {
        h.reset();
        if (ring) ring->stop();
        logged_test::TearDown();
    }

    // `per_node` entry ids owned by each node, found by hashing aliases.
    std::vector<kvn::id> keys_per_node(std::size_t per_node)
    {
        std::map<std::size_t, std::vector<kvn::id>> found;
        for (int i = 0; found.size() < ring->size() || !all_have(found, per_node); ++i)
        {
            const std::string alias = "batch.entry." + std::to_string(i);
            const kvn::id key = kvn::alias_hash(alias.c_str());
            auto & list = found[ring->owner_of(key)];
            if (list.size() < per_node) list.push_back(key);
        }
        std::vector<kvn::id> keys;
        for (std::size_t round = 0; round < per_node; ++round)
            for (auto & [node, list] : found) keys.push_back(list[round]);
        return keys;
    }

    static bool all_have(const std::map<std::size_t, std::vector<kvn::id>> & found, std::size_t n)
    {
        for (const auto & [node, list] : found)
            if (list.size() < n) return false;
        return true;
    }

    // A token over the handle's ring with one state request per key (request id = position).
    void make_token(transaction_token & token, const std::vector<kvn::id> & keys, std::uint8_t mode = 3)
    {
        ASSERT_EQ(kvn::client::make_transaction_token(token, *h, keys.front(), false, false), kvn_e_ok);
        chord::carrier_requests requests;
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            auto built = kvn::client::make_state_carrier_request(keys[i], mode, i, token.stamp);
            ASSERT_FALSE(built.error);
            requests.push_back(built.request);
            token.payload_owners.push_back(built.payload_owner);
        }
        ASSERT_FALSE(token.group_requests_by_node(0, requests, true));
    }

    // A roll-back of the keys' entries as one batch, with a recorder of its own.
    kvn::error_code commit(const std::vector<kvn::id> & keys)
    {
        transaction_token token;
        make_token(token, keys);
        if (HasFatalFailure()) return kvn::make_generic_error(EINVAL);
        return h->dispatch_carrier_batch<commit_batch_policy>(token,
                                                              std::make_shared<transaction>(h.get(), kvn::client::routing_part{}));
    }

    // A ring of three whose node 0 closed the connection of the session its pool keeps: the next
    // batch takes that session as connected. `keys` has one key per node; `accepted` is node 0's
    // count of connections so far.
    void leave_a_stale_session_pooled(std::vector<kvn::id> & keys, std::uint64_t & accepted)
    {
        start_cluster(3);
        connect();
        keys = keys_per_node(1);
        ASSERT_FALSE(commit(keys));
        ASSERT_TRUE(kvn::test::eventually([&] { return pooled(0) == 1; }));
        accepted = ring->at(0).accepted_connections();
        ring->at(0).set_fault(sim::fault::close_idle);
        ASSERT_TRUE(kvn::test::eventually([&] { return ring->at(0).open_connections() == 0; }));
        ring->at(0).set_fault(sim::fault::close_idle, false);
    }

    std::size_t pooled(std::size_t node) const
    {
        return h->broker().asynchronous_pool().idle_count(ring->at(node).listening_endpoint());
    }

    // Operations of a status-read kind, each waiting for its outcome.
    static std::vector<kvn_operation_t> operations(std::size_t n)
    {
        std::vector<kvn_operation_t> ops(n);
        for (auto & op : ops)
        {
            op = kvn_operation_t{};
            op.type = kvn_op_has_tag;
            op.error = static_cast<kvn_error_t>(0xC300FFFFu);
        }
        return ops;
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<handle> h;
};

TEST_F(batch_test, one_node_gets_the_state_request_as_these_bytes)
{
    start_cluster(1);
    connect();
    const kvn::id key{0x0807060504030201ull, 0, 0, 0x1122334455667788ull};
    transaction_token token;
    make_token(token, {key}, 3);
    auto recorder = std::make_shared<transaction>(h.get(), kvn::client::routing_part{});
    ASSERT_FALSE(h->dispatch_carrier_batch<commit_batch_policy>(token, recorder));

    const auto frames = vector_frames(ring->at(0));
    ASSERT_EQ(frames.size(), 1u);
    // Frame head, alternative 9, one request: zero target (id, 80 + address + port), the key, request
    // id 0, the zero stamp record, flags 00 00, mode 01, payload kind 05, payload 08 00 03.
    EXPECT_EQ(frames[0], "14 00 75 09 01" + repeat("00", 32) + " 80 00 00 00 00 00 00 01 02 03 04 05 06 07 08"
                             + repeat("00", 16) + " 88 77 66 55 44 33 22 11 00 00 00" + repeat("00", 32)
                             + " 00 00 00 01 05 03 08 00 03");
    // The single-node path empties the group it sent.
    EXPECT_TRUE(kvn::client::find_node_group(token, ring->at(0).id())->requests.empty());
    ASSERT_EQ(recorder->pending_entries().size(), 1u);
    EXPECT_EQ(recorder->pending_entries().front(), key);
    const auto states = ring->transaction_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, 3);
}

TEST_F(batch_test, a_batch_over_three_nodes_sends_one_vector_to_each_owner)
{
    start_cluster(3);
    connect();
    const auto keys = keys_per_node(3);
    ASSERT_EQ(keys.size(), 9u);
    transaction_token token;
    make_token(token, keys, 2);
    EXPECT_EQ(token.target, ring->at(0).info());
    auto recorder = std::make_shared<transaction>(h.get(), kvn::client::routing_part{});
    ASSERT_FALSE(h->dispatch_carrier_batch<commit_batch_policy>(token, recorder));

    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const auto frames = vector_frames(ring->at(i));
        ASSERT_EQ(frames.size(), 1u);
        // A frame of 347 bytes (DB 02): alternative 9, three requests of 115 bytes.
        EXPECT_EQ(frames[0].substr(0, 20), "14 00 DB 02 09 03 00");
    }
    const auto states = ring->transaction_states();
    ASSERT_EQ(states.size(), 9u);
    for (const auto & s : states)
    {
        EXPECT_EQ(s.node, ring->owner_of(s.key));
        EXPECT_EQ(keys.at(s.request_id), s.key);
        EXPECT_EQ(s.state, 2);
    }
    EXPECT_EQ(recorder->pending_entries().size(), 9u);
    // Every session goes back to the asynchronous pool (once its completion has returned, which may
    // be after the waiting thread woke up).
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(kvn::test::eventually([&] { return pooled(i) == 1; })) << i;
}

TEST_F(batch_test, requests_that_all_belong_to_one_node_of_three_still_go_the_grouped_way)
{
    start_cluster(3);
    connect();
    const auto keys = keys_per_node(2);
    std::vector<kvn::id> on_node_1;
    for (const auto & k : keys)
        if (ring->owner_of(k) == 1) on_node_1.push_back(k);
    ASSERT_FALSE(commit(on_node_1));
    EXPECT_TRUE(kvn::test::eventually([&] { return pooled(1) == 1; }));
    EXPECT_TRUE(vector_frames(ring->at(0)).empty());
    EXPECT_TRUE(vector_frames(ring->at(2)).empty());
}

// Sixty replies each naming their 32-byte node id make a reply frame of more than 1500 bytes: it
// comes in over several receives into one buffer grown to the frame's size.
TEST_F(batch_test, a_reply_frame_longer_than_the_first_receive_is_read_whole)
{
    start_cluster(3);
    connect();
    std::vector<kvn::id> on_node_1;
    for (const auto & k : keys_per_node(60))
        if (ring->owner_of(k) == 1) on_node_1.push_back(k);
    ASSERT_EQ(on_node_1.size(), 60u);
    transaction_token token;
    make_token(token, on_node_1);
    auto ops = operations(on_node_1.size());
    auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
    ASSERT_FALSE(h->dispatch_carrier_batch<update_results_batch_policy>(token, data));
    for (const auto & op : ops) EXPECT_EQ(op.error, kvn_e_ok);
    EXPECT_EQ(ring->transaction_states().size(), 60u);
}

// A node that does not answer in time: its own error, the others' results, the caller free again.
TEST_F(batch_test, a_silent_or_slow_node_times_out_while_the_others_answer)
{
    struct fault_case
    {
        const char * name;
        void (*misbehave)(sim::node &);
    };
    const fault_case cases[] = {
        {"silent", [](sim::node & n) { n.set_fault(sim::fault::silent); }},
        {"slow", [](sim::node & n) { n.set_reply_delay(std::chrono::seconds(30)); }},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.name);
        start_cluster(3, fault_timeout);
        connect();
        const auto keys = keys_per_node(2);
        transaction_token token;
        make_token(token, keys);
        c.misbehave(ring->at(1));

        auto ops = operations(keys.size());
        auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
        const auto began = clock_type::now();
        const kvn::error_code ec = h->dispatch_carrier_batch<update_results_batch_policy>(token, data);
        // Far below the 30 s the node holds its reply.
        EXPECT_LT(clock_type::now() - began, std::chrono::seconds(20));
        EXPECT_EQ(api(ec), kvn_e_timeout) << ec.message();
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            // Node 1's operations keep their initial error: a node's failure in the grouped path is
            // only the batch's result.
            EXPECT_EQ(ops[i].error, ring->owner_of(keys[i]) == 1 ? 0xC300FFFFu : kvn_e_ok) << i;
        }
        TearDown();
    }
}

// Short vectors, wrong kinds and cut-off replies fail the node's part as a whole.
TEST_F(batch_test, a_node_that_misanswers_fails_its_part_of_a_grouped_batch)
{
    struct fault_case
    {
        sim::fault fault;
        kvn::error_code error;
    };
    const fault_case cases[] = {
        {sim::fault::short_vector, kvn::error_code(5, network_category())},
        {sim::fault::wrong_alternative, kvn::error_code(4, chord_category())},
        {sim::fault::close_mid_reply, kvn::error_code(3, network_category())},
        {sim::fault::close_after_request, kvn::error_code(3, network_category())},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(static_cast<unsigned>(c.fault));
        start_cluster(3);
        connect();
        const auto keys = keys_per_node(2);
        transaction_token token;
        make_token(token, keys);
        ring->at(2).set_fault(c.fault);
        auto ops = operations(keys.size());
        auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
        EXPECT_EQ(h->dispatch_carrier_batch<update_results_batch_policy>(token, data), c.error);
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(ops[i].error, ring->owner_of(keys[i]) == 2 ? 0xC300FFFFu : kvn_e_ok) << i;
        // The failed session does not go back to the pool.
        EXPECT_EQ(h->broker().asynchronous_pool().idle_count(ring->at(2).listening_endpoint()), 0u);
        TearDown();
    }
}

TEST_F(batch_test, a_single_node_that_misanswers_fails_the_batch_and_its_operations)
{
    start();
    struct fault_case
    {
        sim::fault fault;
        kvn::error_code error;
        const char * line;
    };
    const fault_case cases[] = {
        {sim::fault::short_vector, kvn::error_code(4, chord_category()), "got a reply count of 2 and expected a count of 3"},
        {sim::fault::wrong_alternative, kvn::error_code(4, chord_category()), "error did not get a batched carrier reply"},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(static_cast<unsigned>(c.fault));
        start_cluster(1);
        connect();
        const kvn::id keys[] = {kvn::alias_hash("a"), kvn::alias_hash("b"), kvn::alias_hash("c")};
        transaction_token token;
        make_token(token, {keys[0], keys[1], keys[2]});
        ring->at(0).set_fault(c.fault);
        auto ops = operations(3);
        auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
        EXPECT_EQ(h->dispatch_carrier_batch<update_results_batch_policy>(token, data), c.error);
        for (const auto & op : ops) EXPECT_EQ(op.error, kvn_e_invalid_reply);
        EXPECT_EQ(lines_about(c.line).size(), 1u);
        h.reset();
        ring->stop();
    }
}

// A session taken from the pool whose connection the node closed meanwhile: the batch goes out once
// more on a new session, and a replay that fails too is reported, not replayed again.
TEST_F(batch_test, a_reused_session_that_the_node_closed_is_replayed_once_on_a_new_one)
{
    start();
    struct replay_case
    {
        bool replay_fails;
        kvn::error_code error;
        std::size_t replay_error_lines;
    };
    const replay_case cases[] = {
        {false, kvn::error_code{}, 0},
        {true, kvn::error_code(3, network_category()), 1},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.replay_fails);
        std::vector<kvn::id> keys;
        std::uint64_t accepted = 0;
        leave_a_stale_session_pooled(keys, accepted);
        if (HasFatalFailure()) return;
        if (c.replay_fails) ring->at(0).set_fault(sim::fault::close_after_request);

        EXPECT_EQ(commit(keys), c.error);
        EXPECT_EQ(ring->at(0).accepted_connections(), accepted + 1);
        EXPECT_EQ(lines_about("because we got an error (replay)").size(), c.replay_error_lines);
        if (!c.replay_fails)
        {
            // The first session is the one offered back.
            EXPECT_TRUE(kvn::test::eventually([&] { return pooled(0) == 1; }));
            EXPECT_TRUE(lines_about("did not return client grouped requests on ring because we got an error").empty());
        }
        h.reset();
        ring->stop();
    }
}

// Giving a node up closes the session its exchange runs on by then: after a replay that is the new
// one, so the exchange ends with the time-out at once instead of running on to the replay's own
// deadline (30 s here) while the waiter gives it up.
TEST_F(batch_test, giving_up_on_a_replayed_exchange_closes_the_session_it_runs_on)
{
    start();
    std::vector<kvn::id> keys;
    std::uint64_t accepted = 0;
    leave_a_stale_session_pooled(keys, accepted);
    if (HasFatalFailure()) return;
    ring->at(0).set_fault(sim::fault::silent);

    transaction_token token;
    make_token(token, keys);
    kvn::client::node_group * group = kvn::client::find_node_group(token, ring->at(0).id());
    ASSERT_NE(group, nullptr);
    auto & b = h->broker();
    kvn::error_code taken;
    auto session = b.take_client(ring->at(0).listening_endpoint(), "grouped requests on ring", taken);
    ASSERT_TRUE(session) << taken.message();
    auto recorder = std::make_shared<transaction>(h.get(), kvn::client::routing_part{});
    auto c = kvn::client::make_node_request_batch_completion<commit_batch_policy>(session, recorder, &group->requests,
                                                                                  b.multiplexer().context());
    kvn::buffer_deque owners(token.payload_owners.begin(), token.payload_owners.end());
    kvn::client::async_send_on_client(
        b, session, kvn::client::make_async_query<commit_batch_policy>(chord::chord_message(group->requests), owners, c));
    session.reset();
    // The replay is on its way: the silent node has read its vector on a new connection.
    ASSERT_TRUE(kvn::test::eventually([&] {
        return ring->at(0).accepted_connections() == accepted + 1 && vector_frames(ring->at(0)).size() == 2;
    }));

    std::vector<kvn::error_code> results;
    kvn::client::wait_for_node_requests<commit_batch_policy>({c}, results, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(api(results[0]), kvn_e_timeout) << results[0].message();
    EXPECT_TRUE(lines_about("gave up waiting").empty());
    EXPECT_EQ(lines_about("because we got an error (replay)").size(), 1u);
    EXPECT_TRUE(recorder->pending_entries().empty());
}

TEST_F(batch_test, the_asynchronous_path_runs_the_handshake_with_a_secure_cluster)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start_secure_cluster(30);
    connect();

    auto handshakes = [&](std::size_t i) {
        std::size_t n = 0;
        // A raw 248-byte string: the handshake request.
        for (const auto & f : ring->at(i).received_frames()) n += f.rfind("14 00 FA 01 F8 01", 0) == 0 ? 1 : 0;
        return n;
    };
    std::size_t before[3];
    for (std::size_t i = 0; i < 3; ++i) before[i] = handshakes(i);

    const auto ids = keys_per_node(1);
    transaction_token token;
    make_token(token, ids);
    ASSERT_FALSE(h->dispatch_carrier_batch<commit_batch_policy>(token, std::make_shared<transaction>(h.get(),
                                                                                                    kvn::client::routing_part{})));
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        // Each asynchronous session opened with its own handshake, then sent its vector plain.
        EXPECT_EQ(handshakes(i), before[i] + 1);
        const auto frames = vector_frames(ring->at(i));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].substr(0, 14), "14 00 75 09 01");
    }
    EXPECT_EQ(ring->transaction_states().size(), 3u);
}

// Nodes that refuse the user end the connection during the handshake: every node's part fails with
// that error, no batch is sent and no session is pooled.
TEST_F(batch_test, a_handshake_the_nodes_refuse_fails_the_batch_on_the_asynchronous_path)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start();
    start_secure_cluster(30);
    connect();
    const auto ids = keys_per_node(1);
    transaction_token token;
    make_token(token, ids);
    kvn::crypto::key_pair stranger;
    ASSERT_FALSE(stranger.allocate());
    crypto_box_keypair(stranger.public_key.data(), stranger.secret_key.data());
    const std::string secret = key_text('S', stranger.secret_key.data());
    ASSERT_EQ(kvn_set_user_credentials(h.get(), "mallory", 7, secret.data(), secret.size()), kvn_e_ok);

    auto recorder = std::make_shared<transaction>(h.get(), kvn::client::routing_part{});
    EXPECT_EQ(h->dispatch_carrier_batch<commit_batch_policy>(token, recorder), kvn::error_code(3, network_category()));
    EXPECT_EQ(lines_about("did not return client grouped requests on ring because we could not receive the data").size(),
              3u);
    EXPECT_TRUE(ring->transaction_states().empty());
    EXPECT_TRUE(recorder->pending_entries().empty());
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(vector_frames(ring->at(i)).empty()) << i;
        EXPECT_EQ(pooled(i), 0u) << i;
    }
}

// A node that reads the handshake request and never answers it: the handshake's own deadline ends
// the node's exchange with the time-out (the waiter does not have to give it up), the others commit.
TEST_F(batch_test, a_node_silent_during_the_asynchronous_handshake_times_out_alone)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start();
    start_secure_cluster(fault_timeout);
    connect();
    const auto ids = keys_per_node(1);
    transaction_token token;
    make_token(token, ids);
    ring->at(1).set_fault(sim::fault::silent);
    auto recorder = std::make_shared<transaction>(h.get(), kvn::client::routing_part{});
    const kvn::error_code ec = h->dispatch_carrier_batch<commit_batch_policy>(token, recorder);
    EXPECT_EQ(api(ec), kvn_e_timeout) << ec.message();
    EXPECT_TRUE(lines_about("gave up waiting").empty());
    EXPECT_EQ(lines_about("did not return client grouped requests on ring because we could not receive the data").size(),
              1u);
    std::set<std::size_t> answered;
    for (const auto & s : ring->transaction_states()) answered.insert(s.node);
    EXPECT_EQ(answered, (std::set<std::size_t>{0, 2}));
    EXPECT_EQ(recorder->pending_entries().size(), 2u);
}

// The caller's thread is free again while a node's exchange may still be under way (here the
// multiplexer is held up between the handshake and the send of the batch until the call has given
// every node up): the state requests' payloads go on living with the exchange that sends them. The
// caller's thread then makes payloads of the other state, which would take the place of freed ones.
TEST_F(batch_test, a_transaction_end_given_up_leaves_its_payloads_to_the_late_exchange)
{
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "AES-256-GCM is not available on this processor";
    start_secure_cluster(fault_timeout);
    connect();
    const auto keys = keys_per_node(1);
    transaction_token token;
    ASSERT_EQ(kvn::client::make_transaction_token(token, *h, keys.front(), false, false), kvn_e_ok);
    auto handshakes = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < ring->size(); ++i)
            for (const auto & f : ring->at(i).received_frames()) n += f.rfind("14 00 FA 01 F8 01", 0) == 0 ? 1 : 0;
        return n;
    };
    const std::size_t before = handshakes();
    // The handshake replies come late enough for the keys to be held before any is checked.
    for (std::size_t i = 0; i < ring->size(); ++i) ring->at(i).set_reply_delay(std::chrono::milliseconds(500));

    std::unique_lock keys_held(h->credentials().keys_mutex, std::defer_lock);
    kvn_error_t ended = kvn_e_ok;
    std::vector<kvn::client::serialized_request> commits;
    std::thread caller([&] {
        ended = kvn::client::commit_operations(*h, token.routing(), std::span<const kvn::id>(keys), transaction::rolled_back);
        for (int i = 0; i < 64; ++i) commits.push_back(kvn::client::make_state_request_payload(transaction::committed));
    });
    ASSERT_TRUE(kvn::test::eventually([&] { return handshakes() == before + ring->size(); }));
    // Checking a handshake reply needs the keys: the multiplexer stops there until they are let go.
    keys_held.lock();
    caller.join();
    EXPECT_EQ(ended, kvn_e_transaction_partial_failure);
    keys_held.unlock();
    // At least the exchange held up inside its handshake goes on to send its batch.
    EXPECT_TRUE(kvn::test::eventually([&] { return !ring->transaction_states().empty(); }));
    for (const auto & s : ring->transaction_states()) EXPECT_EQ(s.state, 3);
}

TEST_F(batch_test, a_roll_back_with_one_failing_node_keeps_the_transaction_open)
{
    start();
    start_cluster(3);
    connect();
    const auto keys = keys_per_node(2);
    transaction_token token;
    ASSERT_EQ(kvn::client::make_transaction_token(token, *h, keys.front(), false, true), kvn_e_ok);
    EXPECT_NE(token.stamp.id, kvn::id{});
    EXPECT_TRUE(token.stamp.value_a != 0 || token.stamp.value_b != 0);

    transaction t(h.get(), token.routing());
    for (const auto & k : keys) t.add_pending_entry(k);
    t.add_pending_entry(keys.front()); // no duplicates
    ASSERT_EQ(t.pending_entries().size(), keys.size());

    // A commit without changes is refused before anything is sent.
    EXPECT_EQ(t.set_state(transaction::committed), kvn_e_invalid_argument);
    EXPECT_TRUE(ring->transaction_states().empty());

    ring->at(2).set_fault(sim::fault::close_after_request);
    EXPECT_EQ(t.set_state(transaction::rolled_back), kvn_e_transaction_partial_failure);
    EXPECT_EQ(t.state(), transaction::open);
    EXPECT_EQ(lines_about("cannot set transaction state: error").size(), 1u);

    ring->at(2).clear_faults();
    ring->clear_transaction_states();
    ASSERT_EQ(t.set_state(transaction::rolled_back), kvn_e_ok);
    EXPECT_EQ(t.state(), transaction::rolled_back);
    auto states = ring->transaction_states();
    ASSERT_EQ(states.size(), keys.size());
    for (const auto & s : states)
    {
        EXPECT_EQ(keys.at(s.request_id), s.key);
        EXPECT_EQ(s.stamp.id, token.stamp.id);
        EXPECT_EQ(s.stamp.value_a, token.stamp.value_a);
        EXPECT_EQ(s.state, 3);
    }
    // Ended: no more traffic.
    ring->clear_transaction_states();
    EXPECT_EQ(t.set_state(transaction::rolled_back), kvn_e_ok);
    EXPECT_TRUE(ring->transaction_states().empty());
}

TEST_F(batch_test, ending_a_transaction_without_entries_needs_a_ring_but_sends_nothing)
{
    start_cluster(3);
    connect();
    transaction_token token;
    ASSERT_EQ(kvn::client::make_transaction_token(token, *h, kvn::alias_hash("x"), false, false), kvn_e_ok);
    EXPECT_EQ(token.stamp, kvn::uuid{});
    EXPECT_EQ(token.target, ring->at(0).info());
    {
        transaction with_ring(h.get(), token.routing());
        EXPECT_EQ(with_ring.set_state(transaction::rolled_back), kvn_e_ok);
    }
    transaction without_ring(h.get(), kvn::client::routing_part{});
    EXPECT_EQ(without_ring.set_state(transaction::rolled_back), kvn_e_unstable_cluster);
    EXPECT_EQ(without_ring.state(), transaction::open);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(vector_frames(ring->at(i)).empty());
}

TEST_F(batch_test, a_session_that_cannot_be_taken_cancels_what_was_sent)
{
    start_cluster(3);
    connect();
    const auto keys = keys_per_node(1);
    transaction_token token;
    make_token(token, keys);
    // The second target in any order has an endpoint no session can be made for.
    for (auto & a : token.nodes)
        if (a.center.id == ring->at(1).id()) a.center.endpoint = kvn::serialization::endpoint{};
    auto ops = operations(keys.size());
    auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
    const kvn::error_code ec = h->dispatch_carrier_batch<update_results_batch_policy>(token, data);
    EXPECT_EQ(api(ec), kvn_e_invalid_argument) << ec.message();
    for (const auto & op : ops) EXPECT_EQ(op.error, kvn_e_invalid_argument);
}

// One handle shared by several threads, as the bridge's workers share it: every batch is answered.
TEST_F(batch_test, threads_sharing_one_handle_each_get_their_whole_batch)
{
    start_cluster(3);
    connect();
    const auto keys = keys_per_node(3);
    constexpr int threads = 8;
    constexpr int rounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r)
            {
                transaction_token token;
                if (kvn::client::make_transaction_token(token, *h, keys.front(), false, false) != kvn_e_ok)
                {
                    ++failures;
                    continue;
                }
                chord::carrier_requests requests;
                for (std::size_t i = 0; i < keys.size(); ++i)
                {
                    auto built = kvn::client::make_state_carrier_request(keys[i], 3, i, token.stamp);
                    requests.push_back(built.request);
                    token.payload_owners.push_back(built.payload_owner);
                }
                auto ops = operations(keys.size());
                auto data = std::make_shared<update_results_data>(update_results_data{&h->tracker(), ops.data(), ops.size()});
                if (token.group_requests_by_node(0, requests, true)
                    || h->dispatch_carrier_batch<update_results_batch_policy>(token, data))
                {
                    ++failures;
                    continue;
                }
                for (const auto & op : ops)
                    if (op.error != kvn_e_ok) ++failures;
            }
        });
    }
    for (auto & w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ring->transaction_states().size(), static_cast<std::size_t>(threads * rounds) * keys.size());
}

// One has-tag operation not answered yet, and the completion of a one-request batch that reads the
// node's replies into it.
struct one_operation
{
    static constexpr std::uint32_t unanswered = 0xC300FFFFu;

    explicit one_operation(boost::asio::io_context & io)
        : ops(1)
        , data(std::make_shared<update_results_data>(update_results_data{&results, ops.data(), 1}))
        , requests(1)
        , completion(kvn::client::make_node_request_batch_completion<update_results_batch_policy>(nullptr, data,
                                                                                                  &requests, io))
    {
        ops[0].type = kvn_op_has_tag;
        ops[0].error = static_cast<kvn_error_t>(unanswered);
    }

    // The node's successful reply to the request of the id, in the reply slot.
    void reply_to(std::uint64_t request_id)
    {
        chord::carrier_replies replies(1);
        replies[0].request_id = request_id;
        replies[0].result.error = kvn::make_generic_error(0);
        *completion->reply_slot() = chord::chord_message(replies);
    }

    std::vector<kvn_operation_t> ops;
    kvn::client::tracker results;
    std::shared_ptr<update_results_data> data;
    chord::carrier_requests requests;
    std::shared_ptr<kvn::client::node_request_batch_completion<update_results_batch_policy>> completion;
};

// Without an event loop nothing answers: the wait ends by itself, and a completion that runs
// afterwards writes nothing into the caller's operations.
TEST(node_batch_completion, a_node_given_up_is_left_alone_by_its_late_reply)
{
    boost::asio::io_context io; // never run while the wait lasts
    one_operation batch(io);
    std::vector<kvn::error_code> out;
    kvn::client::wait_for_node_requests<update_results_batch_policy>({batch.completion}, out, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(api(out[0]), kvn_e_timeout);

    batch.reply_to(0);
    (void)batch.completion->on_reply(kvn::operation_result(kvn::shared_buffer{}));
    io.run();
    EXPECT_EQ(batch.ops[0].error, one_operation::unanswered);
}

// The multiplexer thread carries every exchange of a handle: it only keeps a node's replies, and the
// thread waiting for the batch folds them into the caller's data as it takes the node's outcome, its
// step's error included. So the folding of a large reply holds up no other request of the handle.
TEST(node_batch_completion, replies_are_folded_in_by_the_thread_that_waits_for_them)
{
    boost::asio::io_context io;
    const struct
    {
        std::uint64_t request_id;
        kvn::error_code outcome;
        std::uint32_t op_error;
    } cases[] = {
        {0, {}, kvn_e_ok},
        // A reply to no request of the batch: the step refuses it.
        {5, kvn::make_generic_error(EINVAL), one_operation::unanswered},
    };
    for (const auto & fold : cases)
    {
        SCOPED_TRACE(fold.request_id);
        one_operation batch(io);
        batch.reply_to(fold.request_id);
        std::thread multiplexer(
            [&] { EXPECT_FALSE(batch.completion->on_reply(kvn::operation_result(kvn::shared_buffer{}))); });
        multiplexer.join();
        EXPECT_EQ(batch.ops[0].error, one_operation::unanswered) << "written by the thread that carries the exchange";

        std::vector<kvn::error_code> out;
        kvn::client::wait_for_node_requests<update_results_batch_policy>({batch.completion}, out, 30);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], fold.outcome);
        EXPECT_EQ(batch.ops[0].error, fold.op_error);
    }
}

TEST(node_batch_completion, replies_of_the_wrong_count_or_kind_fulfil_the_promise_with_their_error)
{
    boost::asio::io_context io;
    chord::carrier_requests requests(3);
    auto recorder = std::make_shared<transaction>(nullptr, kvn::client::routing_part{});
    struct reply_case
    {
        chord::chord_message reply;
        kvn::error_code error;
        kvn_error_t code;
    };
    chord::chord_carrier_reply failed;
    failed.result.error = kvn::error_code(1, kernel_category());
    const reply_case cases[] = {
        {chord::chord_message(chord::carrier_replies(2)), kvn::error_code(5, network_category()),
         kvn::client::to_api_error(kvn::error_code(5, network_category()), kvn_e_origin_system_remote)},
        {chord::chord_message(failed), failed.result.error, api(failed.result.error)},
        // One reply without an error for three requests: two results would be missing.
        {chord::chord_message(chord::chord_carrier_reply{}), kvn::error_code(4, chord_category()), kvn_e_invalid_reply},
        {chord::chord_message(chord::arc{}), kvn::error_code(4, chord_category()), kvn_e_invalid_reply},
    };
    for (const auto & rc : cases)
    {
        auto c = kvn::client::make_node_request_batch_completion<commit_batch_policy>(nullptr, recorder, &requests, io);
        *c->reply_slot() = rc.reply;
        EXPECT_EQ(c->on_reply(kvn::operation_result(kvn::shared_buffer{})), rc.error);
        const auto detail = c->future().get();
        EXPECT_EQ(detail.error, rc.error);
        EXPECT_EQ(detail.api_code, rc.code);
    }
    // An error with no reply leaves the slot as it was made.
    auto c = kvn::client::make_node_request_batch_completion<commit_batch_policy>(nullptr, recorder, &requests, io);
    EXPECT_EQ(c->on_reply(kvn::operation_result(kvn::make_system_error(ECONNREFUSED))), kvn::make_system_error(ECONNREFUSED));
    EXPECT_EQ(c->future().get().api_code, kvn_e_connection_refused);
    EXPECT_EQ(c->reply_slot()->index(), 0u);
    EXPECT_TRUE(recorder->pending_entries().empty());
}

TEST(batch_shuffle, alike_generators_shuffle_alike_and_successive_draws_vary_the_order)
{
    std::vector<chord::node_info> nodes(5);
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id.w0 = i;
    auto lcg = [](std::uint64_t seed) {
        return [x = seed]() mutable { return x = x * 214013u + 2531011u; };
    };
    auto a = nodes;
    auto b = nodes;
    auto ga = lcg(42);
    auto gb = lcg(42);
    kvn::client::shuffle_nodes(a, ga);
    kvn::client::shuffle_nodes(b, gb);
    EXPECT_EQ(a, b);
    std::set<std::vector<std::uint64_t>> orders;
    for (int round = 0; round < 20; ++round)
    {
        auto c = nodes;
        kvn::client::shuffle_nodes(c, ga);
        std::vector<std::uint64_t> order;
        for (const auto & n : c) order.push_back(n.id.w0);
        std::vector<std::uint64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
        orders.insert(order);
    }
    EXPECT_GT(orders.size(), 1u);
}

} // namespace
