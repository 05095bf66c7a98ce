// The batch of entry operations: the request bytes of every kind, the refusals, the filing over a
// ring, and the reading of the replies back into the operations.

#include "kvn/alias.hpp"
#include "kvn/id_text.hpp"
#include "kvn/client/entries/alias_entry.hpp"
#include "kvn/client/entries/operations.hpp"
#include "kvn/client/core/transaction.hpp"
#include "kvn/serialization/codec.hpp"

#include "../../wire/bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvn::client::operation_request_view;
using kvn::test::hex;

// Zeroes the whole operation so every field a case leaves unset is zero, which the golden bytes
// rely on. The error starts at kvn_e_uninitialized, so a test can tell whether prepare_operation,
// run_operations or the reply reader wrote it.
kvn_operation_t make_op(kvn_operation_type_t type, const char * alias)
{
    kvn_operation_t op;
    std::memset(&op, 0, sizeof op);
    op.type = type;
    op.alias = alias;
    op.error = kvn_e_uninitialized;
    return op;
}

// Copies the request view into an owned vector, so gtest can compare it with the vector hex()
// returns and print both when they differ.
std::vector<std::uint8_t> bytes_of(const operation_request_view & v) { return {v.view.begin(), v.view.end()}; }

// One accepted operation, with the exact request bytes and payload kind that prepare_operation
// must produce for it.
struct golden_case
{
    const char * name;
    kvn_operation_t op;
    std::uint64_t payload_kind;
    const char * bytes;
};

// Named content strings shared by several cases. They point at string literals, which have static
// storage, so the pointers stay valid after golden_cases returns its copies.
const char * const xyz = "xyz";
const char * const n = "n";
const char * const c = "c";

// Reuses one op variable for every case. Each reassignment through make_op clears the fields set
// for the kind before, so no argument leaks into the next case's bytes.
std::vector<golden_case> golden_cases()
{
    std::vector<golden_case> cases;
    auto op = make_op(kvn_op_blob_get, "a");
    op.blob_get.get_argument = 5;
    op.blob_get.content_size = 7;
    cases.push_back({"blob_get", op, 6, "01 00 05 07 00"});

    op = make_op(kvn_op_blob_put, "a");
    op.blob_get.content = xyz;
    op.blob_get.content_size = 3;
    op.words[2] = 1500;
    cases.push_back({"blob_put", op, 5, "1E 00 02 61 00 03 78 79 7A 01 80 CA B5 EE 01"});

    op = make_op(kvn_op_blob_update, "a");
    op.blob_get.content = xyz;
    op.blob_get.content_size = 3;
    // Casting -1 to the unsigned word gives all ones, the largest 64-bit value, so the bytes show
    // how the codec encodes that extreme.
    op.words[2] = static_cast<std::uint64_t>(-1);
    cases.push_back({"blob_update", op, 5, "1F 00 02 61 00 03 78 79 7A 00 FF FF FF FF FF FF FF FF FF 01"});

    op = make_op(kvn_op_blob_compare_and_swap, "a");
    op.blob_compare_and_swap.new_content = n;
    op.blob_compare_and_swap.new_content_size = 1;
    op.blob_compare_and_swap.comparand = c;
    op.blob_compare_and_swap.comparand_size = 1;
    op.blob_compare_and_swap.expiry = -1500;
    // -1 s and -500,000,000 ns, each as its 64-bit two's complement.
    cases.push_back({"blob_compare_and_swap", op, 5,
                     "22 00 01 6E 01 63 FF FF FF FF FF FF FF FF FF 01 80 B6 CA 91 FE FF FF FF FF 01"});

    op = make_op(kvn_op_blob_get_and_update, "a");
    op.blob_get_and_update.new_content = n;
    op.blob_get_and_update.new_content_size = 1;
    cases.push_back({"blob_get_and_update", op, 5, "20 00 01 6E 00 00 00"});

    // The tag does not appear in these bytes, and the prepared key is still the alias hash
    // (checked for every case below). The tag reaches the request only through the key that
    // run_operations files it under, as the filing test shows.
    op = make_op(kvn_op_has_tag, "a");
    op.has_tag.tag = "t";
    cases.push_back({"has_tag", op, 2, "02 00"});

    op = make_op(kvn_op_int_put, "a");
    op.words[0] = static_cast<std::uint64_t>(-2);
    cases.push_back({"int_put", op, 5, "46 00 02 61 00 FE FF FF FF FF FF FF FF 00 00"});

    op = make_op(kvn_op_int_update, "a");
    op.words[0] = 1;
    op.words[1] = 1500;
    cases.push_back({"int_update", op, 5, "47 00 02 61 00 01 00 00 00 00 00 00 00 01 80 CA B5 EE 01"});

    op = make_op(kvn_op_int_get, "a");
    cases.push_back({"int_get", op, 6, "01 00 00 00 01"});

    op = make_op(kvn_op_int_add, "a");
    op.int_add.addend = 3;
    cases.push_back({"int_add", op, 5, "48 00 03 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF FF 01"});

    // A reading kind is accepted on a reserved alias. Only writes refuse it, as the refusal test
    // shows.
    op = make_op(kvn_op_get_entry_type, "\xC0\x80reserved");
    cases.push_back({"get_entry_type on a reserved alias", op, 2, "02 00"});
    return cases;
}

