// The tables of a select statement described from the column lists of simulated rings of one and
// three nodes.

#include "kvn/alias.hpp"
#include "kvn/client/core/handle.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/query/plan/table_description.hpp"
#include "kvn/simcluster/cluster.hpp"

#include "../shared/connected_ring.hpp"
#include "../simcluster/raw_client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = kvn::simcluster;
using namespace kvn::query;

std::string describe(const std::vector<column_description> & columns)
{
    std::string out;
    for (const auto & c : columns)
    {
        out += (out.empty() ? "" : " ") + c.identifier.name + "/" + std::to_string(c.type) + "/"
               + std::to_string(c.column_value);
        EXPECT_EQ(c.identifier.id, kvn::alias_hash(c.identifier.name)) << c.identifier.name;
    }
    return out;
}

using kvn::test::from_hex;

class table_columns : public kvn::testing::connected_ring
{
protected:
    void seed(sim::cluster & r) override
    {
        auto & store = r.time_series();
        store.create_table("weather", {{"temp", 0}, {"note", 1}}, 3600);
        store.create_table("alpha", {{"z", 2}, {"a", 3}, {"m", 0}}, 60);
        store.create_table("events", {{"at", 3}}, 60);
    }

    // Every column list is answered with the payload.
    void answer_column_lists_with(const char * payload)
    {
        ring->set_request_handler(117, [bytes = from_hex(payload)](sim::request_context & c,
                                                                  const kvn::chord::chord_carrier_request &,
                                                                  kvn::serialization::input_range &,
                                                                  kvn::protocol::result & result) {
            result.content = c.storage.keep(bytes);
        });
    }
};

TEST_P(table_columns, every_table_and_the_asof_table_by_name)
{
    select_statement statement;
    statement.asof = identifier("events");
    // A table named twice is described twice and listed once.
    const std::vector<identifier> resolved = {identifier("weather"), identifier("alpha"), identifier("weather")};
    std::vector<table_description> descriptions;
    std::vector<table_entry> tables;
    ASSERT_EQ(collect_table_columns(*h, statement, resolved, descriptions, tables), kvn_e_ok);

    // Descriptions of the statement's tables only, by name; the series values are the store's
    // numbers of the tables in creation order.
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0].identifier.name, "alpha");
    EXPECT_EQ(descriptions[0].identifier.id, kvn::alias_hash(std::string("alpha")));
    EXPECT_EQ(descriptions[0].columns_count, 3u);
    EXPECT_EQ(descriptions[0].series_value, 2u);
    EXPECT_EQ(descriptions[1].identifier.name, "weather");
    EXPECT_EQ(descriptions[1].columns_count, 2u);
    EXPECT_EQ(descriptions[1].series_value, 1u);

    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].identifier.name, "alpha");
    EXPECT_EQ(describe(tables[0].columns), "a/3/2 m/0/3 z/2/1");
    EXPECT_EQ(tables[1].identifier.name, "events");
    EXPECT_EQ(describe(tables[1].columns), "at/3/1");
    EXPECT_EQ(tables[2].identifier.name, "weather");
    EXPECT_EQ(describe(tables[2].columns), "note/1/2 temp/0/1");
}

TEST_P(table_columns, a_reply_naming_a_column_twice_keeps_the_first)
{
    // Columns x (type 2), b, then x again (type 0).
    answer_column_lists_with("00 07 03 02 78 00 02 05 02 62 00 01 06 02 78 00 00 09");
    std::vector<column_description> columns;
    table_counts counts;
    ASSERT_EQ(describe_table(*h, identifier("weather"), counts, columns), kvn_e_ok);
    EXPECT_EQ(counts.columns_count, 3u);
    EXPECT_EQ(counts.series_value, 7u);
    EXPECT_EQ(describe(columns), "b/1/6 x/2/5");
}

TEST_P(table_columns, the_first_failing_table_ends_the_collection)
{
    select_statement statement;
    std::vector<table_description> descriptions;
    std::vector<table_entry> tables;
    EXPECT_EQ(collect_table_columns(*h, statement, {identifier("weather"), identifier("missing"), identifier("alpha")},
                                    descriptions, tables),
              kvn_e_alias_not_found);
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].identifier.name, "weather");
    // The failing table has its entry, without columns; the one after it was never asked.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].identifier.name, "missing");
    EXPECT_TRUE(tables[0].columns.empty());

    // A missing as-of table fails too.
    statement.asof = identifier("no asof");
    descriptions.clear();
    tables.clear();
    EXPECT_EQ(collect_table_columns(*h, statement, {identifier("alpha")}, descriptions, tables), kvn_e_alias_not_found);
    EXPECT_EQ(descriptions.size(), 1u);

    // A name that is no name in a reply fails the table as an invalid reply.
    answer_column_lists_with("00 07 01 00 02 05 06");
    std::vector<column_description> columns;
    table_counts counts;
    EXPECT_EQ(describe_table(*h, identifier("weather"), counts, columns), kvn_e_invalid_reply);
    EXPECT_TRUE(columns.empty());
}

INSTANTIATE_TEST_SUITE_P(rings, table_columns, ::testing::Values(1, 3),
                         [](const auto & info) { return std::to_string(info.param) + "_nodes"; });

} // namespace
