#pragma once

// Carrier requests that the handle builds for one node: the node status request, and the entry get
// routed to the node that owns the entry.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/chord/request_messages.hpp"

#include <cstdint>

namespace kvn::client {

// The request id of the status request, echoed by the node.
inline constexpr std::uint64_t status_request_id = 7;

// A carrier request and the shared buffer of the message it carries, which must outlive the send.
// On failure (generic 12: no memory for the message) the request keeps its defaults.
struct built_carrier_request
{
    kvn::shared_buffer payload_owner;
    kvn::chord::chord_carrier_request request{};
    error_code error{};
};

// A carrier request around a serialized request message; the message's error, when it has one.
built_carrier_request make_carrier_request(serialized_request message, const kvn::id & key, std::uint64_t request_id,
                                           const kvn::uuid & stamp, std::uint16_t flags,
                                           const kvn::chord::node_info & target, std::uint8_t mode);

// The node status message alone: 15 00.
serialized_request make_status_request_payload();

built_carrier_request make_status_carrier_request(const kvn::id & key, std::uint64_t request_id, const kvn::uuid & stamp,
                                                  std::uint16_t flags, const kvn::chord::node_info & target,
                                                  std::uint8_t mode);

// The two values of the get message are passed through for the node.
struct get_parameters
{
    std::uint64_t first{0};
    std::uint64_t second{0};
    std::uint8_t flag{0};
};

built_carrier_request make_entry_get_carrier_request(const kvn::id & key, const get_parameters & parameters,
                                                     std::uint64_t request_id, const kvn::uuid & stamp,
                                                     std::uint16_t flags, const kvn::chord::node_info & target,
                                                     std::uint8_t mode);

} // namespace kvn::client
