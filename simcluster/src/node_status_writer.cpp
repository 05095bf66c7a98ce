#include "kvn/simcluster/node_status_writer.hpp"

#include "kvn/serialization/codec.hpp"
#include "kvn/time/clock.hpp"

#include <array>

namespace kvn::simcluster {

namespace {

namespace ser = kvn::serialization;

// A gather list that copies every piece at once, so one small scratch area serves each field.
struct copying_list
{
    std::vector<std::uint8_t> & out;
    void append(ser::const_range piece) { out.insert(out.end(), piece.begin(), piece.end()); }
};

class writer
{
public:
    explicit writer(std::vector<std::uint8_t> & out) : _list{out} {}

    void varint(std::uint64_t v) { ser::write_varint(_list, fresh(), v); }
    void u16(std::uint16_t v) { ser::write_u16(_list, fresh(), v); }
    void byte(std::uint8_t v) { ser::write_byte(_list, fresh(), v); }
    void string(std::string_view text) { ser::write_string(_list, fresh(), text); }
    void id(const kvn::id & value) { ser::write_id(_list, fresh(), value); }
    void endpoint(const ser::endpoint & ep) { ser::write_endpoint(_list, fresh(), ep); }
    void counters(const kvn::admin::operation_statistics & s)
    {
        for (std::uint64_t v : {s.count, s.successes, s.failures, s.pageins, s.evictions, s.in_bytes, s.out_bytes}) varint(v);
    }

private:
    ser::scratch & fresh()
    {
        _scratch = ser::scratch(_area);
        return _scratch;
    }

    copying_list _list;
    std::array<std::uint8_t, 64> _area{};
    ser::scratch _scratch;
};

} // namespace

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
    for (const auto & kind : status.operations.kinds) w.counters(kind);
    w.counters(status.overall);
    return out;
}

} // namespace kvn::simcluster
