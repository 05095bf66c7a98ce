#pragma once

#include <cstdint>

// Result of every entry of the client library's C interface.
// Bits 28-31: origin; bits 24-27: severity (0 for outcomes that are not failures); bits 0-15: number.
enum kvn_error_t : std::uint32_t
{
    kvn_e_ok = 0x00000000u,

    kvn_e_origin_protocol = 0xA0000000u,
    kvn_e_origin_operation = 0xB0000000u,
    kvn_e_origin_input = 0xC0000000u,
    kvn_e_origin_connection = 0xD0000000u,
    kvn_e_origin_system_local = 0xE0000000u,
    kvn_e_origin_system_remote = 0xF0000000u,

    kvn_e_remote_protocol_mismatch = 0xA3000004u,
    kvn_e_version_mismatch = 0xA3000016u,
    kvn_e_invalid_reply = 0xA3000031u,

    kvn_e_unmatched_content = 0xB000001Eu,
    kvn_e_element_not_found = 0xB0000025u,
    kvn_e_element_already_exists = 0xB0000026u,
    kvn_e_tag_already_set = 0xB0000029u,
    kvn_e_tag_not_set = 0xB000002Au,
    kvn_e_iterator_end = 0xB0000030u,
    kvn_e_ok_created = 0xB0000032u,
    kvn_e_alias_not_found = 0xB1000008u,
    kvn_e_alias_already_exists = 0xB1000009u,
    kvn_e_skipped = 0xB1000021u,
    kvn_e_incompatible_type = 0xB1000022u,
    kvn_e_container_empty = 0xB1000023u,
    kvn_e_container_full = 0xB1000024u,
    kvn_e_overflow = 0xB1000027u,
    kvn_e_underflow = 0xB1000028u,
    kvn_e_column_not_found = 0xB1000039u,
    kvn_e_conflict = 0xB200001Au,
    kvn_e_transaction_partial_failure = 0xB200002Cu,
    kvn_e_resource_locked = 0xB200002Du,
    kvn_e_operation_disabled = 0xB200002Eu,
    kvn_e_operation_not_permitted = 0xB200002Fu,
    kvn_e_access_denied = 0xB2000037u,
    kvn_e_query_too_complex = 0xB2000040u,

    kvn_e_buffer_too_small = 0xC100000Bu,
    kvn_e_out_of_bounds = 0xC1000019u,
    kvn_e_invalid_argument = 0xC2000018u,
    kvn_e_invalid_handle = 0xC200001Cu,
    kvn_e_reserved_alias = 0xC200001Du,
    kvn_e_invalid_iterator = 0xC200001Fu,
    kvn_e_entry_too_large = 0xC200002Bu,
    kvn_e_alias_too_long = 0xC2000035u,
    kvn_e_invalid_crypto_key = 0xC2000041u,
    kvn_e_invalid_query = 0xC2000042u,
    kvn_e_invalid_regex = 0xC2000043u,
    kvn_e_uninitialized = 0xC300FFFFu,

    kvn_e_host_not_found = 0xD2000005u,
    kvn_e_timeout = 0xD200000Au,
    kvn_e_connection_reset = 0xD200000Fu,
    kvn_e_unstable_cluster = 0xD2000012u,
    kvn_e_try_again = 0xD2000017u,
    kvn_e_not_connected = 0xD200001Bu,
    kvn_e_connection_refused = 0xD300000Eu,

    kvn_e_system_local = 0xE3000001u,
    kvn_e_internal_local = 0xE3000002u,
    kvn_e_no_memory_local = 0xE3000003u,

    kvn_e_clock_skew = 0xF2000036u,
    kvn_e_login_failed = 0xF2000038u,
    kvn_e_system_remote = 0xF3000001u,
    kvn_e_internal_remote = 0xF3000002u,
    kvn_e_no_memory_remote = 0xF3000003u,
    kvn_e_not_implemented = 0xF3000011u,
    kvn_e_no_space_left = 0xF3000033u,
    kvn_e_quota_exceeded = 0xF3000034u,
};

static_assert(sizeof(kvn_error_t) == 4);

// A code is a failure when any severity bit is set; codes of severity 0 (success, the
// operation outcomes such as kvn_e_ok_created, the bare origins) let the caller go on.
constexpr bool kvn_is_failure(kvn_error_t code) noexcept
{
    return (static_cast<std::uint32_t>(code) & 0x0F000000u) != 0;
}

extern "C" {

// The fixed English text of any code: never null, static, never to be freed.
// Safe from any thread and on out-of-memory paths (allocates nothing).
const char * kvn_error_message(kvn_error_t error) noexcept;

} // extern "C"

namespace kvn::client {

class handle;

inline constexpr std::uint32_t handle_magic = 0x0B141337u;
inline constexpr std::uint32_t handle_destroyed_magic = 0xDEADBEEFu;

// True for a handle that has been constructed and not yet destroyed. Null, a destroyed handle and
// any other pointer are false; the pointer is never read through. Safe from any thread.
bool is_valid_handle(const handle * h) noexcept;

} // namespace kvn::client
