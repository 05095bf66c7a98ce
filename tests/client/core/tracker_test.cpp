/*
 * Tests the client tracker, which keeps buffers and typed results handed out by the library by
 * address until release_tracked_buffer gives them back. Plain buffers are registered with track();
 * insert<kind>() marks an entry as an operations array, blob-point array or query result, whose
 * release also gives back what it names. Each test's buffers come from make(), which keeps a
 * weak_ptr watch so the test can see when the last owner let go. size() counts entries,
 * buffers().size() counts buffers held by the collector, and a tracker destroyed with entries left
 * frees them and logs error lines.
 */
#include "kvn/client/core/tracker.hpp"

#include "kvn/client/core/c_records.hpp"
#include "kvn/client/core/query_result.hpp"

#include "../../foundation/log_capture.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/scalable_allocator.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::client::release_tracked_buffer;
using kvn::client::tracked_kind;
using kvn::client::tracker;

struct made_buffer
{
    // The owning reference; hand_out moves it into the tracker, leaving the tracker as sole owner.
    kvn::shared_buffer buffer;
    // The data address, taken before the buffer is moved away, used as the tracker's key.
    const void * address;
    // Expires once every owner is gone; the tests' only way to see that a buffer was freed.
    std::weak_ptr<const kvn::byte_buffer> watch;
};

made_buffer make(std::size_t size, char fill = 'x')
{
    // Allocated as results are, so the tracker frees what the library would hand out.
    kvn::writable_shared_buffer b = kvn::make_result_buffer(size);
    EXPECT_TRUE(b);
    EXPECT_EQ(b->size(), size);
    // An empty buffer is left unfilled.
    if (size != 0) std::memset(b->data(), fill, size);
    kvn::shared_buffer shared = std::move(b);
    const void * address = shared->data();
    // The returned struct holds one owner and a watch on that same buffer.
    return {shared, address, shared};
}

// Hands the buffer to the tracker, as a result handed out, and keeps only a watch on it.
const void * hand_out(tracker & t, made_buffer & m)
{
    // The entry is keyed by the buffer's start address; after the move the tracker is the only
    // owner.
    t.track(m.address, std::move(m.buffer));
    return m.address;
}

TEST(tracker, release_frees_once_and_ignores_what_it_never_handed_out)
{
    tracker t;
    made_buffer text = make(100);
    made_buffer other = make(40);
    hand_out(t, text);
    hand_out(t, other);
    ASSERT_EQ(t.size(), 2u);
    ASSERT_EQ(t.buffers().size(), 2u);
    EXPECT_FALSE(text.watch.expired());

    // Releasing the sole owner frees the buffer and removes both the entry and the collected
    // buffer.
    release_tracked_buffer(t, text.address);
    EXPECT_TRUE(text.watch.expired());
    EXPECT_FALSE(t.find(text.address));
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.buffers().size(), 1u);

    // A second release, a foreign address, an address inside a buffer and null do nothing.
    char own[8];
    // Lookup matches only the exact start of a buffer still tracked, so each of these calls finds
    // nothing and changes nothing.
    release_tracked_buffer(t, text.address);
    release_tracked_buffer(t, own);
    release_tracked_buffer(t, static_cast<const char *>(other.address) + 1);
    release_tracked_buffer(t, nullptr);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_FALSE(other.watch.expired());

    release_tracked_buffer(t, other.address);
    EXPECT_TRUE(other.watch.expired());
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.buffers().size(), 0u);
}

TEST(tracker, another_owner_keeps_the_buffer_after_release)
{
    tracker t;
    made_buffer reply = make(64);
    // This copy is a second owner, so the release drops only the tracker's reference.
    const kvn::shared_buffer still_used = reply.buffer;
    hand_out(t, reply);
    release_tracked_buffer(t, reply.address);
    EXPECT_EQ(t.size(), 0u);
    // A use count of 1 shows the tracker kept no reference after the release.
    EXPECT_EQ(still_used.use_count(), 1);
}

TEST(tracker, registering_again_replaces_the_stale_entry)
{
    tracker t;
    made_buffer first = make(50, 'a');
    made_buffer second = make(60, 'b');
    const void * address = first.address;
    hand_out(t, first);

    // The same address registered anew (as after a free and a reuse of the memory).
    t.track(address, std::move(second.buffer));
    EXPECT_TRUE(first.watch.expired());
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.buffers().size(), 1u);

    // insert on a tracked address rewrites its kind and count; the buffer tracked there stays
    // attached, since the release below frees it.
    t.insert<tracked_kind::double_points>(address, 7);
    const auto entry = t.find(address);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, tracked_kind::double_points);
    EXPECT_EQ(entry->count, 7u);

    release_tracked_buffer(t, address);
    EXPECT_TRUE(second.watch.expired());
    EXPECT_EQ(t.size(), 0u);
}

