#pragma once

// Test support: a program started under a file-size limit, as `ulimit -f`, `prlimit --fsize` or a
// unit's LimitFSIZE= start it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Sends the calling process's standard output to `path`, made anew, under a file-size limit of
// `bytes` (RLIM_INFINITY: none) as limit_file_size sets it. For a child between fork and exec, as
// above.
inline void output_under_limit(const char * path, rlim_t bytes) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(125);
    limit_file_size(bytes);
}

// A standard output that cannot take the whole of what a program writes there, and the reason its
// write fails with, as a line of the program says it.
struct unwritable_output
{
    std::string path;
    rlim_t limit; // the program's file-size limit
    std::string why;
};

// A file at the program's size limit of `limit` bytes, and a full disk.
inline std::vector<unwritable_output> unwritable_outputs(const std::string & file, rlim_t limit)
{
    return {{file, limit, "file too large"}, {"/dev/full", RLIM_INFINITY, "no space left on device"}};
}

// Makes `file` `bytes` long (one line, ended), for a program under a limit of that size: its first
// write there meets the limit.
inline void fill_to_the_limit(const std::filesystem::path & file, std::size_t bytes)
{
    std::ofstream(file, std::ios::binary) << std::string(bytes - 1, '.') << '\n';
}

} // namespace kvn::test
