/*
 * Checks the client API's error-code layer: the value and exact text of every named code, which
 * codes count as failures, how values with no named code fall back to a message picked by their
 * top four bits, and that the handle check rejects memory never handed out as a handle. The tables
 * all_codes and origins feed several tests at once. A new code therefore needs a row in all_codes
 * and a raised count in the first test. The tests share no state and may run in any order.
 */
#include "kvn/client/core/api_error.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// One row of the tables below: the enum constant, the 32-bit value it must cast to, and the exact
// text kvn_error_message must return for it.
struct code_case
{
    kvn_error_t code;
    std::uint32_t value;
    const char * message;
};

// Every named code, its expected value and its exact text.
const std::vector<code_case> all_codes = {
    {kvn_e_ok, 0x00000000, "The operation completed successfully."},
    {kvn_e_remote_protocol_mismatch, 0xA3000004, "The remote host protocol mismatches the client API protocol."},
    {kvn_e_version_mismatch, 0xA3000016, "The remote host and Client API versions mismatch."},
    {kvn_e_invalid_reply, 0xA3000031, "Invalid reply from the remote host."},
    {kvn_e_unmatched_content, 0xB000001E, "The content does not match."},
    {kvn_e_element_not_found, 0xB0000025, "The entry does not contain the given element."},
    {kvn_e_element_already_exists, 0xB0000026, "The entry already contains the given element."},
    {kvn_e_tag_already_set, 0xB0000029, "The entry is already marked with the provided tag."},
    {kvn_e_tag_not_set, 0xB000002A, "The entry is not marked with the provided tag."},
    {kvn_e_iterator_end, 0xB0000030, "The iterator reached the end of the collection."},
    {kvn_e_ok_created, 0xB0000032, "The operation completed successfully. A new entry has been created."},
    {kvn_e_alias_not_found, 0xB1000008, "An entry matching the provided alias cannot be found."},
    {kvn_e_alias_already_exists, 0xB1000009, "An entry matching the provided alias already exists."},
    {kvn_e_skipped, 0xB1000021,
     "This operation has been skipped because of an error that occurred in another operation."},
    {kvn_e_incompatible_type, 0xB1000022, "The entry has a type incompatible with this operation."},
    {kvn_e_container_empty, 0xB1000023, "The entry contains an empty container."},
    {kvn_e_container_full, 0xB1000024, "The container is full."},
    {kvn_e_overflow, 0xB1000027, "The operation provokes overflow."},
    {kvn_e_underflow, 0xB1000028, "The operation provokes underflow."},
    {kvn_e_column_not_found, 0xB1000039, "The timeseries does not contain this column."},
    {kvn_e_conflict, 0xB200001A, "The operation has been aborted as it conflicts with another ongoing operation."},
    {kvn_e_transaction_partial_failure, 0xB200002C,
     "An unrecoverable error occurred while committing or rollbacking the transaction."},
    {kvn_e_resource_locked, 0xB200002D, "The entry is currently locked by another client."},
    {kvn_e_operation_disabled, 0xB200002E,
     "The requested operation cannot be performed because it has been disabled."},
    {kvn_e_operation_not_permitted, 0xB200002F,
     "The requested operation cannot be performed because it is not permitted in the current state."},
    {kvn_e_access_denied, 0xB2000037, "Access to the entry has been denied."},
    {kvn_e_query_too_complex, 0xB2000040, "The query has been refused as it would result in excessive server load."},
    {kvn_e_buffer_too_small, 0xC100000B, "The provided buffer is too small."},
    {kvn_e_out_of_bounds, 0xC1000019, "The given index was out of bounds."},
    {kvn_e_invalid_argument, 0xC2000018, "The argument is invalid."},
    {kvn_e_invalid_handle, 0xC200001C, "The handle is invalid."},
    {kvn_e_reserved_alias, 0xC200001D, "The alias or prefix is reserved."},
    {kvn_e_invalid_iterator, 0xC200001F, "The iterator is invalid"},
    {kvn_e_entry_too_large, 0xC200002B, "The entry is larger than the allowed limit on the remote node."},
    {kvn_e_alias_too_long, 0xC2000035, "The alias or prefix is too long."},
    {kvn_e_invalid_crypto_key, 0xC2000041, "The provided cryptographic key is invalid."},
    {kvn_e_invalid_query, 0xC2000042, "The provided query is invalid."},
    {kvn_e_invalid_regex, 0xC2000043, "The regular expression is not valid."},
    {kvn_e_uninitialized, 0xC300FFFF, "Uninitialized error variable."},
    {kvn_e_host_not_found, 0xD2000005, "The remote host cannot be resolved."},
    {kvn_e_timeout, 0xD200000A, "The operation timed out."},
    {kvn_e_connection_reset, 0xD200000F, "Connection reset by peer."},
    {kvn_e_unstable_cluster, 0xD2000012, "The cluster is unstable. Please try again later."},
    {kvn_e_try_again, 0xD2000017, "A temporary error occurred. Please try again."},
    {kvn_e_not_connected, 0xD200001B, "The handle is not connected."},
    {kvn_e_connection_refused, 0xD300000E, "Connection refused."},
    {kvn_e_system_local, 0xE3000001, "A local system error occurred."},
    {kvn_e_internal_local, 0xE3000002, "A local internal error occurred."},
    {kvn_e_no_memory_local, 0xE3000003, "Insufficient memory is available locally to complete the operation."},
    {kvn_e_clock_skew, 0xF2000036, "A clock skew is preventing the operation from completing successfully."},
    {kvn_e_login_failed, 0xF2000038, "Login failed for the user."},
    {kvn_e_system_remote, 0xF3000001, "A remote system error occurred"},
    {kvn_e_internal_remote, 0xF3000002, "A remote internal error occurred."},
    {kvn_e_no_memory_remote, 0xF3000003, "Insufficient memory is available remotely to complete the operation."},
    {kvn_e_not_implemented, 0xF3000011, "The requested operation is not yet available."},
    {kvn_e_no_space_left, 0xF3000033, "No space left on device."},
    {kvn_e_quota_exceeded, 0xF3000034, "Kelvarin disk quota exceeded."},
};

