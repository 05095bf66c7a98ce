// Find queries end to end against simulated rings of one and three nodes.

#include "find_ring.hpp"

#include "kvn/client/core/transaction.hpp"
#include "kvn/query/execution/find.hpp"
#include "kvn/query/parse/parser.hpp"
#include "kvn/query/language/statement.hpp"
#include "kvn/alias.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using kvn::client::find_result;

std::set<std::string> names_of(const find_result & r)
{
    std::set<std::string> names;
    // Drops each alias's last byte, the NUL the stored names end with, before comparing names.
    for (const auto & e : r.entries) names.insert(std::string(e.alias.as_string_view().substr(0, e.alias.size() - 1)));
    return names;
}

// For example, numbered({0, 6}) gives {"e0", "e6"}.
std::set<std::string> numbered(std::initializer_list<int> numbers)
{
    std::set<std::string> names;
    for (const int i : numbers) names.insert("e" + std::to_string(i));
    return names;
}

class find_query : public ::testing::TestWithParam<std::size_t>
{
protected:
    void SetUp() override
    {
        // libsodium's sodium_init returns -1 on failure, and 0 or 1 otherwise.
        ASSERT_GE(sodium_init(), 0);
        ring = std::make_unique<kvn::test::find_ring>(GetParam());
        auto & store = ring->entries();
        // e0..e11: even ones blobs, multiples of 3 integers, the rest deques; "all" on every one,
        // "even" on the even ones, "third" on the multiples of 3, "old" on e0 and e6.
        for (int i = 0; i < 12; ++i)
        {
            const std::string alias = "e" + std::to_string(i);
            std::uint8_t type = sim::entry_kind::deque;
            // Evenness is tested first, so e0 and e6 are blobs, and the only integers are e3 and
            // e9.
            if (i % 2 == 0)
                type = sim::entry_kind::blob;
            else if (i % 3 == 0)
                type = sim::entry_kind::integer;
            store.put_entry(alias, type);
            ASSERT_TRUE(store.tag_entry(alias, "all"));
            if (i % 2 == 0) { ASSERT_TRUE(store.tag_entry(alias, "even")); }
            if (i % 3 == 0) { ASSERT_TRUE(store.tag_entry(alias, "third")); }
        }
        ASSERT_TRUE(store.tag_entry("e0", "old"));
        ASSERT_TRUE(store.tag_entry("e6", "old"));
        // lonely is a tag that no entry carries.
        store.put_entry("lonely", sim::entry_kind::tag);
        // plain is a blob, so naming it as a tag is refused.
        store.put_entry("plain", sim::entry_kind::blob);
        ASSERT_TRUE(ring->start());
        h = &ring->handle();
    }
    std::unique_ptr<kvn::test::find_ring> ring;
    kvn::client::handle * h{nullptr};
};

struct find_query_case
{
    const char * text;
    std::set<std::string> found;
};

TEST_P(find_query, tags_are_anded_negated_and_types_ored)
{
    // Positive tags are intersected and negated tags subtracted, while several type terms match
    // any of them: integer or deque gives every odd entry. all with old and deque is empty because
    // e0 and e6 are blobs. A tag carried by nobody, or one that does not exist, yields an empty
    // set rather than an error.
    const std::vector<find_query_case> cases{
        {"find(tag='even')", numbered({0, 2, 4, 6, 8, 10})},
        {"find(tag='all' and tag='even' and tag='third')", numbered({0, 6})},
        {"find(tag='third' and tag='third')", numbered({0, 3, 6, 9})},
        {"find(tag='all' and not tag='even')", numbered({1, 3, 5, 7, 9, 11})},
        {"find(tag='third' and not tag='even' and not tag='old')", numbered({3, 9})},
        {"find(tag='all' and type=blob)", numbered({0, 2, 4, 6, 8, 10})},
        {"find(tag='all' and type=integer and type=deque)", numbered({1, 3, 5, 7, 9, 11})},
        {"find(tag='third' and type=integer and not tag='old')", numbered({3, 9})},
        {"find(tag='all' and tag='old' and type=deque)", {}},
        {"find(tag='lonely')", {}},
        {"find(tag='missing')", {}},
        {"find(tag='missing' and tag='all')", {}},
    };
    for (const auto & c : cases)
    {
        find_result result;
        ASSERT_EQ(kvn::query::query_find(*h, c.text, result), kvn_e_ok) << c.text;
        EXPECT_EQ(names_of(result), c.found) << c.text;
        ASSERT_NE(result.aliases, nullptr) << c.text;
        // aliases is a parallel array of C strings pointing into each entry's own alias buffer,
        // compared pointer by pointer.
        for (std::size_t i = 0; i < result.entries.size(); ++i)
            EXPECT_EQ(result.aliases[i], reinterpret_cast<const char *>(result.entries[i].alias.data())) << c.text;
    }
}

TEST_P(find_query, refusals)
{
    struct refusal
    {
        const char * text;
        kvn_error_t code;
    };
    // plain is a blob, not a tag, so it is refused even beside a valid tag. A find with no
    // positive tag (types only, or negations only) is invalid, as is text that does not parse.
    const std::vector<refusal> cases{
        {"find(tag='plain')", kvn_e_incompatible_type},
        {"find(tag='plain' and tag='all')", kvn_e_incompatible_type},
        {"find(type=blob)", kvn_e_invalid_argument},
        {"find(not tag='even')", kvn_e_invalid_argument},
        {"find(tag=", kvn_e_invalid_argument},
    };
    for (const auto & c : cases)
    {
        find_result result;
        EXPECT_EQ(kvn::query::query_find(*h, c.text, result), c.code) << c.text;
    }

    find_result filled;
    filled.entries.resize(1);
    // A result that already holds entries is refused and left as it was, with aliases still null.
    EXPECT_EQ(kvn::query::query_find(*h, "find(tag='all')", filled), kvn_e_invalid_argument);
    EXPECT_EQ(filled.entries.size(), 1u);
    EXPECT_EQ(filled.aliases, nullptr);
}

