/*
 * Drives to_api_error through a table of codes from every error category and both origins,
 * checking the API value and whether errno is written. Node codes are then built by decoding
 * hand-made carrier replies with read_message, so system and generic numbers arrive in the node's
 * numbering before translation. The two unexpected-reply helpers are checked for the code and API
 * value they return. A logged fixture captures the error lines those helpers and the network delay
 * case write.
 */
#include "kvn/client/api_translate.hpp"

#include "../foundation/log_capture.hpp"
#include "../wire/bytes.hpp"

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

// The fallback rows show that only the local value yields internal_local, while any other value, 0
// included, yields internal_remote.
constexpr std::uint32_t local = kvn_e_origin_system_local;
constexpr std::uint32_t remote = kvn_e_origin_system_remote;

// errno is set beforehand to this value, which no translation writes.
constexpr int untouched = 424242;

// Shorthands that wrap a raw value in one category, so a table row can write kernel(8) without
// spelling out the category.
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

// One expectation: the code and origin fed in, the API value wanted, and the errno wanted
// afterwards, which defaults to untouched for translations that must leave errno alone.
struct translation_case
{
    error_code code;
    std::uint32_t origin;
    kvn_error_t expected;
    int errno_after = untouched;
};

// Labels a failing row; a chord value 14 with origin 0 prints the category name, 14 and origin
// 00000000, and the 16-byte buffer holds the eight hex digits plus the terminator.
std::string describe(const translation_case & c)
{
    char origin[16];
    std::snprintf(origin, sizeof origin, "%08X", c.origin);
    return std::string(c.code.category().name()) + " " + std::to_string(c.code.value()) + " origin " + origin;
}

// Categories with no row for a value fall back to an internal code chosen by origin.
// Operating-system codes are matched by standard condition, the resolver category by name, and the
// rest by their default condition. Generic or system codes matching none of these become
// system_local or system_remote, with errno set to the value.
TEST(api_translate, every_row_of_the_table)
{
    // Only the chord value's low byte counts, read as signed: chord(260) is 0x104, low byte 4, so
    // invalid_reply, and chord(-252) is 0xFFFFFF04, also 4. chord(0x84) has low byte 0x84, which
    // is -124 signed, matches no row, and falls to the origin fallback. Client 1 and 3 ignore a
    // remote origin, and persistence 5 ignores a local one. crypto(EINVAL) and crypto(ENOMEM) show
    // that a crypto value equal to an errno number is not treated as that condition.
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
        // Reset before every call so that an errno written by an earlier row cannot pass as this
        // row's.
        errno = untouched;
        const kvn_error_t got = kvn::client::to_api_error(c.code, c.origin);
        // Read at once, before the assertions run and build their messages.
        const int errno_after = errno;
        // Both values print in hex so a mismatch shows the raw enumerator numbers.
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
    std::string zeros32;
    // Thirty-two zero bytes, used for the target id and inside each stamp.
    for (int i = 0; i < 32; ++i) zeros32 += "00 ";
    // Each stamp is 35 zero bytes: two, the 32, then one more.
    const std::string stamp = "00 00 " + zeros32 + "00 ";
    // error_bytes is spliced in as given, so its varint length shifts every later byte; a wrong
    // length makes the reader fail or leave bytes over.
    return kvn::test::hex("0A " + zeros32 + "80 00 00 00 00 00 00 " + stamp + "00 " + error_bytes + " 00 "
                          + "00 00 00 00 00 00 00 00 " + stamp);
}

// Decodes the built reply the way a node's answer is read and returns the error carried in its
// result.
error_code error_of_reply(const std::string & error_bytes)
{
    const auto wire = carrier_reply_with_error(error_bytes);
    kvn::serialization::input_range in(wire.data(), wire.size());
    kvn::chord::chord_message reply;
    const error_code read = kvn::chord::read_message(in, reply);
    // The frame itself must decode, since the error under test is only a field inside it.
    EXPECT_FALSE(read) << error_bytes << ": " << read.message();
    // Nothing left over proves the error bytes were taken whole; C6 4E reads as 0x46 + 0x4E × 128
    // = 70 + 9984 = 10054, with 01 as the category id.
    EXPECT_EQ(in.left, 0u) << error_bytes;
    const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant());
    // A reply of another kind yields chord(4), the code the unexpected-message helper uses, so the
    // loop goes on and the row fails on its own expectations.
    if (carried == nullptr) return error_code(4, chord_category());
    return carried->result.error;
}

