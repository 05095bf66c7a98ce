#include "kvn/client/api_translate.hpp"

#include "../foundation/log_capture.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

using kvn::error_code;
namespace asio_error = boost::asio::error;

constexpr std::uint32_t local = kvn_e_origin_system_local;
constexpr std::uint32_t remote = kvn_e_origin_system_remote;

// errno is set beforehand to this value, which no translation writes.
constexpr int untouched = 424242;

error_code chord(int v) { return error_code(v, chord_category()); }
error_code client(int v) { return error_code(v, client_category()); }
error_code serialization(int v) { return error_code(v, serialization_category()); }
error_code protocol(int v) { return error_code(v, protocol_category()); }
error_code network(int v) { return error_code(v, network_category()); }
error_code persistence(int v) { return error_code(v, persistence_category()); }
error_code crypto(int v) { return error_code(v, crypto_category()); }
error_code kernel(int v) { return error_code(v, kernel_category()); }
error_code query(int v) { return error_code(v, query_category()); }
error_code generic(int v) { return error_code(v, boost::system::generic_category()); }
error_code system(int v) { return error_code(v, boost::system::system_category()); }

struct translation_case
{
    error_code code;
    std::uint32_t origin;
    kvn_error_t expected;
    int errno_after = untouched;
};

std::string describe(const translation_case & c)
{
    char origin[16];
    std::snprintf(origin, sizeof origin, "%08X", c.origin);
    return std::string(c.code.category().name()) + " " + std::to_string(c.code.value()) + " origin " + origin;
}

