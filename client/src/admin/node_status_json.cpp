/*
 * Renders node and cluster status records as JSON objects. Each write_members overload appends one
 * record's fields to an object in a fixed order. add_record creates a nested object and calls
 * write_members on it, so the overloads recurse along the record's structure down to numbers and
 * strings. Time points stored as ticks are written as ISO 8601 UTC text, and every key and string
 * is copied into the document's allocator. node_status_to_json wraps the top level in a fresh
 * Document.
 */
#include "kvn/client/admin/node_status_json.hpp"

#include "kvn/id.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/time/clock.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kvn::json {

namespace {

// Dividing a tick count by this turns it into whole seconds.
constexpr std::int64_t ticks_per_second = 10'000'000;

rapidjson::Value string_value(std::string_view text, allocator_type & allocator)
{
    // The allocator constructor copies the bytes, so the value outlives the view it came from,
    // such as the temporary text from ticks_to_date_text.
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

void add(rapidjson::Value & object, std::string_view key, rapidjson::Value value, allocator_type & allocator)
{
    // The key is copied the same way, so entries of operation_kind_names and string literals serve
    // as keys alike.
    object.AddMember(string_value(key, allocator), value, allocator);
}

void add_unsigned(rapidjson::Value & object, std::string_view key, std::uint64_t value, allocator_type & allocator)
{
    // Unsigned fields, including 16-bit counts widened to 64 bits here, are written as unsigned
    // JSON numbers.
    add(object, key, rapidjson::Value(value), allocator);
}

void add_signed(rapidjson::Value & object, std::string_view key, std::int64_t value, allocator_type & allocator)
{
    // Signed fields keep their sign, so a negative CPU time stays negative in the output.
    add(object, key, rapidjson::Value(value), allocator);
}

void add_string(rapidjson::Value & object, std::string_view key, std::string_view value, allocator_type & allocator)
{
    add(object, key, string_value(value, allocator), allocator);
}

void add_date(rapidjson::Value & object, std::string_view key, std::int64_t ticks, allocator_type & allocator)
{
    add_string(object, key, ticks_to_date_text(ticks), allocator);
}

template <typename Record>
void add_record(rapidjson::Value & object, std::string_view key, const Record & record, allocator_type & allocator)
{
    rapidjson::Value nested(rapidjson::kObjectType);
    // write_members is chosen by Record's type, so any record with an overload can be nested.
    write_members(record, nested, allocator);
    add(object, key, std::move(nested), allocator);
}

} // namespace

std::string ticks_to_date_text(std::int64_t ticks)
{
    // Division truncates toward zero and drops the fraction: 25'000'000 ticks give 2 seconds, and
    // -15'000'000 ticks give -1.
    return kvn::format_iso8601_utc(ticks / ticks_per_second);
}

void write_members(const kvn::admin::memory_usage & usage, rapidjson::Value & object, allocator_type & allocator)
{
    add_unsigned(object, "used", usage.used, allocator);
    add_unsigned(object, "total", usage.total, allocator);
}

void write_members(const kvn::admin::memory_status & status, rapidjson::Value & object, allocator_type & allocator)
{
    add_record(object, "vm", status.vm, allocator);
    add_record(object, "physmem", status.physmem, allocator);
}

void write_members(const kvn::admin::cpu_times & times, rapidjson::Value & object, allocator_type & allocator)
{
    add_signed(object, "idle", times.idle, allocator);
    add_signed(object, "system", times.system, allocator);
    add_signed(object, "user", times.user, allocator);
}

void write_members(const kvn::admin::disk_usage & usage, rapidjson::Value & object, allocator_type & allocator)
{
    add_unsigned(object, "free", usage.free, allocator);
    add_unsigned(object, "total", usage.total, allocator);
}

void write_members(const kvn::admin::partitions_status & status, rapidjson::Value & object,
                   allocator_type & allocator)
{
    add_unsigned(object, "count", status.count, allocator);
    add_unsigned(object, "max_sessions", status.max_sessions, allocator);
    rapidjson::Value sessions(rapidjson::kArrayType);
    // Reserving the session count first lets the array grow once.
    sessions.Reserve(static_cast<rapidjson::SizeType>(status.available_sessions.size()), allocator);
    // Sessions keep their order, each as an unsigned number.
    for (const std::uint64_t s : status.available_sessions) sessions.PushBack(rapidjson::Value(s), allocator);
    add(object, "available_sessions", std::move(sessions), allocator);
}

void write_members(const kvn::admin::network_status & status, rapidjson::Value & object, allocator_type & allocator)
{
    // The endpoint is written as text, not as a nested object.
    add_string(object, "listening_endpoint", kvn::network::endpoint_to_string(status.listening_endpoint), allocator);
    add_record(object, "partitions", status.partitions, allocator);
}

void write_members(const kvn::admin::entry_totals & totals, rapidjson::Value & object, allocator_type & allocator)
{
    add_unsigned(object, "count", totals.count, allocator);
    add_unsigned(object, "size", totals.size, allocator);
}

void write_members(const kvn::admin::entries_status & status, rapidjson::Value & object, allocator_type & allocator)
{
    add_record(object, "resident", status.resident, allocator);
    add_record(object, "persisted", status.persisted, allocator);
}

void write_members(const kvn::admin::operation_statistics & statistics, rapidjson::Value & object,
                   allocator_type & allocator)
{
    add_unsigned(object, "count", statistics.count, allocator);
    add_unsigned(object, "successes", statistics.successes, allocator);
    add_unsigned(object, "failures", statistics.failures, allocator);
    add_unsigned(object, "pageins", statistics.pageins, allocator);
    add_unsigned(object, "evictions", statistics.evictions, allocator);
    add_unsigned(object, "in_bytes", statistics.in_bytes, allocator);
    add_unsigned(object, "out_bytes", statistics.out_bytes, allocator);
}

void write_members(const kvn::admin::operations_statistics & statistics, rapidjson::Value & object,
                   allocator_type & allocator)
{
    // operation_kind_names and kinds are indexed together, so each kind's statistics appear under
    // its name, in slot order.
    for (std::size_t i = 0; i < kvn::admin::operation_kind_count; ++i)
    {
        add_record(object, kvn::admin::operation_kind_names[i], statistics.kinds[i], allocator);
    }
}

void write_members(const kvn::admin::node_status & status, rapidjson::Value & object, allocator_type & allocator)
{
    add_record(object, "memory", status.memory, allocator);
    add_record(object, "cpu_times", status.cpu_times, allocator);
    add_record(object, "disk_usage", status.disk_usage, allocator);
    add_record(object, "network", status.network, allocator);
    // node_id is written in the text form from id_to_string.
    add_string(object, "node_id", kvn::id_to_string(status.node_id), allocator);
    add_string(object, "operating_system", status.operating_system, allocator);
    add_unsigned(object, "hardware_concurrency", status.hardware_concurrency, allocator);
    // timestamp, startup and engine_build_date all go through ticks_to_date_text.
    add_date(object, "timestamp", status.timestamp, allocator);
    add_date(object, "startup", status.startup, allocator);
    add_string(object, "engine_version", status.engine_version, allocator);
    add_date(object, "engine_build_date", status.engine_build_date, allocator);
    add_record(object, "entries", status.entries, allocator);
    add_record(object, "operations", status.operations, allocator);
    add_record(object, "overall", status.overall, allocator);
}

void write_members(const kvn::admin::cluster_status & status, rapidjson::Value & object, allocator_type & allocator)
{
    // The cluster object has only the summable members and the timestamp: no network, identity,
    // operating system, startup or engine fields.
    add_record(object, "memory", status.memory, allocator);
    add_record(object, "cpu_times", status.cpu_times, allocator);
    add_record(object, "disk_usage", status.disk_usage, allocator);
    add_unsigned(object, "hardware_concurrency", status.hardware_concurrency, allocator);
    add_date(object, "timestamp", status.timestamp, allocator);
    add_record(object, "entries", status.entries, allocator);
    add_record(object, "operations", status.operations, allocator);
    add_record(object, "overall", status.overall, allocator);
}

} // namespace kvn::json

namespace kvn::admin {

rapidjson::Document node_status_to_json(const node_status & status)
{
    rapidjson::Document document(rapidjson::kObjectType);
    // The Document itself is the object the members go into, using its own allocator.
    kvn::json::write_members(status, document, document.GetAllocator());
    return document;
}

} // namespace kvn::admin
