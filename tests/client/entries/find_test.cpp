// Tag links, prefix counting and listing over the ring, and id translation, against simulated
// rings of one and three nodes.

#include "kvn/alias.hpp"
#include "../ring_support.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/entries/find.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/serialization/errors.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/util/error_category.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::client::find_result;

TEST(tag_links, link_and_prefix_have_this_text)
{
    const kvn::id tag{1, 0, 0, 0xab};
    const kvn::id entry{0x10, 0, 0, 0};
    const auto link = kvn::client::alias_entry::make_tag_link(tag, entry);
    EXPECT_EQ(link.alias, std::string("\xC0\x80tag.ab-0-0-1.0-0-0-10.tag"));
    EXPECT_EQ(link.id, kvn::alias_hash(link.alias));
    EXPECT_EQ(kvn::client::format_tag_prefix(tag), std::string("\xC0\x80tag.ab-0-0-1."));
    EXPECT_EQ(link.alias.rfind(kvn::client::format_tag_prefix(tag), 0), 0u);
}

class find_ring : public ::testing::TestWithParam<std::size_t>
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<sim::cluster>(GetParam());
        for (int i = 0; i < 40; ++i)
        {
            const std::string alias = "e" + std::to_string(i);
            ring->entries().put_entry(alias, sim::entry_kind::blob);
            ring->entries().tag_entry(alias, "all");
            if (i % 4 == 0) ring->entries().tag_entry(alias, "quarter");
        }
        ASSERT_FALSE(ring->start());
        h = std::make_unique<kvn::client::handle>(10);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring->at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(h.get(), uri.c_str()), kvn_e_ok);
        ASSERT_EQ(kvn::client::make_transaction_token(token, *h, kvn::id{}, false, true), kvn_e_ok);
    }
    void TearDown() override
    {
        h.reset();
        ring->stop();
    }

    static kvn::serialization::const_range range_of(const std::string & s)
    {
        return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
    kvn::client::transaction_token token;
};

TEST_P(find_ring, counts_list_and_translate_a_tags_links)
{
    const std::string all = kvn::client::format_tag_prefix(kvn::alias_hash(std::string("all")));
    const std::string quarter = kvn::client::format_tag_prefix(kvn::alias_hash(std::string("quarter")));
    const std::string none = kvn::client::format_tag_prefix(kvn::alias_hash(std::string("none")));
    auto [counts, code] = kvn::client::affix_count(*h, token, 1, {range_of(all), range_of(quarter), range_of(none)},
                                                   100003, false, true);
    ASSERT_EQ(code, kvn_e_ok);
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0], 40u);
    EXPECT_EQ(counts[1], 10u);
    EXPECT_EQ(counts[2], 0u);

    find_result listed;
    ASSERT_EQ(kvn::client::affix_get(*h, 1, range_of(quarter), 0x7fffffffffffffff, listed, false), kvn_e_ok);
    ASSERT_EQ(listed.entries.size(), 10u);
    for (std::size_t i = 1; i < listed.entries.size(); ++i)
        EXPECT_LT(listed.entries[i - 1].alias.as_string_view(), listed.entries[i].alias.as_string_view());
    ASSERT_NE(listed.aliases, nullptr);

    const auto ids = kvn::client::parse_tag_links(listed.entries);
    ASSERT_EQ(ids.size(), 10u);
    ring->entries().erase_entry(kvn::alias_hash(std::string("e0")));
    kvn::client::typed_alias_vector entries;
    ASSERT_EQ(kvn::client::translate_ids(*h, token, ids, entries), kvn_e_ok);
    EXPECT_EQ(entries.size(), 9u) << "the entry removed after the listing is skipped";
    for (const auto & e : entries)
    {
        EXPECT_EQ(e.type, sim::entry_kind::blob);
        EXPECT_EQ(e.alias.as_string_view().back(), '\0');
    }

    find_result nothing;
    EXPECT_EQ(kvn::client::affix_get(*h, 1, range_of(none), 10, nothing, false), kvn_e_alias_not_found);
    find_result refused;
    EXPECT_EQ(kvn::client::affix_get(*h, 1, range_of(none), 0, refused, false), kvn_e_invalid_argument);
}

