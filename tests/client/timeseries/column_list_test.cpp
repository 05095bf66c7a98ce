// The column list of a time-series table: its reply reader over literal payloads, and the request
// end to end against simulated rings of one and three nodes.

#include "kvn/alias.hpp"
#include "kvn/client/timeseries/column_list.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/simcluster/cluster.hpp"

#include "../../foundation/log_capture.hpp"
#include "../ring_support.hpp"

#include "../../simcluster/raw_client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace chord = kvn::chord;
namespace ser = kvn::serialization;
namespace sim = kvn::simcluster;
using namespace kvn::client;

using kvn::test::from_hex;

std::string text_of(ser::const_range r) { return std::string(reinterpret_cast<const char *>(r.data()), r.size()); }

// "name/type/value" per column, after the two numbers.
std::string describe(const column_list_payload & p)
{
    std::string out = std::to_string(p.first_number) + " " + std::to_string(p.series_value) + ":";
    for (const auto & c : p.columns)
    {
        std::string name = text_of(c.name);
        for (char & ch : name)
            if (ch == '\0') ch = '0';
        out += " " + name + "/" + std::to_string(c.type) + "/" + std::to_string(c.column_value);
    }
    return out;
}

TEST(column_list_reply, literal_payloads)
{
    struct row
    {
        const char * payload;
        int error; // serialization value, 0 for success
        const char * decoded;
    };
    const row rows[] = {
        // The names keep their NUL (shown as 0): the caller drops it.
        {"00 01 02 02 78 00 00 01 03 62 63 00 03 AC 02", 0, "0 1: x0/0/1 bc0/3/300"},
        {"07 05 00", 0, "7 5:"},
        // The type byte is kept as received.
        {"00 00 01 02 78 00 09 00", 0, "0 0: x0/9/0"},
        // A name of length zero, and a name without its NUL, are no names.
        {"00 01 01 00 00 01 00", 3, nullptr},
        {"00 01 01 01 78 00 01", 3, nullptr},
        {"00 01 01 02 78 79 00 01", 3, nullptr},
        // Ends inside a varint, a name longer than what is left, no type byte, no column value.
        {"80", 2, nullptr},
        {"00 01 01 05 78 00", 2, nullptr},
        {"00 01 01 02 78 00", 2, nullptr},
        {"00 01 01 02 78 00 00", 2, nullptr},
        {"00 01 01 02 78 00 00 80", 2, nullptr},
        {"", 2, nullptr},
    };
    for (const row & r : rows)
    {
        SCOPED_TRACE(r.payload);
        const std::vector<std::uint8_t> bytes = from_hex(r.payload);
        ser::input_range in(bytes);
        column_list_payload p;
        const kvn::error_code ec = read_column_list_reply(in, p);
        if (r.error == 0)
        {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(describe(p), r.decoded);
            EXPECT_TRUE(in.empty());
        }
        else
        {
            EXPECT_EQ(ec, ser::make_error(static_cast<ser::errc>(r.error)));
        }
    }
}

TEST(column_list_reply, a_count_beyond_the_bytes_left_is_refused_before_the_vector_is_sized)
{
    std::vector<std::uint8_t> bytes = from_hex("00 01 E8 07");
    bytes.resize(4 + 50, 0x01);
    ser::input_range in(bytes);
    column_list_payload p;
    EXPECT_EQ(read_column_list_reply(in, p), ser::make_error(ser::errc::unexpected_end));
    EXPECT_EQ(p.columns.capacity(), 0u);
}

// The ring holds table "weather" (columns temp double, note blob, hits int64, at timestamp).
class column_list : public kvn::test::logged_test, public ::testing::WithParamInterface<std::size_t>
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        start();
        ring = std::make_unique<sim::cluster>(GetParam());
        table = ring->time_series().create_table("weather", {{"temp", 0}, {"note", 1}, {"hits", 2}, {"at", 3}}, 3600);
        ASSERT_FALSE(ring->start());
        h = std::make_unique<handle>(10);
        ASSERT_EQ(kvn_connect(h.get(), kvn::test::uri_of(*ring, 0).c_str()), kvn_e_ok);
    }

    void TearDown() override
    {
        h.reset();
        ring->stop();
        logged_test::TearDown();
    }

    kvn_error_t run(column_list_reply & reply, const kvn::id & key) { return h->run_column_list_request(reply, {*h, key}); }

    std::size_t arc_count()
    {
        node_directory::mutex_type::scoped_lock lock(h->directory().mutex(), false);
        return h->directory().arcs().size();
    }

    // Every carrier request of the ring is answered by `answer`, given the number of carrier
    // requests answered before.
    void answer_with(std::function<chord::chord_message(sim::request_context &, int)> answer)
    {
        ring->set_chord_handler(chord::message_index::carrier_request,
                                [answer, n = std::make_shared<std::atomic<int>>(0)](sim::request_context & c,
                                                                                    const chord::chord_message &) {
                                    return answer(c, (*n)++);
                                });
    }

    // A carrier reply holding the payload.
    static chord::chord_message payload_reply(sim::request_context & c, const std::string & payload_hex)
    {
        chord::chord_carrier_reply r;
        r.result.content = c.storage.keep(from_hex(payload_hex));
        return chord::chord_message(r);
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<handle> h;
    kvn::id table{};
};

std::string id_hex(const kvn::id & id)
{
    std::vector<std::uint8_t> bytes(32);
    const std::uint64_t words[4] = {id.w0, id.w1, id.w2, id.w3};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 8; ++b) bytes[w * 8 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    return sim::to_hex(bytes);
}

