/*
 * Checks kvn::client::to_api_error, which maps an error_code plus an origin to a kvn_error_t and
 * may set errno, and the two helpers that turn a reply of the wrong kind into an error pair and a
 * log line. A large table covers each category's values, with both origins where the result
 * depends on origin. A second group reads error codes out of a node's wire reply through
 * kvn::chord::read_message. It shows that a node's system and generic codes are translated in the
 * node's numbering, while codes made on this machine keep the local numbering. Every call is
 * preceded by setting errno to a sentinel, so each case checks both the returned code and whether
 * errno was written.
 */
#include "kvn/client/core/api_translate.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../wire/bytes.hpp"

#include "kvn/serialization/node_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <variant>

namespace {

using kvn::error_code;
namespace asio_error = boost::asio::error;

// Passed as plain 32-bit origins. Only local_origin selects the _local variants; any other value,
// 0 included, is treated as remote.
constexpr std::uint32_t local_origin = kvn_e_origin_system_local;
constexpr std::uint32_t remote_origin = kvn_e_origin_system_remote;

// errno is set beforehand to this value, which no translation writes.
constexpr int untouched_errno = 424242;

// One maker per category, so table rows read as category plus value. The last two use Boost's
// generic and system categories, whose numbers follow this machine's errno and system numbering.
error_code chord_error(int v) { return error_code(v, chord_category()); }
error_code client_error(int v) { return error_code(v, client_category()); }
error_code serialization_error(int v) { return error_code(v, serialization_category()); }
error_code protocol_error(int v) { return error_code(v, protocol_category()); }
error_code network_error(int v) { return error_code(v, network_category()); }
error_code persistence_error(int v) { return error_code(v, persistence_category()); }
error_code crypto_error(int v) { return error_code(v, crypto_category()); }
error_code kernel_error(int v) { return error_code(v, kernel_category()); }
error_code query_error(int v) { return error_code(v, query_category()); }
error_code generic_error(int v) { return error_code(v, boost::system::generic_category()); }
error_code system_error(int v) { return error_code(v, boost::system::system_category()); }

// One translation row: the input code and origin, the expected API code, and the errno expected
// afterwards. The default errno_after means the translation must leave errno alone.
struct translation_case
{
    error_code code;
    std::uint32_t origin;
    kvn_error_t expected;
    int errno_after = untouched_errno;
};

// Labels a failing row as category name, value and origin. %08X zero-pads to eight hex digits,
// e.g. 0xE0000000 prints as E0000000, and the 16-byte buffer holds those eight digits plus the
// terminator.
std::string describe(const translation_case & c)
{
    char origin[16];
    std::snprintf(origin, sizeof origin, "%08X", c.origin);
    return std::string(c.code.category().name()) + " " + std::to_string(c.code.value()) + " origin " + origin;
}

TEST(api_translate, every_row_of_the_table)
{
    // Rows with a specific expected code show that the origin doesn't matter for that value; rows
    // paired by origin show a value that falls to internal_local or internal_remote. For chord
    // codes only the low byte counts, read as a signed char: 260 is 0x104 (low byte 4), 0x84 is
    // -124 (negative, so internal by origin), and -252 is 0xFFFFFF04 (low byte 4).
    const translation_case cases[] = {
        // Success in any category.
        {chord_error(0), local_origin, kvn_e_ok},
        {system_error(0), remote_origin, kvn_e_ok},
        {crypto_error(0), local_origin, kvn_e_ok},

        // Chord: the low byte, read signed.
        {chord_error(1), local_origin, kvn_e_unstable_cluster},
        {chord_error(2), remote_origin, kvn_e_unstable_cluster},
        {chord_error(3), local_origin, kvn_e_unstable_cluster},
        {chord_error(8), local_origin, kvn_e_unstable_cluster},
        {chord_error(4), local_origin, kvn_e_invalid_reply},
        {chord_error(6), local_origin, kvn_e_not_implemented},
        {chord_error(11), local_origin, kvn_e_invalid_argument},
        {chord_error(12), local_origin, kvn_e_operation_disabled},
        {chord_error(5), local_origin, kvn_e_internal_remote},
        {chord_error(7), local_origin, kvn_e_internal_remote},
        {chord_error(9), local_origin, kvn_e_internal_remote},
        {chord_error(9), remote_origin, kvn_e_internal_remote},
        {chord_error(10), local_origin, kvn_e_internal_remote},
        {chord_error(13), local_origin, kvn_e_internal_remote},
        {chord_error(14), local_origin, kvn_e_internal_local},
        {chord_error(14), remote_origin, kvn_e_internal_remote},
        {chord_error(14), 0, kvn_e_internal_remote},  // any origin but the local one counts as remote
        {chord_error(260), local_origin, kvn_e_invalid_reply},  // low byte 4
        {chord_error(0x84), local_origin, kvn_e_internal_local},  // low byte negative
        {chord_error(-252), local_origin, kvn_e_invalid_reply},  // 0xFFFFFF04

        // Client.
        {client_error(1), remote_origin, kvn_e_internal_local},
        {client_error(3), remote_origin, kvn_e_internal_local},
        {client_error(2), local_origin, kvn_e_buffer_too_small},
        {client_error(4), local_origin, kvn_e_internal_local},
        {client_error(4), remote_origin, kvn_e_internal_remote},

        // Serialization: every value.
        {serialization_error(1), local_origin, kvn_e_invalid_reply},
        {serialization_error(99), remote_origin, kvn_e_invalid_reply},

        // Protocol.
        {protocol_error(1), local_origin, kvn_e_version_mismatch},
        {protocol_error(2), local_origin, kvn_e_not_implemented},
        {protocol_error(3), local_origin, kvn_e_invalid_reply},
        {protocol_error(4), local_origin, kvn_e_internal_remote},
        {protocol_error(5), local_origin, kvn_e_internal_local},
        {protocol_error(5), remote_origin, kvn_e_internal_remote},

        // Network.
        {network_error(1), local_origin, kvn_e_timeout},
        {network_error(2), local_origin, kvn_e_connection_reset},
        {network_error(3), local_origin, kvn_e_connection_reset},
        {network_error(4), local_origin, kvn_e_invalid_reply},
        {network_error(5), local_origin, kvn_e_invalid_reply},
        {network_error(6), local_origin, kvn_e_internal_remote},
        {network_error(7), local_origin, kvn_e_internal_remote},
        {network_error(8), local_origin, kvn_e_internal_local},
        {network_error(8), remote_origin, kvn_e_internal_remote},

        // Persistence; 5 is the node's I/O error.
        {persistence_error(1), local_origin, kvn_e_alias_not_found},
        {persistence_error(3), local_origin, kvn_e_not_implemented},
        {persistence_error(4), local_origin, kvn_e_invalid_argument},
        {persistence_error(5), local_origin, kvn_e_system_remote, EIO},
        {persistence_error(7), local_origin, kvn_e_try_again},
        {persistence_error(8), local_origin, kvn_e_timeout},
        {persistence_error(11), local_origin, kvn_e_quota_exceeded},
        {persistence_error(12), local_origin, kvn_e_alias_already_exists},
        {persistence_error(2), local_origin, kvn_e_internal_remote},
        {persistence_error(6), local_origin, kvn_e_internal_remote},
        {persistence_error(9), local_origin, kvn_e_internal_remote},
        {persistence_error(10), local_origin, kvn_e_internal_remote},
        {persistence_error(13), local_origin, kvn_e_internal_remote},
        {persistence_error(14), local_origin, kvn_e_internal_remote},
        {persistence_error(15), local_origin, kvn_e_internal_local},

        // Crypto: 1 to 4 here, the rest by the general rules, which only name standard conditions.
        {crypto_error(1), local_origin, kvn_e_invalid_crypto_key},
        {crypto_error(2), local_origin, kvn_e_login_failed},
        {crypto_error(3), remote_origin, kvn_e_login_failed},
        {crypto_error(4), local_origin, kvn_e_internal_local},
        {crypto_error(4), remote_origin, kvn_e_internal_remote},
        {crypto_error(9), local_origin, kvn_e_internal_local},
        {crypto_error(9), remote_origin, kvn_e_internal_remote},
        {crypto_error(EINVAL), local_origin, kvn_e_internal_local},
        {crypto_error(ENOMEM), remote_origin, kvn_e_internal_remote},
        {crypto_error(256), local_origin, kvn_e_internal_local},

        // Kernel.
        {kernel_error(1), local_origin, kvn_e_alias_not_found},
        {kernel_error(2), local_origin, kvn_e_alias_already_exists},
        {kernel_error(3), local_origin, kvn_e_conflict},
        {kernel_error(4), local_origin, kvn_e_not_implemented},
        {kernel_error(5), local_origin, kvn_e_internal_remote},
        {kernel_error(6), local_origin, kvn_e_internal_remote},
        {kernel_error(7), local_origin, kvn_e_internal_remote},
        {kernel_error(28), local_origin, kvn_e_internal_remote},
        {kernel_error(8), local_origin, kvn_e_out_of_bounds},
        {kernel_error(9), local_origin, kvn_e_resource_locked},
        {kernel_error(10), local_origin, kvn_e_unmatched_content},
        {kernel_error(11), local_origin, kvn_e_internal_local},
        {kernel_error(11), remote_origin, kvn_e_internal_remote},
        {kernel_error(12), local_origin, kvn_e_incompatible_type},
        {kernel_error(13), local_origin, kvn_e_container_empty},
        {kernel_error(14), local_origin, kvn_e_container_full},
        {kernel_error(15), local_origin, kvn_e_element_not_found},
        {kernel_error(16), local_origin, kvn_e_element_already_exists},
        {kernel_error(17), local_origin, kvn_e_overflow},
        {kernel_error(18), local_origin, kvn_e_underflow},
        {kernel_error(19), local_origin, kvn_e_tag_already_set},
        {kernel_error(20), local_origin, kvn_e_tag_not_set},
        {kernel_error(21), local_origin, kvn_e_entry_too_large},
        {kernel_error(22), local_origin, kvn_e_operation_disabled},
        {kernel_error(23), local_origin, kvn_e_remote_protocol_mismatch},
        {kernel_error(24), local_origin, kvn_e_clock_skew},
        {kernel_error(25), local_origin, kvn_e_access_denied},
        {kernel_error(26), local_origin, kvn_e_login_failed},
        {kernel_error(27), local_origin, kvn_e_column_not_found},
        {kernel_error(29), local_origin, kvn_e_internal_local},
        {kernel_error(29), remote_origin, kvn_e_internal_remote},

        // Query.
        {query_error(1), local_origin, kvn_e_invalid_query},
        {query_error(2), local_origin, kvn_e_invalid_query},
        {query_error(3), local_origin, kvn_e_element_not_found},
        {query_error(4), local_origin, kvn_e_invalid_regex},
        {query_error(5), local_origin, kvn_e_internal_local},

        // Operating-system conditions that hold whatever the origin, before errno is written.
        {generic_error(ENOSPC), local_origin, kvn_e_no_space_left},
        {system_error(ENOSPC), remote_origin, kvn_e_no_space_left},
        {generic_error(ETIMEDOUT), local_origin, kvn_e_timeout},
        {asio_error::timed_out, local_origin, kvn_e_timeout},
        {generic_error(ENOSYS), local_origin, kvn_e_not_implemented},
        {generic_error(ENOTSUP), local_origin, kvn_e_not_implemented},
        {asio_error::operation_aborted, local_origin, kvn_e_timeout},
        {generic_error(ECANCELED), remote_origin, kvn_e_timeout},

        // Socket conditions (connection reset, refused, ...): errno keeps the number.
        {asio_error::invalid_argument, local_origin, kvn_e_invalid_argument, EINVAL},
        {generic_error(EINVAL), remote_origin, kvn_e_invalid_argument, EINVAL},
        {asio_error::network_reset, local_origin, kvn_e_connection_reset, ENETRESET},
        {asio_error::connection_reset, local_origin, kvn_e_connection_reset, ECONNRESET},
        {generic_error(ECONNRESET), remote_origin, kvn_e_connection_reset, ECONNRESET},
        {asio_error::not_connected, local_origin, kvn_e_not_connected, ENOTCONN},
        {asio_error::connection_refused, local_origin, kvn_e_connection_refused, ECONNREFUSED},
        {asio_error::no_memory, local_origin, kvn_e_no_memory_local, ENOMEM},
        {generic_error(ENOMEM), local_origin, kvn_e_no_memory_local, ENOMEM},
        {generic_error(ENOMEM), remote_origin, kvn_e_no_memory_remote, ENOMEM},

        // The resolver's own category: matched by name, errno left alone.
        {asio_error::host_not_found, local_origin, kvn_e_host_not_found},
        {asio_error::host_not_found_try_again, remote_origin, kvn_e_host_not_found},

        // By the code's default condition.
        {asio_error::would_block, local_origin, kvn_e_try_again, EAGAIN},
        {asio_error::try_again, remote_origin, kvn_e_try_again, EAGAIN},
        {asio_error::connection_aborted, local_origin, kvn_e_connection_reset, ECONNABORTED},

        // Other system errors: the system code by origin, errno holding the number.
        {system_error(EACCES), local_origin, kvn_e_system_local, EACCES},
        {generic_error(ENOEXEC), remote_origin, kvn_e_system_remote, ENOEXEC},
        {generic_error(EPERM), local_origin, kvn_e_system_local, EPERM},
        {asio_error::host_unreachable, local_origin, kvn_e_system_local, EHOSTUNREACH},
        // Numbers that mean other things elsewhere are not compared raw: here 106 is "already connected".
        {generic_error(EISCONN), local_origin, kvn_e_system_local, EISCONN},
        {system_error(EIO), remote_origin, kvn_e_system_remote, EIO},

        // Other categories: internal by origin.
        {asio_error::eof, local_origin, kvn_e_internal_local},
        {asio_error::eof, remote_origin, kvn_e_internal_remote},
        {asio_error::already_open, local_origin, kvn_e_internal_local},
        {asio_error::service_not_found, local_origin, kvn_e_internal_local},
    };

    for (const auto & c : cases)
    {
        // Resetting errno before every call keeps a write from an earlier row from being credited
        // to this one.
        errno = untouched_errno;
        const kvn_error_t got = kvn::client::to_api_error(c.code, c.origin);
        // errno is copied right after the call, before the gtest macros run any code that could
        // change it.
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << describe(c) << std::hex << ": got 0x" << static_cast<std::uint32_t>(got)
                                   << " expected 0x" << static_cast<std::uint32_t>(c.expected);
        EXPECT_EQ(errno_after, c.errno_after) << describe(c);
    }
}

// A carrier reply as a node sends it, with the error code's wire bytes (value varint, category
// id) in its result: target 0-0-0-0 at 0.0.0.0:0, zero stamp, request id 0, then the result with
// no content, value 0 and a zero stamp.
std::vector<std::uint8_t> carrier_reply_with_error(const std::string & error_bytes)
{
    // Thirty-two "00 " tokens, used both for the all-zero target and inside each stamp.
    std::string zeros32;
    for (int i = 0; i < 32; ++i) zeros32 += "00 ";
    // A stamp is two zero bytes, the 32 zero bytes and one more zero byte. It appears twice: once
    // for the message and once for the result.
    const std::string stamp = "00 00 " + zeros32 + "00 ";
    // kvn::test::hex turns the space-separated hex text into bytes. error_bytes sits between fixed
    // parts, so its length (two or three bytes here) can vary without moving anything before it.
    return kvn::test::hex("0A " + zeros32 + "80 00 00 00 00 00 00 " + stamp + "00 " + error_bytes + " 00 "
                          + "00 00 00 00 00 00 00 00 " + stamp);
}

// Returns the error carried in the parsed reply's result. The read must succeed and consume every
// byte, so an error_bytes string of the wrong length shows up as a failed expectation rather than
// a silently different code.
error_code error_of_reply(const std::string & error_bytes)
{
    const auto wire = carrier_reply_with_error(error_bytes);
    kvn::serialization::input_range in(wire.data(), wire.size());
    kvn::chord::chord_message reply;
    const error_code read = kvn::chord::read_message(in, reply);
    EXPECT_FALSE(read) << error_bytes << ": " << read.message();
    EXPECT_EQ(in.left, 0u) << error_bytes;
    const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant());
    // If the parse yields some other message kind, chord 4 is returned so the caller still has a
    // code. It translates to invalid_reply, which no node row below expects, so that row fails.
    if (carried == nullptr) return error_code(4, chord_category());
    return carried->result.error;
}