TEST(api_translate, every_row_of_the_table)
{
    const translation_case cases[] = {
        // Success in any category.
        {chord(0), local, kvn_e_ok},
        {system(0), remote, kvn_e_ok},
        {crypto(0), local, kvn_e_ok},

        // Chord: the low byte, read signed.
        {chord(1), local, kvn_e_unstable_cluster},
        {chord(2), remote, kvn_e_unstable_cluster},
        {chord(3), local, kvn_e_unstable_cluster},
        {chord(8), local, kvn_e_unstable_cluster},
        {chord(4), local, kvn_e_invalid_reply},
        {chord(6), local, kvn_e_not_implemented},
        {chord(11), local, kvn_e_invalid_argument},
        {chord(12), local, kvn_e_operation_disabled},
        {chord(5), local, kvn_e_internal_remote},
        {chord(7), local, kvn_e_internal_remote},
        {chord(9), local, kvn_e_internal_remote},
        {chord(9), remote, kvn_e_internal_remote},
        {chord(10), local, kvn_e_internal_remote},
        {chord(13), local, kvn_e_internal_remote},
        {chord(14), local, kvn_e_internal_local},
        {chord(14), remote, kvn_e_internal_remote},
        {chord(14), 0, kvn_e_internal_remote},  // any origin but the local one counts as remote
        {chord(260), local, kvn_e_invalid_reply},  // low byte 4
        {chord(0x84), local, kvn_e_internal_local},  // low byte negative
        {chord(-252), local, kvn_e_invalid_reply},  // 0xFFFFFF04

        // Client.
        {client(1), remote, kvn_e_internal_local},
        {client(3), remote, kvn_e_internal_local},
        {client(2), local, kvn_e_buffer_too_small},
        {client(4), local, kvn_e_internal_local},
        {client(4), remote, kvn_e_internal_remote},

        // Serialization: every value.
        {serialization(1), local, kvn_e_invalid_reply},
        {serialization(99), remote, kvn_e_invalid_reply},

        // Protocol.
        {protocol(1), local, kvn_e_version_mismatch},
        {protocol(2), local, kvn_e_not_implemented},
        {protocol(3), local, kvn_e_invalid_reply},
        {protocol(4), local, kvn_e_internal_remote},
        {protocol(5), local, kvn_e_internal_local},
        {protocol(5), remote, kvn_e_internal_remote},

        // Network.
        {network(1), local, kvn_e_timeout},
        {network(2), local, kvn_e_connection_reset},
        {network(3), local, kvn_e_connection_reset},
        {network(4), local, kvn_e_invalid_reply},
        {network(5), local, kvn_e_invalid_reply},
        {network(6), local, kvn_e_internal_remote},
        {network(7), local, kvn_e_internal_remote},
        {network(8), local, kvn_e_internal_local},
        {network(8), remote, kvn_e_internal_remote},

        // Persistence; 5 is the node's I/O error.
        {persistence(1), local, kvn_e_alias_not_found},
        {persistence(3), local, kvn_e_not_implemented},
        {persistence(4), local, kvn_e_invalid_argument},
        {persistence(5), local, kvn_e_system_remote, EIO},
        {persistence(7), local, kvn_e_try_again},
        {persistence(8), local, kvn_e_timeout},
        {persistence(11), local, kvn_e_quota_exceeded},
        {persistence(12), local, kvn_e_alias_already_exists},
        {persistence(2), local, kvn_e_internal_remote},
        {persistence(6), local, kvn_e_internal_remote},
        {persistence(9), local, kvn_e_internal_remote},
        {persistence(10), local, kvn_e_internal_remote},
        {persistence(13), local, kvn_e_internal_remote},
        {persistence(14), local, kvn_e_internal_remote},
        {persistence(15), local, kvn_e_internal_local},

        // Crypto: 1 to 4 here, the rest by the general rules, which only name standard conditions.
        {crypto(1), local, kvn_e_invalid_crypto_key},
        {crypto(2), local, kvn_e_login_failed},
        {crypto(3), remote, kvn_e_login_failed},
        {crypto(4), local, kvn_e_internal_local},
        {crypto(4), remote, kvn_e_internal_remote},
        {crypto(9), local, kvn_e_internal_local},
        {crypto(9), remote, kvn_e_internal_remote},
        {crypto(EINVAL), local, kvn_e_internal_local},
        {crypto(ENOMEM), remote, kvn_e_internal_remote},
        {crypto(256), local, kvn_e_internal_local},

        // Kernel.
        {kernel(1), local, kvn_e_alias_not_found},
        {kernel(2), local, kvn_e_alias_already_exists},
        {kernel(3), local, kvn_e_conflict},
        {kernel(4), local, kvn_e_not_implemented},
        {kernel(5), local, kvn_e_internal_remote},
        {kernel(6), local, kvn_e_internal_remote},
        {kernel(7), local, kvn_e_internal_remote},
        {kernel(28), local, kvn_e_internal_remote},
        {kernel(8), local, kvn_e_out_of_bounds},
        {kernel(9), local, kvn_e_resource_locked},
        {kernel(10), local, kvn_e_unmatched_content},
        {kernel(11), local, kvn_e_internal_local},
        {kernel(11), remote, kvn_e_internal_remote},
        {kernel(12), local, kvn_e_incompatible_type},
        {kernel(13), local, kvn_e_container_empty},
        {kernel(14), local, kvn_e_container_full},
        {kernel(15), local, kvn_e_element_not_found},
        {kernel(16), local, kvn_e_element_already_exists},
        {kernel(17), local, kvn_e_overflow},
        {kernel(18), local, kvn_e_underflow},
        {kernel(19), local, kvn_e_tag_already_set},
        {kernel(20), local, kvn_e_tag_not_set},
        {kernel(21), local, kvn_e_entry_too_large},
        {kernel(22), local, kvn_e_operation_disabled},
        {kernel(23), local, kvn_e_remote_protocol_mismatch},
        {kernel(24), local, kvn_e_clock_skew},
        {kernel(25), local, kvn_e_access_denied},
        {kernel(26), local, kvn_e_login_failed},
        {kernel(27), local, kvn_e_column_not_found},
        {kernel(29), local, kvn_e_internal_local},
        {kernel(29), remote, kvn_e_internal_remote},

        // Query.
        {query(1), local, kvn_e_invalid_query},
        {query(2), local, kvn_e_invalid_query},
        {query(3), local, kvn_e_element_not_found},
        {query(4), local, kvn_e_invalid_regex},
        {query(5), local, kvn_e_internal_local},

        // Operating-system conditions that hold whatever the origin, before errno is written.
        {generic(ENOSPC), local, kvn_e_no_space_left},
        {system(ENOSPC), remote, kvn_e_no_space_left},
        {generic(ETIMEDOUT), local, kvn_e_timeout},
        {asio_error::timed_out, local, kvn_e_timeout},
        {generic(ENOSYS), local, kvn_e_not_implemented},
        {generic(ENOTSUP), local, kvn_e_not_implemented},
        {asio_error::operation_aborted, local, kvn_e_timeout},
        {generic(ECANCELED), remote, kvn_e_timeout},

        // Socket conditions (connection reset, refused, ...): errno keeps the number.
        {asio_error::invalid_argument, local, kvn_e_invalid_argument, EINVAL},
        {generic(EINVAL), remote, kvn_e_invalid_argument, EINVAL},
        {asio_error::network_reset, local, kvn_e_connection_reset, ENETRESET},
        {asio_error::connection_reset, local, kvn_e_connection_reset, ECONNRESET},
        {generic(ECONNRESET), remote, kvn_e_connection_reset, ECONNRESET},
        {asio_error::not_connected, local, kvn_e_not_connected, ENOTCONN},
        {asio_error::connection_refused, local, kvn_e_connection_refused, ECONNREFUSED},
        {asio_error::no_memory, local, kvn_e_no_memory_local, ENOMEM},
        {generic(ENOMEM), local, kvn_e_no_memory_local, ENOMEM},
        {generic(ENOMEM), remote, kvn_e_no_memory_remote, ENOMEM},

        // The resolver's own category: matched by name, errno left alone.
        {asio_error::host_not_found, local, kvn_e_host_not_found},
        {asio_error::host_not_found_try_again, remote, kvn_e_host_not_found},

        // By the code's default condition.
        {asio_error::would_block, local, kvn_e_try_again, EAGAIN},
        {asio_error::try_again, remote, kvn_e_try_again, EAGAIN},
        {asio_error::connection_aborted, local, kvn_e_connection_reset, ECONNABORTED},

        // Other system errors: the system code by origin, errno holding the number.
        {system(EACCES), local, kvn_e_system_local, EACCES},
        {generic(ENOEXEC), remote, kvn_e_system_remote, ENOEXEC},
        {generic(EPERM), local, kvn_e_system_local, EPERM},
        {asio_error::host_unreachable, local, kvn_e_system_local, EHOSTUNREACH},
        // Numbers that mean other things elsewhere are not compared raw: here 106 is "already connected".
        {generic(EISCONN), local, kvn_e_system_local, EISCONN},
        {system(EIO), remote, kvn_e_system_remote, EIO},

        // Other categories: internal by origin.
        {asio_error::eof, local, kvn_e_internal_local},
        {asio_error::eof, remote, kvn_e_internal_remote},
        {asio_error::already_open, local, kvn_e_internal_local},
        {asio_error::service_not_found, local, kvn_e_internal_local},
    };

    for (const auto & c : cases)
    {
        errno = untouched;
        const kvn_error_t got = kvn::client::to_api_error(c.code, c.origin);
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << describe(c) << std::hex << ": got 0x" << static_cast<std::uint32_t>(got)
                                   << " expected 0x" << static_cast<std::uint32_t>(c.expected);
        EXPECT_EQ(errno_after, c.errno_after) << describe(c);
    }
}