TEST_P(column_list, lists_the_tables_columns_from_the_node_that_owns_it)
{
    const std::size_t owner = ring->owner_of(table);
    for (std::size_t i = 0; i < ring->size(); ++i) ring->at(i).clear_received_frames();

    column_list_reply reply;
    ASSERT_EQ(run(reply, table), kvn_e_ok);
    // The store lists its columns in creation order; the names keep their NUL.
    EXPECT_EQ(describe(reply.payload), "0 1: temp0/0/1 note0/1/2 hits0/2/3 at0/3/4");
    ASSERT_NE(reply.buffer, nullptr);
    EXPECT_EQ(reply.header.target.id, ring->at(owner).id());

    // The request: a carrier request (08) to the owner (its id, then 127.0.0.1 and its port), the
    // table's id as key, request number 0, no transaction, flags 0, the flag byte 1, class 2 and
    // the two bytes 75 00.
    const auto port = ring->at(owner).listening_endpoint().port();
    const std::string expected = "14 00 73 08 " + id_hex(ring->at(owner).id()) + " 80 01 00 00 7F "
                                 + sim::to_hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(port & 0xFF),
                                                                         static_cast<std::uint8_t>(port >> 8)})
                                 + " " + id_hex(table) + " 00" + kvn::test::repeat("00", 35) + " 00 00 01 02 02 75 00";
    std::vector<std::string> carried;
    for (const auto & f : ring->at(owner).received_frames())
        if (f.size() > 11 && f.compare(9, 2, "08") == 0) carried.push_back(f);
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0], expected);
}

TEST_P(column_list, error_codes)
{
    column_list_reply reply;
    EXPECT_EQ(run(reply, kvn::alias_hash(std::string("no such table"))), kvn_e_alias_not_found);
    ring->set_series_fault(table, sim::series_fault::refuse);
    EXPECT_EQ(run(reply, table), kvn_e_access_denied);
    EXPECT_NE(reply.buffer, nullptr) << "a carrier reply with an error still hands its buffer over";
    ring->set_series_fault(table, sim::series_fault::none);

    handle fresh(5);
    EXPECT_EQ(fresh.run_column_list_request(reply, {fresh, table}), kvn_e_not_connected);

    alignas(handle) unsigned char storage[sizeof(handle)];
    auto * gone = new (storage) handle(5);
    gone->~handle();
    EXPECT_EQ(gone->run_column_list_request(reply, {*gone, table}), kvn_e_invalid_handle);
}

TEST_P(column_list, replies_that_do_not_decode_are_invalid)
{
    struct row
    {
        const char * payload;
        kvn_error_t code;
        const char * decoded;
    };
    const row rows[] = {
        {"", kvn_e_invalid_reply, nullptr},
        {"00 04 00", kvn_e_ok, "0 4:"},
        {"00 04 01 02 78 00 02 05", kvn_e_ok, "0 4: x0/2/5"},
        {"00 04 01 00 02 05 06", kvn_e_invalid_reply, nullptr},
        {"00 04 01 01 78 02 05", kvn_e_invalid_reply, nullptr},
        {"00 04 05 02 78 00 02", kvn_e_invalid_reply, nullptr},
    };
    for (const row & r : rows)
    {
        SCOPED_TRACE(r.payload);
        answer_with([&r](sim::request_context & c, int) { return payload_reply(c, r.payload); });
        column_list_reply reply;
        EXPECT_EQ(run(reply, table), r.code);
        if (r.decoded != nullptr)
        {
            EXPECT_EQ(describe(reply.payload), r.decoded);
        }
    }
}

TEST_P(column_list, a_request_sent_to_the_wrong_node_twice_reaches_the_owner_on_the_third_attempt)
{
    answer_with([](sim::request_context & c, int n) {
        if (n < 2) return chord::chord_message(c.self.arc());
        return payload_reply(c, "00 09 01 02 79 00 03 07");
    });
    column_list_reply reply;
    ASSERT_EQ(run(reply, table), kvn_e_ok);
    EXPECT_EQ(describe(reply.payload), "0 9: y0/3/7");

    answer_with([](sim::request_context & c, int) { return chord::chord_message(c.self.arc()); });
    EXPECT_EQ(run(reply, table), kvn_e_unstable_cluster);
}

TEST_P(column_list, answers_of_another_kind)
{
    // A bare result where a carrier reply is due: the node and the client no longer agree, so the
    // ring is forgotten.
    answer_with([](sim::request_context &, int) { return chord::chord_message(kvn::protocol::result{}); });
    column_list_reply reply;
    EXPECT_EQ(run(reply, table), kvn_e_invalid_reply);
    EXPECT_EQ(lines_about("got an unexpected result from a carrier request").size(), 1u);
    EXPECT_EQ(arc_count(), 0u);
    EXPECT_EQ(reply.buffer, nullptr);

    // Any other alternative is logged and drops the node.
    ASSERT_EQ(h->reconnect(), kvn_e_ok);
    answer_with([](sim::request_context &, int) { return chord::chord_message(kvn::uuid{1, 2, {}, 3}); });
    EXPECT_EQ(run(reply, table), kvn_e_invalid_reply);
    EXPECT_EQ(lines_about("unexpected answer from").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(rings, column_list, ::testing::Values(1, 3),
                         [](const auto & info) { return std::to_string(info.param) + "_nodes"; });

} // namespace
