#include "kvn/client/core/tracker.hpp"

#include "kvn/client/core/c_records.hpp"
#include "kvn/client/core/query_result.hpp"
#include "kvn/log/logger.hpp"

namespace kvn::client {

collector::~collector()
{
    if (const std::size_t left = _buffers.size(); left != 0)
    {
        kvn::log::write(kvn::log::level::error, "destroying collector with {} uncollected elements", left);
    }
}

void collector::emplace(const void * address, shared_buffer buffer)
{
    if (address == nullptr || !buffer || buffer->empty()) return;
    address_map<shared_buffer>::accessor a;
    _buffers.insert(a, address);
    a->second = std::move(buffer);
}

bool collector::erase(const void * address) noexcept
{
    return _buffers.erase(address);
}

tracker::~tracker()
{
    const std::size_t left = _entries.size();
    // Walking an empty map gains nothing, and its iterator reads the buckets' internal markers.
    if (left == 0) return;
    kvn::log::write(kvn::log::level::error, "destroying tracker with {} tracked entries", left);
    // The collector holds no query result: those are freed only here.
    for (const auto & [address, entry] : _entries)
    {
        if (entry.kind == tracked_kind::query_result)
            free_query_result_tables(static_cast<kvn_query_result_t *>(const_cast<void *>(address)));
    }
}

void tracker::track(const void * address, shared_buffer buffer)
{
    // The entry stays locked until the buffer is held, so a release of the same address never
    // sees the entry without its buffer.
    entry_map::accessor a;
    _entries.insert(a, address);
    a->second = tracked_entry{tracked_kind::plain, 0};
    _collector.emplace(address, std::move(buffer));
}

std::optional<tracked_entry> tracker::find(const void * address) const
{
    entry_map::const_accessor a;
    if (!_entries.find(a, address)) return std::nullopt;
    return a->second;
}

void tracker::release_nested(const void * owner, const void * nested) noexcept
{
    // The owner's entry is locked by this thread: erasing it again here would wait for ever.
    if (nested == nullptr || nested == owner) return;
    _collector.erase(nested);
    _entries.erase(nested);
}

void release_tracked_buffer(tracker & t, const void * address) noexcept
{
    tracker::entry_map::accessor a;
    if (!t._entries.find(a, address)) return;

    const tracked_entry entry = a->second;
    switch (entry.kind)
    {
    case tracked_kind::operations: {
        const auto * operations = static_cast<const kvn_operation_t *>(address);
        for (std::uint64_t i = 0; i < entry.count; ++i)
        {
            const kvn_operation_t & op = operations[i];
            switch (op.type)
            {
            case kvn_op_blob_get: t.release_nested(address, op.blob_get.content); break;
            case kvn_op_blob_compare_and_swap: t.release_nested(address, op.blob_compare_and_swap.old_content); break;
            case kvn_op_blob_get_and_update: t.release_nested(address, op.blob_get_and_update.old_content); break;
            default: break;
            }
        }
        break;
    }
    case tracked_kind::blob_points: {
        const auto * points = static_cast<const kvn_ts_blob_point_t *>(address);
        for (std::uint64_t i = 0; i < entry.count; ++i) t.release_nested(address, points[i].content);
        break;
    }
    case tracked_kind::query_result:
        free_query_result_tables(static_cast<kvn_query_result_t *>(const_cast<void *>(address)));
        break;
    default: break;
    }

    t._collector.erase(address);
    t._entries.erase(a);
}

} // namespace kvn::client