// The nodes run Windows: a system or generic code in a reply is in that numbering and translates
// as the node meant it, whatever the same number means on this machine.
TEST(api_translate, a_node_s_system_and_generic_codes_translate_in_the_node_s_numbering)
{
    // Each row gives the reply's error bytes, a label naming the node's code, and the expected API
    // code and errno. The 110 rows show the same number reading differently from this machine's
    // timed out. The host-not-found rows expect errno EIO, unlike the local resolver rows, which
    // leave errno alone.
    const struct
    {
        const char * error_bytes; // value varint, then the category id
        const char * meaning;
        kvn_error_t expected;
        int errno_after;
    } cases[] = {
        {"C6 4E 01", "system 10054, connection reset", kvn_e_connection_reset, ECONNRESET},
        {"C4 4E 01", "system 10052, network reset", kvn_e_connection_reset, ENETRESET},
        {"CC 4E 01", "system 10060, timed out", kvn_e_timeout, untouched_errno},
        {"CD 4E 01", "system 10061, connection refused", kvn_e_connection_refused, ECONNREFUSED},
        {"C9 4E 01", "system 10057, not connected", kvn_e_not_connected, ENOTCONN},
        {"A6 4E 01", "system 10022, invalid argument", kvn_e_invalid_argument, EINVAL},
        {"F9 55 01", "system 11001, host not found", kvn_e_host_not_found, EIO},
        {"FA 55 01", "system 11002, try again", kvn_e_host_not_found, EIO},
        {"0E 01", "system 14, out of memory", kvn_e_no_memory_remote, ENOMEM},
        {"E3 07 01", "system 995, operation aborted", kvn_e_timeout, untouched_errno},
        {"E4 07 01", "system 996, I/O incomplete", kvn_e_timeout, untouched_errno},
        {"E5 07 01", "system 997, I/O pending", kvn_e_timeout, untouched_errno},
        {"B3 4E 01", "system 10035, would block: its condition is try again", kvn_e_try_again, EAGAIN},
        {"05 01", "system 5, access denied: its condition is permission denied", kvn_e_system_remote, EACCES},
        {"6E 01", "system 110, a file that cannot be opened (here 110 would be timed out)", kvn_e_system_remote, EIO},
        {"DD 08 01", "system 1117, I/O device error: no condition here", kvn_e_system_remote, EIO},
        {"C6 4E 02", "id 2 names the system category on the node too", kvn_e_connection_reset, ECONNRESET},
        {"1C 00", "generic 28, no space left", kvn_e_no_space_left, untouched_errno},
        {"8A 01 00", "generic 138, timed out", kvn_e_timeout, untouched_errno},
        {"28 00", "generic 40, function not supported", kvn_e_not_implemented, untouched_errno},
        {"81 01 00", "generic 129, not supported", kvn_e_not_implemented, untouched_errno},
        {"6A 00", "generic 106, connection aborted", kvn_e_connection_reset, ECONNABORTED},
        {"0C 00", "generic 12, not enough memory", kvn_e_no_memory_remote, ENOMEM},
        {"6E 00", "generic 110, host unreachable (here 110 would be timed out)", kvn_e_system_remote, EHOSTUNREACH},
        {"8A 01 0B", "id 11 names nothing: the node's generic numbering", kvn_e_timeout, untouched_errno},
    };
    for (const auto & c : cases)
    {
        const error_code e = error_of_reply(c.error_bytes);
        // Confirms the reader tagged the code with a node category; this is the case in which
        // to_api_error reads node numbering rather than local numbering.
        EXPECT_TRUE(kvn::serialization::is_node_category(e.category())) << c.meaning;
        errno = untouched_errno;
        // Always the remote origin, as for any error that arrives in a node's reply.
        const kvn_error_t got = kvn::client::to_api_error(e, remote_origin);
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << c.meaning << std::hex << ": got 0x" << static_cast<std::uint32_t>(got);
        EXPECT_EQ(errno_after, c.errno_after) << c.meaning;
    }

    // Read the same way, the program's own categories are themselves.
    EXPECT_EQ(error_of_reply("01 07"), kernel_error(1));
    EXPECT_EQ(kvn::client::to_api_error(error_of_reply("01 07"), remote_origin), kvn_e_alias_not_found);
}