TEST(tracker, empty_buffers_and_null_addresses_are_not_collected)
{
    tracker t;
    made_buffer empty = make(0);
    const void * address = reinterpret_cast<const void *>(0x1000);
    // The address is recorded as an entry, but an empty buffer is not handed to the collector.
    t.track(address, empty.buffer);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.buffers().size(), 0u);
    release_tracked_buffer(t, address);
    EXPECT_EQ(t.size(), 0u);

    // The collector consumes what it is given, kept or not.
    kvn::client::collector c;
    made_buffer kept = make(10);
    made_buffer dropped = make(10);
    // emplace takes the buffer by move in every case; only a non-null address with a non-empty
    // buffer is kept.
    c.emplace(kept.address, std::move(kept.buffer));
    c.emplace(nullptr, std::move(dropped.buffer));
    c.emplace(address, std::move(empty.buffer));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_FALSE(kept.watch.expired());
    EXPECT_TRUE(dropped.watch.expired());
    EXPECT_TRUE(empty.watch.expired());
    // erase returns true only while the address is held, and freeing happens on the first erase.
    EXPECT_TRUE(c.erase(kept.address));
    EXPECT_FALSE(c.erase(kept.address));
    EXPECT_TRUE(kept.watch.expired());
}

// The content address goes in words[0]; the error field starts as kvn_e_uninitialized.
kvn_operation_t operation(kvn_operation_type_t type, const void * content)
{
    kvn_operation_t op{};
    op.type = type;
    op.error = kvn_e_uninitialized;
    op.words[0] = reinterpret_cast<std::uintptr_t>(content);
    return op;
}

TEST(tracker, an_operations_array_gives_back_the_contents_of_gets_and_swaps_only)
{
    tracker t;
    // Five buffers, all handed out, so five entries and five collected buffers before the array is
    // registered.
    made_buffer get = make(10), swap = make(20), update = make(30), put = make(40), past_count = make(50);
    hand_out(t, get);
    hand_out(t, swap);
    hand_out(t, update);
    hand_out(t, put);
    hand_out(t, past_count);

    // The caller's own array: the library only records it.
    std::array<kvn_operation_t, 7> ops{
        operation(kvn_op_blob_get, get.address),
        operation(kvn_op_blob_compare_and_swap, swap.address),
        operation(kvn_op_blob_get_and_update, update.address),
        operation(kvn_op_blob_put, put.address), // the caller's content, not handed out with the array
        operation(kvn_op_blob_get, nullptr),
        operation(kvn_op_int_get, nullptr),
        operation(kvn_op_blob_get, past_count.address), // beyond the recorded count
    };
    // For an integer get, words[0] holds a result value, so release must not look it up as an
    // address.
    ops[5].words[0] = 42; // an integer result, not an address
    // The count of 6 leaves the seventh operation outside the array, so its content is not given
    // back with it.
    t.insert<tracked_kind::operations>(ops.data(), 6);
    // Registering the array adds one entry, but the put's buffer is already counted, so entries
    // stay at 6 and buffers at 5.
    EXPECT_EQ(t.size(), 6u);
    EXPECT_EQ(t.buffers().size(), 5u);

    release_tracked_buffer(t, ops.data());
    EXPECT_TRUE(get.watch.expired());
    EXPECT_TRUE(swap.watch.expired());
    EXPECT_TRUE(update.watch.expired());
    EXPECT_FALSE(put.watch.expired());
    EXPECT_FALSE(past_count.watch.expired());
    EXPECT_FALSE(t.find(ops.data()));
    EXPECT_FALSE(t.find(get.address));
    EXPECT_TRUE(t.find(put.address));
    // After release, only the put content and the one past the count remain tracked.
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.buffers().size(), 2u);
}

// An array of blob points registered as a time-series read does it: array first, contents, kind.
struct blob_points
{
    // The points array, recorded first with track() and then marked as blob points.
    made_buffer array;
    // One buffer per point with content; point 1 has none, so this holds count - 1 buffers.
    std::vector<made_buffer> contents;
};