// The nodes run Windows: a system or generic code in a reply is in that numbering and translates
// as the node meant it, whatever the same number means on this machine.
TEST(api_translate, a_node_s_system_and_generic_codes_translate_in_the_node_s_numbering)
{
    // Rows give the reply's error bytes, a label, the API value and the errno. System 110 and
    // generic 110 would both mean timed out on this machine, but they translate as the node meant
    // them. A node's host-not-found writes EIO, unlike the local resolver code, and the unknown
    // category id 11 falls back to generic numbering.
    const struct
    {
        const char * error_bytes; // value varint, then the category id
        const char * meaning;
        kvn_error_t expected;
        int errno_after;
    } cases[] = {
        {"C6 4E 01", "system 10054, connection reset", kvn_e_connection_reset, ECONNRESET},
        {"C4 4E 01", "system 10052, network reset", kvn_e_connection_reset, ENETRESET},
        {"CC 4E 01", "system 10060, timed out", kvn_e_timeout, untouched},
        {"CD 4E 01", "system 10061, connection refused", kvn_e_connection_refused, ECONNREFUSED},
        {"C9 4E 01", "system 10057, not connected", kvn_e_not_connected, ENOTCONN},
        {"A6 4E 01", "system 10022, invalid argument", kvn_e_invalid_argument, EINVAL},
        {"F9 55 01", "system 11001, host not found", kvn_e_host_not_found, EIO},
        {"FA 55 01", "system 11002, try again", kvn_e_host_not_found, EIO},
        {"0E 01", "system 14, out of memory", kvn_e_no_memory_remote, ENOMEM},
        {"E3 07 01", "system 995, operation aborted", kvn_e_timeout, untouched},
        {"E4 07 01", "system 996, I/O incomplete", kvn_e_timeout, untouched},
        {"E5 07 01", "system 997, I/O pending", kvn_e_timeout, untouched},
        {"B3 4E 01", "system 10035, would block: its condition is try again", kvn_e_try_again, EAGAIN},
        {"05 01", "system 5, access denied: its condition is permission denied", kvn_e_system_remote, EACCES},
        {"6E 01", "system 110, a file that cannot be opened (here 110 would be timed out)", kvn_e_system_remote, EIO},
        {"DD 08 01", "system 1117, I/O device error: no condition here", kvn_e_system_remote, EIO},
        {"C6 4E 02", "id 2 names the system category on the node too", kvn_e_connection_reset, ECONNRESET},
        {"1C 00", "generic 28, no space left", kvn_e_no_space_left, untouched},
        {"8A 01 00", "generic 138, timed out", kvn_e_timeout, untouched},
        {"28 00", "generic 40, function not supported", kvn_e_not_implemented, untouched},
        {"81 01 00", "generic 129, not supported", kvn_e_not_implemented, untouched},
        {"6A 00", "generic 106, connection aborted", kvn_e_connection_reset, ECONNABORTED},
        {"0C 00", "generic 12, not enough memory", kvn_e_no_memory_remote, ENOMEM},
        {"6E 00", "generic 110, host unreachable (here 110 would be timed out)", kvn_e_system_remote, EHOSTUNREACH},
        {"8A 01 0B", "id 11 names nothing: the node's generic numbering", kvn_e_timeout, untouched},
    };
    for (const auto & c : cases)
    {
        const error_code e = error_of_reply(c.error_bytes);
        // Decoding must land in a node category, which keeps the number from being read with this
        // machine's meaning.
        EXPECT_TRUE(kvn::serialization::is_node_category(e.category())) << c.meaning;
        errno = untouched;
        // A code taken from a reply always translates with the remote origin.
        const kvn_error_t got = kvn::client::to_api_error(e, remote);
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << c.meaning << std::hex << ": got 0x" << static_cast<std::uint32_t>(got);
        EXPECT_EQ(errno_after, c.errno_after) << c.meaning;
    }

    // Read the same way, the program's own categories are themselves.
    EXPECT_EQ(error_of_reply("01 07"), kernel(1));
    // Bytes 01 07 decode to kernel(1) itself, so the usual kernel row applies.
    EXPECT_EQ(kvn::client::to_api_error(error_of_reply("01 07"), remote), kvn_e_alias_not_found);
}

