#pragma once

// The handle's front to the synchronous request path for chord messages.

#include "kvn/chord/messages.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/network/session.hpp"

#include <cstdint>
#include <mutex>

namespace kvn::network::client {
class broker;
}

namespace kvn::chord {

using endpoint = kvn::network::client::endpoint;

class ring_client
{
public:
    explicit ring_client(kvn::network::client::broker & broker) noexcept;

    ring_client(const ring_client &) = delete;
    ring_client & operator=(const ring_client &) = delete;

    // One message to one node through the broker's synchronous path; on success the local address
    // of the connection becomes this client's local endpoint.
    operation_result request(const endpoint & node, const char * context, const chord_message & message,
                             chord_message & reply);

    // The node's arc; chord 4 when the node answers anything else.
    error_code ping(const endpoint & node, arc & out);

    // The cluster's replication factor as the node reports it; a value outside 1 to 4 is logged and
    // taken as 1. Chord 4 for a reply that is not a carrier reply; the reply's own error unchanged.
    error_code get_replication_factor(const node_info & node, std::uint32_t & factor);

    // The local address of the last successful request (IPv4 0.0.0.0:0 before any); a hint.
    endpoint local_endpoint() const;

private:
    kvn::network::client::broker & _broker;
    mutable std::mutex _local_mutex;
    endpoint _local_endpoint{boost::asio::ip::address_v4::any(), 0};
};

} // namespace kvn::chord
