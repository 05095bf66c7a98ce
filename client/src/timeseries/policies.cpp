/*
 * Logs and returns the errors met while decoding time-series replies, and gathers the results of a
 * batch of expression evaluations. Each helper writes one error line and returns a code.
 * process_replies walks the replies in order and appends each one's decoded results to _out,
 * stopping at the first failure.
 */
#include "kvn/client/timeseries/policies.hpp"

namespace kvn::client {

namespace ts_detail {

error_code deserialize_reply_error(const error_code & ec)
{
    kvn::log::write(kvn::log::level::error, "could not deserialize reply: {}", ec.message());
    // The code is only logged and is returned unchanged.
    return ec;
}

error_code deserialize_entry_error(const error_code & ec)
{
    kvn::log::write(kvn::log::level::error, "could not deserialize entry: {}", ec.message());
    return ec;
}

error_code wrong_result_size_error(std::size_t received, std::size_t expected)
{
    kvn::log::write(kvn::log::level::error, "wrong result size: {} instead of {}", received, expected);
    return error_code(4, chord_category());
}

error_code wrong_result_type_error()
{
    kvn::log::write(kvn::log::level::error, "invalid partial aggregation result type");
    return kvn::serialization::make_error(kvn::serialization::errc::inconsistent_result);
}

error_code misfit_result_error(kvn::kernel::aggregation_type kind)
{
    kvn::log::write(kvn::log::level::error, "partial aggregation result does not fit aggregation {}",
                    static_cast<unsigned>(kind));
    return error_code(4, chord_category());
}

} // namespace ts_detail

error_code ts_evaluate_expression_batch_policy::process_replies(const kvn::chord::carrier_requests &,
                                                                const kvn::chord::carrier_replies & replies,
                                                                const kvn::shared_buffer &) noexcept
{
    return ts_detail::guarded([&]() -> error_code {
        for (const auto & reply : replies)
        {
            // A reply carrying an error ends the batch with that error and without logging.
            if (reply.result.error) return reply.result.error;
            // Each reply is decoded into its own vector first, so a reply that fails adds nothing,
            // while earlier replies stay appended.
            std::vector<ts_evaluation_result> decoded;
            auto in = ts_detail::payload_of(reply);
            if (auto ec = read_evaluation_results(in, decoded)) return ts_detail::deserialize_entry_error(ec);
            _out->grow_by(std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
        }
        return error_code{};
    });
}

} // namespace kvn::client