kvn::protocol::result make_result(const error_code & error, std::uint64_t value = 0)
{
    kvn::protocol::result r;
    r.error = error;
    r.value = value;
    return r;
}

TEST(api_translate, carrier_reply_of_an_unexpected_kind)
{
    {
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(kernel(1), 3));
        EXPECT_EQ(ec, kernel(1));
        EXPECT_EQ(api, kvn_e_alias_not_found);
    }
    {
        // A success in the result is itself unexpected: the reply was of the wrong kind.
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(error_code()));
        EXPECT_EQ(ec, chord(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
    {
        // The result's error is a node's: it translates with the remote origin.
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(client(7)));
        EXPECT_EQ(ec, client(7));
        EXPECT_EQ(api, kvn_e_internal_remote);
    }
}

TEST(api_translate, message_of_an_unexpected_kind)
{
    {
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
        EXPECT_EQ(ec, chord(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
    {
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(query(4))));
        EXPECT_EQ(ec, query(4));
        EXPECT_EQ(api, kvn_e_invalid_regex);
    }
    {
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(error_code())));
        EXPECT_EQ(ec, chord(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
}

class api_translate_log : public kvn::test::logged_test
{
};

TEST_F(api_translate_log, unexpected_replies_and_delayed_network_errors_are_logged)
{
    start();

    static const std::uint8_t bytes[7] = {};
    auto with_content = make_result(kernel(1), static_cast<std::uint64_t>(-5));
    with_content.content_pieces = {kvn::serialization::const_range(bytes, 3), kvn::serialization::const_range(bytes, 4)};
    kvn::client::unexpected_carrier_reply_error(with_content);
    kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(error_code(), 42)));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::uuid{}));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::carrier_requests{}));
    EXPECT_EQ(kvn::client::to_api_error(network(6), local), kvn_e_internal_remote);

    const auto unexpected = lines_about("got an unexpected");
    const std::vector<std::string> expected = {
        "error|got an unexpected result from a carrier request. Error: " + kernel(1).message() +
            ", Value: -5, Content size: 7",
        "error|got an unexpected result from a carrier request. Error: " + error_code().message() +
            ", Value: 42, Content size: 0",
        "error|got an unexpected kvn::chord::arc message",
        "error|got an unexpected kvn::uuid message",
        "error|got an unexpected std::vector<kvn::chord::chord_carrier_request, "
        "std::allocator<kvn::chord::chord_carrier_request> > message",
    };
    EXPECT_EQ(unexpected, expected);
    EXPECT_EQ(lines_about("delayed"),
              std::vector<std::string>{"error|received a network delayed error from the remote that we should not have"});
}

} // namespace
