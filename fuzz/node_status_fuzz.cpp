// The node status record, as the content of a node's reply to a status request: the reader never
// reads past the content, and a record it reads turns into the status document the bridge serves
// (its strings are the node's bytes, and its times any 64-bit tick count).

#include "fuzz_check.hpp"

#include "kvn/client/admin/node_status_json.hpp"
#include "kvn/client/admin/node_status_reader.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    kvn::serialization::input_range in(data, size);
    kvn::admin::node_status status;
    const kvn::error_code ec = kvn::client::read_node_status(in, status);
    KVN_FUZZ_CHECK(in.left <= size);
    if (!ec)
    {
        KVN_FUZZ_CHECK(status.network.partitions.available_sessions.size() <= size);
        // Only built: writing it out would stop at once in the JSON library's own writer, whose
        // first push adds an offset to a null pointer (a report of clang's UBSan, not ours).
        const rapidjson::Document document = kvn::admin::node_status_to_json(status);
        KVN_FUZZ_CHECK(document.IsObject());
    }

    kvn::serialization::input_range time(data, size);
    std::int64_t ticks = 0;
    if (!kvn::client::read_time_point(time, ticks)) kvn::json::ticks_to_date_text(ticks);
    return 0;
}
