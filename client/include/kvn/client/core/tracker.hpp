#pragma once

// The record of every result buffer a handle gives its callers. A caller keeps the pointer it got
// until it hands the pointer back through release_tracked_buffer; whatever is never handed back
// goes with the handle.

#include "kvn/buffer.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/scalable_allocator.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace kvn::client {

// What lies at a tracked address, and which addresses nested in it go back with it.
enum class tracked_kind : std::uint64_t
{
    plain = 0,            // one buffer: a text, an entry's content
    operations = 3,       // the caller's kvn_operation_t array; contents of kinds 0, 4 and 5
    blob_points = 4,      // kvn_ts_blob_point_t array; each point's content
    double_points = 5,    // arrays of points without pointers
    int64_points = 6,
    timestamp_points = 7,
    query_result = 8,     // a kvn_query_result_t, which goes back through free_query_result_tables
};

struct tracked_entry
{
    tracked_kind kind{tracked_kind::plain};
    std::uint64_t count{0};
};

// Addresses are aligned, so their low bits carry little: fold them into the rest.
struct address_hash_compare
{
    static std::size_t hash(const void * address) noexcept
    {
        const auto x = reinterpret_cast<std::uintptr_t>(address);
        return static_cast<std::size_t>(x ^ (x >> 3));
    }
    static bool equal(const void * a, const void * b) noexcept { return a == b; }
};

template <typename Value>
using address_map = tbb::concurrent_hash_map<const void *, Value, address_hash_compare,
                                             tbb::scalable_allocator<std::pair<const void * const, Value>>>;

// Owns the buffers handed out, one per address.
class collector
{
public:
    collector() = default;
    // Frees every buffer still held; logs how many were never collected.
    ~collector();

    collector(const collector &) = delete;
    collector & operator=(const collector &) = delete;

    // Holds the buffer under the address (replacing a stale one), unless the address is null or
    // the buffer empty. The pointer given is consumed either way.
    void emplace(const void * address, shared_buffer buffer);

    // Drops the buffer held under the address; false when there was none.
    bool erase(const void * address) noexcept;

    std::size_t size() const noexcept { return _buffers.size(); }

private:
    address_map<shared_buffer> _buffers;
};

class tracker;

// Gives back everything handed out at the address: the buffers nested in an array first, then the
// array itself. An address never handed out, or already released, is ignored.
void release_tracked_buffer(tracker & t, const void * address) noexcept;

class tracker
{
public:
    tracker() = default;
    // Logs how many entries were never released, then frees them: query results here, buffers
    // with the collector.
    ~tracker();

    tracker(const tracker &) = delete;
    tracker & operator=(const tracker &) = delete;

    // Records a buffer the caller already shares as a plain entry and keeps it alive.
    void track(const void * address, shared_buffer buffer);

    // Records (or re-records) what lies at the address: an array's kind and element count.
    template <tracked_kind Kind>
    void insert(const void * address, std::uint64_t count)
    {
        entry_map::accessor a;
        _entries.insert(a, address);
        a->second = tracked_entry{Kind, count};
    }

    std::optional<tracked_entry> find(const void * address) const;

    std::size_t size() const noexcept { return _entries.size(); }
    const client::collector & buffers() const noexcept { return _collector; }

private:
    friend void release_tracked_buffer(tracker & t, const void * address) noexcept;

    using entry_map = address_map<tracked_entry>;

    // Releases one address nested in an array: its buffer, then its own entry.
    void release_nested(const void * owner, const void * nested) noexcept;

    entry_map _entries;
    client::collector _collector;
};

} // namespace kvn::client
