// The request parser on any bytes: the same answer whole and in two pieces, and never past a cap.

#include "fuzz_check.hpp"
#include "kvn/www/http/request_parser.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using http::server3::request;
using http::server3::request_parser;

// Compares every parsed field, with headers in order, so a split that changed any of them counts
// as a difference.
bool same(const request & a, const request & b)
{
    if (a.method != b.method || a.uri != b.uri || a.http_version_major != b.http_version_major ||
        a.http_version_minor != b.http_version_minor || a.headers.size() != b.headers.size())
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
    {
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    const char * const begin = reinterpret_cast<const char *>(data);
    const char * const end = begin + size;

    request whole;
    request_parser whole_parser;
    const auto [whole_result, whole_stop] = whole_parser.parse(whole, begin, end);

    // The split point comes from the input so that the fuzzer can steer it.
    const std::size_t split = size == 0 ? 0 : (data[size - 1] * 131u + size) % (size + 1);
    // The split can be anywhere from 0 to size. For example, size 10 with last byte 3 gives (393 +
    // 10) % 11 = 7.
    request pieces;
    request_parser pieces_parser;
    auto [pieces_result, pieces_stop] = pieces_parser.parse(pieces, begin, begin + split);
    // The rest is fed to the same parser only while it still waits for input. A parse that has
    // already finished or failed keeps its result and stop point.
    if (pieces_result == request_parser::result_type::incomplete)
    {
        const auto rest = pieces_parser.parse(pieces, begin + split, end);
        pieces_result = rest.first;
        pieces_stop = rest.second;
    }

    KVN_FUZZ_CHECK(whole_result == pieces_result);
    // Both stop pointers point into the same buffer, so equal means the same number of bytes were
    // consumed.
    KVN_FUZZ_CHECK(whole_stop == pieces_stop);
    KVN_FUZZ_CHECK(same(whole, pieces));

    const auto taken = static_cast<std::size_t>(whole_stop - begin);
    // A parse that ends without completing may take one byte beyond max_head. A complete head
    // stays within max_head, as checked below.
    KVN_FUZZ_CHECK(taken <= request_parser::max_head + 1);
    KVN_FUZZ_CHECK(whole.headers.size() <= request_parser::max_headers);
    KVN_FUZZ_CHECK(whole.uri.size() < request_parser::max_request_line);
    KVN_FUZZ_CHECK(whole.http_version_major >= 0 && whole.http_version_major <= request_parser::max_version);
    KVN_FUZZ_CHECK(whole.http_version_minor >= 0 && whole.http_version_minor <= request_parser::max_version);
    if (whole_result == request_parser::result_type::complete)
    {
        KVN_FUZZ_CHECK(taken <= request_parser::max_head);
        KVN_FUZZ_CHECK(!whole.method.empty());
        // A complete head ends on a newline. taken is at least 1, since the method is not empty.
        KVN_FUZZ_CHECK(begin[taken - 1] == '\n');
    }
    return 0;
}