// What the only node of a ring answers to a listing: nothing there (kernel error 1) is the
// listing's "not found", another error is the node's, an empty payload is not an answer.
TEST(direct_listing, node_errors_and_empty_answers)
{
    ASSERT_GE(sodium_init(), 0);
    struct answer_case
    {
        const char * name;
        int kernel_error; // 0: none
        kvn_error_t code;
    };
    for (const answer_case & c : {answer_case{"nothing_there", 1, kvn_e_alias_not_found},
                                  answer_case{"access_denied", 25, kvn::client::to_api_error(
                                                                       kvn::error_code(25, kernel_category()),
                                                                       kvn_e_origin_system_remote)},
                                  answer_case{"empty_payload", 0, kvn_e_invalid_reply}})
    {
        SCOPED_TRACE(c.name);
        sim::cluster ring(1);
        ring.set_request_handler(static_cast<std::uint16_t>(kvn::client::request_message::prefix_get),
                                 [e = c.kernel_error](sim::request_context &, const kvn::chord::chord_carrier_request &,
                                                      kvn::serialization::input_range &, kvn::protocol::result & result) {
                                     if (e != 0) result.error = kvn::error_code(e, kernel_category());
                                 });
        ASSERT_FALSE(ring.start());
        kvn::client::handle h(10);
        const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring.at(0).listening_endpoint());
        ASSERT_EQ(kvn_connect(&h, uri.c_str()), kvn_e_ok);
        find_result result;
        EXPECT_EQ(kvn::client::affix_get(h, 1, {reinterpret_cast<const std::uint8_t *>("p"), 1}, 10, result, false),
                  c.code);
        EXPECT_TRUE(result.entries.empty());
        ring.stop();
    }
}

INSTANTIATE_TEST_SUITE_P(rings, find_ring, ::testing::Values(1, 3));

// The requests of the ring walk as the nodes receive them, byte for byte. On N nodes the node ids
// are 1/N ... N/N: w0 = 1 and w3 = floor((i - 1) * 2^32 / N) << 32.
namespace walk_bytes {

using kvn::test::repeat;

// Zero target id, then the endpoint 0.0.0.0:0 (kind 80, four address bytes, two port bytes).
const std::string target = repeat("00", 32) + " 80 00 00 00 00 00 00";
// The node ids of a three-node ring, as four little-endian words.
const std::string keys[3] = {" 01" + repeat("00", 31), " 01" + repeat("00", 27) + " 55 55 55 55",
                             " 01" + repeat("00", 27) + " AA AA AA AA"};
// An all-zero stamp: two zero varints, the zero id, a zero varint.
const std::string stamp = repeat("00", 35);

// Message 10: id 0A 00, prefix "p" (length 1), kind 1, the zero value, maximum count 10, flag clear (04).
const std::string listing_p = " 08 0A 00 01 70 01 00 0A 04";
// Message 15: id 0F 00, prefix "p" or "q", kind 1, bound 5, first flag clear (04), second set (80).
const std::string count_p = " 08 0F 00 01 70 01 05 04 80";
const std::string count_q = " 08 0F 00 01 71 01 05 04 80";

// One carrier request: target, key, request number (one byte here), stamp, flags 08 00 (or 00 00),
// mode 1, payload kind 6, then the payload with its length.
std::string request(const std::string & key, const char * number, const char * flags, const std::string & payload)
{
    return target + key + " " + number + stamp + " " + flags + " 01 06" + payload;
}

} // namespace walk_bytes

class ring_walk_frames : public ::testing::Test
{
protected:
    void start(std::size_t nodes)
    {
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<sim::cluster>(nodes);
        for (const char * alias : {"p1", "p2", "q1"}) ring->entries().put_entry(alias, sim::entry_kind::blob);
        ASSERT_FALSE(ring->start());
        h = std::make_unique<kvn::client::handle>(10);
        ASSERT_EQ(kvn_connect(h.get(), kvn::test::uri_of(*ring, 0).c_str()), kvn_e_ok);
        ASSERT_EQ(kvn::client::make_transaction_token(token, *h, kvn::id{}, false, true), kvn_e_ok);
    }
    void TearDown() override
    {
        h.reset();
        if (ring) ring->stop();
    }
    void clear_frames()
    {
        for (std::size_t i = 0; i < ring->size(); ++i) ring->at(i).clear_received_frames();
    }

    // Counts "p" and "q" (kind 1, bound 5, flags false and true). A node left out, or a reply added
    // to the wrong prefix, shows in the sums.
    void count_p_and_q()
    {
        const auto p = reinterpret_cast<const std::uint8_t *>("p");
        const auto q = reinterpret_cast<const std::uint8_t *>("q");
        auto [counts, code] = kvn::client::affix_count(*h, token, 1, {{p, 1}, {q, 1}}, 5, false, true);
        ASSERT_EQ(code, kvn_e_ok);
        EXPECT_EQ(counts, (kvn::client::count_vector{2, 1}));
    }
    void list_p()
    {
        find_result listed;
        ASSERT_EQ(kvn::client::affix_get(*h, 1, {reinterpret_cast<const std::uint8_t *>("p"), 1}, 10, listed, false),
                  kvn_e_ok);
        ASSERT_EQ(listed.entries.size(), 2u);
        EXPECT_EQ(listed.entries[0].alias.as_string_view(), std::string_view("p1\0", 3));
        EXPECT_EQ(listed.entries[1].alias.as_string_view(), std::string_view("p2\0", 3));
    }

