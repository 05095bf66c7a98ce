/*
 * Checks the column container: rows kept in time order with ties in insertion order, which shapes
 * count as a single point, and the exact words stored in null and typed points. It also checks
 * that copying a column leaves its blob pointing at the same bytes.
 */
#include "../column_builders.hpp"

#include "kvn/query/execution/column_values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace kvn::query;
using kvn::test::at;
using kvn::test::column_of;
using kvn::test::rows_of;

TEST(column_values, rows_stay_in_time_order_and_equal_times_in_insertion_order)
{
    column_values column;
    column.shape = column_shape::series;
    column.points.insert(at(2), int64_point(1));
    column.points.insert(at(1), int64_point(2));
    column.points.insert(at(2), int64_point(3));
    column.points.insert(at(1), int64_point(4));
    EXPECT_EQ(rows_of(column), rows_of(column_shape::series, {{at(1), int64_point(2)},
                                                              {at(1), int64_point(4)},
                                                              {at(2), int64_point(1)},
                                                              {at(2), int64_point(3)}}));

    // Seconds, then nanoseconds, both signed.
    timestamp_value_map map;
    // Ordering compares seconds before nanoseconds with no normalisation. So (1, -1) sorts after
    // (0, 999'999'999) although both denote the same instant, giving the order 3, 2, 4, 1.
    map.insert(at(1, 0), int64_point(1));
    map.insert(at(0, 999'999'999), int64_point(2));
    map.insert(at(-1, 5), int64_point(3));
    map.insert(at(1, -1), int64_point(4));
    std::vector<std::int64_t> order;
    for (const auto & row : map) order.push_back(int64_of(row.point));
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 4, 1}));
}

TEST(column_values, single_points_are_literals_and_one_row_aggregates)
{
    // A literal holds one row, placed at time 0.
    const column_values literal = constant_column(double_point(2.5));
    ASSERT_EQ(literal.points.size(), 1u);
    EXPECT_EQ(literal.points[0].timestamp, at(0));
    EXPECT_EQ(double_of(literal.points[0].point), 2.5);

    struct case_
    {
        column_shape shape;
        int rows;
        bool single;
    };
    // Only a constant, or an aggregate with exactly one row, counts as a single point; a one-row
    // series does not.
    for (const case_ c : {case_{column_shape::constant, 1, true}, case_{column_shape::aggregate, 1, true},
                          case_{column_shape::aggregate, 2, false}, case_{column_shape::aggregate, 0, false},
                          case_{column_shape::series, 1, false}, case_{column_shape::empty, 0, false}})
    {
        column_values column;
        column.shape = c.shape;
        for (int i = 0; i < c.rows; ++i) column.points.insert(at(i), int64_point(i));
        EXPECT_EQ(column.is_single_point(), c.single) << static_cast<int>(c.shape) << " with " << c.rows << " rows";
    }
}

TEST(column_values, points_keep_their_words_and_copies_share_blob_content)
{
    // The double null is checked by its exact word; each other type listed stores zero in both
    // words.
    EXPECT_EQ(value_word(null_point(kvn_query_result_double)), 0x7FF8000000000000u);
    for (const auto type : {kvn_query_result_none, kvn_query_result_blob, kvn_query_result_int64,
                            kvn_query_result_timestamp, kvn_query_result_uint64})
    {
        const kvn_point_result_t cell = null_point(type);
        EXPECT_EQ(cell.type, type);
        EXPECT_EQ(value_word(cell), 0u);
        EXPECT_EQ(extra_word(cell), 0u);
    }
    // Timestamp fields are stored as given, negative seconds included.
    const kvn_point_result_t t = timestamp_point(-3, 7);
    EXPECT_EQ(t.timestamp.tv_sec, -3);
    EXPECT_EQ(t.timestamp.tv_nsec, 7);
    EXPECT_EQ(int64_point(std::numeric_limits<std::int64_t>::min()).int64_value, std::numeric_limits<std::int64_t>::min());

    // Static so the bytes outlive both columns; comparing the copy's pointer with content shows
    // the bytes are not duplicated.
    static const char content[] = "payload";
    const column_values original = column_of(column_shape::series, {{at(1), blob_point(content, 7)}});
    const column_values copy = original; // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.points[0].point.blob.content, content);
    EXPECT_EQ(copy.points[0].point.blob.content_length, 7u);
}

} // namespace
