#include "kvn/sys/process.hpp"

#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace kvn::sys {

std::uint32_t current_process_id() noexcept
{
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_thread_id() noexcept
{
    // The kernel's thread id, as debuggers and /proc show it.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

bool is_debugger_present() noexcept
{
    // A tracer shows in /proc/self/status as a non-zero TracerPid.
    try
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind("TracerPid:", 0) == 0)
            {
                return std::stol(line.substr(10)) != 0;
            }
        }
    }
    catch (...)
    {
    }
    return false;
}

} // namespace kvn::sys