// The six origin codes, with only the top four bits set (0xA through 0xF). They are checked as
// codes in their own right, and their texts are the fallbacks expected for unnamed values with the
// same top four bits, e.g. 0xE2000001 reads as the local-host message.
const std::vector<code_case> origins = {
    {kvn_e_origin_protocol, 0xA0000000, "An error occurred in the kelvarin protocol."},
    {kvn_e_origin_operation, 0xB0000000, "The database operation failed."},
    {kvn_e_origin_input, 0xC0000000, "An argument is invalid for this function call."},
    {kvn_e_origin_connection, 0xD0000000, "An error occurred in the network connection."},
    {kvn_e_origin_system_local, 0xE0000000, "A system error occurred on local host."},
    {kvn_e_origin_system_remote, 0xF0000000, "A system error occurred on remote host."},
};

TEST(api_error, every_code_value_and_message)
{
    // Pins the table's size, so a row dropped or pasted twice by mistake fails here. Adding a code
    // means adding its row and raising this count together.
    ASSERT_EQ(all_codes.size(), 57u);
    std::set<std::uint32_t> seen;
    for (const auto & c : all_codes)
    {
        // Tags every failure inside the loop with the row's value in hex, e.g. 0xB1000021, since
        // the expectations below don't print which row they came from.
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.value);
        EXPECT_EQ(static_cast<std::uint32_t>(c.code), c.value);
        // std::set::insert sets .second to false when the value is already present, so two rows
        // sharing one value fail on the second of them.
        EXPECT_TRUE(seen.insert(c.value).second) << "duplicate value";
        EXPECT_STREQ(kvn_error_message(c.code), c.message);
        // Shifting right by 16 and masking with 0xFF isolates bits 16-23. For 0xC300FFFF that
        // gives 0x00, while the low 16 bits are free to be anything.
        EXPECT_EQ((c.value >> 16) & 0xFFu, 0u) << "bits 16-23 are zero in every defined code";
    }
    // The local and remote system and internal codes share their low bits (…0001, …0002) and
    // differ only in the top byte, so their texts are checked to differ as well.
    EXPECT_STRNE(kvn_error_message(kvn_e_system_local), kvn_error_message(kvn_e_system_remote));
    EXPECT_STRNE(kvn_error_message(kvn_e_internal_local), kvn_error_message(kvn_e_internal_remote));
}