TEST_P(find_query, tags_are_ordered_least_used_first_with_ties_in_name_order)
{
    kvn::query::find_request request;
    ASSERT_FALSE(kvn::query::parse_find_query("find(tag='all' and tag='third' and tag='missing' and tag='even' "
                                              "and tag='old' and not tag='x')",
                                              request));
    kvn::client::transaction_token token;
    ASSERT_EQ(kvn::client::make_transaction_token(token, *h, kvn::id{}, false, true), kvn_e_ok);
    kvn::query::find_plan plan(token, kvn::client::find_limit_of(*h));
    // classify_terms splits the request into positive and negated tags. order_tags_by_count then
    // sorts the positive ones by how many entries carry them: missing 0, old 2, third 4, even 6,
    // all 12.
    ASSERT_EQ(plan.classify_terms(request), kvn_e_ok);
    ASSERT_EQ(plan.order_tags_by_count(*h), kvn_e_ok);
    std::vector<std::string> order;
    for (const auto & t : plan.tags) order.emplace_back(reinterpret_cast<const char *>(t.data()));
    EXPECT_EQ(order, (std::vector<std::string>{"missing", "old", "third", "even", "all"}));
    ASSERT_EQ(plan.negated_tags.size(), 1u);
    EXPECT_EQ(plan.negated_tags[0].size(), 2u) << "the name with its NUL";
}

// A select's tables: named tables as they are, each find contributing its entries, in list order;
// a failing find ends the walk with its code and keeps what came before.
TEST_P(find_query, select_tables_resolve_in_list_order)
{
    kvn::client::transaction_token token;
    ASSERT_EQ(kvn::client::make_transaction_token(token, *h, kvn::id{}, false, true), kvn_e_ok);

    kvn::query::select_statement statement;
    ASSERT_FALSE(kvn::query::parse_select_query(
        "select x from a, find(tag='third' and not tag='old'), b, find(tag='missing'), find(tag='old') "
        "in range(2017, +1d)",
        statement));
    // ids starts with a stale entry that resolve_tables replaces rather than appends to.
    std::vector<kvn::query::identifier> ids{kvn::query::identifier("stale")};
    ASSERT_EQ(kvn::query::resolve_tables(*h, token, statement, ids), kvn_e_ok);
    std::vector<std::string> names;
    for (const auto & id : ids)
    {
        names.push_back(id.name);
        EXPECT_EQ(id.id, kvn::alias_hash(id.name)) << id.name;
    }
    // The six names are: a, third without old (e3, e9), b, nothing for missing, and old (e0, e6).
    // Order within one find is not fixed, hence the sets.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "a");
    EXPECT_EQ((std::set<std::string>{names[1], names[2]}), numbered({3, 9}));
    EXPECT_EQ(names[3], "b");
    EXPECT_EQ((std::set<std::string>{names[4], names[5]}), numbered({0, 6}));

    kvn::query::select_statement refused;
    ASSERT_FALSE(kvn::query::parse_select_query("select x from a, find(tag='plain'), b in range(2017, +1d)", refused));
    // The find over plain fails after a was resolved, so ids keeps only a and b is never reached.
    ASSERT_EQ(kvn::query::resolve_tables(*h, token, refused, ids), kvn_e_incompatible_type);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].name, "a");
}

// Each find_query test runs on a one-node ring and on a three-node ring.
INSTANTIATE_TEST_SUITE_P(rings, find_query, ::testing::Values(1, 3));

// The least used tag decides: one link below the limit the plan is accepted, at the limit the
// query is refused before anything is listed.
TEST(find_limit, the_least_used_tag_must_stay_below_the_limit)
{
    ASSERT_GE(sodium_init(), 0);
    kvn::test::find_ring ring(3);
    std::vector<std::string> aliases;
    aliases.reserve(100003);
    // 100002 aliases carry both big and other, one link below the ring's find limit of 100003.
    for (int i = 0; i < 100002; ++i) aliases.push_back("b" + std::to_string(i));
    ring.entries().tag_many(aliases, "big");
    ring.entries().tag_many(aliases, "other");
    ASSERT_TRUE(ring.start());
    kvn::client::handle & h = ring.handle();
    ASSERT_EQ(kvn::client::find_limit_of(h), 100003u);

    const auto plan_for = [&](const char * text) {
        kvn::query::find_request request;
        EXPECT_FALSE(kvn::query::parse_find_query(text, request));
        kvn::client::transaction_token token;
        EXPECT_EQ(kvn::client::make_transaction_token(token, h, kvn::id{}, false, true), kvn_e_ok);
        kvn::query::find_plan plan(token, kvn::client::find_limit_of(h));
        EXPECT_EQ(plan.classify_terms(request), kvn_e_ok);
        return plan.order_tags_by_count(h);
    };
    EXPECT_EQ(plan_for("find(tag='big' and tag='other')"), kvn_e_ok);

    // One more alias brings big to 100003, which is the limit.
    ring.entries().tag_many({"b100002"}, "big");
    EXPECT_EQ(plan_for("find(tag='big')"), kvn_e_query_too_complex);
    EXPECT_EQ(plan_for("find(tag='big' and tag='other')"), kvn_e_ok) << "the least used tag is below the limit";
    find_result result;
    // Negating other leaves big as the only positive tag, at the limit, so the result stays empty.
    EXPECT_EQ(kvn::query::query_find(h, "find(tag='big' and not tag='other')", result), kvn_e_query_too_complex);
    EXPECT_TRUE(result.entries.empty());
}

} // namespace
