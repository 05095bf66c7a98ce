// Each node's replies folded into the policy of a time-series operation.

#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/client/timeseries/policies.hpp"

#include "../../shared/error_codes.hpp"
#include "../../wire/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace {

using namespace kvn::client;
using namespace kvn::kernel;
using kvn::test::bytes;
using kvn::test::cat;
using kvn::testing::end_of_input;
using kvn::test::f64;
using kvn::testing::inconsistent;

// The chord error with value 4, which these tests expect the policies to return for wrong result
// counts and for results of the wrong type.
const kvn::error_code chord_unexpected(4, chord_category());

// Replies whose payloads stay alive with the builder.
struct replies_builder
{
    // A std::list keeps each payload at a fixed address as more are added, and the ranges stored
    // in `replies` point into those payloads; a vector could move them.
    std::list<bytes> payloads;
    kvn::chord::carrier_replies replies;

    replies_builder & ok(bytes payload)
    {
        const bytes & kept = payloads.emplace_back(std::move(payload));
        kvn::chord::chord_carrier_reply r;
        // Each reply's request_id is its position in the batch.
        r.request_id = replies.size();
        r.result.content = kvn::serialization::const_range(kept.data(), kept.size());
        replies.push_back(r);
        return *this;
    }
    replies_builder & failed(kvn::error_code ec)
    {
        kvn::chord::chord_carrier_reply r;
        // A failed reply carries only the error, with no content.
        r.result.error = ec;
        replies.push_back(r);
        return *this;
    }
};

// A sum of 1.5 over 2 points and a minimum of v at time t.
bytes sum_and_min(double v, std::uint8_t t) { return cat({{0x02, 0x04, 0x02}, f64(1.5), {0x03, t, 0x00}, f64(v), {0x01}}); }

struct aggregate_fixture
{
    // Two records give two result slots; the tests expect slot 0 to hold a sum and slot 1 a
    // minimum, matching what sum_and_min encodes.
    kvn_ts_double_aggregation_t records[2]{{9, {}, 0, {}}, {2, {}, 0, {}}};
    ts_aggregate_batch_policy<double_aggregation_result, kvn_ts_double_aggregation_t> policy{
        std::span<const kvn_ts_double_aggregation_t>(records)};

    kvn::error_code process(const replies_builder & b) { return policy.process_replies({}, b.replies, nullptr); }
};

// Three replies of 1.5 over 2 points add up to {6, 4.5}. The minima 4.0@1, 3.0@2 and 3.0@9 leave
// 3.0 at time 2, with the counts added to 3. An empty batch leaves every slot empty.
TEST(TsAggregatePolicy, MergesEveryNodeSlotBySlot)
{
    aggregate_fixture f;
    EXPECT_FALSE(f.process(replies_builder{}));
    EXPECT_TRUE(std::holds_alternative<empty_aggregation_result>(f.policy.results()[0]));
    EXPECT_FALSE(f.process(replies_builder{}.ok(sum_and_min(4.0, 1)).ok(sum_and_min(3.0, 2))));
    EXPECT_FALSE(f.process(replies_builder{}.ok(sum_and_min(3.0, 9))));
    ASSERT_EQ(f.policy.results().size(), 2u);
    EXPECT_EQ(f.policy.results()[0], double_aggregation_result{(accumulation_aggregation_result{6, 4.5})});
    // The tie on 3.0 goes to the node processed first.
    EXPECT_EQ(f.policy.results()[1], double_aggregation_result{(kvn::data_point<double>{{2, 0}, 3.0, 3})});
}

TEST(TsAggregatePolicy, ReplyErrorsEndTheNodeAfterWhatWasMerged)
{
    aggregate_fixture f;
    const kvn::error_code remote(7, kernel_category());
    // The batch stops at the failed reply and returns its error. The first reply stays merged and
    // the third is never merged, so slot 0 is {2, 1.5}.
    EXPECT_EQ(f.process(replies_builder{}.ok(sum_and_min(1.0, 1)).failed(remote).ok(sum_and_min(0.0, 1))), remote);
    EXPECT_EQ(f.policy.results()[0], double_aggregation_result{(accumulation_aggregation_result{2, 1.5})});
}

TEST(TsAggregatePolicy, RefusesWrongCountsUndecodableRepliesAndMisfitResults)
{
    aggregate_fixture f;
    // A reply whose result count does not fit the two records, and a reply that ends early, both
    // fail without touching any slot.
    EXPECT_EQ(f.process(replies_builder{}.ok({0x01, 0x01, 0x07})), chord_unexpected);
    EXPECT_EQ(f.process(replies_builder{}.ok({0x02, 0x01})), end_of_input);
    EXPECT_TRUE(std::holds_alternative<empty_aggregation_result>(f.policy.results()[0]));
    EXPECT_FALSE(f.process(replies_builder{}.ok(sum_and_min(1.0, 1))));
    // A count result where a minimum is expected: an error for the node, not an exception, and the
    // slot keeps what it held.
    const auto before = f.policy.results()[1];
    EXPECT_EQ(f.process(replies_builder{}.ok(cat({{0x02, 0x04, 0x01}, f64(1.0), {0x01, 0x05}}))), chord_unexpected);
    EXPECT_EQ(f.policy.results()[1], before);
}

