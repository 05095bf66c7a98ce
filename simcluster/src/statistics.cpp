/*
 * Produces synthetic monitoring history for the nodes of a simulated cluster. statistics_record
 * takes a node's current status and overwrites its load-dependent fields with values from sine
 * waves over the day. point_of encodes that record as a blob point. The seeding and appending
 * functions write such points into a per-node time series table named after the node's id.
 * seed_statistics_history recreates each table and fills it at every step of
 * statistics_step_seconds, while append_statistics_records adds one point and creates the table
 * only when its column is missing.
 */
#include "kvn/simcluster/statistics.hpp"

#include "kvn/alias.hpp"
#include "kvn/client/timeseries/ts_c_records.hpp"
#include "kvn/simcluster/node_status_writer.hpp"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace kvn::simcluster {

namespace {

// Ticks are 100 ns units: point_of turns the sub-second remainder into nanoseconds by multiplying
// it by 100.
constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr double seconds_per_day = 86'400.0;

// A daily wave between 0 and 1, shifted by the node so that no two nodes move together.
double daily_wave(std::size_t node, std::int64_t seconds, double periods = 1.0)
{
    // Each node index shifts the phase by 0.9 radians, and with periods set to 3 the wave repeats
    // three times a day. For node 0 at seconds 0 the value is 0.5.
    const double phase = 0.9 * static_cast<double>(node);
    return 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * periods * static_cast<double>(seconds) / seconds_per_day + phase);
}

std::uint64_t scaled(double fraction, std::uint64_t low, std::uint64_t high)
{
    // Maps a fraction in [0, 1] linearly onto [low, high], truncating: 0.5 between 100 and 5000
    // gives 100 + 2450 = 2550.
    return low + static_cast<std::uint64_t>(fraction * static_cast<double>(high - low));
}

std::int64_t floor_minute(std::int64_t ticks)
{
    // Rounds down to a multiple of the step even for negative ticks, where plain division would
    // round toward zero. With a step of 10, -15 gives q = -1 and a nonzero remainder, so q becomes
    // -2 and the result is -20.
    const std::int64_t step = statistics_step_seconds * ticks_per_second;
    std::int64_t q = ticks / step;
    if (ticks % step != 0 && ticks < 0) --q;
    return q * step;
}

void ensure_series(cluster & ring, std::size_t node, bool replace)
{
    const kvn::id series = statistics_series(ring, node);
    // Without replace, a table that already has a snapshot column is left as it is, history
    // included. Otherwise the table is created anew under the same name.
    if (!replace && ring.time_series().column(series, "snapshot")) return;
    ring.time_series().create_table(statistics_series_name(ring, node), {{"snapshot", kvn_ts_column_blob}},
                                    statistics_bucket_seconds);
}

std::pair<kvn::timespec, ts_value> point_of(const cluster & ring, std::size_t node, std::int64_t ticks)
{
    const std::vector<std::uint8_t> bytes = encode_node_status(statistics_record(ring, node, ticks));
    // Whole seconds plus the remaining ticks as nanoseconds. The value is built in place as
    // variant alternative 1 from the encoded bytes, and the store accepts it only when that index
    // equals the column's type.
    return {kvn::timespec{ticks / ticks_per_second, (ticks % ticks_per_second) * 100},
            ts_value(std::in_place_index<1>, bytes.begin(), bytes.end())};
}

} // namespace

std::string statistics_series_name(const cluster & ring, std::size_t node)
{
    return "kvn.statistics." + kvn::id_to_string(ring.at(node).id());
}

kvn::id statistics_series(const cluster & ring, std::size_t node)
{
    // The alias hash of the name is the same id the time series store derives when it creates a
    // table from that name, so this id finds the table created by ensure_series.
    return kvn::alias_hash(statistics_series_name(ring, node));
}

