// Temporary: a few targets of the route grammar until the grammar itself lands.
#include "kvn/www/route.hpp"

namespace kvn::www {

route parse_route(const endpoint &, boost::filesystem::path document_root, const std::string & target) noexcept
{
    // Any exception from building the strings or paths is caught below and turned into unknown, so
    // the noexcept promise holds.
    try
    {
        if (target == "/" || target == "/view") return redirect{"/view/"};
        const std::string prefix = "/view/";
        if (target.starts_with(prefix))
        {
            const std::string rest = target.substr(prefix.size());
            // A bare "/view/" serves index.html from the document root.
            if (rest.empty()) return serve_file{document_root / "index.html"};
            // Any "..", even inside a name such as "a..b.css", makes the target unknown.
            if (rest.find("..") != std::string::npos) return unknown{};
            // Only printable ASCII from 0x20 to 0x7e passes. Bytes from 0x80 up fail whether char
            // is signed or not.
            for (char c : rest)
                if (c < 0x20 || c > 0x7e) return unknown{};
            return serve_file{document_root / rest};
        }
        if (target == "/favicon.ico") return serve_file{document_root / "favicon.ico"};
        if (target == "/cluster_status") return cluster_status{};
        return unknown{};
    }
    catch (...)
    {
        return unknown{};
    }
}

} // namespace kvn::www
