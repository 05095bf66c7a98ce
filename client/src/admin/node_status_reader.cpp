/*
 * Decodes the wire form of a node's status into a node_status and sums node statuses into cluster
 * totals. read_node_status reads fields strictly in wire order through helpers that each fill
 * fields in place and return the first error. A failure therefore leaves earlier fields set and
 * later ones untouched. A time point is a direction byte followed by a varint distance, turned
 * into ticks on either side of epoch_2008. The accumulation functions add each summable field and
 * wrap on overflow rather than failing.
 */
#include "kvn/client/admin/node_status_reader.hpp"

#include "kvn/time/clock.hpp"

namespace kvn::client {

namespace ser = kvn::serialization;
using ser::input_range;

namespace {

// The direction byte must equal one of these two values; any other byte is rejected.
constexpr std::uint8_t time_after_2008 = 0x04;
constexpr std::uint8_t time_before_2008 = 0x80;

error_code read_signed(input_range & in, std::int64_t & out) noexcept
{
    // The varint's 64 bits are taken as a two's-complement pattern: 2^64 - 1 reads as -1.
    std::uint64_t v = 0;
    if (auto ec = ser::read_varint(in, v)) return ec;
    out = static_cast<std::int64_t>(v);
    return {};
}

error_code read_pair(input_range & in, std::uint64_t & a, std::uint64_t & b) noexcept
{
    // a is read before b; if a fails, b is left untouched.
    if (auto ec = ser::read_varint(in, a)) return ec;
    return ser::read_varint(in, b);
}

} // namespace

error_code read_time_point(input_range & in, std::int64_t & out) noexcept
{
    std::uint8_t direction = 0;
    if (auto ec = ser::read_byte(in, direction)) return ec;
    // The check comes before the distance is read, so a bad byte consumes no varint.
    if (direction != time_after_2008 && direction != time_before_2008) return ser::make_error(ser::errc::unexpected_byte);
    std::uint64_t distance = 0;
    if (auto ec = ser::read_varint(in, distance)) return ec;
    // The distance is unsigned: a distance of 2^63 ns or more is still a time after (or before)
    // 2008, not a negative one. Whole ticks are below 2^64 / 100, so neither sum leaves 64 bits.
    const auto ticks = static_cast<std::int64_t>(distance / 100);
    // Example: direction time_after_2008 with a distance of 1'550 ns gives 15 ticks (the remainder
    // is dropped) and out = epoch_2008 + 15.
    out = direction == time_after_2008 ? kvn::time::epoch_2008 + ticks : kvn::time::epoch_2008 - ticks;
    return {};
}

error_code read_counters_3(input_range & in, kvn::admin::cpu_times & out) noexcept
{
    // Wire order is idle, system, user.
    if (auto ec = read_signed(in, out.idle)) return ec;
    if (auto ec = read_signed(in, out.system)) return ec;
    return read_signed(in, out.user);
}

error_code read_counters_7(input_range & in, kvn::admin::operation_statistics & out) noexcept
{
    // Seven counters in the order named; the first failure stops, and later counters keep their
    // prior values.
    if (auto ec = ser::read_varint(in, out.count)) return ec;
    if (auto ec = ser::read_varint(in, out.successes)) return ec;
    if (auto ec = ser::read_varint(in, out.failures)) return ec;
    if (auto ec = ser::read_varint(in, out.pageins)) return ec;
    if (auto ec = ser::read_varint(in, out.evictions)) return ec;
    if (auto ec = ser::read_varint(in, out.in_bytes)) return ec;
    return ser::read_varint(in, out.out_bytes);
}

error_code read_operation_statistics(input_range & in, kvn::admin::node_status & status) noexcept
{
    // The record keeps the kinds in wire order (get first), so slot i is the i-th on the wire.
    for (auto & kind : status.operations.kinds)
    {
        // A failing kind stops the loop, leaving later kinds as they were.
        if (auto ec = read_counters_7(in, kind)) return ec;
    }
    return {};
}

error_code read_node_status_network(input_range & in, kvn::admin::node_status & status)
{
    auto & network = status.network;
    if (auto ec = ser::read_endpoint(in, network.listening_endpoint)) return ec;
    // The partition count is a fixed 16-bit field, while the session counts are varints.
    if (auto ec = ser::read_u16(in, network.partitions.count)) return ec;
    if (auto ec = ser::read_varint(in, network.partitions.max_sessions)) return ec;
    if (auto ec = ser::read_varint_vector(in, network.partitions.available_sessions)) return ec;
    // The node's identity, operating system, concurrency and two time points follow the network
    // part on the wire, so they are read here in that order.
    if (auto ec = ser::read_id(in, status.node_id)) return ec;
    if (auto ec = ser::read_string(in, status.operating_system)) return ec;
    if (auto ec = ser::read_u16(in, status.hardware_concurrency)) return ec;
    if (auto ec = read_time_point(in, status.timestamp)) return ec;
    return read_time_point(in, status.startup);
}

error_code read_node_status_tail(input_range & in, kvn::admin::node_status & status)
{
    if (auto ec = ser::read_string(in, status.engine_version)) return ec;
    if (auto ec = read_time_point(in, status.engine_build_date)) return ec;
    // Resident, then persisted, entry totals, each as count then size.
    if (auto ec = read_pair(in, status.entries.resident.count, status.entries.resident.size)) return ec;
    if (auto ec = read_pair(in, status.entries.persisted.count, status.entries.persisted.size)) return ec;
    if (auto ec = read_operation_statistics(in, status)) return ec;
    // overall follows the per-kind statistics.
    return read_counters_7(in, status.overall);
}

error_code read_node_status(input_range & in, kvn::admin::node_status & status)
{
    // Wire order: memory, CPU times, disk usage, then the network part and the tail.
    if (auto ec = read_pair(in, status.memory.vm.used, status.memory.vm.total)) return ec;
    if (auto ec = read_pair(in, status.memory.physmem.used, status.memory.physmem.total)) return ec;
    if (auto ec = read_counters_3(in, status.cpu_times)) return ec;
    if (auto ec = read_pair(in, status.disk_usage.free, status.disk_usage.total)) return ec;
    if (auto ec = read_node_status_network(in, status)) return ec;
    return read_node_status_tail(in, status);
}

} // namespace kvn::client

