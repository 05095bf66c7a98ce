#pragma once

#include "kvn/network/endpoint.hpp"
#include "kvn/util/error_category.hpp"

#include <set>

namespace kvn::network {

// Endpoints without duplicates, ordered as TCP endpoints compare (family and address, then port).
using endpoint_set = std::set<endpoint>;

} // namespace kvn::network

namespace kvn::client {

struct cluster_uri
{
    network::endpoint_set endpoints;
    error_code error;
};

// Reads "kvn://host:port[,host:port...]" and resolves every host on the spot. A null text or a text
// that does not match gives invalid argument and no endpoint (the latter is logged); a host that
// does not resolve is logged and left out without failing the call. Text after the last pair that
// parses is ignored.
cluster_uri parse_cluster_uri(const char * text);

} // namespace kvn::client
