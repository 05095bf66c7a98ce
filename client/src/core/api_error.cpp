/*
 * Maps each API error code to a fixed English message for the C interface. Codes listed in the
 * first switch get their own text, and any other code falls back to a message chosen by its top
 * four bits. Codes whose top bits match no known origin get a generic message. Every message is a
 * string literal, so the returned pointer stays valid for the life of the program and must not be
 * freed.
 */
#include "kvn/client/core/api_error.hpp"

// C linkage and noexcept let C callers use this directly, and it neither allocates nor fails.
extern "C" const char * kvn_error_message(kvn_error_t error) noexcept
{
    // Exact matches come first, so a listed code always gets its own message even when its origin
    // bits would pick a different one.
    switch (error)
    {
    case kvn_e_ok: return "The operation completed successfully.";
    case kvn_e_remote_protocol_mismatch: return "The remote host protocol mismatches the client API protocol.";
    case kvn_e_version_mismatch: return "The remote host and Client API versions mismatch.";
    case kvn_e_invalid_reply: return "Invalid reply from the remote host.";
    case kvn_e_unmatched_content: return "The content does not match.";
    case kvn_e_element_not_found: return "The entry does not contain the given element.";
    case kvn_e_element_already_exists: return "The entry already contains the given element.";
    case kvn_e_tag_already_set: return "The entry is already marked with the provided tag.";
    case kvn_e_tag_not_set: return "The entry is not marked with the provided tag.";
    case kvn_e_iterator_end: return "The iterator reached the end of the collection.";
    // kvn_e_ok_created is a success code with its own text, distinct from kvn_e_ok.
    case kvn_e_ok_created: return "The operation completed successfully. A new entry has been created.";
    case kvn_e_alias_not_found: return "An entry matching the provided alias cannot be found.";
    case kvn_e_alias_already_exists: return "An entry matching the provided alias already exists.";
    case kvn_e_skipped:
        return "This operation has been skipped because of an error that occurred in another operation.";
    case kvn_e_incompatible_type: return "The entry has a type incompatible with this operation.";
    case kvn_e_container_empty: return "The entry contains an empty container.";
    case kvn_e_container_full: return "The container is full.";
    case kvn_e_overflow: return "The operation provokes overflow.";
    case kvn_e_underflow: return "The operation provokes underflow.";
    case kvn_e_column_not_found: return "The timeseries does not contain this column.";
    case kvn_e_conflict: return "The operation has been aborted as it conflicts with another ongoing operation.";
    case kvn_e_transaction_partial_failure:
        return "An unrecoverable error occurred while committing or rollbacking the transaction.";
    case kvn_e_resource_locked: return "The entry is currently locked by another client.";
    case kvn_e_operation_disabled: return "The requested operation cannot be performed because it has been disabled.";
    case kvn_e_operation_not_permitted:
        return "The requested operation cannot be performed because it is not permitted in the current state.";
    case kvn_e_access_denied: return "Access to the entry has been denied.";
    case kvn_e_query_too_complex: return "The query has been refused as it would result in excessive server load.";
    case kvn_e_buffer_too_small: return "The provided buffer is too small.";
    case kvn_e_out_of_bounds: return "The given index was out of bounds.";
    case kvn_e_invalid_argument: return "The argument is invalid.";
    case kvn_e_invalid_handle: return "The handle is invalid.";
    case kvn_e_reserved_alias: return "The alias or prefix is reserved.";
    case kvn_e_invalid_iterator: return "The iterator is invalid";
    case kvn_e_entry_too_large: return "The entry is larger than the allowed limit on the remote node.";
    case kvn_e_alias_too_long: return "The alias or prefix is too long.";
    case kvn_e_invalid_crypto_key: return "The provided cryptographic key is invalid.";
    case kvn_e_invalid_query: return "The provided query is invalid.";
    case kvn_e_invalid_regex: return "The regular expression is not valid.";
    // kvn_e_uninitialized has its own message, so printing a code variable that was never set does
    // not fall through to the unknown branch.
    case kvn_e_uninitialized: return "Uninitialized error variable.";
    case kvn_e_host_not_found: return "The remote host cannot be resolved.";
    case kvn_e_timeout: return "The operation timed out.";
    case kvn_e_connection_reset: return "Connection reset by peer.";
    case kvn_e_unstable_cluster: return "The cluster is unstable. Please try again later.";
    case kvn_e_try_again: return "A temporary error occurred. Please try again.";
    case kvn_e_not_connected: return "The handle is not connected.";
    case kvn_e_connection_refused: return "Connection refused.";
    case kvn_e_system_local: return "A local system error occurred.";
    case kvn_e_internal_local: return "A local internal error occurred.";
    case kvn_e_no_memory_local: return "Insufficient memory is available locally to complete the operation.";
    case kvn_e_clock_skew: return "A clock skew is preventing the operation from completing successfully.";
    case kvn_e_login_failed: return "Login failed for the user.";
    case kvn_e_system_remote: return "A remote system error occurred";
    case kvn_e_internal_remote: return "A remote internal error occurred.";
    case kvn_e_no_memory_remote: return "Insufficient memory is available remotely to complete the operation.";
    case kvn_e_not_implemented: return "The requested operation is not yet available.";
    case kvn_e_no_space_left: return "No space left on device.";
    case kvn_e_quota_exceeded: return "Kelvarin disk quota exceeded.";
    // Unlisted codes break out to the origin switch instead of returning here.
    default: break;
    }

    // Codes this library does not know (a newer node's, say) still say where they came from.
    switch (static_cast<std::uint32_t>(error) & 0xF0000000u)
    {
    case kvn_e_origin_protocol: return "An error occurred in the kelvarin protocol.";
    case kvn_e_origin_operation: return "The database operation failed.";
    case kvn_e_origin_input: return "An argument is invalid for this function call.";
    case kvn_e_origin_connection: return "An error occurred in the network connection.";
    case kvn_e_origin_system_local: return "A system error occurred on local host.";
    case kvn_e_origin_system_remote: return "A system error occurred on remote host.";
    // This branch is reached only for a code whose top four bits match none of the listed origins.
    default: return "An unknown error occurred.";
    }
}