kvn::admin::node_status statistics_record(const cluster & ring, std::size_t node, std::int64_t ticks)
{
    // Starts from the node's current status and replaces only the time-dependent fields. Entry
    // counts are added to the status values rather than replacing them.
    kvn::admin::node_status s = ring.node_status_of(node);
    const std::int64_t seconds = ticks / ticks_per_second;
    const double load = daily_wave(node, seconds);
    const double busy = daily_wave(node, seconds, 3.0);

    s.timestamp = ticks;
    s.memory.physmem.used = scaled(0.25 + 0.6 * load, 0, s.memory.physmem.total);
    s.memory.vm.used = scaled(0.1 + 0.3 * load, 0, s.memory.vm.total);
    // Processor times count up: faster while the node is busy.
    const auto minutes = static_cast<std::uint64_t>(seconds / statistics_step_seconds) % 10'000'000;
    s.cpu_times.user = static_cast<std::int64_t>(minutes * 600'000 + scaled(busy, 0, 400'000));
    s.cpu_times.system = static_cast<std::int64_t>(minutes * 150'000 + scaled(load, 0, 100'000));
    s.cpu_times.idle = static_cast<std::int64_t>(minutes * 2'400'000 - scaled(busy, 0, 400'000));
    // Free space is the total minus a used share between 20 and 30 percent, depending on load.
    s.disk_usage.free = s.disk_usage.total - scaled(0.2 + 0.1 * load, 0, s.disk_usage.total);
    s.entries.resident.count += scaled(load, 100, 5'000);
    s.entries.resident.size += scaled(load, 10'000, 2'000'000);
    // Persisted figures mirror the resident ones.
    s.entries.persisted = s.entries.resident;
    s.overall = {};
    for (std::size_t kind = 0; kind < s.operations.kinds.size(); ++kind)
    {
        auto & o = s.operations.kinds[kind];
        // Counts grow with the step number, the kind index and the node index: step 10, kind 0,
        // node 0 gives 10 × 1 × 2 = 20, plus up to 50 from the wave. One operation in a thousand,
        // rounded down, is a failure.
        o.count = minutes * (kind + 1) * (node + 2) + scaled(busy, 0, 50);
        o.failures = o.count / 1000;
        o.successes = o.count - o.failures;
        o.in_bytes = o.count * 120;
        o.out_bytes = o.count * 480;
        // The overall counters are the sum of every kind's counters.
        s.overall = kvn::admin::add_operation_statistics(s.overall, o);
    }
    return s;
}

void seed_statistics_history(cluster & ring, std::int64_t now, std::chrono::minutes span)
{
    // The newest point lies at the start of the current step. span.count() earlier steps precede
    // it, so span + 1 points go in, oldest first.
    const std::int64_t last = floor_minute(now);
    const std::int64_t step = statistics_step_seconds * ticks_per_second;
    const std::int64_t count = span.count();
    for (std::size_t node = 0; node < ring.size(); ++node)
    {
        // The table is recreated before the history goes in.
        ensure_series(ring, node, true);
        std::vector<std::pair<kvn::timespec, ts_value>> points;
        points.reserve(static_cast<std::size_t>(count + 1));
        for (std::int64_t i = count; i >= 0; --i) points.push_back(point_of(ring, node, last - i * step));
        ring.time_series().insert_many(statistics_series(ring, node), "snapshot", std::move(points));
    }
}

void append_statistics_records(cluster & ring, std::int64_t now)
{
    for (std::size_t node = 0; node < ring.size(); ++node)
    {
        ensure_series(ring, node, false);
        // The point lies at now itself, not rounded down to a step.
        auto [time, value] = point_of(ring, node, now);
        ring.time_series().insert(statistics_series(ring, node), "snapshot", time, std::move(value));
    }
}

void set_statistics_fault(cluster & ring, std::size_t node, series_fault f)
{
    // The fault applies to this node's statistics series only.
    ring.set_series_fault(statistics_series(ring, node), f);
}

} // namespace kvn::simcluster
