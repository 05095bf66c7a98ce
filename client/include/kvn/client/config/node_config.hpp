/*
 * Each configuration section is a plain value record with defaulted equality and its own
 * for_each_member overload, constrained to that section type whether const or not, so one member
 * list serves both filling a record and reading it out. local and global group the sections; their
 * overloads pass whole sections to visit, and each section is then walked through its own
 * overload. node_config pairs local and global. Defaults that follow the hardware call
 * hardware_concurrency at each construction, so they can differ from machine to machine.
 */
#pragma once

// One cluster node's configuration as the client reads it from the node and writes it back as JSON.
// The client carries the values; it gives none of them a meaning and checks none of them.
//
// Every section lists its members once, in order, with for_each_member: the JSON reader and writer
// both walk that list, so keys, nesting and order cannot drift apart. A member is visited as
// visit("key", member); a nested section as visit(section), its key coming from its type's name.

#include "kvn/config/logger.hpp"
#include "kvn/client/config/logger_json.hpp"
#include "kvn/id.hpp"
#include "kvn/network/endpoint.hpp"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kvn::config {

// Defaults that follow the machine's hardware thread count n (0 when unknown).
constexpr std::uint32_t default_depot_threads(unsigned n) noexcept { return n >= 8 ? 4 : 2; }
// Two threads on a machine of 8 or more hardware threads, else one, including when the count is
// unknown (0).
constexpr std::uint32_t default_depot_hi_threads(unsigned n) noexcept { return n >= 8 ? 2 : 1; }
constexpr std::uint16_t default_partitions_count(unsigned n) noexcept
{
    // n = 6 gives 3 and n = 16 gives 13 (capped to 8 below); n from 0 to 3 gives 2.
    const unsigned p = n >= 4 ? n - 3 : 2;
    // The cap of 8 keeps the narrowing to 16 bits lossless.
    return static_cast<std::uint16_t>(std::min(p, 8u));
}

// Accepts S as T or const T, so the overload that takes a const record and the one that takes a
// mutable record share one body.
template <typename S, typename T>
concept section_of = std::same_as<std::remove_const_t<S>, T>;

struct depot
{
    bool sync_every_write{false};
    boost::filesystem::path root{"db"};
    std::string helium_url;
    std::uint64_t max_bytes{0};
    std::uint8_t storage_warning_level{90};
    std::uint64_t storage_warning_interval{3600};
    bool disable_wal{false};
    bool direct_read{false};
    bool direct_write{false};
    // 1 GiB; the two below are 256 MiB and 128 MiB.
    std::uint64_t max_total_wal_size{std::uint64_t{1} << 30};
    std::uint64_t metadata_mem_budget{std::uint64_t{1} << 28};
    std::uint64_t data_cache{std::uint64_t{1} << 27};
    // Default computed when the record is built, so a local default and a record read from a node
    // may hold different thread counts and then compare unequal.
    std::uint32_t threads{default_depot_threads(std::thread::hardware_concurrency())};
    std::uint32_t hi_threads{default_depot_hi_threads(std::thread::hardware_concurrency())};
    std::uint32_t max_open_files{10000};

    // Compares every member in declaration order, paths included; any member's type must itself
    // offer ==.
    friend bool operator==(const depot &, const depot &) = default;
};

// The order of the visit calls is the order of the keys in the written JSON, and every member must
// appear exactly once.
template <typename S, typename V>
    requires section_of<S, depot>
void for_each_member(S & s, V && visit)
{
    visit("sync_every_write", s.sync_every_write);
    visit("root", s.root);
    visit("helium_url", s.helium_url);
    visit("max_bytes", s.max_bytes);
    visit("storage_warning_level", s.storage_warning_level);
    visit("storage_warning_interval", s.storage_warning_interval);
    visit("disable_wal", s.disable_wal);
    visit("direct_read", s.direct_read);
    visit("direct_write", s.direct_write);
    visit("max_total_wal_size", s.max_total_wal_size);
    visit("metadata_mem_budget", s.metadata_mem_budget);
    visit("data_cache", s.data_cache);
    visit("threads", s.threads);
    visit("hi_threads", s.hi_threads);
    visit("max_open_files", s.max_open_files);
}

struct user
{
    bool daemon{false};

    friend bool operator==(const user &, const user &) = default;
};

template <typename S, typename V>
    requires section_of<S, user>
void for_each_member(S & s, V && visit)
{
    visit("daemon", s.daemon);
}

struct limiter
{
    std::uint64_t max_resident_entries{0};
    std::uint64_t max_bytes{0};
    std::uint64_t max_trim_queue_length{10'000'000};

    friend bool operator==(const limiter &, const limiter &) = default;
};

