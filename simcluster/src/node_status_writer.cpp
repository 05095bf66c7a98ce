/*
 * Turns a node status into bytes by appending its fields through a writer in one fixed order,
 * which a reader must follow exactly: memory, processor times, disk, network and partitions,
 * identity, the three time points, entry counts, then operation counters per kind and overall.
 * Time points go through append_time_point, which writes a marker byte and then a varint distance
 * from kvn::time::epoch_2008.
 */
#include "kvn/simcluster/node_status_writer.hpp"

#include "wire_writer.hpp"

#include "kvn/serialization/codec.hpp"
#include "kvn/time/clock.hpp"

#include <array>

namespace kvn::simcluster {

// Appends to out after whatever is already there, so it can sit between a caller's own writer
// calls. The marker byte tells the side of the epoch: 0x04 at or after it and 0x80 before it. The
// unsigned distance is then multiplied by 100, so epoch plus 5 ticks gives 0x04 and then the
// varint 500.
void append_time_point(std::vector<std::uint8_t> & out, std::int64_t ticks)
{
    writer w(out);
    const std::int64_t epoch = kvn::time::epoch_2008;
    if (ticks >= epoch)
    {
        w.byte(0x04);
        w.varint(static_cast<std::uint64_t>(ticks - epoch) * 100);
    }
    else
    {
        w.byte(0x80);
        w.varint(static_cast<std::uint64_t>(epoch - ticks) * 100);
    }
}

std::vector<std::uint8_t> encode_node_status(const kvn::admin::node_status & status)
{
    std::vector<std::uint8_t> out;
    writer w(out);
    w.varint(status.memory.vm.used);
    w.varint(status.memory.vm.total);
    w.varint(status.memory.physmem.used);
    w.varint(status.memory.physmem.total);
    w.varint(static_cast<std::uint64_t>(status.cpu_times.idle));
    w.varint(static_cast<std::uint64_t>(status.cpu_times.system));
    w.varint(static_cast<std::uint64_t>(status.cpu_times.user));
    w.varint(status.disk_usage.free);
    w.varint(status.disk_usage.total);
    w.endpoint(status.network.listening_endpoint);
    w.u16(status.network.partitions.count);
    w.varint(status.network.partitions.max_sessions);
    // The count goes first so that a reader knows how many session varints follow.
    w.varint(status.network.partitions.available_sessions.size());
    for (std::uint64_t v : status.network.partitions.available_sessions) w.varint(v);
    w.id(status.node_id);
    w.string(status.operating_system);
    w.u16(status.hardware_concurrency);
    append_time_point(out, status.timestamp);
    append_time_point(out, status.startup);
    w.string(status.engine_version);
    append_time_point(out, status.engine_build_date);
    w.varint(status.entries.resident.count);
    w.varint(status.entries.resident.size);
    w.varint(status.entries.persisted.count);
    w.varint(status.entries.persisted.size);
    for (const auto & kind : status.operations.kinds) counters(w, kind);
    counters(w, status.overall);
    return out;
}

} // namespace kvn::simcluster
