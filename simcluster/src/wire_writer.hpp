#pragma once

// Appends wire items to a byte vector, with the client's own writers: what a node sends is laid
// out by the same code that lays out what the client sends.

#include "kvn/client/admin/node_status.hpp"
#include "kvn/serialization/codec.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kvn::simcluster {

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
    void u64(std::uint64_t v) { ser::write_u64(_list, fresh(), v); }
    void u64(std::int64_t v) { ser::write_u64(_list, fresh(), v); }
    void u64(double v) { ser::write_u64(_list, fresh(), v); }
    void byte(std::uint8_t v) { ser::write_byte(_list, fresh(), v); }
    void string(std::string_view text) { ser::write_string(_list, fresh(), text); }
    void id(const kvn::id & value) { ser::write_id(_list, fresh(), value); }
    void endpoint(const ser::endpoint & ep) { ser::write_endpoint(_list, fresh(), ep); }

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

inline void counters(writer & w, const kvn::admin::operation_statistics & s)
{
    for (std::uint64_t v : {s.count, s.successes, s.failures, s.pageins, s.evictions, s.in_bytes, s.out_bytes})
        w.varint(v);
}

} // namespace kvn::simcluster