// The node's codes compare with the standard conditions like local ones, and read as the node meant.
TEST(api_translate, a_node_s_codes_name_the_conditions_they_mean)
{
    const error_code reset = error_of_reply("C6 4E 01");
    // The node's reset code compares equal to the standard condition and prints the same text as
    // this machine's ECONNRESET.
    EXPECT_EQ(reset, boost::system::errc::connection_reset);
    EXPECT_EQ(reset.message(), generic_error(ECONNRESET).message());
    const error_code file = error_of_reply("6E 01");
    // Node system 110 has no standard condition here, so it must not match timed_out. Its message
    // names it as a node system error with its number.
    EXPECT_NE(file, boost::system::errc::timed_out);
    EXPECT_EQ(file.message(), "node system error 110");
    EXPECT_EQ(error_of_reply("8A 01 00"), boost::system::errc::timed_out);
    // A node code printed without a standard meaning reads as "node error" followed by its number.
    EXPECT_EQ(error_of_reply("83 01 00").message(), "node error 131");
}

// Errors raised on this machine keep their own numbering.
TEST(api_translate, local_codes_keep_this_machine_s_numbering)
{
    // The contrast with the node rows: system 10054 made locally has no meaning here and lands on
    // system_local with errno 10054, and generic 138 gives system_local with errno 138, while a
    // node's generic 138 reads as timed out.
    const translation_case cases[] = {
        {system_error(ECONNRESET), local_origin, kvn_e_connection_reset, ECONNRESET},
        {system_error(ETIMEDOUT), local_origin, kvn_e_timeout},
        {generic_error(ETIMEDOUT), remote_origin, kvn_e_timeout},
        {system_error(ECONNREFUSED), local_origin, kvn_e_connection_refused, ECONNREFUSED},
        {system_error(10054), local_origin, kvn_e_system_local, 10054},  // no such number here
        {generic_error(138), local_origin, kvn_e_system_local, 138},
    };
    for (const auto & c : cases)
    {
        errno = untouched_errno;
        const kvn_error_t got = kvn::client::to_api_error(c.code, c.origin);
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << describe(c);
        EXPECT_EQ(errno_after, c.errno_after) << describe(c);
    }
}