TEST(api_error, failure_test)
{
    // Success and the 0xB0 outcomes let callers go on; everything else in the table fails.
    for (const auto & c : all_codes)
    {
        // value >> 24 keeps only the top byte: 0xB0000032 gives 0xB0 and so counts as an outcome,
        // while 0xB1000008 gives 0xB1 and is a failure. Only 0 and a top byte of exactly 0xB0 let
        // callers go on.
        const bool outcome = c.value == 0 || (c.value >> 24) == 0xB0;
        EXPECT_EQ(kvn_is_failure(c.code), !outcome) << std::hex << c.value;
    }
    // The origin codes themselves, such as 0xC0000000, are expected not to count as failures, even
    // though their texts describe errors.
    for (const auto & o : origins)
    {
        EXPECT_FALSE(kvn_is_failure(o.code)) << std::hex << o.value;
    }
    // static_assert proves kvn_is_failure can be evaluated at compile time, once for an outcome
    // and once for a failure.
    static_assert(!kvn_is_failure(kvn_e_ok_created));
    static_assert(kvn_is_failure(kvn_e_invalid_handle));
}

TEST(api_error, unknown_codes_fall_back_on_their_origin)
{
    for (const auto & o : origins)
    {
        EXPECT_EQ(static_cast<std::uint32_t>(o.code), o.value);
        EXPECT_STREQ(kvn_error_message(o.code), o.message);
    }

    // None of these values has a named code, so each expects the text of the origin given by its
    // top four bits. For example, 0xD2010005 differs from kvn_e_host_not_found (0xD2000005) only
    // in bit 16 and falls back to the connection origin. A top nibble of 0 through 9 gives the
    // unknown-error text.
    const std::vector<std::pair<std::uint32_t, const char *>> cases = {
        {0xA3000099, "An error occurred in the kelvarin protocol."},
        {0xAFFFFFFF, "An error occurred in the kelvarin protocol."},
        {0xB0000001, "The database operation failed."},
        {0xB2000041, "The database operation failed."},
        {0xC3000000, "An argument is invalid for this function call."},
        {0xD2010005, "An error occurred in the network connection."},
        {0xE3000004, "A system error occurred on local host."},
        {0xE2000001, "A system error occurred on local host."},
        {0xF3000004, "A system error occurred on remote host."},
        {0xFFFFFFFF, "A system error occurred on remote host."},
        {0x00000001, "An unknown error occurred."},
        {0x12345678, "An unknown error occurred."},
        {0x03000004, "An unknown error occurred."},
        {0x90000000, "An unknown error occurred."},
        {0x9FFFFFFF, "An unknown error occurred."},
    };
    for (const auto & [value, text] : cases)
    {
        // The cast makes an enum value with no named enumerator, which kvn_error_message must
        // still accept and answer.
        EXPECT_STREQ(kvn_error_message(static_cast<kvn_error_t>(value)), text) << std::hex << value;
    }
}

TEST(api_error, handle_check_never_takes_memory_for_a_handle)
{
    using kvn::client::handle;
    // A null pointer is the first case rejected.
    EXPECT_FALSE(kvn::client::is_valid_handle(nullptr));

    // Storage that was never a handle, whatever its first word says (the live magic included), and
    // one byte off alignment to show that nothing assumes it.
    alignas(8) unsigned char storage[16] = {};
    unsigned char * const first = storage + 1;
    // memcpy copies the word byte by byte into the misaligned spot, avoiding an unaligned 32-bit
    // store. The lambda then returns that same address viewed as a handle pointer.
    const auto handle_with = [&](std::uint32_t word) {
        std::memcpy(first, &word, sizeof(word));
        return reinterpret_cast<const handle *>(first);
    };
    // Even the live handle_magic in the first word must be rejected. So whatever is_valid_handle
    // checks, it does not decide validity by reading that word from the pointed-to memory alone.
    for (const std::uint32_t word : {kvn::client::handle_magic, kvn::client::handle_destroyed_magic, 0u, 0x3713140Bu})
    {
        EXPECT_FALSE(kvn::client::is_valid_handle(handle_with(word))) << std::hex << word;
    }
}

} // namespace
