#pragma once

// What the time-series operations do with each node's replies: the batch policies. One policy
// object serves one operation and every node of its batch; `process_replies` runs once per node
// (on the calling thread for one node, on the multiplexer thread for several, possibly at the same
// time for different nodes), after the dispatch checked that the node sent one reply per request.
// It decodes each reply outside the lock and folds it into the policy's result under it.
//
// A reply's own error is returned at once; the replies before it stay folded. A reply that does
// not decode, a result list of the wrong length, a result of the wrong column type or of the wrong
// alternative for its kind fail the node (logged), and with it the operation. Nothing thrown while
// a node's replies are processed leaves process_replies: it becomes the node's error.

#include "kvn/chord/messages.hpp"
#include "kvn/client/timeseries/replies.hpp"
#include "kvn/client/timeseries/aggregation.hpp"
#include "kvn/log/logger.hpp"

#include <oneapi/tbb/concurrent_vector.h>
#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/spin_mutex.h>

#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <variant>
#include <vector>

namespace kvn::client {

namespace ts_detail {

// Error codes of the processing, each logged first.
error_code deserialize_reply_error(const error_code & ec);  // "could not deserialize reply: {}"
error_code deserialize_entry_error(const error_code & ec);  // "could not deserialize entry: {}"
error_code wrong_result_size_error(std::size_t received, std::size_t expected);
error_code wrong_result_type_error();                       // serialization 3
error_code misfit_result_error(kvn::kernel::aggregation_type kind); // chord 4

// Runs one node's processing; what it throws becomes the node's error: a result of the wrong
// alternative for its kind (chord 4, logged), no memory (generic 12), anything else (chord 4,
// logged).
template <typename F>
error_code guarded(F && process) noexcept
{
    try
    {
        return process();
    }
    catch (const std::bad_variant_access &)
    {
        return misfit_result_error(kvn::kernel::aggregation_type::none);
    }
    catch (const std::bad_alloc &)
    {
        return kvn::serialization::out_of_memory_error();
    }
    catch (const std::exception & e)
    {
        kvn::log::write(kvn::log::level::error, "could not process a time-series reply: {}", e.what());
        return error_code(4, chord_category());
    }
}

inline kvn::serialization::input_range payload_of(const kvn::chord::chord_carrier_reply & reply) noexcept
{
    return kvn::serialization::input_range(reply.result.content);
}

// The alternative of any_aggregation_result that holds results of this type.
template <typename Result>
constexpr std::size_t any_index = std::is_same_v<Result, kvn::kernel::blob_aggregation_result>     ? 0
                                  : std::is_same_v<Result, kvn::kernel::double_aggregation_result> ? 1
                                  : std::is_same_v<Result, kvn::kernel::int64_aggregation_result>  ? 2
                                                                                                   : 3;

} // namespace ts_detail

// Aggregate: one partial result per aggregation record, merged over the nodes. Reads only each
// record's `type`, of which the low 8 bits are the kind.
template <typename Result, typename Record>
class ts_aggregate_batch_policy
{
public:
    explicit ts_aggregate_batch_policy(std::span<const Record> aggregations)
        : _count(aggregations.size()), _aggregations(aggregations.data()), _results(aggregations.size())
    {
    }

    error_code process_replies(const kvn::chord::carrier_requests &, const kvn::chord::carrier_replies & replies,
                               const kvn::shared_buffer &) noexcept
    {
        return ts_detail::guarded([&]() -> error_code {
            for (const auto & reply : replies)
            {
                if (reply.result.error) return reply.result.error;
                std::vector<Result> decoded;
                auto in = ts_detail::payload_of(reply);
                if (auto ec = read_aggregation_results(in, decoded)) return ts_detail::deserialize_reply_error(ec);
                if (decoded.size() != _results.size())
                {
                    return ts_detail::wrong_result_size_error(decoded.size(), _results.size());
                }
                tbb::queuing_mutex::scoped_lock lock(_lock);
                for (std::uint64_t i = 0; i < _count; ++i)
                {
                    const auto kind = static_cast<kvn::kernel::aggregation_type>(
                        static_cast<std::uint8_t>(_aggregations[i].type));
                    try
                    {
                        _results[i] = kvn::kernel::merge_partial_aggregation(_results[i], decoded[i], kind);
                    }
                    catch (const std::bad_variant_access &)
                    {
                        return ts_detail::misfit_result_error(kind);
                    }
                }
            }
            return error_code{};
        });
    }

