#pragma once

// The JSON form of node and cluster statuses. Members come in declaration order, keyed by the field
// names; time points print as whole UTC seconds (YYYY-MM-DDTHH:MM:SSZ), the node id as its id text,
// the endpoint as "{}:{}" or "[{}]:{}".

#include "kvn/client/admin/node_status.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace kvn::json {

using allocator_type = rapidjson::Document::AllocatorType;

// Each adds the record's members to `object` (a JSON object); nested records become objects of
// their own under the field's name. Keys and strings are copied into the document.
void write_members(const kvn::admin::node_status & status, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::cluster_status & status, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::memory_status & status, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::memory_usage & usage, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::cpu_times & times, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::disk_usage & usage, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::network_status & status, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::partitions_status & status, rapidjson::Value & object,
                   allocator_type & allocator);
void write_members(const kvn::admin::entries_status & status, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::entry_totals & totals, rapidjson::Value & object, allocator_type & allocator);
void write_members(const kvn::admin::operations_statistics & statistics, rapidjson::Value & object,
                   allocator_type & allocator);
void write_members(const kvn::admin::operation_statistics & statistics, rapidjson::Value & object,
                   allocator_type & allocator);

// A time point in 100-ns ticks since 1970 as date text: the ticks divided by 10,000,000, the
// remainder dropped. Empty when the time cannot be converted.
std::string ticks_to_date_text(std::int64_t ticks);

} // namespace kvn::json

namespace kvn::admin {

// A document (with its own allocator) whose root object holds the node status members.
rapidjson::Document node_status_to_json(const node_status & status);

} // namespace kvn::admin
