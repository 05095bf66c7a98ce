#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/entry_store.hpp"

#include "kvn/chord/request_messages.hpp"
#include "kvn/util/error_category.hpp"

#include "node_errors.hpp"
#include "wire_writer.hpp"

namespace kvn::simcluster {

namespace {

namespace ser = kvn::serialization;

// The has-tag test of a batch of operations travels as an entry metadata request with this flag.
constexpr std::uint16_t has_tag_flag = 0x4;
constexpr std::uint8_t prefix_kind = 1;

// Alias (with its NUL), a number, a byte, two stamp records and the type.
std::vector<std::uint8_t> metadata_payload(const stored_entry & e)
{
    std::vector<std::uint8_t> out;
    writer w(out);
    w.varint(e.alias.size() + 1);
    out.insert(out.end(), e.alias.begin(), e.alias.end());
    out.push_back(0);
    w.varint(0);
    w.byte(0);
    for (int i = 0; i < 2; ++i)
    {
        w.varint(0);
        w.varint(0);
        w.id(kvn::id{});
        w.varint(0);
    }
    w.byte(e.type);
    return out;
}

void answer_metadata(request_context & c, const kvn::chord::chord_carrier_request & request, ser::input_range &,
                     kvn::protocol::result & result)
{
    const auto e = c.ring.entries().find(request.key);
    if (!e)
    {
        result.error = entry_not_found();
        return;
    }
    if ((request.flags & has_tag_flag) != 0) return;
    result.content = c.storage.keep(metadata_payload(*e));
}

// Both prefix requests start with the prefix and the kind of listing; only the three fields after
// them differ, which read_tail reads. A kind other than a prefix listing is not a message this node
// knows. False when the request is refused, with the reason in the result.
template <typename ReadTail>
bool read_prefix_request(ser::input_range & arguments, ser::const_range & prefix, kvn::protocol::result & result,
                         ReadTail read_tail)
{
    std::uint8_t kind = 0;
    error_code ec = ser::read_bytes(arguments, prefix);
    if (!ec) ec = ser::read_byte(arguments, kind);
    if (!ec) ec = read_tail();
    if (ec)
    {
        result.error = ec;
        return false;
    }
    if (kind != prefix_kind)
    {
        result.error = message_not_implemented();
        return false;
    }
    return true;
}

void answer_prefix_get(request_context & c, const kvn::chord::chord_carrier_request &, ser::input_range & arguments,
                       kvn::protocol::result & result)
{
    ser::const_range prefix;
    std::uint64_t zero = 0;
    std::uint64_t limit = 0;
    std::uint8_t flag = 0;
    const bool read = read_prefix_request(arguments, prefix, result, [&] {
        error_code ec = ser::read_varint(arguments, zero);
        if (!ec) ec = ser::read_varint(arguments, limit);
        if (!ec) ec = ser::read_byte(arguments, flag);
        return ec;
    });
    if (!read) return;
    const auto records = c.ring.entries().list_prefix(c.self.index(), prefix, limit);
    std::vector<std::uint8_t> out;
    writer w(out);
    w.varint(records.size());
    for (const auto & [alias, type] : records)
    {
        w.varint(alias.size());
        out.insert(out.end(), alias.begin(), alias.end());
        w.byte(type);
    }
    result.content = c.storage.keep(std::move(out));
}

void answer_prefix_count(request_context & c, const kvn::chord::chord_carrier_request &, ser::input_range & arguments,
                         kvn::protocol::result & result)
{
    ser::const_range prefix;
    std::uint64_t bound = 0;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    const bool read = read_prefix_request(arguments, prefix, result, [&] {
        error_code ec = ser::read_varint(arguments, bound);
        if (!ec) ec = ser::read_byte(arguments, first);
        if (!ec) ec = ser::read_byte(arguments, second);
        return ec;
    });
    if (!read) return;
    result.value = c.ring.entries().count_prefix(c.self.index(), prefix);
}

} // namespace

void install_entry_handlers(cluster & ring)
{
    using kvn::client::request_message;
    ring.set_request_handler(static_cast<std::uint16_t>(request_message::entry_metadata), answer_metadata);
    ring.set_request_handler(static_cast<std::uint16_t>(request_message::prefix_get), answer_prefix_get);
    ring.set_request_handler(static_cast<std::uint16_t>(request_message::prefix_count), answer_prefix_count);
}

} // namespace kvn::simcluster
