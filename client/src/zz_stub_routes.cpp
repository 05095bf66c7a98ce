// Temporary: the node and cluster status document writer, until its own file lands.
#include "kvn/admin/node_status.hpp"
#include "kvn/id.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/time/clock.hpp"

#include <rapidjson/document.h>

#include <string>

namespace kvn::json {

namespace {

using allocator_type = rapidjson::Document::AllocatorType;

void add(rapidjson::Value & object, const char * key, rapidjson::Value value, allocator_type & a)
{
    // The key is copied into allocator storage, and rapidjson's AddMember moves value, leaving the
    // caller's value null. No duplicate-key check is made.
    object.AddMember(rapidjson::Value(key, a), value, a);
}

void add_text(rapidjson::Value & object, const char * key, const std::string & text, allocator_type & a)
{
    // The string is copied with its explicit length, so text may hold embedded NULs and need not
    // outlive the call.
    add(object, key, rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a), a);
}

void add_date(rapidjson::Value & object, const char * key, std::int64_t ticks, allocator_type & a)
{
    // Integer division truncates before formatting, so 25'000'000 gives 2 and any remainder is
    // dropped.
    add_text(object, key, kvn::format_iso8601_utc(ticks / 10'000'000), a);
}

// Declared ahead so that the members overloads for nested records can call it before the
// definition below.
template <typename Record>
void add_object(rapidjson::Value & object, const char * key, const Record & record, allocator_type & a);

void members(const kvn::admin::memory_usage & r, rapidjson::Value & o, allocator_type & a)
{
    add(o, "used", rapidjson::Value(r.used), a);
    add(o, "total", rapidjson::Value(r.total), a);
}
void members(const kvn::admin::memory_status & r, rapidjson::Value & o, allocator_type & a)
{
    add_object(o, "vm", r.vm, a);
    add_object(o, "physmem", r.physmem, a);
}
void members(const kvn::admin::cpu_times & r, rapidjson::Value & o, allocator_type & a)
{
    add(o, "idle", rapidjson::Value(r.idle), a);
    add(o, "system", rapidjson::Value(r.system), a);
    add(o, "user", rapidjson::Value(r.user), a);
}
void members(const kvn::admin::disk_usage & r, rapidjson::Value & o, allocator_type & a)
{
    add(o, "free", rapidjson::Value(r.free), a);
    add(o, "total", rapidjson::Value(r.total), a);
}
void members(const kvn::admin::partitions_status & r, rapidjson::Value & o, allocator_type & a)
{
    // count is converted to unsigned so that it matches a rapidjson Value constructor.
    add(o, "count", rapidjson::Value(static_cast<unsigned>(r.count)), a);
    add(o, "max_sessions", rapidjson::Value(r.max_sessions), a);
    rapidjson::Value sessions(rapidjson::kArrayType);
    // One array element is added per available_sessions value, in the same order.
    for (std::uint64_t v : r.available_sessions) sessions.PushBack(rapidjson::Value(v), a);
    add(o, "available_sessions", std::move(sessions), a);
}
void members(const kvn::admin::network_status & r, rapidjson::Value & o, allocator_type & a)
{
    add_text(o, "listening_endpoint", kvn::network::endpoint_to_string(r.listening_endpoint), a);
    add_object(o, "partitions", r.partitions, a);
}
void members(const kvn::admin::entry_totals & r, rapidjson::Value & o, allocator_type & a)
{
    add(o, "count", rapidjson::Value(r.count), a);
    add(o, "size", rapidjson::Value(r.size), a);
}
void members(const kvn::admin::entries_status & r, rapidjson::Value & o, allocator_type & a)
{
    add_object(o, "resident", r.resident, a);
    add_object(o, "persisted", r.persisted, a);
}
void members(const kvn::admin::operation_statistics & r, rapidjson::Value & o, allocator_type & a)
{
    add(o, "count", rapidjson::Value(r.count), a);
    add(o, "successes", rapidjson::Value(r.successes), a);
    add(o, "failures", rapidjson::Value(r.failures), a);
    add(o, "pageins", rapidjson::Value(r.pageins), a);
    add(o, "evictions", rapidjson::Value(r.evictions), a);
    add(o, "in_bytes", rapidjson::Value(r.in_bytes), a);
    add(o, "out_bytes", rapidjson::Value(r.out_bytes), a);
}
void members(const kvn::admin::operations_statistics & r, rapidjson::Value & o, allocator_type & a)
{
    // Emits one object per operation kind, named from operation_kind_names and filled from kinds
    // at the same index, in index order.
    for (std::size_t i = 0; i < kvn::admin::operation_kind_count; ++i)
    {
        const std::string key(kvn::admin::operation_kind_names[i]);
        rapidjson::Value child(rapidjson::kObjectType);
        members(r.kinds[i], child, a);
        o.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), a), child, a);
    }
}

template <typename Record>
void add_object(rapidjson::Value & object, const char * key, const Record & record, allocator_type & a)
{
    // The child object is filled by the matching members overload and then moved into object under
    // key.
    rapidjson::Value child(rapidjson::kObjectType);
    members(record, child, a);
    add(object, key, std::move(child), a);
}

} // namespace

void write_members(const kvn::admin::node_status & r, rapidjson::Value & o, allocator_type & a)
{
    add_object(o, "memory", r.memory, a);
    add_object(o, "cpu_times", r.cpu_times, a);
    add_object(o, "disk_usage", r.disk_usage, a);
    add_object(o, "network", r.network, a);
    // Only the node document carries node_id, operating_system, startup and the engine fields, and
    // only it carries the network section.
    add_text(o, "node_id", kvn::id_to_string(r.node_id), a);
    add_text(o, "operating_system", r.operating_system, a);
    add(o, "hardware_concurrency", rapidjson::Value(static_cast<unsigned>(r.hardware_concurrency)), a);
    add_date(o, "timestamp", r.timestamp, a);
    add_date(o, "startup", r.startup, a);
    add_text(o, "engine_version", r.engine_version, a);
    add_date(o, "engine_build_date", r.engine_build_date, a);
    add_object(o, "entries", r.entries, a);
    add_object(o, "operations", r.operations, a);
    add_object(o, "overall", r.overall, a);
}

void write_members(const kvn::admin::cluster_status & r, rapidjson::Value & o, allocator_type & a)
{
    // The cluster document holds the sections it shares with the node document, plus
    // hardware_concurrency and timestamp.
    add_object(o, "memory", r.memory, a);
    add_object(o, "cpu_times", r.cpu_times, a);
    add_object(o, "disk_usage", r.disk_usage, a);
    add(o, "hardware_concurrency", rapidjson::Value(static_cast<unsigned>(r.hardware_concurrency)), a);
    add_date(o, "timestamp", r.timestamp, a);
    add_object(o, "entries", r.entries, a);
    add_object(o, "operations", r.operations, a);
    add_object(o, "overall", r.overall, a);
}

} // namespace kvn::json

namespace kvn::admin {

rapidjson::Document node_status_to_json(const node_status & status)
{
    // The document is itself the root object, and every string and member comes from its
    // allocator, so they live as long as the returned document.
    rapidjson::Document document(rapidjson::kObjectType);
    kvn::json::write_members(status, document, document.GetAllocator());
    return document;
}

} // namespace kvn::admin
