#include "kvn/client/core/api_translate.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/serialization/node_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <typeinfo>
#include <variant>

namespace kvn::client {

namespace {

using boost::system::errc::errc_t;

struct by_origin
{
    kvn_error_t system;
    kvn_error_t internal;
    kvn_error_t no_memory;
};

by_origin codes_for(std::uint32_t origin) noexcept
{
    if (origin == kvn_e_origin_system_local) return {kvn_e_system_local, kvn_e_internal_local, kvn_e_no_memory_local};
    return {kvn_e_system_remote, kvn_e_internal_remote, kvn_e_no_memory_remote};
}

// The program's categories keep their codes in the low byte; a byte of 128 and above is negative
// and names no code.
int low_byte(const error_code & e) noexcept
{
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(e.value() & 0xFF));
}

bool is(const error_code & e, errc_t condition) noexcept
{
    return e == boost::system::errc::make_error_condition(condition);
}

kvn_error_t chord_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: case 2: case 3: case 8: return kvn_e_unstable_cluster;
    case 4: return kvn_e_invalid_reply;
    case 6: return kvn_e_not_implemented;
    case 11: return kvn_e_invalid_argument;
    case 12: return kvn_e_operation_disabled;
    case 5: case 7: case 9: case 10: case 13: return kvn_e_internal_remote;
    default: return o.internal;
    }
}

kvn_error_t client_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: case 3: return kvn_e_internal_local;
    case 2: return kvn_e_buffer_too_small;
    default: return o.internal;
    }
}

kvn_error_t protocol_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: return kvn_e_version_mismatch;
    case 2: return kvn_e_not_implemented;
    case 3: return kvn_e_invalid_reply;
    case 4: return kvn_e_internal_remote;
    default: return o.internal;
    }
}

kvn_error_t network_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: return kvn_e_timeout;
    case 2: case 3: return kvn_e_connection_reset;
    case 4: case 5: return kvn_e_invalid_reply;
    case 6:
        log::write(log::level::error, "received a network delayed error from the remote that we should not have");
        return kvn_e_internal_remote;
    case 7: return kvn_e_internal_remote;
    default: return o.internal;
    }
}

kvn_error_t persistence_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: return kvn_e_alias_not_found;
    case 3: return kvn_e_not_implemented;
    case 4: return kvn_e_invalid_argument;
    case 5:
        // The node's disk failed: leave the I/O error where system errors are read.
        errno = EIO;
        return kvn_e_system_remote;
    case 7: return kvn_e_try_again;
    case 8: return kvn_e_timeout;
    case 11: return kvn_e_quota_exceeded;
    case 12: return kvn_e_alias_already_exists;
    case 2: case 6: case 9: case 10: case 13: case 14: return kvn_e_internal_remote;
    default: return o.internal;
    }
}

kvn_error_t kernel_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: return kvn_e_alias_not_found;
    case 2: return kvn_e_alias_already_exists;
    case 3: return kvn_e_conflict;
    case 4: return kvn_e_not_implemented;
    case 5: case 6: case 7: case 28: return kvn_e_internal_remote;
    case 8: return kvn_e_out_of_bounds;
    case 9: return kvn_e_resource_locked;
    case 10: return kvn_e_unmatched_content;
    case 12: return kvn_e_incompatible_type;
    case 13: return kvn_e_container_empty;
    case 14: return kvn_e_container_full;
    case 15: return kvn_e_element_not_found;
    case 16: return kvn_e_element_already_exists;
    case 17: return kvn_e_overflow;
    case 18: return kvn_e_underflow;
    case 19: return kvn_e_tag_already_set;
    case 20: return kvn_e_tag_not_set;
    case 21: return kvn_e_entry_too_large;
    case 22: return kvn_e_operation_disabled;
    case 23: return kvn_e_remote_protocol_mismatch;
    case 24: return kvn_e_clock_skew;
    case 25: return kvn_e_access_denied;
    case 26: return kvn_e_login_failed;
    case 27: return kvn_e_column_not_found;
    default: return o.internal;  // 11 (prefix too short) included
    }
}

kvn_error_t query_error(int v, const by_origin & o) noexcept
{
    switch (v)
    {
    case 1: case 2: return kvn_e_invalid_query;
    case 3: return kvn_e_element_not_found;
    case 4: return kvn_e_invalid_regex;
    default: return o.internal;
    }
}

// Conditions that keep their meaning whatever else happens, matched before the system error is
// recorded. 0 when none applies.
kvn_error_t os_fixed_error(const error_code & e) noexcept
{
    if (is(e, errc_t::no_space_on_device)) return kvn_e_no_space_left;
    if (is(e, errc_t::timed_out)) return kvn_e_timeout;
    if (is(e, errc_t::function_not_supported) || is(e, errc_t::not_supported)) return kvn_e_not_implemented;
    // An operation cancelled under it (a closed socket, a stopped context) reads as a time-out.
    if (is(e, errc_t::operation_canceled)) return kvn_e_timeout;
    return kvn_e_ok;
}

// Whether the code names the same condition as a code of the resolver's own category (a node's
// host lookup failure is in its system numbering, a local one in the resolver's).
bool names(const error_code & e, boost::asio::error::netdb_errors condition) noexcept
{
    const error_code local = condition;
    return e == local || e.default_error_condition() == local.default_error_condition();
}

