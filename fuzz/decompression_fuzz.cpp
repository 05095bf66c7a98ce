// Entry contents as a node returns them: the compression header (42 42, announced size) and the LZ4
// block behind it. A content that does not decompress comes back as it is; one that does has
// exactly the announced size, and compressing it again gives a content that decompresses to it.

#include "fuzz_check.hpp"

#include "kvn/compression.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    kvn::payload_codec codec;
    codec.input = data;
    codec.input_size = size;
    kvn::decompress_entry_payload(codec);
    if (codec.output == data)
    {
        KVN_FUZZ_CHECK(codec.output_size == size && !codec.buffer);
        return 0;
    }
    KVN_FUZZ_CHECK(size >= kvn::payload_header_size);
    std::int32_t announced = 0;
    std::memcpy(&announced, data + 2, 4);
    KVN_FUZZ_CHECK(announced > 0 && codec.output_size == static_cast<std::size_t>(announced));
    KVN_FUZZ_CHECK(codec.buffer && codec.output == codec.buffer->data());

    kvn::payload_codec again;
    again.input = codec.output;
    again.input_size = codec.output_size;
    again.mode = 1;
    kvn::compress_entry_payload(again);
    if (again.output == codec.output) return 0; // not worth compressing
    kvn::payload_codec back;
    back.input = again.output;
    back.input_size = again.output_size;
    kvn::decompress_entry_payload(back);
    KVN_FUZZ_CHECK(back.output_size == codec.output_size);
    KVN_FUZZ_CHECK(std::memcmp(back.output, codec.output, codec.output_size) == 0);
    return 0;
}
