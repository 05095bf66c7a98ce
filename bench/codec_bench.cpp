// Encoding and decoding costs of the messages on the client's main road: a carrier request, a
// node's vector of 100 carrier replies, and a node status reply.

#include "kvn/chord/messages.hpp"
#include "kvn/chord/request_messages.hpp"
#include "kvn/client/admin/node_status_reader.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

namespace ser = kvn::serialization;
namespace chord = kvn::chord;

// Writes a message as the frame writer does: scratch sized from the hint, one gather list, and
// the pieces copied into one flat buffer. Returns the flat size.
std::size_t encode(const chord::chord_message & m, kvn::byte_buffer & area, kvn::byte_buffer & flat)
{
    // The hint sizes the scratch area and the gather list before anything is written, and each
    // gets one more than the hint asks. `area` and `flat` come from the caller, so the benchmark
    // loops hand the same buffers to every call.
    const auto hint = chord::size_hint(m);
    area.resize(hint.scratch_bytes + 1);
    ser::scratch s(area.data(), area.size());
    ser::gather_buffers g;
    g.reserve(hint.pieces + 1);
    chord::write_message(g, s, m);
    (void)g.flatten(flat);
    return flat.size();
}

// Makes the wire bytes once, outside any timed loop. They go into a vector of their own, which the
// decode benchmarks read on every iteration.
std::vector<std::uint8_t> encoded(const chord::chord_message & m)
{
    kvn::byte_buffer area, flat;
    encode(m, area, flat);
    return {flat.begin(), flat.end()};
}

// Every field gets a nonzero value. The payload is taken from `payload.view`, and each caller
// keeps `payload` alive for as long as the message is used.
chord::chord_carrier_request sample_request(const kvn::client::serialized_request & payload)
{
    chord::chord_carrier_request r;
    r.key = kvn::id{0x1234567890ABCDEFull, 0x0FEDCBA987654321ull, 42, 0x8000000000000001ull};
    r.request_id = 7;
    r.stamp = kvn::uuid{123456789, 987654321, kvn::id{1, 2, 3, 4}, 77};
    r.flags = 2;
    r.mode = 1;
    r.payload_kind = payload.payload_kind;
    r.payload = payload.view;
    return r;
}

// Fields are derived from `i`, so the 100 replies all differ: for i = 2 the target id is {2, 6,
// 10, 14}, the stamp is {2, 3, {2, 0, 0, 0}, 3}, the request id is 2 and the value is 2000.
// `content` is assigned as a range, so its bytes must outlive the reply.
chord::chord_carrier_reply sample_reply(std::uint64_t i, ser::const_range content)
{
    chord::chord_carrier_reply r;
    r.target.endpoint = ser::endpoint(boost::asio::ip::make_address("10.1.2.3"), 2836);
    r.target.id = kvn::id{i, i * 3, i * 5, i * 7};
    r.stamp = kvn::uuid{i, i + 1, kvn::id{i, 0, 0, 0}, 3};
    r.request_id = i;
    r.result.error = kvn::error_code();
    r.result.content = content;
    r.result.value = i * 1000;
    return r;
}