    std::unique_ptr<sim::cluster> ring;
    std::unique_ptr<kvn::client::handle> h;
    kvn::client::transaction_token token;
};

// Each node gets one vector (09) of its requests, all with flags 8. A listing request carries the
// node's position in the walk; the count requests carry the index of their prefix, by which the
// replies are summed.
TEST_F(ring_walk_frames, three_nodes_get_flags_8_and_their_request_numbers)
{
    using namespace walk_bytes;
    start(3);
    ASSERT_FALSE(HasFatalFailure());
    const char * positions[3] = {"00", "01", "02"};

    clear_frames();
    list_p();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ring->at(i).received_frames(),
                  std::vector<std::string>{"14 00 7A 09 01" + request(keys[i], positions[i], "08 00", listing_p)})
            << "node " << i;

    clear_frames();
    count_p_and_q();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ring->at(i).received_frames(),
                  std::vector<std::string>{"14 00 F2 01 09 02" + request(keys[i], "00", "08 00", count_p)
                                           + request(keys[i], "01", "08 00", count_q)})
            << "node " << i;
}

// The only node of a ring is asked for the listing directly, as a single carrier request (08) with
// flags 0 and request number 0; the count walks the one-node ring like any other.
TEST_F(ring_walk_frames, one_node_listing_is_direct_and_its_count_walks)
{
    using namespace walk_bytes;
    start(1);
    ASSERT_FALSE(HasFatalFailure());

    clear_frames();
    list_p();
    EXPECT_EQ(ring->at(0).received_frames(),
              std::vector<std::string>{"14 00 79 08" + request(keys[0], "00", "00 00", listing_p)});

    clear_frames();
    count_p_and_q();
    EXPECT_EQ(ring->at(0).received_frames(),
              std::vector<std::string>{"14 00 F2 01 09 02" + request(keys[0], "00", "08 00", count_p)
                                       + request(keys[0], "01", "08 00", count_q)});
}

TEST(tag_links, a_link_that_does_not_parse_is_skipped)
{
    kvn::client::typed_alias_vector links(2);
    const std::string good = kvn::client::alias_entry::make_tag_link(kvn::id{1, 0, 0, 0}, kvn::id{2, 0, 0, 0}).alias;
    const std::string bad = kvn::client::format_tag_prefix(kvn::id{1, 0, 0, 0}) + "x";
    links[0].alias.assign({reinterpret_cast<const std::uint8_t *>(bad.c_str()), bad.size() + 1});
    links[1].alias.assign({reinterpret_cast<const std::uint8_t *>(good.c_str()), good.size() + 1});
    const auto ids = kvn::client::parse_tag_links(links);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], (kvn::id{2, 0, 0, 0}));
}

// Reply payloads as the nodes send them, byte for byte.
using bytes = std::vector<std::uint8_t>;

// A metadata payload: the alias as given (length, bytes), the value 0, the byte 0, two id records
// (0, 0, 32 zero bytes, 0) and the type.
bytes metadata_payload(const bytes & alias, std::uint8_t type)
{
    bytes b{static_cast<std::uint8_t>(alias.size())};
    b.insert(b.end(), alias.begin(), alias.end());
    b.push_back(0x00);
    b.push_back(0x00);
    for (int record = 0; record < 2; ++record)
    {
        b.insert(b.end(), {0x00, 0x00});
        b.insert(b.end(), 32, 0x00);
        b.push_back(0x00);
    }
    b.push_back(type);
    return b;
}

kvn::chord::chord_carrier_reply reply_with(const bytes & payload, std::uint64_t request_id = 0)
{
    kvn::chord::chord_carrier_reply r;
    r.request_id = request_id;
    r.result.content = {payload.data(), payload.size()};
    return r;
}

TEST(reply_readers, metadata_alias_must_end_with_its_nul)
{
    const bytes with_nul = metadata_payload({'t', 'g', 0x00}, 5);
    const bytes without_nul = metadata_payload({'t', 'g'}, 5);
    ASSERT_EQ(with_nul.size(), 1u + 3 + 2 + 2 * 35 + 1);

    kvn::client::entry_metadata m;
    ASSERT_EQ(kvn::client::read_metadata_reply(reply_with(with_nul), m), kvn_e_ok);
    EXPECT_EQ(m.type, 5);
    EXPECT_EQ(m.alias.as_string_view(), std::string_view("tg\0", 3));

    // The rest of the payload decodes; only the missing NUL makes the reply unreadable.
    kvn::client::entry_metadata refused;
    EXPECT_EQ(kvn::client::read_metadata_reply(reply_with(without_nul), refused), kvn_e_invalid_reply);
    const bytes empty_alias = metadata_payload({}, 5);
    EXPECT_EQ(kvn::client::read_metadata_reply(reply_with(empty_alias), refused), kvn_e_invalid_reply);

    // In a translation the unreadable entry is skipped, the readable one kept.
    kvn::client::typed_alias_vector entries;
    kvn::client::translate_ids_data data;
    data.entries = &entries;
    const kvn::chord::carrier_replies replies{reply_with(without_nul, 0), reply_with(with_nul, 1)};
    EXPECT_FALSE(kvn::client::translate_ids_batch_policy::handle_reply(data, {}, replies, {}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].alias.as_string_view(), std::string_view("tg\0", 3));
    EXPECT_EQ(entries[0].type, 5);
}