// Every case must prepare without error in mode 0, with the exact bytes, payload kind and key, and
// without touching the operation's error.
TEST(operation_requests, every_kind_sends_these_bytes)
{
    for (golden_case & g : golden_cases())
    {
        SCOPED_TRACE(g.name);
        kvn::client::transaction_token token;
        kvn::id key;
        operation_request_view request;
        // prepare_operation returns an error code that is false on success, so ASSERT_FALSE means
        // the request was built.
        ASSERT_FALSE(kvn::client::prepare_operation(0, g.op, token, key, request));
        EXPECT_EQ(bytes_of(request), hex(g.bytes));
        EXPECT_EQ(request.payload_kind, g.payload_kind);
        // The key is the alias hash for every kind here, has_tag included.
        EXPECT_EQ(key, kvn::alias_hash(g.op.alias));
        EXPECT_EQ(g.op.error, kvn_e_uninitialized) << "a prepared operation's outcome is the reply's to write";
    }
}

// Mode 0 sends the 200-byte content as it is. Mode 1 replaces it with a smaller compressed
// payload, and the token must keep alive every buffer the request view points into.
TEST(operation_requests, a_long_content_is_sent_compressed_only_when_asked_and_kept_alive)
{
    // Two hundred equal bytes compress well, so the compressed payload in mode 1 must come out
    // shorter than the content.
    const std::string content(200, 'z');
    for (std::int32_t mode : {0, 1})
    {
        auto op = make_op(kvn_op_blob_put, "a");
        op.blob_get.content = content.data();
        op.blob_get.content_size = content.size();
        kvn::client::transaction_token token;
        kvn::id key;
        operation_request_view request;
        ASSERT_FALSE(kvn::client::prepare_operation(mode, op, token, key, request));
        // Reads the request back in its wire order: a 16-bit id, then the alias bytes, then the
        // payload bytes. Each read returns an error code that is false on success.
        kvn::serialization::input_range in(request.view);
        std::uint16_t id = 0;
        kvn::serialization::const_range alias, payload;
        ASSERT_FALSE(kvn::serialization::read_u16(in, id));
        ASSERT_FALSE(kvn::serialization::read_bytes(in, alias));
        ASSERT_FALSE(kvn::serialization::read_bytes(in, payload));
        if (mode == 0)
        {
            EXPECT_EQ(payload.size(), content.size());
            // With nothing compressed, the token owns a single buffer. The two-buffer message
            // below names the compressed payload as the extra one.
            EXPECT_EQ(token.payload_owners.size(), 1u);
        }
        else
        {
            ASSERT_GE(payload.size(), 2u);
            EXPECT_EQ(payload[0], 0x42);
            EXPECT_EQ(payload[1], 0x42);
            EXPECT_LT(payload.size(), content.size());
            EXPECT_EQ(token.payload_owners.size(), 2u) << "the compressed payload and the message";
        }
    }
}

