/*
 * Seeds a simulated cluster with demo data: a few blobs, a cycle of typed and tagged entries, a
 * four-column time series, one temperature and humidity table per demo room, and, on request, a
 * large time series. seed_demo_data runs the blob, entry, time-series and room steps in that
 * order. Each time-series seeder creates its table through the cluster's ts_store, builds every
 * column's points in memory, then inserts each column in one insert_many call. Seeding rooms also
 * registers each room table in the entry store, so it can be found by tag.
 */
#include "kvn/simcluster/demo_data.hpp"

#include "kvn/simcluster/cluster.hpp"

#include <cmath>
#include <limits>

namespace kvn::simcluster {

std::vector<demo_blob> demo_blobs()
{
    // Builds 64 numbered lines of the same sentence; this is the one blob marked as compressed.
    std::string table;
    for (int i = 0; i < 64; ++i) table += "row " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    std::string bytes;
    // Holds every byte value from 0 to 255 once, in order.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return {
        {"demo_greeting", "Hello from the simulated kelvarin cluster!", false},
        {"demo_table", table, true},
        {"demo_json", R"({"name":"demo","values":[1,2,3]})", false},
        {"demo_bytes", bytes, false},
        {"demo_empty", "", false},
    };
}

kvn::id seed_demo_time_series(cluster & ring)
{
    ts_store & store = ring.time_series();
    // Returns the series id; the column names given here are the names insert_many uses below.
    const kvn::id series = store.create_table(demo_ts_table,
                                              {{"value", 0}, {"payload", 1}, {"counter", 2}, {"stamp", 3}}, 86400);
    using points = std::vector<std::pair<kvn::timespec, ts_value>>;
    points value, payload, counter, stamp;
    for (std::size_t i = 0; i < demo_ts_points; ++i)
    {
        const auto k = static_cast<std::int64_t>(i);
        const kvn::timespec t{demo_ts_first_second + demo_ts_step_seconds * k, 0};
        // Point 5 is NaN and the rest run from -4.0 in steps of 0.5, so point 8 is exactly 0.0.
        value.emplace_back(t, i == 5 ? std::numeric_limits<double>::quiet_NaN() : 0.5 * static_cast<double>(k) - 4.0);
        // Every eighth point from index 3 (3, 11, 19, ...) has an empty string.
        payload.emplace_back(t, i % 8 == 3 ? std::string() : "payload " + std::to_string(i));
        // Counter is k squared minus 100, so point 0 is -100 and point 10 is 0.
        counter.emplace_back(t, k * k - 100);
        // Times on both sides of 1970, with nanoseconds.
        stamp.emplace_back(t, kvn::timespec{t.tv_sec - 3600 * (k % 5), static_cast<std::int64_t>(i) * 1'000'001});
    }
    store.insert_many(series, "value", std::move(value));
    store.insert_many(series, "payload", std::move(payload));
    store.insert_many(series, "counter", std::move(counter));
    store.insert_many(series, "stamp", std::move(stamp));
    return series;
}

kvn::id seed_large_time_series(cluster & ring, std::size_t rows)
{
    constexpr std::int64_t start = 1577836800; // 2020-01-01T00:00:00Z
    ts_store & store = ring.time_series();
    // One point per second from the start time below; the counter column repeats 0..999 and the
    // value column follows 100 times a slow sine, one full cycle about every 6283 rows.
    const kvn::id series = store.create_table(large_ts_table, {{"value", 0}, {"counter", 2}}, 3600);
    std::vector<std::pair<kvn::timespec, ts_value>> value, counter;
    // Reserving up front avoids repeated reallocation when rows is large.
    value.reserve(rows);
    counter.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i)
    {
        const kvn::timespec t{start + static_cast<std::int64_t>(i), 0};
        value.emplace_back(t, std::sin(static_cast<double>(i) * 0.001) * 100.0);
        counter.emplace_back(t, static_cast<std::int64_t>(i % 1000));
    }
    store.insert_many(series, "value", std::move(value));
    store.insert_many(series, "counter", std::move(counter));
    return series;
}

void seed_demo_entries(cluster & ring)
{
    // Entry i takes type i % 6, so entries 0, 6, 12 ... are blobs.
    constexpr std::uint8_t types[] = {entry_kind::blob,  entry_kind::integer, entry_kind::hset,
                                      entry_kind::deque, entry_kind::stream,  entry_kind::ts};
    entry_store & store = ring.entries();
    // Every entry is tagged demo_all; entry 0 gets all four tags, entry 6 gets demo_all, demo_even
    // and demo_three.
    for (std::size_t i = 0; i < demo_entry_count; ++i)
    {
        const std::string alias = "demo_entry_" + std::to_string(i);
        store.put_entry(alias, types[i % 6]);
        store.tag_entry(alias, "demo_all");
        if (i % 2 == 0) store.tag_entry(alias, "demo_even");
        if (i % 3 == 0) store.tag_entry(alias, "demo_three");
        if (i % 10 == 0) store.tag_entry(alias, "demo_ten");
    }
}

double demo_room_temperature(std::int64_t room, std::int64_t hour) noexcept
{
    // Room index adds 2 degrees; for room 1, hour 6 (or 30) gives 19 + 2 + 3 * sin(pi/2) = 24.0.
    return 19.0 + 2.0 * static_cast<double>(room) + 3.0 * std::sin(static_cast<double>(hour % 24) * 3.14159265358979 / 12.0);
}

std::int64_t demo_room_humidity(std::int64_t room, std::int64_t hour) noexcept
{
    // For room 1, hour 30: 55 - 5 + 6 - 12 = 44.
    return std::int64_t{55} - 5 * room + (hour % 24) - 12;
}

void seed_demo_rooms(cluster & ring)
{
    ts_store & series = ring.time_series();
    entry_store & entries = ring.entries();
    // Counts tables in the order demo_room_tables lists them; that position is the room number fed
    // to the formulas.
    std::int64_t room = 0;
    for (const char * table : demo_room_tables)
    {
        const kvn::id id = series.create_table(table, {{"temperature", 0}, {"humidity", 2}}, 86400);
        std::vector<std::pair<kvn::timespec, ts_value>> temperature, humidity;
        for (std::size_t i = 0; i < demo_rooms_points; ++i)
        {
            const auto hour = static_cast<std::int64_t>(i);
            // Points are 3600 seconds apart, starting at demo_rooms_first_second.
            const kvn::timespec t{demo_rooms_first_second + 3600 * hour, 0};
            temperature.emplace_back(t, demo_room_temperature(room, hour));
            humidity.emplace_back(t, demo_room_humidity(room, hour));
        }
        series.insert_many(id, "temperature", std::move(temperature));
        series.insert_many(id, "humidity", std::move(humidity));
        // Registering the table as a ts entry and tagging it makes the room tables listable
        // through the entry store.
        entries.put_entry(table, entry_kind::ts);
        entries.tag_entry(table, demo_rooms_tag);
        ++room;
    }
}

void seed_demo_data(cluster & ring)
{
    // The third field of each blob is passed to put_blob as its compressed flag.
    for (const demo_blob & b : demo_blobs()) ring.put_blob(b.alias, b.content, b.compressed);
    seed_demo_entries(ring);
    seed_demo_time_series(ring);
    seed_demo_rooms(ring);
}

} // namespace kvn::simcluster
