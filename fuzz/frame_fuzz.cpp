// Frame heads and lengths from a peer: the plain and secure frame readers, the frame-length probe
// of the receive loop over any cut of the bytes into reads, and the session's reply decoders.
// A frame that the loop collects whole reads as a plain frame whose content fills it.

#include "wire_fuzz.hpp"

#include "kvn/protocol/frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

namespace ser = kvn::serialization;

// Frames announced above this are left out of the probe run: the probe would only zero-fill a
// large buffer, and its cap is a unit test's business.
constexpr std::uint64_t probe_limit = 1u << 20;

void read_frames(const std::uint8_t * data, std::size_t size)
{
    {
        ser::input_range in(data, size);
        ser::const_range payload;
        if (!kvn::protocol::read_plain_frame(in, payload))
        {
            KVN_FUZZ_CHECK(kvn::fuzz::within(payload, data, size));
            KVN_FUZZ_CHECK(in.data == payload.data() + payload.size());
        }
    }
    {
        ser::input_range in(data, size);
        ser::const_range body;
        if (!kvn::protocol::check_frame(in, body))
        {
            KVN_FUZZ_CHECK(kvn::fuzz::within(body, data, size));
            KVN_FUZZ_CHECK(in.data == body.data() + body.size());
        }
    }
}

// The receive loop: reads of `cut` bytes at most into the state's buffer until the frame is whole.
void probe(const std::uint8_t * data, std::size_t size, std::size_t cut)
{
    {
        ser::input_range head(data, size);
        std::uint16_t version = 0;
        std::uint64_t length = 0;
        if (!ser::read_u16(head, version) && !ser::read_varint(head, length) && length > probe_limit) return;
    }
    ser::receive_state state;
    state.buffer = kvn::allocate_shared_buffer(ser::initial_receive_size);
    std::size_t offered = 0;
    kvn::error_code ec;
    while (state.bytes_received < state.bytes_expected && offered < size)
    {
        KVN_FUZZ_CHECK(state.bytes_received <= state.buffer->size());
        const std::size_t n = std::min<std::uint64_t>({cut, size - offered, state.bytes_expected - state.bytes_received});
        std::memcpy(state.buffer->data() + state.bytes_received, data + offered, n);
        offered += n;
        ec = ser::frame_length_probe(state, kvn::error_code{}, n);
        if (ec) return;
    }
    if (state.frame_total == 0) return;
    KVN_FUZZ_CHECK(state.buffer->size() == state.frame_total);
    KVN_FUZZ_CHECK(state.bytes_expected == state.frame_total);
    if (state.bytes_received < state.frame_total) return;
    // A whole frame as the loop collected it reads as a plain frame whose content fills it.
    ser::input_range in(state.buffer->view());
    ser::const_range payload;
    KVN_FUZZ_CHECK(!kvn::protocol::read_plain_frame(in, payload));
    KVN_FUZZ_CHECK(in.left == 0);
}

} // namespace

// The first byte is the largest read of the receive loop (0 counts as 1); the rest is the frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * input, std::size_t input_size)
{
    if (input_size == 0) return 0;
    const std::size_t cut = input[0] == 0 ? 1 : input[0];
    const std::uint8_t * data = input + 1;
    const std::size_t size = input_size - 1;
    read_frames(data, size);
    probe(data, size, cut);

    // The session's decoders of a received frame: a chord reply and a raw (handshake) reply.
    const kvn::shared_buffer frame = kvn::fuzz::frame_of(data, size);
    auto & session = kvn::fuzz::unconnected_session();
    kvn::chord::chord_message reply;
    const kvn::operation_result chord = session.decode_reply(frame, reply);
    if (!chord.error) KVN_FUZZ_CHECK(chord.reply);
    ser::const_range view;
    const kvn::operation_result raw = session.decode_raw_reply(frame, view);
    if (!raw.error) KVN_FUZZ_CHECK(raw.reply && kvn::fuzz::within(view, raw.reply->data(), raw.reply->size()));
    return 0;
}