// Each refused operation must make prepare_operation return an error, set the operation's own
// error to the expected code, and leave the request empty with payload kind 0.
TEST(operation_requests, refusals_set_the_operation_error_and_build_nothing)
{
    // 1024 characters is the largest alias accepted and 1025 the smallest refused, so the pair
    // pins the bound from both sides.
    const std::string at_limit(1024, 'x');
    const std::string too_long(1025, 'x');
    struct refusal
    {
        const char * name;
        kvn_operation_t op;
        kvn_error_t error;
    };
    std::vector<refusal> cases;
    cases.push_back({"null alias", make_op(kvn_op_blob_get, nullptr), kvn_e_invalid_argument});
    cases.push_back({"empty alias", make_op(kvn_op_blob_get, ""), kvn_e_invalid_argument});
    cases.push_back({"1025 characters", make_op(kvn_op_blob_get, too_long.c_str()), kvn_e_alias_too_long});
    // A reserved alias is refused for a put with its own error code, while the same alias passes
    // for a blob_get below.
    cases.push_back({"reserved alias for a put", make_op(kvn_op_blob_put, "\xC0\x80x"), kvn_e_reserved_alias});
    auto put = make_op(kvn_op_blob_put, "a");
    // The put is given no content pointer and no size, and is refused as an invalid argument.
    cases.push_back({"put without content", put, kvn_e_invalid_argument});
    auto tagless = make_op(kvn_op_has_tag, "a");
    cases.push_back({"has_tag without tag", tagless, kvn_e_invalid_argument});
    // Raw type numbers, a negative one among them, cast into the enum. prepare_operation refuses
    // each of them as an invalid argument.
    for (std::int32_t kind : {3, 6, 7, 14, -1})
        cases.push_back({"refused kind", make_op(static_cast<kvn_operation_type_t>(kind), "a"), kvn_e_invalid_argument});
    for (refusal & r : cases)
    {
        SCOPED_TRACE(r.name);
        kvn::client::transaction_token token;
        kvn::id key;
        operation_request_view request;
        // true here means the call returned an error code, the reverse of the ASSERT_FALSE used
        // for accepted cases.
        EXPECT_TRUE(kvn::client::prepare_operation(0, r.op, token, key, request));
        EXPECT_EQ(r.op.error, r.error);
        EXPECT_TRUE(request.view.empty());
        EXPECT_EQ(request.payload_kind, 0u);
    }

    auto accepted = make_op(kvn_op_blob_get, at_limit.c_str());
    kvn::client::transaction_token token;
    kvn::id key;
    operation_request_view request;
    // The same token, key and request are reused for both accepted calls. Neither call may fail at
    // 1024 characters or on a reserved alias used for reading.
    EXPECT_FALSE(kvn::client::prepare_operation(0, accepted, token, key, request)) << "1024 characters are allowed";
    auto reserved_get = make_op(kvn_op_blob_get, "\xC0\x80x");
    EXPECT_FALSE(kvn::client::prepare_operation(0, reserved_get, token, key, request));
}

// A ring of three nodes at the top, middle and bottom of the id space.
kvn::client::arc_vector three_node_ring()
{
    // One id for each of the three positions, passed to positional_id as 1, 2 and 3 of 3.
    const kvn::id ids[3] = {kvn::positional_id(1, 3), kvn::positional_id(2, 3), kvn::positional_id(3, 3)};
    auto node = [&](int i) {
        return kvn::chord::node_info{ids[i], {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(1000 + i)}};
    };
    kvn::client::arc_vector arcs;
    // Each arc is predecessor, center, successor, with the indices wrapping modulo 3. For i = 0
    // the arc is (2, 0, 1), and for i = 2 it is (1, 2, 0), so the three arcs close into one ring.
    for (int i = 0; i < 3; ++i) arcs.push_back(kvn::chord::arc{node((i + 2) % 3), node(i), node((i + 1) % 3)});
    return arcs;
}

