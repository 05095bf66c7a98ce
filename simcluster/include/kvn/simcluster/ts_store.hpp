#pragma once

// Time series as the nodes of a simulated ring keep them.
//
//     kvn::simcluster::ts_store & store = ring.time_series();
//     const kvn::id series = store.create_table("weather", {{"temp", kvn_ts_column_double}}, 3600);
//     store.insert(series, "temp", {1'700'000'000, 0}, 21.5);
//
// A table (a series: its id is the alias hash of its name) has typed columns: double, blob, int64
// and timestamp, the alternative of a value being its column's type code. Every column keeps its
// points in buckets of a fixed duration, bucket b holding the times [b * d, (b + 1) * d) (rounded
// down, so times before 1970 fall into negative buckets), points sorted by time and points of one
// time in the order they came. Bucket b is held by the node that owns the id of its alias
// (kvn::ts_bucket_alias); a node answers only for the buckets it holds.
//
// Names for the client: the column lookup (message 116) answers a column's type and its two
// numbers: handle_first is the table's `series_value`, handle_second the column's `column_value`,
// as the column list (message 117) names them. Both are addressed to the table's id and answered by
// its owner; the time-series requests (113 to 126) by every node for what it holds.
//
// Rows: the rows of a time range are the column's points in it (all buckets, time order), row 0
// the earliest. Evaluation results (124) are given per bucket and time range, over the part of the
// range inside the bucket; a row bitmap of 125 and 126 picks rows of its range.
//
// Times are carried as signed 64-bit nanoseconds since 1970 inside the store, so points lie within
// about 292 years of 1970.

#include "kvn/client/timeseries/requests.hpp"
#include "kvn/id.hpp"
#include "kvn/timespec.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kvn::simcluster {

// The alternative's index is the column's type code: 0 double, 1 blob, 2 int64, 3 timestamp.
using ts_value = std::variant<double, std::string, std::int64_t, kvn::timespec>;

struct ts_column_spec
{
    std::string name;
    std::uint8_t type{0};
};

struct ts_column_info
{
    std::string name;
    std::uint8_t type{0};
    kvn::client::ts_column_handle handle{}; // series_value, column_value
};

struct ts_stored_point
{
    std::int64_t time_ns{0};
    ts_value value;
};

class ts_store
{
public:
    // owner_of: the index of the node that owns an id.
    explicit ts_store(std::function<std::size_t(const kvn::id &)> owner_of);
    ~ts_store();
    ts_store(const ts_store &) = delete;
    ts_store & operator=(const ts_store &) = delete;

    // Creates (or replaces) the table; returns its series id. Buckets last bucket_seconds (at least 1).
    kvn::id create_table(std::string_view name, std::vector<ts_column_spec> columns, std::int64_t bucket_seconds);
    // Adds one point; false for an unknown table or column, or a value of another type.
    bool insert(const kvn::id & series, std::string_view column, kvn::timespec time, ts_value value);
    // Adds many points of one column at once (any order); false as insert.
    bool insert_many(const kvn::id & series, std::string_view column, std::vector<std::pair<kvn::timespec, ts_value>> points);

    std::optional<ts_column_info> column(const kvn::id & series, std::string_view name) const;
    std::vector<ts_column_info> columns(const kvn::id & series) const;
    // The table's buckets of a column, each with the node that holds it, in bucket order.
    std::vector<std::pair<std::int64_t, std::size_t>> buckets(const kvn::id & series, std::string_view column) const;
    std::size_t point_count(const kvn::id & series, std::string_view column) const;
    // The points of the table's fullest column: what a read of the whole table costs; 0 for an
    // unknown table.
    std::size_t row_count(const kvn::id & series) const;
    std::int64_t bucket_seconds(const kvn::id & series) const;

    // The payload of a node's answer to one time-series request message, given the carried
    // arguments after the message id and the key of the carrier request: empty error on success.
    struct answer
    {
        error_code error{};
        std::vector<std::uint8_t> content;
    };
    answer respond(std::size_t node, std::uint16_t message_id, const kvn::id & key,
                   kvn::serialization::input_range & arguments) const;

    struct column_data;
    struct table;

private:
    const table * find_table(const kvn::id & series) const;

    std::function<std::size_t(const kvn::id &)> _owner_of;
    mutable std::shared_mutex _mutex;
    std::map<kvn::id, std::unique_ptr<table>> _tables;
    std::uint64_t _next_series_value{1};
};

} // namespace kvn::simcluster