namespace kvn::admin {

operation_statistics add_operation_statistics(const operation_statistics & a, const operation_statistics & b) noexcept
{
    // Unsigned arithmetic: the sums wrap around modulo 2^64.
    return {a.count + b.count,         a.successes + b.successes, a.failures + b.failures,
            a.pageins + b.pageins,     a.evictions + b.evictions, a.in_bytes + b.in_bytes,
            a.out_bytes + b.out_bytes};
}

operations_statistics add_operations_statistics(const operations_statistics & a, const operations_statistics & b) noexcept
{
    operations_statistics sum;
    // Each kind is summed with its counterpart in the same slot.
    for (std::size_t i = 0; i < operation_kind_count; ++i) sum.kinds[i] = add_operation_statistics(a.kinds[i], b.kinds[i]);
    return sum;
}

namespace {

// Signed sums wrap as their 64-bit patterns do.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    // Adding as unsigned wraps without signed overflow, and converting back keeps the bits:
    // INT64_MAX plus 1 becomes INT64_MIN.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

} // namespace

void accumulate_node_status(cluster_status & total, const node_status & node) noexcept
{
    // The first node with a nonzero timestamp sets the total's, and later nodes never change it:
    // node timestamps 0, 7, 9 give 7.
    if (total.timestamp == 0) total.timestamp = node.timestamp;
    // The unsigned memory, disk and entry sums wrap modulo 2^64, like the statistics.
    total.memory.vm.used += node.memory.vm.used;
    total.memory.vm.total += node.memory.vm.total;
    total.memory.physmem.used += node.memory.physmem.used;
    total.memory.physmem.total += node.memory.physmem.total;
    total.cpu_times.idle = wrapping_add(total.cpu_times.idle, node.cpu_times.idle);
    total.cpu_times.system = wrapping_add(total.cpu_times.system, node.cpu_times.system);
    total.cpu_times.user = wrapping_add(total.cpu_times.user, node.cpu_times.user);
    total.disk_usage.free += node.disk_usage.free;
    total.disk_usage.total += node.disk_usage.total;
    // The sum is truncated to 16 bits: 65'535 plus 2 gives 1.
    total.hardware_concurrency = static_cast<std::uint16_t>(total.hardware_concurrency + node.hardware_concurrency);
    total.entries.resident.count += node.entries.resident.count;
    total.entries.resident.size += node.entries.resident.size;
    total.entries.persisted.count += node.entries.persisted.count;
    total.entries.persisted.size += node.entries.persisted.size;
    total.operations = add_operations_statistics(total.operations, node.operations);
    total.overall = add_operation_statistics(total.overall, node.overall);
}

} // namespace kvn::admin