// A listing payload: the record count, then per record the alias length, its bytes and the type.
struct listing_case
{
    const char * name;
    bytes payload;
    bool decodes;
};

void PrintTo(const listing_case & c, std::ostream * os) { *os << c.name; }

class listing_reply : public ::testing::TestWithParam<listing_case>
{
};

TEST_P(listing_reply, fails_the_listing_unless_every_record_decodes)
{
    const listing_case & c = GetParam();
    find_result result;
    kvn::client::affix_get_data data;
    data.result = &result;
    const kvn::chord::carrier_replies replies{reply_with(c.payload)};
    const auto ec = kvn::client::affix_get_batch_policy::handle_reply(data, {}, replies, {});
    if (c.decodes)
    {
        EXPECT_FALSE(ec) << ec.message();
        ASSERT_EQ(result.entries.size(), 2u);
        EXPECT_EQ(result.entries[0].alias.as_string_view(), std::string_view("a\0", 2));
        EXPECT_EQ(result.entries[1].alias.as_string_view(), std::string_view("b\0", 2));
        EXPECT_EQ(result.entries[1].type, 7);
    }
    else
    {
        EXPECT_TRUE(ec);
        EXPECT_EQ(ec.category(), ::serialization_category());
        EXPECT_TRUE(result.entries.empty());
    }
}

// The only node of a ring is asked directly; its answer is held to the same rules.
TEST_P(listing_reply, fails_the_direct_listing_of_a_one_node_ring_unless_every_record_decodes)
{
    ASSERT_GE(sodium_init(), 0);
    const listing_case & c = GetParam();
    sim::cluster ring(1);
    const bytes payload = c.payload;
    ring.set_request_handler(static_cast<std::uint16_t>(kvn::client::request_message::prefix_get),
                             [payload](sim::request_context & context, const kvn::chord::chord_carrier_request &,
                                       kvn::serialization::input_range &, kvn::protocol::result & result) {
                                 result.content = context.storage.keep(payload);
                             });
    ASSERT_FALSE(ring.start());
    kvn::client::handle h(10);
    const std::string uri = "kvn://" + kvn::network::endpoint_to_string(ring.at(0).listening_endpoint());
    ASSERT_EQ(kvn_connect(&h, uri.c_str()), kvn_e_ok);

    find_result result;
    const kvn_error_t code = kvn::client::affix_get(h, 1, {reinterpret_cast<const std::uint8_t *>("p"), 1}, 10, result,
                                                    false);
    if (c.decodes)
    {
        ASSERT_EQ(code, kvn_e_ok);
        ASSERT_EQ(result.entries.size(), 2u);
        EXPECT_EQ(result.entries[0].alias.as_string_view(), std::string_view("a\0", 2));
        EXPECT_EQ(result.entries[1].alias.as_string_view(), std::string_view("b\0", 2));
    }
    else
    {
        EXPECT_NE(code, kvn_e_ok);
        EXPECT_TRUE(kvn_is_failure(code)) << std::hex << code;
    }
    ring.stop();
}

INSTANTIATE_TEST_SUITE_P(
    cases, listing_reply,
    ::testing::Values(
        listing_case{"two_records_out_of_order", {0x02, 0x02, 'b', 0x00, 0x07, 0x02, 'a', 0x00, 0x07}, true},
        listing_case{"alias_without_nul", {0x01, 0x01, 'a', 0x07}, false},
        listing_case{"second_alias_without_nul", {0x02, 0x02, 'a', 0x00, 0x07, 0x01, 'b', 0x07}, false},
        listing_case{"empty_alias", {0x01, 0x00, 0x07}, false},
        listing_case{"first_record_cut_short", {0x01, 0x05, 'a', 'b'}, false},
        listing_case{"second_record_cut_short", {0x02, 0x02, 'a', 0x00, 0x07, 0x02, 'b'}, false},
        listing_case{"count_beyond_the_bytes", {0x7f, 0x02, 'a', 0x00, 0x07}, false}),
    [](const auto & info) { return std::string(info.param.name); });

} // namespace
