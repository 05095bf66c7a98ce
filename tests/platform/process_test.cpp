/*
 * Checks that the process and thread ids match getpid and gettid on the main thread, on a second
 * thread and in a forked child, and that is_debugger_present sees an attached tracer.
 */
#include "kvn/sys/process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(process_ids, are_the_kernels_ids_of_process_and_thread)
{
    EXPECT_EQ(kvn::sys::current_process_id(), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(kvn::sys::current_thread_id(), static_cast<std::uint32_t>(syscall(SYS_gettid)));
    std::uint32_t other = 0;
    // Starts unequal to other, so the check fails if the thread never ran.
    std::uint32_t other_expected = 1;
    std::thread([&] {
        other = kvn::sys::current_thread_id();
        other_expected = static_cast<std::uint32_t>(syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(other, other_expected);
    EXPECT_NE(other, kvn::sys::current_thread_id());

    // A forked child has an id of its own, whatever the parent learned.
    const pid_t child = fork();
    if (child == 0) _exit(kvn::sys::current_process_id() == static_cast<std::uint32_t>(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read its parent's id";
}

TEST(is_debugger_present, tells_whether_a_tracer_is_attached)
{
    EXPECT_FALSE(kvn::sys::is_debugger_present());

    const pid_t pid = fork();
    if (pid == 0)
    {
        // PTRACE_TRACEME makes the parent the child's tracer. Exit status 77 marks a system that
        // refuses tracing, which the parent turns into a skip.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
        _exit(kvn::sys::is_debugger_present() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "tracing is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