// A realistic status content (about 250 bytes) in the node's encoding.
std::vector<std::uint8_t> status_content()
{
    std::vector<std::uint8_t> out;
    // 512 bytes of scratch on the stack hold the fields below; adding fields means checking that
    // they still fit.
    std::uint8_t area[512];
    ser::scratch s(area, sizeof(area));
    ser::gather_buffers g;
    // The order and kind of each field written here are what read_node_status must consume
    // exactly. The decode benchmark refuses to run unless the whole content decodes with nothing
    // left over.
    for (std::uint64_t v : {8ull << 30, 16ull << 30, 12ull << 30, 64ull << 30, 123456789ull, 2345678ull, 3456789ull,
                            500ull << 30, 1000ull << 30})
        ser::write_varint(g, s, v);
    ser::write_endpoint(g, s, ser::endpoint(boost::asio::ip::make_address("192.168.1.20"), 2836));
    ser::write_u16(g, s, 8);
    ser::write_varint(g, s, 1024);
    ser::write_varint_vector(g, s, {100, 120, 98, 130, 110, 101, 99, 128});
    ser::write_id(g, s, kvn::id{1, 2, 3, 4});
    static const std::string os = "Linux 6.1.0 x86_64";
    static const std::string version = "2.6.0";
    ser::write_string(g, s, os);
    ser::write_u16(g, s, 16);
    for (int i = 0; i < 2; ++i)
    {
        ser::write_byte(g, s, 4);
        ser::write_varint(g, s, 500000000000000000ull + static_cast<std::uint64_t>(i));
    }
    ser::write_string(g, s, version);
    ser::write_byte(g, s, 4);
    ser::write_varint(g, s, 400000000000000000ull);
    // 4 + 7 * 10 = 74 more varints, from 1000000 up in steps of 7919: i = 1 gives 1007919, and the
    // last (i = 73) gives 1578087.
    for (int i = 0; i < 4 + 7 * 10; ++i) ser::write_varint(g, s, 1000000ull + static_cast<std::uint64_t>(i) * 7919);
    // Each piece is copied out in order before `area` goes out of scope, since pieces may point
    // into that scratch.
    for (const auto & p : g) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void BM_CarrierRequestEncode(benchmark::State & state)
{
    const auto payload = kvn::client::make_get_request(0, 0, 0);
    // The message is built once, so the loop times the encode alone.
    const chord::chord_message m{sample_request(payload)};
    kvn::byte_buffer area, flat;
    for (auto _ : state) benchmark::DoNotOptimize(encode(m, area, flat));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CarrierRequestEncode);

void BM_CarrierRequestDecode(benchmark::State & state)
{
    const auto payload = kvn::client::make_get_request(0, 0, 0);
    const auto wire = encoded(chord::chord_message{sample_request(payload)});
    // `m` is reused, so each iteration reads into the same message, and DoNotOptimize keeps the
    // error that read_message returns.
    chord::chord_message m;
    for (auto _ : state)
    {
        // A fresh input range is made each time, because reading consumes it from the front.
        ser::input_range in(wire.data(), wire.size());
        benchmark::DoNotOptimize(chord::read_message(in, m));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CarrierRequestDecode);

// 24 bytes of 0x5A, shared as the content of all 100 replies. It lives for the whole program, as
// the replies' content ranges need.
const std::vector<std::uint8_t> reply_content(24, 0x5A);

chord::chord_message hundred_replies()
{
    chord::carrier_replies replies;
    for (std::uint64_t i = 0; i < 100; ++i) replies.push_back(sample_reply(i, reply_content));
    return chord::chord_message{std::move(replies)};
}

// Items are messages (one message holds 100 replies).
void BM_CarrierReplies100Encode(benchmark::State & state)
{
    const auto m = hundred_replies();
    kvn::byte_buffer area, flat;
    for (auto _ : state) benchmark::DoNotOptimize(encode(m, area, flat));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CarrierReplies100Encode);

void BM_CarrierReplies100Decode(benchmark::State & state)
{
    const auto wire = encoded(hundred_replies());
    chord::chord_message m;
    for (auto _ : state)
    {
        ser::input_range in(wire.data(), wire.size());
        benchmark::DoNotOptimize(chord::read_message(in, m));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CarrierReplies100Decode);

void BM_NodeStatusReplyEncode(benchmark::State & state)
{
    const auto content = status_content();
    const chord::chord_message m{sample_reply(7, content)};
    kvn::byte_buffer area, flat;
    for (auto _ : state) benchmark::DoNotOptimize(encode(m, area, flat));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeStatusReplyEncode);

// The reply, then its content into a status record, as the status request does.
void BM_NodeStatusReplyDecode(benchmark::State & state)
{
    const auto content = status_content();
    const auto wire = encoded(chord::chord_message{sample_reply(7, content)});
    chord::chord_message m;
    {
        // Decodes once before timing and stops with an error if the reply or its status content
        // fails to decode, or if any content bytes are left over. The loop below therefore need
        // not check.
        ser::input_range in(wire.data(), wire.size());
        kvn::admin::node_status status;
        if (chord::read_message(in, m)) return state.SkipWithError("reply does not decode");
        ser::input_range body(std::get<chord::chord_carrier_reply>(m.as_variant()).result.content);
        if (kvn::client::read_node_status(body, status) || !body.empty()) return state.SkipWithError("status does not decode");
    }
    for (auto _ : state)
    {
        ser::input_range in(wire.data(), wire.size());
        auto ec = chord::read_message(in, m);
        kvn::admin::node_status status;
        // `status` is new on each pass, so every decode starts from an empty record; `body` covers
        // the content of the reply just read into `m`.
        ser::input_range body(std::get<chord::chord_carrier_reply>(m.as_variant()).result.content);
        ec = kvn::client::read_node_status(body, status);
        benchmark::DoNotOptimize(ec);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations());
    // The content's size, about 250 bytes for status_content, so that runs can be compared per
    // byte.
    state.counters["content_bytes"] = static_cast<double>(content.size());
}
BENCHMARK(BM_NodeStatusReplyDecode);

} // namespace