// run_operations must file each operation into the group of the node that owns its key. Inside a
// group the order follows the array, and each request carries its array index, the flags, the
// stamp and the mode.
TEST(run_operations, operations_are_filed_by_owner_in_array_order_with_their_index)
{
    std::vector<std::string> aliases;
    for (int i = 0; i < 10; ++i) aliases.push_back("entry" + std::to_string(i));
    std::vector<kvn_operation_t> ops;
    for (const auto & a : aliases) ops.push_back(make_op(kvn_op_get_entry_type, a.c_str()));
    // One has_tag operation among the reads checks that a tag query gets its own key and flags.
    ops[4] = make_op(kvn_op_has_tag, aliases[4].c_str());
    ops[4].has_tag.tag = "red";

    kvn::client::transaction_token token;
    token.nodes = three_node_ring();
    // The token's stamp must be copied into every filed request.
    token.stamp.value_a = 9;
    // The arguments are mode 0, the array and its count, flags 0x10, the token and 1. That last
    // value reappears as each request's mode, and the next test calls it the stop mode.
    ASSERT_FALSE(kvn::client::run_operations(0, ops.data(), ops.size(), 0x10, token, 1));

    std::size_t filed = 0;
    for (const auto & g : token.groups)
    {
        std::uint64_t previous = 0;
        for (const auto & r : g.requests)
        {
            // request_id is the index into ops, so a strictly rising id within a group means the
            // array order was kept.
            if (&r != &g.requests.front()) { EXPECT_GT(r.request_id, previous) << "array order inside a group"; }
            previous = r.request_id;
            const kvn_operation_t & op = ops[r.request_id];
            const kvn::id entry = kvn::alias_hash(op.alias);
            if (op.type == kvn_op_has_tag)
            {
                // A has_tag request is keyed by the tag link built from the tag's hash and the
                // entry's hash, not by the entry. Its flags gain 0x04 on top of the 0x10 passed
                // in.
                EXPECT_EQ(r.key, kvn::client::alias_entry::make_tag_link(kvn::alias_hash("red"), entry).id);
                EXPECT_EQ(r.flags, 0x14);
            }
            else
            {
                EXPECT_EQ(r.key, entry);
                EXPECT_EQ(r.flags, 0x10);
            }
            // Every key in a group must be owned, on the same ring, by the node that names the
            // group.
            EXPECT_EQ(kvn::client::ring_find_owner(token.nodes, r.key)->center.id, g.node);
            EXPECT_EQ(r.stamp.value_a, 9u);
            EXPECT_EQ(r.mode, 1);
            ++filed;
        }
    }
    EXPECT_EQ(filed, ops.size());
    // Group node ids rise strictly, so the groups are sorted and no node appears in two of them.
    for (std::size_t i = 1; i < token.groups.size(); ++i) EXPECT_LT(token.groups[i - 1].node, token.groups[i].node);
}

TEST(run_operations, stop_mode_ends_at_the_first_refusal_and_other_modes_skip_it)
{
    const std::string too_long(1025, 'x');
    // Runs stop mode 1 first, then 0, on the same four operations. The third has an alias one
    // character too long.
    for (std::int32_t stop : {1, 0})
    {
        SCOPED_TRACE(stop);
        std::vector<kvn_operation_t> ops = {make_op(kvn_op_int_get, "a"), make_op(kvn_op_int_get, "b"),
                                            make_op(kvn_op_int_get, too_long.c_str()), make_op(kvn_op_int_get, "d")};
        kvn::client::transaction_token token;
        token.nodes = three_node_ring();
        const kvn::error_code ec = kvn::client::run_operations(0, ops.data(), ops.size(), 0, token, stop);
        // The refused operation's own error is written in both modes.
        EXPECT_EQ(ops[2].error, kvn_e_alias_too_long);
        std::size_t filed = 0;
        for (const auto & g : token.groups) filed += g.requests.size();
        if (stop == 1)
        {
            EXPECT_EQ(kvn::client::to_api_error(ec, kvn_e_origin_system_local), kvn_e_invalid_argument);
            // Stop mode files only the two operations before the refusal, so "d" is never
            // prepared, and the call returns invalid_argument.
            EXPECT_EQ(filed, 2u);
        }
        else
        {
            EXPECT_FALSE(ec);
            // Any other mode skips the refused operation, files a, b and d, and returns success.
            EXPECT_EQ(filed, 3u);
        }
    }
}

