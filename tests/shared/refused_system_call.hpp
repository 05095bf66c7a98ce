#pragma once

// Test support: a system call the system refuses with an error, or ends the process on, as a
// sandbox's filter does.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kvn::test {

// From now on every thread of the process meets `action` (a seccomp return value) at system call
// `number` (on x86-64), and so do its children: a filter cannot be lifted, so call it in a child
// made for the purpose. True when the filter is in force.
inline bool filter_system_call(long number, std::uint32_t action)
{
#if defined(__x86_64__)
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
#else
    (void)number;
    (void)action;
    return false;
#endif
}

// System call `number` answered with `error`, as a sandbox's filter refuses it.
inline bool refuse_system_call(long number, int error)
{
    return filter_system_call(number, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

// System call `number` ending the process (SIGSYS), as a service manager's filter does unless told
// to answer with an error.
inline bool kill_on_system_call(long number)
{
    return filter_system_call(number, SECCOMP_RET_KILL_PROCESS);
}

} // namespace kvn::test
