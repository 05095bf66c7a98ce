#include "kvn/www/program/bridge_startup.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/crash_handlers.hpp"
#include "kvn/util/key_files.hpp"
#include "kvn/www/http/server.hpp"
#include "kvn/www/program/bridge_config.hpp"
#include "kvn/www/program/console.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kvn::www {

namespace {

// "Could not load <what> <path>: <why>". A file that cannot be opened reads as an I/O error: the
// system tells the real reason when asked again.
startup_error key_file_error(std::string_view what, const boost::filesystem::path & path, const error_code & ec)
{
    if (path.empty()) return startup_error(fmt::format("Could not load {}: no file is given", what));
    std::string why = reason_text(ec);
    if (ec == boost::system::errc::io_error)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            why = reason_text(last_system_error());
        else
            ::close(fd);
    }
    return startup_error(fmt::format("Could not load {} {}: {}", what, path.string(), why));
}

} // namespace

credentials load_connection_credentials(const bridge_config & config)
{
    credentials result;
    if (config.cluster_public_key_file.empty() && config.user_credentials_file.empty()) return result;

    kvn::key_file_content key = kvn::read_key_file(config.cluster_public_key_file);
    if (key.error) throw key_file_error("cluster public key file", config.cluster_public_key_file, key.error);

    kvn::user_credentials user = kvn::load_user_credentials(config.user_credentials_file);
    if (user.error)
    {
        kvn::util::wipe_string(key.content);
        throw key_file_error("user credentials file", config.user_credentials_file, user.error);
    }

    result.cluster_public_key = std::move(key.content);
    result.user_name = std::move(user.user_name);
    result.user_secret_key = std::move(user.secret_key);
    return result;
}

namespace {

// What the console program and the service run.
class http_bridge_server final : public bridge_server
{
public:
    explicit http_bridge_server(const bridge_config & config) : _server(config) {}
    void start() override { _server.start(); }
    void run() override { _server.run(); }
    void stop() override { _server.stop(); }

private:
    http::server3::server _server;
};

} // namespace

std::unique_ptr<bridge_server> make_bridge_server(const bridge_config & config)
{
    ignore_broken_pipes();
    // Start-up's warnings are each the operator's to read, however many: never left out.
    for (const std::string & warning : config.file_warnings)
        kvn::log::write(kvn::log::every_line, kvn::log::level::warning, "{}", warning);
    try
    {
        return std::make_unique<http_bridge_server>(config);
    }
    catch (const boost::system::error_code & ec)
    {
        // Opening, binding or listening: the one step the user can act on is the address.
        throw startup_error(
            fmt::format("cannot listen on {}: {}", kvn::network::endpoint_to_string(config.listen_on), reason_text(ec)),
            kvn::sys::exit_status(ec.value()));
    }
}

} // namespace kvn::www
