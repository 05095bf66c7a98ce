#pragma once

// The column list of a time-series table, asked of the node that owns the table's id (message 117,
// whose payload is its id alone: 75 00).
//
//     kvn::client::column_list_reply reply;
//     const kvn::client::column_list_request request{h, kvn::alias_hash(std::string("weather"))};
//     if (kvn_error_t e = h.run_column_list_request(reply, request)) return e;
//     for (const auto & c : reply.payload.columns) ...;   // views into reply.buffer
//
// The reply payload: a number the client does not use, the table's series value, then the count
// of column descriptions and the descriptions, each its name (a byte string whose length counts
// the name and one terminating NUL), its type byte (0 double, 1 blob, 2 int64, 3 timestamp) and
// its column value; every number an unsigned varint.

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/serialization/codec.hpp"

#include <cstdint>
#include <vector>

namespace kvn::client {

class handle;

// One column as the reply names it. `name` views the reply buffer and still holds the NUL.
struct column_list_description
{
    kvn::serialization::const_range name{};
    std::uint8_t type{0};
    std::uint64_t column_value{0};
};

struct column_list_payload
{
    std::uint64_t first_number{0};
    std::uint64_t series_value{0};
    std::vector<column_list_description> columns;
};

// The carrier reply's fields apart from its payload and error, as received.
struct column_list_header
{
    kvn::chord::node_info target{};
    kvn::uuid stamp{};
    std::uint64_t request_id{0};
    std::uint64_t value{0};
    kvn::uuid result_stamp{};
};

struct column_list_reply
{
    column_list_header header;
    column_list_payload payload;
    // Keeps the name views valid.
    kvn::shared_buffer buffer;
};

// What the request loop runs with: the table is `key`.
struct column_list_request
{
    handle & owner;
    kvn::id key{};
    kvn::uuid transaction{};
    std::uint16_t flags{0};

    // The routed request loop for this request: the owner of the key, up to three attempts.
    kvn::operation_result send(kvn::chord::chord_message & reply) const;
};

// The request message alone is the payload; its failure to be written is the built request's error.
built_carrier_request make_column_list_carrier_request(const kvn::id & key, std::uint64_t request_number,
                                                       const kvn::uuid & transaction, std::uint16_t flags,
                                                       const kvn::chord::node_info & target, std::uint8_t flag_byte);

// Reads a reply payload. Serialization 2 for input that ends inside a field or a count that the
// bytes left cannot hold (checked before the vector is sized); 3 for a name that is empty or does
// not end with its NUL; generic 12 when the vector cannot be had. What was read before a failure
// stays.
error_code read_column_list_reply(kvn::serialization::input_range & in, column_list_payload & out);

} // namespace kvn::client
