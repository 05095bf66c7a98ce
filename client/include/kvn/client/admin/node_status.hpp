#pragma once

// The status a ring node reports about itself, and the cluster total of several of them.
// Time points are signed 64-bit counts of 100-ns ticks since 1970-01-01T00:00:00Z. Values pass
// through unchanged, in the units the node uses.

#include "kvn/id.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

// Tags of the operation kinds whose counters a node keeps.
namespace kvn::protocol::common {
struct get {};
struct get_and_remove {};
struct remove {};
struct remove_if {};
} // namespace kvn::protocol::common

namespace kvn::protocol::blob {
struct put {};
struct update {};
struct get_and_update {};
struct compare_and_swap {};
} // namespace kvn::protocol::blob

namespace kvn::protocol::control {
struct purge_all {};
} // namespace kvn::protocol::control

namespace kvn::admin {

struct memory_usage
{
    std::uint64_t used{0};
    std::uint64_t total{0};
    friend bool operator==(const memory_usage &, const memory_usage &) = default;
};

struct memory_status
{
    memory_usage vm{};
    memory_usage physmem{};
    friend bool operator==(const memory_status &, const memory_status &) = default;
};

struct cpu_times
{
    std::int64_t idle{0};
    std::int64_t system{0};
    std::int64_t user{0};
    friend bool operator==(const cpu_times &, const cpu_times &) = default;
};

struct disk_usage
{
    std::uint64_t free{0};
    std::uint64_t total{0};
    friend bool operator==(const disk_usage &, const disk_usage &) = default;
};

struct partitions_status
{
    std::uint16_t count{0};
    std::uint64_t max_sessions{0};
    std::vector<std::uint64_t> available_sessions;
    friend bool operator==(const partitions_status &, const partitions_status &) = default;
};

struct network_status
{
    boost::asio::ip::tcp::endpoint listening_endpoint{}; // default: 0.0.0.0:0
    partitions_status partitions{};
    friend bool operator==(const network_status &, const network_status &) = default;
};

struct entry_totals
{
    std::uint64_t count{0};
    std::uint64_t size{0};
    friend bool operator==(const entry_totals &, const entry_totals &) = default;
};

struct entries_status
{
    entry_totals resident{};
    entry_totals persisted{};
    friend bool operator==(const entries_status &, const entries_status &) = default;
};

struct operation_statistics
{
    std::uint64_t count{0};
    std::uint64_t successes{0};
    std::uint64_t failures{0};
    std::uint64_t pageins{0};
    std::uint64_t evictions{0};
    std::uint64_t in_bytes{0};
    std::uint64_t out_bytes{0};
    friend bool operator==(const operation_statistics &, const operation_statistics &) = default;
};

// The operation kinds in their fixed order: the order of the encoding, of the JSON members and of
// the element-wise sum.
using operation_tags = std::tuple<kvn::protocol::common::get, kvn::protocol::common::get_and_remove,
                                  kvn::protocol::blob::put, kvn::protocol::blob::update,
                                  kvn::protocol::blob::get_and_update, kvn::protocol::blob::compare_and_swap,
                                  kvn::protocol::common::remove, kvn::protocol::common::remove_if,
                                  kvn::protocol::control::purge_all>;

inline constexpr std::size_t operation_kind_count = std::tuple_size_v<operation_tags>;

// The unqualified tag names, which are the kinds' JSON keys, in the same order.
inline constexpr std::array<std::string_view, operation_kind_count> operation_kind_names = {
    "get", "get_and_remove", "put", "update", "get_and_update", "compare_and_swap", "remove", "remove_if", "purge_all"};

namespace detail {
template <typename Tag, typename Tuple, std::size_t I = 0>
constexpr std::size_t tag_index()
{
    static_assert(I < std::tuple_size_v<Tuple>, "not an operation tag");
    if constexpr (std::is_same_v<Tag, std::tuple_element_t<I, Tuple>>) return I;
    else return tag_index<Tag, Tuple, I + 1>();
}
} // namespace detail

// Counters per operation kind, indexed by tag or by position (operation_tags order).
struct operations_statistics
{
    std::array<operation_statistics, operation_kind_count> kinds{};

    template <typename Tag>
    static constexpr std::size_t index_of = detail::tag_index<Tag, operation_tags>();

    template <typename Tag>
    operation_statistics & get() noexcept { return kinds[index_of<Tag>]; }
    template <typename Tag>
    const operation_statistics & get() const noexcept { return kinds[index_of<Tag>]; }

    friend bool operator==(const operations_statistics &, const operations_statistics &) = default;
};

struct node_status
{
    memory_status memory{};
    kvn::admin::cpu_times cpu_times{};
    kvn::admin::disk_usage disk_usage{};
    network_status network{};
    kvn::id node_id{};
    std::string operating_system;
    std::uint16_t hardware_concurrency{0};
    std::int64_t timestamp{0};
    std::int64_t startup{0};
    std::string engine_version;
    std::int64_t engine_build_date{0};
    entries_status entries{};
    operations_statistics operations{};
    operation_statistics overall{};

    friend bool operator==(const node_status &, const node_status &) = default;
};

// The cluster total: what adds up over the nodes. Its zero value is where every sum starts.
struct cluster_status
{
    memory_status memory{};
    kvn::admin::cpu_times cpu_times{};
    kvn::admin::disk_usage disk_usage{};
    std::uint16_t hardware_concurrency{0};
    std::int64_t timestamp{0};
    entries_status entries{};
    operations_statistics operations{};
    operation_statistics overall{};

    friend bool operator==(const cluster_status &, const cluster_status &) = default;
};

// Counter by counter, with 64-bit wrap-around.
operation_statistics add_operation_statistics(const operation_statistics & a, const operation_statistics & b) noexcept;

// Element-wise sum over the nine kinds.
operations_statistics add_operations_statistics(const operations_statistics & a,
                                                const operations_statistics & b) noexcept;

// Adds one node into the total: the first non-zero time stamp stays; counters wrap around.
void accumulate_node_status(cluster_status & total, const node_status & node) noexcept;

} // namespace kvn::admin

namespace kvn::client {

// The total of the node statuses in [first, last), starting from `start`.
template <typename InputIt>
kvn::admin::cluster_status accumulate_node_statuses(InputIt first, InputIt last, kvn::admin::cluster_status start)
{
    for (; first != last; ++first) kvn::admin::accumulate_node_status(start, *first);
    return start;
}

} // namespace kvn::client
