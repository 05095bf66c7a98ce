#pragma once

// Test support: runs code that must end its process (faults, aborts) in a child.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvn::test {

// Runs body in a child process and returns its wait status. Quiet silences the child's
// standard error, where a sanitizer reports a fault that takes the default course.
template <typename Body>
int run_in_child(Body body, bool quiet)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_DUMPABLE, 0); // the faults are on purpose: no core files
        if (quiet)
        {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace kvn::test