template <typename S, typename V>
    requires section_of<S, limiter>
void for_each_member(S & s, V && visit)
{
    visit("max_resident_entries", s.max_resident_entries);
    visit("max_bytes", s.max_bytes);
    visit("max_trim_queue_length", s.max_trim_queue_length);
}

struct network
{
    std::uint32_t server_sessions{5000};
    std::uint16_t partitions_count{default_partitions_count(std::thread::hardware_concurrency())};
    std::uint64_t idle_timeout{600};
    std::uint64_t client_timeout{60};
    // Loopback on port 2836; the address is built at each construction.
    kvn::network::endpoint listen_on{boost::asio::ip::make_address_v4("127.0.0.1"), 2836};

    friend bool operator==(const network &, const network &) = default;
};

template <typename S, typename V>
    requires section_of<S, network>
void for_each_member(S & s, V && visit)
{
    visit("server_sessions", s.server_sessions);
    visit("partitions_count", s.partitions_count);
    visit("idle_timeout", s.idle_timeout);
    visit("client_timeout", s.client_timeout);
    visit("listen_on", s.listen_on);
}

struct chord
{
    // Default-constructed; nothing here sets a value.
    kvn::id node_id;
    bool no_stabilization{false};
    // Read from a JSON array of endpoint strings, each host resolved; an unresolved host ends the
    // read with the resolver's error.
    std::vector<kvn::network::endpoint> bootstrapping_peers;
    std::uint64_t min_stabilization_interval{100};
    std::uint64_t max_stabilization_interval{60000};

    friend bool operator==(const chord &, const chord &) = default;
};

template <typename S, typename V>
    requires section_of<S, chord>
void for_each_member(S & s, V && visit)
{
    visit("node_id", s.node_id);
    visit("no_stabilization", s.no_stabilization);
    visit("bootstrapping_peers", s.bootstrapping_peers);
    visit("min_stabilization_interval", s.min_stabilization_interval);
    visit("max_stabilization_interval", s.max_stabilization_interval);
}

struct cluster
{
    bool transient{false};
    bool history{true};
    std::uint32_t replication_factor{1};
    std::uint16_t max_versions{3};
    std::uint64_t max_transaction_duration{60};

    friend bool operator==(const cluster &, const cluster &) = default;
};

template <typename S, typename V>
    requires section_of<S, cluster>
void for_each_member(S & s, V && visit)
{
    visit("transient", s.transient);
    visit("history", s.history);
    visit("replication_factor", s.replication_factor);
    visit("max_versions", s.max_versions);
    visit("max_transaction_duration", s.max_transaction_duration);
}

struct security
{
    bool enable_stop{false};
    bool enable_purge_all{false};
    bool enabled{true};
    bool encrypt_traffic{false};
    boost::filesystem::path cluster_private_file;
    boost::filesystem::path user_list;

    friend bool operator==(const security &, const security &) = default;
};

template <typename S, typename V>
    requires section_of<S, security>
void for_each_member(S & s, V && visit)
{
    visit("enable_stop", s.enable_stop);
    visit("enable_purge_all", s.enable_purge_all);
    visit("enabled", s.enabled);
    visit("encrypt_traffic", s.encrypt_traffic);
    visit("cluster_private_file", s.cluster_private_file);
    visit("user_list", s.user_list);
}

// The node-local sections.
struct local
{
    // Each member is named after its type, so the type is spelled with config:: to reach the type
    // the member name hides.
    config::depot depot;
    config::user user;
    config::limiter limiter;
    config::logger logger;
    config::network network;
    config::chord chord;

    friend bool operator==(const local &, const local &) = default;
};

template <typename S, typename V>
    requires section_of<S, local>
void for_each_member(S & s, V && visit)
{
    // A nested section is passed without a key; its key comes from section_name, e.g. "depot", so
    // renaming a section type changes the JSON it reads and writes.
    visit(s.depot);
    visit(s.user);
    visit(s.limiter);
    visit(s.logger);
    visit(s.network);
    visit(s.chord);
}

// The cluster-wide sections.
struct global
{
    config::cluster cluster;
    config::security security;

    friend bool operator==(const global &, const global &) = default;
};

template <typename S, typename V>
    requires section_of<S, global>
void for_each_member(S & s, V && visit)
{
    // cluster is visited before security, which sets their order in the "global" object.
    visit(s.cluster);
    visit(s.security);
}

// No for_each_member overload here: "local" and "global" are read by separate functions, each from
// the document's root.
struct node_config
{
    config::local local;
    config::global global;

    friend bool operator==(const node_config &, const node_config &) = default;
};

} // namespace kvn::config