// Four threads each fold the same 50 replies, each a count of 3, into one policy. The total of
// 4·50·3=600 shows that no concurrent merge is lost.
TEST(TsAggregatePolicy, NodesMergeConcurrently)
{
    kvn_ts_int64_aggregation_t record{8, {}, 0, {}, 0.0};
    ts_aggregate_batch_policy<int64_aggregation_result, kvn_ts_int64_aggregation_t> policy{
        std::span<const kvn_ts_int64_aggregation_t>(&record, 1)};
    replies_builder replies;
    for (int i = 0; i < 50; ++i) replies.ok({0x01, 0x01, 0x03});
    std::vector<std::thread> nodes;
    for (int node = 0; node < 4; ++node)
    {
        nodes.emplace_back([&] { EXPECT_FALSE(policy.process_replies({}, replies.replies, nullptr)); });
    }
    for (auto & n : nodes) n.join();
    EXPECT_EQ(policy.results()[0], int64_aggregation_result{count_aggregation_result{600}});
}

TEST(TsBitmapPolicy, TakesOnlyResultsOfItsColumnType)
{
    ts_apply_bitmap_and_aggregate_batch_policy<double_aggregation_result> policy(aggregation_type::count);
    // Counts of 2 and 3 from two replies merge to 5. The failing replies that follow (an
    // inconsistent one, a truncated one and one of the wrong type) leave the result at 5.
    EXPECT_FALSE(policy.process_replies({}, replies_builder{}.ok({0x01, 0x01, 0x02}).ok({0x01, 0x01, 0x03}).replies, nullptr));
    EXPECT_EQ(policy.result(), double_aggregation_result{count_aggregation_result{5}});
    EXPECT_EQ(policy.process_replies({}, replies_builder{}.ok({0x03, 0x01, 0x02}).replies, nullptr), inconsistent);
    EXPECT_EQ(policy.process_replies({}, replies_builder{}.ok({0x01}).replies, nullptr), end_of_input);
    EXPECT_EQ(policy.process_replies({}, replies_builder{}.ok(cat({{0x01, 0x04, 0x01}, f64(1.0)})).replies, nullptr),
              chord_unexpected);
    EXPECT_EQ(policy.result(), double_aggregation_result{count_aggregation_result{5}});

    ts_apply_bitmap_and_aggregate_batch_policy<blob_aggregation_result> blobs(aggregation_type::count);
    EXPECT_FALSE(blobs.process_replies({}, replies_builder{}.ok({0x00, 0x01, 0x02}).replies, nullptr));
    EXPECT_EQ(blobs.result(), blob_aggregation_result{count_aggregation_result{2}});
}

TEST(TsRangesPolicy, FirstNodeKeepsAStartTimeAndUndecodableRepliesFail)
{
    ts_ranges<double> points;
    ts_get_ranges_batch_policy<double> policy(points);
    // The first reply gives time 10 the value 1.0. The second reply's 2.0 for time 10 is dropped,
    // and only its entry for time 20 is added.
    EXPECT_FALSE(policy.process_replies({}, replies_builder{}.ok(cat({{0x01, 0x0A, 0x01, 0x00}, f64(1.0)})).replies, nullptr));
    EXPECT_FALSE(policy.process_replies(
        {}, replies_builder{}.ok(cat({{0x02, 0x0A, 0x01, 0x00}, f64(2.0), {0x14, 0x01, 0x00}, f64(3.0)})).replies, nullptr));
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points.at(10), (ts_points<double>{{0, 1.0}}));
    EXPECT_EQ(points.at(20), (ts_points<double>{{0, 3.0}}));
    // A reply that does not decode fails the node instead of being dropped.
    EXPECT_EQ(policy.process_replies({}, replies_builder{}.ok({0x01, 0x1E, 0x01, 0x00}).replies, nullptr), end_of_input);
    // The failed reply adds no range.
    EXPECT_EQ(points.size(), 2u);
}

TEST(TsEvaluatePolicy, AppendsEveryResultAndFailsOnUndecodableReplies)
{
    ts_evaluate_expression_batch_policy::results_vector out;
    ts_evaluate_expression_batch_policy policy(out);
    const bytes one = cat({{0x01}, bytes(32, 0), {0x01, 0x01, 0x05, 0x00}});
    // Results are appended one per reply, so two identical replies give two entries.
    EXPECT_FALSE(policy.process_replies({}, replies_builder{}.ok(one).ok(one).replies, nullptr));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].bucket, 5u);
    EXPECT_EQ(out[1].rows, (row_bitmap{{1}, 1}));
    // A truncated reply fails and appends nothing.
    EXPECT_EQ(policy.process_replies({}, replies_builder{}.ok({0x01, 0x00}).replies, nullptr), end_of_input);
    EXPECT_EQ(out.size(), 2u);
}

} // namespace
