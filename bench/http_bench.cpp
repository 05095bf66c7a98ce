// Costs on the bridge's request road: parsing a typical browser request head, and answering a
// route whose 64 KiB JSON document is gzip-compressed (against the same answer sent plain).

#include "kvn/www/http/request_parser.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <boost/asio/ip/address.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using http::server3::reply;
using http::server3::request;
using http::server3::request_handler;
using http::server3::request_parser;

const std::string browser_request =
    "GET /cluster_status?daemon=10.0.0.5:2836&callback=jQuery3510_1690000000000&_=1690000000001 HTTP/1.1\r\n"
    "Host: console.example.net:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/javascript, application/javascript, application/ecmascript, application/x-ecmascript, */*; "
    "q=0.01\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Authorization: Basic YWRtaW46czNjcmV0\r\n"
    "X-Requested-With: XMLHttpRequest\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://console.example.net:8080/view/index.html\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

void parse_browser_request(benchmark::State & state)
{
    for (auto _ : state)
    {
        // Built anew in each iteration, so every parse starts from an empty request and a parser
        // in its starting state, and their construction is part of the timed cost.
        request req;
        request_parser parser;
        auto result = parser.parse(req, browser_request.begin(), browser_request.end());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(req);
    }
    // Throughput is counted as the iterations times the length of the whole head, blank line
    // included, so the result reads as bytes of request head parsed per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_request.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(parse_browser_request);

// A cluster status document of about 64 KiB: one object per node, as the console polls it.
std::string cluster_document(std::size_t size)
{
    std::string doc = "{\"nodes\":[";
    // The loop stops once the text is within 200 bytes of `size`, so `size` must be above 200,
    // since the subtraction is unsigned. For 64 KiB that is 65536 - 200 = 65336 bytes.
    for (int i = 0; doc.size() < size - 200; ++i)
    {
        doc += "{\"node_id\":\"" + std::to_string(0x1f3a5c7e9b000000ull + i * 7919ull) +
               "-0-0-0\",\"endpoint\":\"10.0.0." + std::to_string(i % 250) +
               ":2836\",\"memory\":{\"physmem\":{\"used\":" + std::to_string(1234567890 + i * 31) +
               ",\"total\":68719476736},\"vm\":{\"used\":" + std::to_string(987654321 + i * 17) +
               ",\"total\":140737488355328}},\"cpu\":{\"idle\":" + std::to_string(9000 + i % 997) +
               ",\"system\":" + std::to_string(120 + i % 31) + ",\"user\":" + std::to_string(880 + i % 57) +
               "},\"operating_system\":\"Linux 6.1.0-13-amd64\",\"version\":\"2.6.0\"},";
    }
    // Overwrites the comma after the last node object with the bracket that closes the array. This
    // needs at least one object in the loop.
    doc.back() = ']';
    doc += "}";
    // Pads with spaces to exactly `size` bytes, so both benchmarks answer a document of the same
    // known length.
    doc.resize(size, ' ');
    return doc;
}

void answer_json(benchmark::State & state, bool gzip)
{
    // Built once, outside the timed loop, so only the handler's answer is measured.
    const std::string document = cluster_document(64 * 1024);
    const kvn::network::endpoint remote{boost::asio::ip::make_address("10.0.0.5"), 2836};
    // The route callback ignores the route and the credentials and always returns the same 200
    // JSON reply, so every request gets the whole document.
    const request_handler handler("/srv/console", remote, {}, {},
                                  [&document](const kvn::www::route &, const kvn::www::credentials &) {
                                      return kvn::www::route_reply{200, document, "application/json"};
                                  });
    request req;
    req.method = "GET";
    req.uri = "/cluster_status";
    // Only the gzip case offers an encoding. Without this header the same handler sends the
    // document plain.
    if (gzip) req.headers.push_back({"Accept-Encoding", "gzip, deflate"});

    std::size_t sent = 0;
    for (auto _ : state)
    {
        reply rep;
        handler.handle_request(req, rep);
        // Keeps the body size from the last iteration for the `body_bytes` counter. In the gzip
        // case it is the compressed size, to set beside 65536.
        sent = rep.content.size();
        benchmark::DoNotOptimize(rep);
    }
    // Both cases count the uncompressed document, so their throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
    state.counters["body_bytes"] = static_cast<double>(sent);
}

void gzip_json_64k(benchmark::State & state)
{
    answer_json(state, true);
}
BENCHMARK(gzip_json_64k)->Unit(benchmark::kMicrosecond);

void plain_json_64k(benchmark::State & state)
{
    answer_json(state, false);
}
BENCHMARK(plain_json_64k)->Unit(benchmark::kMicrosecond);

} // namespace