// Rules for the operating system's and the socket library's conditions, which also apply to
// categories the steps above do not name. 0 when none applies.
kvn_error_t condition_error(const error_code & e, const by_origin & o) noexcept
{
    if (is(e, errc_t::invalid_argument)) return kvn_e_invalid_argument;
    if (is(e, errc_t::network_reset) || is(e, errc_t::connection_reset)) return kvn_e_connection_reset;
    if (is(e, errc_t::not_connected)) return kvn_e_not_connected;
    if (is(e, errc_t::timed_out)) return kvn_e_timeout;
    if (is(e, errc_t::connection_refused)) return kvn_e_connection_refused;
    if (names(e, boost::asio::error::host_not_found) || names(e, boost::asio::error::host_not_found_try_again))
        return kvn_e_host_not_found;
    if (is(e, errc_t::not_enough_memory)) return o.no_memory;
    return kvn_e_ok;
}

// The category's own default condition, when it names a standard one.
kvn_error_t default_condition_error(const error_code & e, const by_origin & o) noexcept
{
    const auto condition = e.category().default_error_condition(e.value());
    if (condition.category() != boost::system::generic_category()) return kvn_e_ok;
    switch (condition.value())
    {
    case EAGAIN: return kvn_e_try_again;
    case ENOMEM: return o.no_memory;
    case EINVAL: return kvn_e_invalid_argument;
    case ECONNABORTED: return kvn_e_connection_reset;
    default: return kvn_e_ok;
    }
}

// A node's aborted, incomplete and pending I/O (Windows 995, 996 and 997) all read as a time-out.
bool is_node_io_abort(const error_code & e) noexcept
{
    return kvn::serialization::is_node_category(e.category()) && e.value() >= 995 && e.value() <= 997;
}

// The number errno takes for an operating-system error: this machine's own as it is; for a node's,
// the local number of the condition it names, or a plain I/O error when there is none here.
int local_errno(const error_code & e) noexcept
{
    if (!kvn::serialization::is_node_category(e.category())) return e.value();
    const auto condition = e.default_error_condition();
    if (condition.category() == boost::system::generic_category()) return condition.value();
    return EIO;
}

} // namespace

kvn_error_t to_api_error(const error_code & e, std::uint32_t origin) noexcept
{
    if (e.value() == 0) return kvn_e_ok;

    const by_origin o = codes_for(origin);
    const auto & category = e.category();

    if (category == chord_category()) return chord_error(low_byte(e), o);
    if (category == client_category()) return client_error(low_byte(e), o);
    if (category == serialization_category()) return kvn_e_invalid_reply;
    if (category == protocol_category()) return protocol_error(low_byte(e), o);
    if (category == network_category()) return network_error(low_byte(e), o);
    if (category == persistence_category()) return persistence_error(low_byte(e), o);
    if (category == crypto_category())
    {
        switch (low_byte(e))
        {
        case 1: return kvn_e_invalid_crypto_key;
        case 2: case 3: return kvn_e_login_failed;
        case 4: return o.internal;
        default: break;  // the general rules below decide
        }
    }
    if (category == kernel_category()) return kernel_error(low_byte(e), o);
    if (category == query_category()) return query_error(low_byte(e), o);

    // A node's codes are in its own numbering, which its categories map onto the conditions.
    const bool os_error = category == boost::system::generic_category() || category == boost::system::system_category()
        || kvn::serialization::is_node_category(category);
    if (os_error)
    {
        if (is_node_io_abort(e)) return kvn_e_timeout;
        if (const kvn_error_t fixed = os_fixed_error(e)) return fixed;
        errno = local_errno(e);
    }

    if (const kvn_error_t by_condition = condition_error(e, o)) return by_condition;
    if (const kvn_error_t by_default = default_condition_error(e, o)) return by_default;
    return os_error ? o.system : o.internal;
}

translated_error unexpected_carrier_reply_error(const kvn::protocol::result & r)
{
    std::uint64_t content_size = 0;
    for (const auto & piece : r.content_pieces) content_size += piece.size();
    log::write(log::level::error, "got an unexpected result from a carrier request. Error: {}, Value: {}, Content size: {}",
               r.error.message(), static_cast<std::int64_t>(r.value), content_size);
    if (r.error) return {r.error, to_api_error(r.error, kvn_e_origin_system_remote)};
    return {error_code(4, chord_category()), kvn_e_invalid_reply};
}

translated_error unexpected_message_error(const kvn::chord::chord_message & m)
{
    if (const auto * r = std::get_if<kvn::protocol::result>(&m.as_variant())) return unexpected_carrier_reply_error(*r);

    if (m.valueless_by_exception())
    {
        log::write(log::level::error, "got an unexpected {} message", "valueless");
    }
    else
    {
        std::visit(
            [](const auto & alternative) {
                log::write(log::level::error, "got an unexpected {} message",
                           boost::core::demangle(typeid(alternative).name()));
            },
            m.as_variant());
    }
    return {error_code(4, chord_category()), kvn_e_invalid_reply};
}

} // namespace kvn::client
