#pragma once

// Test support: runs code that must end its process (faults, aborts) in a child.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kvn::test {

// How long a child may take: one still running then is taken for hung, and killed.
inline constexpr std::chrono::seconds child_patience{120};

// Waits for the child and returns its wait status; a child still running after `patience` is
// killed, so that a hang shows as a death by SIGKILL instead of stopping the suite.
inline int wait_for_child(pid_t pid, std::chrono::seconds patience = child_patience)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// Runs body in a child process and returns its wait status (see wait_for_child). Quiet silences
// the child's standard error, where a sanitizer reports a fault that takes the default course.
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
    return wait_for_child(pid);
}

} // namespace kvn::test