blob_points hand_out_points(tracker & t, std::size_t count)
{
    // The array is sized for count points; each point is written below while the tracker already
    // holds the array.
    blob_points p{make(count * sizeof(kvn_ts_blob_point_t)), {}};
    auto * points = reinterpret_cast<kvn_ts_blob_point_t *>(
        const_cast<std::uint8_t *>(p.array.buffer->data())); // still being filled by its maker
    // The array is tracked before its contents so that each content handed out afterwards is its
    // own entry.
    t.track(p.array.address, p.array.buffer);
    for (std::size_t i = 0; i < count; ++i)
    {
        points[i].timestamp = {static_cast<std::int64_t>(i), 0};
        if (i == 1)
        {
            // Point 1 has a null content, which release must skip.
            points[i].content = nullptr;
            points[i].content_length = 0;
            continue;
        }
        p.contents.push_back(make(16 + i));
        points[i].content = hand_out(t, p.contents.back());
        points[i].content_length = 16 + i;
    }
    // Entries: the array plus count - 1 contents, so 4 points give 4 entries and 4 buffers.
    t.insert<tracked_kind::blob_points>(p.array.address, count);
    // Drops the local owner so the tracker alone keeps the array alive.
    p.array.buffer.reset();
    return p;
}

TEST(tracker, a_blob_point_array_gives_back_every_content_then_itself)
{
    tracker t;
    blob_points p = hand_out_points(t, 4);
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.buffers().size(), 4u);

    release_tracked_buffer(t, p.array.address);
    EXPECT_TRUE(p.array.watch.expired());
    // Releasing the array alone frees every content it names, then the array.
    for (const auto & c : p.contents) EXPECT_TRUE(c.watch.expired());
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.buffers().size(), 0u);
}

TEST(tracker, a_content_released_first_is_skipped_with_its_array)
{
    tracker t;
    blob_points p = hand_out_points(t, 3);
    // contents[0] is released on its own, so the later array release finds its entry gone and
    // skips it.
    release_tracked_buffer(t, p.contents[0].address);
    EXPECT_TRUE(p.contents[0].watch.expired());
    EXPECT_FALSE(p.array.watch.expired());

    release_tracked_buffer(t, p.array.address);
    EXPECT_TRUE(p.array.watch.expired());
    // contents[1] belongs to point 2, since point 1 has no content; the array release still frees
    // it.
    EXPECT_TRUE(p.contents[1].watch.expired());
    EXPECT_EQ(t.size(), 0u);
}

TEST(tracker, an_array_that_names_itself_is_released_without_waiting_on_itself)
{
    tracker t;
    made_buffer array = make(2 * sizeof(kvn_ts_blob_point_t));
    auto * points = reinterpret_cast<kvn_ts_blob_point_t *>(const_cast<std::uint8_t *>(array.buffer->data()));
    // Both points name the array's own address, so releasing the array would otherwise look up the
    // entry being released.
    points[0] = {{0, 0}, array.address, 1};
    points[1] = {{0, 0}, array.address, 1};
    hand_out(t, array);
    t.insert<tracked_kind::blob_points>(array.address, 2);

    release_tracked_buffer(t, array.address);
    EXPECT_TRUE(array.watch.expired());
    EXPECT_EQ(t.size(), 0u);
}

TEST(tracker, releases_from_many_threads)
{
    tracker t;
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    blob_points shared = hand_out_points(t, 8);
    // Held here so that its address cannot be reused while the threads give it back.
    const kvn::shared_buffer array = shared.array.watch.lock();

    std::vector<std::vector<std::weak_ptr<const kvn::byte_buffer>>> watches(threads);
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
    {
        workers.emplace_back([&, w] {
            for (int i = 0; i < per_thread; ++i)
            {
                made_buffer m = make(48);
                watches[w].push_back(m.watch);
                const void * address = hand_out(t, m);
                // Even-numbered buffers are given back at once; odd ones stay tracked to the end.
                if (i % 2 == 0) release_tracked_buffer(t, address);
            }
            // Every thread gives the shared array back; only one release acts on it.
            release_tracked_buffer(t, shared.array.address);
        });
    }
    for (auto & w : workers) w.join();

    // The test's lock is the last owner, so the tracker let go of the array exactly once.
    EXPECT_EQ(array.use_count(), 1);
    EXPECT_FALSE(t.find(shared.array.address));
    for (const auto & c : shared.contents) EXPECT_TRUE(c.watch.expired());
    // 4 threads times 200 buffers, half released: 400 entries remain.
    EXPECT_EQ(t.size(), static_cast<std::size_t>(threads * per_thread / 2));
    for (const auto & list : watches)
    {
        // Each watch expires only for an even index, the buffers that were released.
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].expired(), i % 2 == 0) << i;
    }
}

