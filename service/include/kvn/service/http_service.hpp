#pragma once

// The bridge as a service: registration, removal, the configuration path from the service's record,
// and the service that runs the HTTP server on a thread of its own.

#include "kvn/service/service_base.hpp"
#include "kvn/www/program/bridge_config.hpp"
#include "kvn/www/program/console.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvn::service {

struct service_parameters
{
    std::string service_name{"kvn_httpd"};
    std::string display_name{"kelvarin web bridge"};
    std::uint32_t start_type{2};
    std::string dependencies;
    std::string account{"NT AUTHORITY\\LocalService"};
    std::string password;
};

// Holds one reference to the process logger; giving it up releases the reference.
class logger_reference
{
public:
    logger_reference() = default;
    ~logger_reference();
    logger_reference(const logger_reference &) = delete;
    logger_reference & operator=(const logger_reference &) = delete;
};

// Installs or removes the service for a switch (-install, -remove; -help prints the usage), else
// runs it under the control manager. The exit code: 0, or 1 when an install, a removal or the run
// failed, or the switch is none of these. A failure is one line on `out` that says in words what
// could not be done and why, then the call that failed and its error number.
int run_service_command(const service_parameters & parameters, const std::vector<std::string> & arguments,
                        std::ostream & out);

// True when the service is installed; the messages go to `out`.
bool install_service(const std::string & service_name, const std::string & display_name, std::uint32_t start_type,
                     const std::string & dependencies, const std::string & account, const std::string * password,
                     std::ostream & out);
bool remove_service(const std::string & service_name, std::ostream & out);
// Why a removal is refused while a process of the service runs: `process` is its id, 0 when it could
// not be named; `state` what the service reports.
std::string process_still_runs(int process, std::uint32_t state);

// The registered configuration path, or an empty path with the failure.
std::pair<std::string, boost::system::error_code> config_file_path_from_registry(const std::string & service_name);

class kvn_http_service : public CServiceBase
{
public:
    explicit kvn_http_service(const char * service_name,
                              kvn::www::server_factory make_server = kvn::www::make_bridge_server);
    ~kvn_http_service() override;

    const kvn::www::bridge_config & configuration() const noexcept { return _config; }

protected:
    void on_start(const std::vector<std::string> & arguments) override;
    void on_stop() override;
    void on_shutdown() override;

private:
    // Builds the server from the configuration; a failure is thrown with the text that says why.
    void make_server();
    void run_server();
    void stop_bridge() noexcept;

    kvn::www::bridge_config _config;
    std::unique_ptr<logger_reference> _logger;
    std::unique_ptr<kvn::www::bridge_server> _server;
    std::unique_ptr<std::thread> _bridge_thread;
    kvn::www::server_factory _make_server;
    bool _error_handling{false};
};

} // namespace kvn::service
