#pragma once

// Test support: a program started under a file-size limit, as `ulimit -f`, `prlimit --fsize` or a
// unit's LimitFSIZE= start it.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvn::test {

// Gives the calling process a file-size limit of `bytes` and SIGXFSZ's default action, as a shell
// leaves it to the programs it starts (whatever the test process set): a write past the limit ends
// such a process unless the process itself sees to it. For a child between fork and exec: plain
// system calls only; one that fails ends the child with 125.
inline void limit_file_size(rlim_t bytes) noexcept
{
    struct sigaction deflt{};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    rlimit limit{};
    if (::sigaction(SIGXFSZ, &deflt, nullptr) != 0 || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
}

// Makes `file` `bytes` long (one line, ended), for a program under a limit of that size: its first
// write there meets the limit.
inline void fill_to_the_limit(const std::filesystem::path & file, std::size_t bytes)
{
    std::ofstream(file, std::ios::binary) << std::string(bytes - 1, '.') << '\n';
}

} // namespace kvn::test