// A query result of one table with one row whose cell 1 owns a blob content, allocated as the
// library allocates it.
kvn_query_result_t * make_query_result()
{
    // Built with the library's own allocators so release and tracker destruction can free it as
    // they would a real result.
    kvn_query_result_t * r = kvn::client::new_query_result();
    r->tables = new kvn_table_result_t[1]();
    r->tables_count = 1;
    kvn_table_result_t & t = r->tables[0];
    t.table_name = {new char[2]{'t', '\0'}, 1};
    t.columns_names = new kvn_string_t[2]{{new char[2]{'a', '\0'}, 1}, {new char[2]{'b', '\0'}, 1}};
    t.columns_count = 2;
    // One row of two cells, matching the two column names.
    t.rows = kvn::client::allocate_query_rows(*r, 1, 2);
    t.rows[0][0] = kvn_point_result_t{kvn_query_result_timestamp, {}};
    t.rows_count = 1;
    t.rows[0][1].type = kvn_query_result_blob;
    // The blob content comes from scalable_malloc, the allocator whose memory the release must
    // give back.
    t.rows[0][1].blob.content = scalable_malloc(16);
    t.rows[0][1].blob.content_length = 16;
    return r;
}

// What the result holds is freed by the release, or with the tracker when it was never released;
// the sanitizer build's leak checker sees a result left over.
TEST(tracker, a_query_result_goes_back_whole)
{
    tracker t;
    kvn_query_result_t * released = make_query_result();
    // A query result is registered with a count of 0; the second result is never released and goes
    // with the tracker.
    t.insert<tracked_kind::query_result>(released, 0);
    t.insert<tracked_kind::query_result>(make_query_result(), 0);
    EXPECT_EQ(t.size(), 2u);
    release_tracked_buffer(t, released);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_FALSE(t.find(released));
    // Once released, the address is no longer tracked, so a second release changes nothing.
    release_tracked_buffer(t, released);
    EXPECT_EQ(t.size(), 1u);
}

class tracker_destruction : public kvn::test::logged_test
{
};

TEST_F(tracker_destruction, frees_and_logs_what_was_never_released)
{
    start();
    std::vector<std::weak_ptr<const kvn::byte_buffer>> watches;
    // An integer get with null content, so the operations array adds an entry that owns no buffer.
    kvn_operation_t ops[1]{operation(kvn_op_int_get, nullptr)};
    {
        tracker t;
        for (int i = 0; i < 3; ++i)
        {
            made_buffer m = make(100);
            watches.push_back(m.watch);
            hand_out(t, m);
        }
        made_buffer released = make(10);
        // Released at once, so its buffer is neither an entry nor collected at destruction.
        release_tracked_buffer(t, hand_out(t, released));
        made_buffer empty = make(0);
        hand_out(t, empty); // recorded, nothing to collect
        // Entries left: three buffers, the empty one and the array, 5; collected buffers: the
        // three only, 3.
        t.insert<tracked_kind::operations>(ops, 1);
    }
    // Destroying the tracker frees every buffer it still holds.
    for (const auto & w : watches) EXPECT_TRUE(w.expired());

    EXPECT_EQ(lines_about("destroying tracker with"),
              std::vector<std::string>{"error|destroying tracker with 5 tracked entries"});
    EXPECT_EQ(lines_about("destroying collector with"),
              std::vector<std::string>{"error|destroying collector with 3 uncollected elements"});

    // The tracker's line comes before the collector's.
    const auto all = texts(lines());
    const auto tracker_line = std::find(all.begin(), all.end(), "destroying tracker with 5 tracked entries");
    const auto collector_line = std::find(all.begin(), all.end(), "destroying collector with 3 uncollected elements");
    // Comparing iterators in the same vector orders the lines by when they were logged.
    EXPECT_LT(tracker_line, collector_line);
}

TEST_F(tracker_destruction, a_clean_tracker_logs_nothing)
{
    start();
    {
        tracker t;
        made_buffer m = make(10);
        release_tracked_buffer(t, hand_out(t, m));
    }
    // No error line at all when every entry was released before destruction.
    EXPECT_TRUE(lines_about("destroying").empty());
}

} // namespace
