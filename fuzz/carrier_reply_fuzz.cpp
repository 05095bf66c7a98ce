// Carrier replies as a node sends them, in a frame: what the client does with one. The session
// decodes the frame; the result's error translates to an API code (never success for a failure);
// its content decompresses when it carries the compression header.

#include "wire_fuzz.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/compression.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace {

void handle_result(const kvn::protocol::result & r, const kvn::shared_buffer & frame)
{
    KVN_FUZZ_CHECK(kvn::fuzz::within(r.content, frame->data(), frame->size()));
    const kvn_error_t api = kvn::client::to_api_error(r.error, kvn_e_origin_system_remote);
    KVN_FUZZ_CHECK((api == kvn_e_ok) == (r.error.value() == 0));

    kvn::payload_codec codec;
    codec.input = r.content.data();
    codec.input_size = r.content.size();
    kvn::decompress_entry_payload(codec);
    KVN_FUZZ_CHECK(codec.output != nullptr || codec.output_size == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    const kvn::shared_buffer frame = kvn::fuzz::frame_of(data, size);
    kvn::chord::chord_message reply;
    const kvn::operation_result decoded = kvn::fuzz::unconnected_session().decode_reply(frame, reply);
    if (decoded.error) return 0;
    KVN_FUZZ_CHECK(decoded.reply == frame);

    if (const auto * carried = std::get_if<kvn::chord::chord_carrier_reply>(&reply.as_variant()))
    {
        handle_result(carried->result, frame);
    }
    else if (const auto * many = std::get_if<kvn::chord::carrier_replies>(&reply.as_variant()))
    {
        for (const auto & r : *many) handle_result(r.result, frame);
    }
    else
    {
        // Any other reply is one the caller did not expect; it gives an error.
        const auto [ec, api] = kvn::client::unexpected_message_error(reply);
        KVN_FUZZ_CHECK(ec && api != kvn_e_ok);
    }
    return 0;
}
