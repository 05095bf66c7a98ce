#pragma once

// Decoding of a node's status: the content of the carrier reply to the node status request, and
// the snapshots of a node's statistics history, which use the same encoding.
//
// Layout, in order (varints are unsigned LEB128):
//   memory: vm used, vm total, physmem used, physmem total      four varints
//   cpu_times: idle, system, user                               three varints (64-bit patterns)
//   disk_usage: free, total                                     two varints
//   network: listening endpoint                                 endpoint (see the codec)
//   network: partitions count                                   raw u16
//   network: partitions max_sessions                            varint
//   network: partitions available_sessions                      vector of varints
//   node_id                                                     32 bytes
//   operating_system                                            byte string
//   hardware_concurrency                                        raw u16
//   timestamp, startup                                          node time points
//   engine_version                                              byte string
//   engine_build_date                                           node time point
//   entries: resident count/size, persisted count/size          four varints
//   operations: get, get_and_remove, put, update, get_and_update,
//               compare_and_swap, remove, remove_if, purge_all  seven varints each
//   overall                                                     seven varints
// A node time point is a direction byte (0x04 at or after 2008-01-01T00:00:00Z, 0x80 before) and
// a varint distance in nanoseconds from that instant.

#include "kvn/client/admin/node_status.hpp"
#include "kvn/serialization/codec.hpp"

namespace kvn::client {

// A node time point, in 100-ns ticks since 1970 (the distance truncated to whole ticks).
// Code 1 for a direction byte other than 0x04 and 0x80, code 2 when the input ends.
error_code read_time_point(kvn::serialization::input_range & in, std::int64_t & out) noexcept;

error_code read_counters_3(kvn::serialization::input_range & in, kvn::admin::cpu_times & out) noexcept;
error_code read_counters_7(kvn::serialization::input_range & in, kvn::admin::operation_statistics & out) noexcept;
error_code read_operation_statistics(kvn::serialization::input_range & in, kvn::admin::node_status & status) noexcept;

// The steps of the whole read: the endpoint up to startup, and engine_version to overall.
error_code read_node_status_network(kvn::serialization::input_range & in, kvn::admin::node_status & status);
error_code read_node_status_tail(kvn::serialization::input_range & in, kvn::admin::node_status & status);

// Decodes one status into a default-constructed record, advancing the range past what it reads.
// The first failing field ends the read with its code (serialization 1 or 2, generic 12 for the
// sessions vector); the fields before it keep their decoded values, the caller discards the record.
// Bytes after `overall` are not looked at.
error_code read_node_status(kvn::serialization::input_range & in, kvn::admin::node_status & status);

} // namespace kvn::client