// The node's codes compare with the standard conditions like local ones, and read as the node meant.
TEST(api_translate, a_node_s_codes_name_the_conditions_they_mean)
{
    const error_code reset = error_of_reply("C6 4E 01");
    // A node's system 10054 still equals the standard connection_reset condition and reads with
    // the local ECONNRESET message.
    EXPECT_EQ(reset, boost::system::errc::connection_reset);
    EXPECT_EQ(reset.message(), generic(ECONNRESET).message());
    const error_code file = error_of_reply("6E 01");
    // Node system 110 has no condition, so it must not match timed_out even though 110 is timed
    // out on this machine; its message falls back to the raw number.
    EXPECT_NE(file, boost::system::errc::timed_out);
    EXPECT_EQ(file.message(), "node system error 110");
    // Generic 138 from a node, bytes 8A 01 = 10 + 128, is the node's timed out.
    EXPECT_EQ(error_of_reply("8A 01 00"), boost::system::errc::timed_out);
    // Generic 131, bytes 83 01, names nothing, so its message is built from the number.
    EXPECT_EQ(error_of_reply("83 01 00").message(), "node error 131");
}

// Errors raised on this machine keep their own numbering.
TEST(api_translate, local_codes_keep_this_machine_s_numbering)
{
    // Locally built codes never pass through the node categories. 10054 and 138 mean nothing here,
    // so they become system_local with errno set to the raw number, whatever a node would mean by
    // them.
    const translation_case cases[] = {
        {system(ECONNRESET), local, kvn_e_connection_reset, ECONNRESET},
        {system(ETIMEDOUT), local, kvn_e_timeout},
        {generic(ETIMEDOUT), remote, kvn_e_timeout},
        {system(ECONNREFUSED), local, kvn_e_connection_refused, ECONNREFUSED},
        {system(10054), local, kvn_e_system_local, 10054},  // no such number here
        {generic(138), local, kvn_e_system_local, 138},
    };
    for (const auto & c : cases)
    {
        errno = untouched;
        const kvn_error_t got = kvn::client::to_api_error(c.code, c.origin);
        const int errno_after = errno;
        EXPECT_EQ(got, c.expected) << describe(c);
        EXPECT_EQ(errno_after, c.errno_after) << describe(c);
    }
}

// Builds a result with only the error and value set, leaving the content empty.
kvn::protocol::result make_result(const error_code & error, std::uint64_t value = 0)
{
    kvn::protocol::result r;
    r.error = error;
    r.value = value;
    return r;
}

// unexpected_carrier_reply_error returns the code to report and its API value. A result's error
// passes through unchanged and translates as remote, while a success is swapped for chord(4).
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
        // client(7) has no client row, so the remote origin picks internal_remote.
        EXPECT_EQ(api, kvn_e_internal_remote);
    }
}

// A message that is not a result, such as an arc, gives chord(4); a result message is handled the
// way the carrier helper handles a result.
TEST(api_translate, message_of_an_unexpected_kind)
{
    {
        const auto [ec, api] = kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
        EXPECT_EQ(ec, chord(4));
        EXPECT_EQ(api, kvn_e_invalid_reply);
    }
    {
        // query(4) carried in a result message comes back as is and translates to invalid_regex.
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

// Fixture whose start() begins capturing log lines, which lines_about then picks out by text.
class api_translate_log : public kvn::test::logged_test
{
};

TEST_F(api_translate_log, unexpected_replies_and_delayed_network_errors_are_logged)
{
    start();

    // Seven zero bytes cut into pieces of 3 and 4; the log sums the pieces' lengths, giving
    // Content size 7.
    static const std::uint8_t bytes[7] = {};
    // -5 stored as a uint64_t is still logged as -5.
    auto with_content = make_result(kernel(1), static_cast<std::uint64_t>(-5));
    with_content.content_pieces = {kvn::serialization::const_range(bytes, 3), kvn::serialization::const_range(bytes, 4)};
    kvn::client::unexpected_carrier_reply_error(with_content);
    // A result wrapped as a message is logged with the carrier-result wording rather than a type
    // name.
    kvn::client::unexpected_message_error(kvn::chord::chord_message(make_result(error_code(), 42)));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::arc{}));
    // Other message kinds log their type's name, so a vector logs with its full allocator
    // spelling.
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::uuid{}));
    kvn::client::unexpected_message_error(kvn::chord::chord_message(kvn::chord::carrier_requests{}));
    // network(6) both translates to internal_remote and writes the delayed-error line checked
    // below.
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
    // Compared as a vector, so the order and count of the lines matter as well as their text.
    EXPECT_EQ(unexpected, expected);
    EXPECT_EQ(lines_about("delayed"),
              std::vector<std::string>{"error|received a network delayed error from the remote that we should not have"});
}

} // namespace
