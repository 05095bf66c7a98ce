// The chord message decoder on any bytes, every alternative: views stay inside the input, and a
// message that decodes is one our writer can send (its size hint covers it) and that reads back
// to the same bytes once written.

#include "wire_fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace {

namespace ser = kvn::serialization;

void check_views(const kvn::chord::chord_message & m, const std::uint8_t * data, std::size_t size)
{
    std::visit(
        [&](const auto & alternative) {
            using type = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<type, kvn::chord::chord_carrier_request>)
                KVN_FUZZ_CHECK(kvn::fuzz::within(alternative.payload, data, size));
            else if constexpr (std::is_same_v<type, kvn::chord::carrier_requests>)
                for (const auto & r : alternative) KVN_FUZZ_CHECK(kvn::fuzz::within(r.payload, data, size));
            else if constexpr (std::is_same_v<type, kvn::chord::chord_carrier_reply>)
                KVN_FUZZ_CHECK(kvn::fuzz::within(alternative.result.content, data, size));
            else if constexpr (std::is_same_v<type, kvn::chord::carrier_replies>)
                for (const auto & r : alternative) KVN_FUZZ_CHECK(kvn::fuzz::within(r.result.content, data, size));
            else if constexpr (std::is_same_v<type, kvn::protocol::result>)
                KVN_FUZZ_CHECK(kvn::fuzz::within(alternative.content, data, size));
        },
        m.as_variant());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    ser::input_range in(data, size);
    kvn::chord::chord_message message;
    if (kvn::chord::read_message(in, message)) return 0;
    KVN_FUZZ_CHECK(in.left <= size);
    check_views(message, data, size);

    // Written again, the message reads back whole, and writing that gives the same bytes: the
    // first write is the canonical form of what was read.
    const std::vector<std::uint8_t> written = kvn::fuzz::encode(message);
    ser::input_range again(written.data(), written.size());
    kvn::chord::chord_message reread;
    KVN_FUZZ_CHECK(!kvn::chord::read_message(again, reread));
    KVN_FUZZ_CHECK(again.left == 0);
    KVN_FUZZ_CHECK(reread.index() == message.index());
    KVN_FUZZ_CHECK(kvn::fuzz::encode(reread) == written);
    return 0;
}
