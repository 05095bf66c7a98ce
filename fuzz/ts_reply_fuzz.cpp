// Time-series replies as a node sends them: the first byte picks the reader, the rest is the
// payload. A reader never reads past the payload; what it decodes keeps its orderings; decoded
// results merge and finish into C records without undefined behaviour (an alternative that does not
// fit its kind is an error, never a crash); decoded points become a C array that the tracker takes
// back whole.

#include "fuzz_check.hpp"

#include "kvn/client/timeseries/policies.hpp"
#include "kvn/client/timeseries/results.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace {

using namespace kvn::client;
using namespace kvn::kernel;

// For each kind, all results are folded into a default-constructed Result and then converted into
// a C record. Any buffer the record gets is handed back to the tracker.
template <typename Record, typename Result>
void merge_and_finish(const std::vector<Result> & results)
{
    tracker t;
    // Tries every kind value from 0 through 22, each with a fresh merge and record.
    for (std::uint32_t kind = 0; kind <= 22; ++kind)
    {
        Result merged;
        for (const Result & r : results)
        {
            try
            {
                // A result whose alternative does not fit the kind throws and is skipped, leaving
                // merged as it was.
                merged = merge_partial_aggregation(merged, r, static_cast<aggregation_type>(kind));
            }
            catch (const std::bad_variant_access &)
            {
            }
        }
        Record record{};
        record.type = static_cast<std::int32_t>(kind);
        const kvn_error_t code = aggregation_result_to_c(t, record, merged);
        // Any other code would be neither success nor a failure.
        KVN_FUZZ_CHECK(code == kvn_e_ok || kvn_is_failure(code));
        if constexpr (requires { record.result.content; })
        {
            // Only record types that have a result.content field own a buffer to return.
            if (record.result.content != nullptr) release_tracked_buffer(t, record.result.content);
        }
    }
    // An empty tracker means no converted buffer was left unreleased.
    KVN_FUZZ_CHECK(t.size() == 0);
}

// A read that fails stops here, so only fully decoded results are merged.
template <typename Record, typename Result>
void results(input_range & in)
{
    std::vector<Result> decoded;
    if (read_aggregation_results(in, decoded)) return;
    merge_and_finish<Record>(decoded);
}

template <typename Point, typename Value>
void ranges(input_range & in)
{
    ts_ranges<Value> decoded;
    // The read error is ignored, so whatever was decoded before a failure is still checked and
    // converted.
    static_cast<void>(read_ts_ranges(in, decoded));
    for (const auto & [start, points] : decoded)
    {
        // Equal offsets pass, because is_sorted only rejects a later point with a smaller offset.
        KVN_FUZZ_CHECK(std::is_sorted(points.begin(), points.end(),
                                      [](const auto & a, const auto & b) { return a.offset < b.offset; }));
    }
    tracker t;
    Point * out = nullptr;
    std::uint64_t count = 0;
    // If conversion fails, nothing is handed out and there is nothing to release.
    if (points_to_c(t, decoded, out, count) != kvn_e_ok) return;
    for (std::uint64_t i = 0; i < count; ++i)
    {
        // Every converted timestamp has its nanoseconds in the range [0, 1e9).
        KVN_FUZZ_CHECK(out[i].timestamp.tv_nsec >= 0 && out[i].timestamp.tv_nsec < 1'000'000'000);
    }
    // out stays null when nothing was allocated.
    if (out != nullptr) release_tracked_buffer(t, out);
    KVN_FUZZ_CHECK(t.size() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    if (size == 0) return 0;
    // payload keeps the original bounds for the final check, while in is advanced by the readers.
    const input_range payload(data + 1, size - 1);
    input_range in = payload;
    // Twelve readers are selectable. For example, first byte 30 gives 30 % 12 = 6, the double
    // ranges. 11 reaches the default case, the row bitmap.
    switch (data[0] % 12)
    {
    case 0: results<kvn_ts_double_aggregation_t, double_aggregation_result>(in); break;
    case 1: results<kvn_ts_int64_aggregation_t, int64_aggregation_result>(in); break;
    case 2: results<kvn_ts_blob_aggregation_t, blob_aggregation_result>(in); break;
    case 3: results<kvn_ts_timestamp_aggregation_t, timestamp_aggregation_result>(in); break;
    case 4: {
        any_aggregation_result any;
        if (read_any_aggregation_result(in, any)) break;
        if (const auto * d = std::get_if<double_aggregation_result>(&any))
        {
            // The single result is repeated so the merge has two partials to combine.
            merge_and_finish<kvn_ts_double_aggregation_t>(std::vector{*d, *d});
        }
        else if (const auto * i = std::get_if<int64_aggregation_result>(&any))
        {
            merge_and_finish<kvn_ts_int64_aggregation_t>(std::vector{*i, *i});
        }
        break;
    }
    case 5: {
        std::vector<ts_evaluation_result> decoded;
        if (read_evaluation_results(in, decoded)) break;
        for (const auto & r : decoded)
        {
            // The word count is the bit count divided by 64, rounded up. For example, 65 bits
            // needs 1 + 1 = 2 words and 0 bits needs none.
            KVN_FUZZ_CHECK(r.rows.words.size() == r.rows.bit_count / 64 + (r.rows.bit_count % 64 != 0));
        }
        break;
    }
    case 6: ranges<kvn_ts_double_point_t, double>(in); break;
    case 7: ranges<kvn_ts_int64_point_t, std::int64_t>(in); break;
    case 8: ranges<kvn_ts_timestamp_point_t, kvn::timespec>(in); break;
    case 9: ranges<kvn_ts_blob_point_t, kvn::shared_buffer>(in); break;
    case 10: {
        ts_column_description d;
        static_cast<void>(read_ts_column_description(in, d));
        break;
    }
    default: {
        row_bitmap rows;
        if (!kvn::serialization::read_row_bitmap(in, rows))
        {
            KVN_FUZZ_CHECK(rows.words.size() == rows.bit_count / 64 + (rows.bit_count % 64 != 0));
        }
        break;
    }
    }
    // Whatever a reader did, it stayed within the payload.
    KVN_FUZZ_CHECK(in.left <= payload.left && in.data == payload.data + (payload.left - in.left));
    return 0;
}