// Null operations, a zero count and a ring with a missing arc each fail the whole call. The
// operation's error stays uninitialized, which shows the failure came before any preparation.
TEST(run_operations, nothing_to_run_or_no_ring_is_refused_before_anything_is_prepared)
{
    auto op = make_op(kvn_op_int_get, "a");
    kvn::client::transaction_token token;
    token.nodes = three_node_ring();
    EXPECT_EQ(kvn::client::to_api_error(kvn::client::run_operations(0, nullptr, 1, 0, token, 1), kvn_e_origin_system_local),
              kvn_e_invalid_argument);
    EXPECT_EQ(kvn::client::to_api_error(kvn::client::run_operations(0, &op, 0, 0, token, 1), kvn_e_origin_system_local),
              kvn_e_invalid_argument);
    kvn::client::transaction_token broken;
    broken.nodes = three_node_ring();
    // Dropping one of the three arcs leaves a ring that does not close. The call reports it as
    // unstable_cluster.
    broken.nodes.pop_back();
    EXPECT_EQ(kvn::client::to_api_error(kvn::client::run_operations(0, &op, 1, 0, broken, 1), kvn_e_origin_system_local),
              kvn_e_unstable_cluster);
    EXPECT_EQ(op.error, kvn_e_uninitialized);
}

TEST(run_operations, an_operation_no_node_owns_carries_an_error_instead_of_passing_for_done)
{
    // Two arcs that close into a ring but are listed out of order: no arc is found for any key.
    const kvn::id low = kvn::positional_id(1, 2);
    const kvn::id high = kvn::positional_id(2, 2);
    kvn::chord::arc a, b;
    a.predecessor.id = high;
    a.center.id = low;
    a.successor.id = high;
    b.predecessor.id = low;
    b.center.id = high;
    b.successor.id = low;
    kvn::client::transaction_token token;
    token.nodes = {b, a};

    auto op = make_op(kvn_op_int_get, "a");
    // Presetting ok shows that run_operations overwrites it. An operation left with ok would
    // otherwise pass for done.
    op.error = kvn_e_ok;
    // With stop mode 0 the call itself succeeds, nothing is filed, and the owner lookup failure
    // lands in the operation's error.
    ASSERT_FALSE(kvn::client::run_operations(0, &op, 1, 0, token, 0));
    EXPECT_TRUE(token.groups.empty());
    EXPECT_EQ(op.error, kvn_e_unstable_cluster);
    op.error = kvn_e_ok;
    // With stop mode 1 the same failure ends the call, which returns unstable_cluster.
    EXPECT_EQ(kvn::client::to_api_error(kvn::client::run_operations(0, &op, 1, 0, token, 1), kvn_e_origin_system_local),
              kvn_e_unstable_cluster);
}

// ---------------------------------------------------------------------------------------------
// Reading the replies

kvn::chord::chord_carrier_reply reply_to(std::uint64_t index, kvn::error_code error = {},
                                         kvn::serialization::const_range content = {}, std::uint64_t value = 0)
{
    // Builds a reply for the request at this index. With the defaults it is a success with no
    // content and value 0.
    kvn::chord::chord_carrier_reply r;
    r.request_id = index;
    r.result.error = error;
    r.result.content = content;
    r.result.value = value;
    return r;
}

// Alias "e" with its NUL, number 0, byte 0, two zero stamp records, then the type.
std::vector<std::uint8_t> metadata(std::uint8_t type)
{
    // Each pass of the loop below adds one stamp record of 35 zero bytes: two bytes, 32 bytes,
    // then one byte.
    std::vector<std::uint8_t> out = hex("02 65 00 00 00");
    for (int i = 0; i < 2; ++i)
    {
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), 32, 0);
        out.push_back(0);
    }
    // The type byte comes last, so cutting one byte off the end, as the shortened case does,
    // leaves metadata that stops just before the type.
    out.push_back(type);
    return out;
}

