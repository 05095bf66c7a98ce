// URL decoding and the route grammar on any target: no crash, no exception, and a static file is
// always under the document root.

#include "fuzz_check.hpp"
#include "kvn/www/routes/request_handler.hpp"
#include "kvn/www/routes/route.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size)
{
    static const kvn::www::endpoint remote_node{boost::asio::ip::make_address("10.0.0.5"), 2836};
    static const boost::filesystem::path doc_root = "/srv/console";

    const std::string target(reinterpret_cast<const char *>(data), size);
    std::string decoded;
    if (!http::server3::request_handler::url_decode(target, decoded)) return 0;
    KVN_FUZZ_CHECK(decoded.size() <= target.size());

    const kvn::www::route route = kvn::www::parse_route(remote_node, doc_root, decoded);
    if (const auto * file = std::get_if<kvn::www::serve_file>(&route))
    {
        KVN_FUZZ_CHECK(http::server3::request_handler::inside_document_root(doc_root, file->path));
    }
    if (decoded.empty() || decoded.front() != '/')
    {
        KVN_FUZZ_CHECK(std::holds_alternative<kvn::www::unknown>(route));
    }
    return 0;
}