// Builds a result with the given error and value and leaves its content empty. The value defaults
// to 0.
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
        // An error in the result is handed back unchanged and translated. The value 3 plays no
        // part in the outcome.
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(kernel_error(1), 3));
        EXPECT_EQ(ec, kernel_error(1));
        EXPECT_EQ(api, kvn_e_alias_not_found);
    }
    {
        // A success in the result is itself unexpected: the reply was of the wrong kind.
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(error_code()));
        // A successful result in a reply of the wrong kind is still an error: it is replaced by
        // chord 4, which translates to invalid_reply.
        EXPECT_EQ(ec, chord_error(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
    {
        // The result's error is a node's: it translates with the remote origin.
        const auto [ec, api] = kvn::client::unexpected_carrier_reply_error(make_result(client_error(7)));
        // Client 7 has no row of its own, so it lands on the internal code by origin.
        // internal_remote shows the helper passes a remote origin, since client 4 gives
        // internal_local with the local one.
        EXPECT_EQ(ec, client_error(7));
        EXPECT_EQ(api, kvn_e_internal_remote);
    }
}

TEST(api_translate, message_of_an_unexpected_kind)
{
    {
        // A message that is not a result at all gives chord 4 and invalid_reply.
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
        EXPECT_EQ(ec, chord_error(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
    {
        // A result message carrying an error yields that error and its translation. Query 4 is
        // invalid_regex whatever the origin.
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(query_error(4))));
        EXPECT_EQ(ec, query_error(4));
        EXPECT_EQ(api, kvn_e_invalid_regex);
    }
    {
        // A result message reporting success is replaced by chord 4, as with the carrier reply.
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(error_code())));
        EXPECT_EQ(ec, chord_error(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
}

// The fixture adds log capture from kvn::test::logged_test, which supplies start() and
// lines_about().
class api_translate_log : public kvn::test::logged_test
{
};

TEST_F(api_translate_log, unexpected_replies_and_delayed_network_errors_are_logged)
{
    // Called before the calls below, so their log lines are the ones later checked.
    start();

    static const std::uint8_t bytes[7] = {};
    auto with_content = make_result(kernel_error(1), static_cast<std::uint64_t>(-5));
    // Two pieces of 3 and 4 bytes over the same zero array: the logged content size is their sum,
    // 7. The value is stored as static_cast<uint64_t>(-5) yet is expected in the log as -5, so it
    // is printed as signed.
    with_content.content_pieces = {kvn::serialization::const_range(bytes, 3), kvn::serialization::const_range(bytes, 4)};
    kvn::client::unexpected_carrier_reply_error(with_content);
    kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(error_code(), 42)));
    // Each non-result message logs its type's full name. The vector case therefore depends on the
    // exact spelling, allocator included, given in the expected lines.
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::uuid{}));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::carrier_requests{}));
    // Network 6 translates to internal_remote even with the local origin, and it is the call that
    // writes the "delayed" line checked at the end.
    EXPECT_EQ(kvn::client::to_api_error(network_error(6), local_origin), kvn_e_internal_remote);

    // The captured lines are compared as a vector, so both their order and their count must match
    // the expected lines.
    const auto unexpected = lines_about("got an unexpected");
    const std::vector<std::string> expected = {
        "error|got an unexpected result from a carrier request. Error: " + kernel_error(1).message() +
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