// Maps each reply to the entry type and error written into its operation. Byte 0 reads as type 0
// and byte 9 as type 4. Byte 3 reads as -1 with ok. Missing content and cut metadata read as -1
// with invalid_reply.
TEST(operation_replies, entry_types_are_read_and_a_type_never_read_is_not_a_blob)
{
    const auto blob = metadata(0);
    const auto deque = metadata(9);
    const auto odd = metadata(3);
    const auto shortened = std::vector<std::uint8_t>(blob.begin(), blob.end() - 1);
    // A kernel_category error 1 in a reply is read as alias_not_found, here and in the status test
    // below.
    const kvn::error_code missing(1, ::kernel_category());
    struct row
    {
        kvn::chord::chord_carrier_reply reply;
        kvn_entry_type_t type;
        kvn_error_t error;
    };
    const std::vector<row> rows = {
        {reply_to(0, {}, blob), 0, kvn_e_ok},
        {reply_to(1, {}, deque), 4, kvn_e_ok},
        {reply_to(2, {}, odd), -1, kvn_e_ok},
        {reply_to(3, missing), -1, kvn_e_alias_not_found},
        {reply_to(4), -1, kvn_e_invalid_reply},
        {reply_to(5, {}, shortened), -1, kvn_e_invalid_reply},
    };
    std::vector<kvn_operation_t> ops(rows.size(), make_op(kvn_op_get_entry_type, "e"));
    // Presetting the type to 77 shows the reader writes the field on every row, -1 included on
    // failed replies.
    for (auto & op : ops) op.get_entry_type.entry_type = 77;
    kvn::chord::carrier_replies replies;
    for (const auto & r : rows) replies.push_back(r.reply);
    kvn::client::tracker t;
    // Replies are matched to operations through request_id. The last argument is passed as null
    // for these tests.
    EXPECT_FALSE(kvn::client::operations_result_collector(t, ops.data(), ops.size(), replies, nullptr));
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i].get_entry_type.entry_type, rows[i].type);
        EXPECT_EQ(ops[i].error, rows[i].error);
    }
}

TEST(operation_replies, status_integer_and_created_flag_readings)
{
    const auto stray = hex("01");
    std::vector<kvn_operation_t> ops = {make_op(kvn_op_has_tag, "a"),   make_op(kvn_op_has_tag, "a"),
                                        make_op(kvn_op_blob_put, "a"),  make_op(kvn_op_int_update, "a"),
                                        make_op(kvn_op_int_update, "a"), make_op(kvn_op_int_add, "a")};
    // The replies arrive out of order, with index 5 first, so each must be routed by its
    // request_id. A status reply must carry no content. For int_update, value 1 reads as
    // ok_created and value 0 as ok. int_add takes the reply value as its result.
    kvn::chord::carrier_replies replies = {
        reply_to(5, {}, {}, 42), reply_to(0), reply_to(1, kvn::error_code(1, ::kernel_category())),
        reply_to(2, {}, stray),  reply_to(3, {}, {}, 1), reply_to(4, {}, {}, 0)};
    kvn::client::tracker t;
    EXPECT_FALSE(kvn::client::operations_result_collector(t, ops.data(), ops.size(), replies, nullptr));
    EXPECT_EQ(ops[0].error, kvn_e_ok);
    EXPECT_EQ(ops[1].error, kvn_e_alias_not_found);
    EXPECT_EQ(ops[2].error, kvn_e_invalid_reply) << "a status reply with a payload";
    EXPECT_EQ(ops[3].error, kvn_e_ok_created);
    EXPECT_EQ(ops[4].error, kvn_e_ok);
    EXPECT_EQ(ops[5].error, kvn_e_ok);
    EXPECT_EQ(ops[5].int_add.result, 42);
}

TEST(operation_replies, an_index_out_of_range_stops_the_reading_with_invalid_argument)
{
    std::vector<kvn_operation_t> ops(2, make_op(kvn_op_has_tag, "a"));
    // Index 2 is out of range for two operations. Reading stops there with invalid_argument, so
    // the reply for index 1 that follows is never applied and ops[1] stays uninitialized.
    kvn::chord::carrier_replies replies = {reply_to(0), reply_to(2), reply_to(1)};
    kvn::client::tracker t;
    const kvn::error_code ec = kvn::client::operations_result_collector(t, ops.data(), ops.size(), replies, nullptr);
    EXPECT_EQ(kvn::client::to_api_error(ec, kvn_e_origin_system_local), kvn_e_invalid_argument);
    EXPECT_EQ(ops[0].error, kvn_e_ok);
    EXPECT_EQ(ops[1].error, kvn_e_uninitialized);
}

} // namespace