    // Read once every node has completed.
    const std::vector<Result> & results() const noexcept { return _results; }

private:
    std::uint64_t _count;
    const Record * _aggregations;
    std::vector<Result> _results;
    tbb::queuing_mutex _lock;
};

// Apply bitmap and aggregate: one partial result of any column type per reply, which must be of
// the policy's column type.
template <typename Result>
class ts_apply_bitmap_and_aggregate_batch_policy
{
public:
    explicit ts_apply_bitmap_and_aggregate_batch_policy(kvn::kernel::aggregation_type kind) noexcept : _kind(kind) {}

    error_code process_replies(const kvn::chord::carrier_requests &, const kvn::chord::carrier_replies & replies,
                               const kvn::shared_buffer &) noexcept
    {
        return ts_detail::guarded([&]() -> error_code {
            for (const auto & reply : replies)
            {
                if (reply.result.error) return reply.result.error;
                kvn::kernel::any_aggregation_result decoded;
                auto in = ts_detail::payload_of(reply);
                if (auto ec = read_any_aggregation_result(in, decoded)) return ts_detail::deserialize_reply_error(ec);
                const auto * partial = std::get_if<ts_detail::any_index<Result>>(&decoded);
                if (partial == nullptr) return ts_detail::wrong_result_type_error();
                tbb::spin_mutex::scoped_lock lock(_lock.mutex);
                try
                {
                    _result = kvn::kernel::merge_partial_aggregation(_result, *partial, _kind);
                }
                catch (const std::bad_variant_access &)
                {
                    return ts_detail::misfit_result_error(_kind);
                }
            }
            return error_code{};
        });
    }

    const Result & result() const noexcept { return _result; }
    kvn::kernel::aggregation_type kind() const noexcept { return _kind; }

private:
    // The lock on a cache line of its own: nodes completing at once contend on it, not on the result.
    struct alignas(64) padded_lock
    {
        tbb::spin_mutex mutex;
    };

    padded_lock _lock;
    kvn::kernel::aggregation_type _kind;
    Result _result;
};

// Get ranges, with or without bitmaps: every node's ranges of points into the caller's map; the
// first node to bring a start time keeps it.
template <typename Value>
class ts_get_ranges_batch_policy
{
public:
    explicit ts_get_ranges_batch_policy(ts_ranges<Value> & points) noexcept : _points(points) {}

    error_code process_replies(const kvn::chord::carrier_requests &, const kvn::chord::carrier_replies & replies,
                               const kvn::shared_buffer &) noexcept
    {
        return ts_detail::guarded([&]() -> error_code {
            for (const auto & reply : replies)
            {
                if (reply.result.error) return reply.result.error;
                ts_ranges<Value> decoded;
                auto in = ts_detail::payload_of(reply);
                if (auto ec = read_ts_ranges(in, decoded)) return ts_detail::deserialize_entry_error(ec);
                tbb::queuing_mutex::scoped_lock lock(_lock);
                // One range at a time: the ordered bulk insert of this container loses the points
                // of moved ranges that fall between ranges already held.
                for (auto & range : decoded) _points.try_emplace(range.first, std::move(range.second));
            }
            return error_code{};
        });
    }

private:
    ts_ranges<Value> & _points;
    tbb::queuing_mutex _lock;
};

// Evaluate expression: every node's evaluation results appended to the caller's vector, one bulk
// append per reply (the vector is safe for concurrent growth; no lock).
class ts_evaluate_expression_batch_policy
{
public:
    using results_vector = tbb::concurrent_vector<ts_evaluation_result>;

    explicit ts_evaluate_expression_batch_policy(results_vector & out) noexcept : _out(&out) {}

    error_code process_replies(const kvn::chord::carrier_requests & requests, const kvn::chord::carrier_replies & replies,
                               const kvn::shared_buffer & reply_buffer) noexcept;

private:
    results_vector * _out;
};

// How the batch dispatch (batch.hpp) reaches a time-series policy: its process_replies folds a
// node's replies; a failing batch writes nothing into it.
template <typename Policy>
struct ts_batch_policy
{
    using data = Policy;
    static error_code handle_reply(Policy & p, const kvn::chord::carrier_requests & requests,
                                   const kvn::chord::carrier_replies & replies, const kvn::shared_buffer & owner)
    {
        return p.process_replies(requests, replies, owner);
    }
    static void set_listed_errors(Policy &, const kvn::chord::carrier_requests &, kvn_error_t) noexcept {}
    static void set_all_errors(Policy &, kvn_error_t) noexcept {}
};

} // namespace kvn::client
