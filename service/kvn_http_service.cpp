// kvn_http_service: the bridge run by the service control manager.

#include "kvn/service/http_service.hpp"
#include "kvn/sys/process.hpp"
#include "kvn/www/program/console.hpp"

#include <sodium.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char ** argv)
{
    // Before anything is written: its output, its state files, its log and its crash dump may each
    // meet the process's file-size limit, and must fail as on a full disk.
    kvn::sys::fail_writes_at_file_size_limit();
    if (sodium_init() < 0)
    {
        std::cout << "could not initialize cryptographic library\n";
        return 1;
    }
    const kvn::service::service_parameters parameters;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A stop that left requests running on the cluster leaves without the exit handlers, which would
    // destroy what those threads still use.
    return kvn::www::finish_process(kvn::service::run_service_command(parameters, arguments, std::cout));
}
