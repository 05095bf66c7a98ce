#pragma once

// Test support: the limits under which a program's 1024 workers cannot all start, whatever limits
// the tests themselves run under.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kvn::test {

// Between fork and exec (system calls only): an address space of 1 GiB, and the system's usual
// 8 MiB for each thread's stack (where the hard limit allows it), so that the stacks of 1024 threads
// do not fit. A limit that cannot be set ends the child with status 125.
inline void cut_address_space() noexcept
{
    constexpr rlim_t space = rlim_t{1} << 30;
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(125);
    stack.rlim_cur = std::min(rlim_t{8} << 20, stack.rlim_max);
    const rlimit address_space{space, space};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(125);
}

} // namespace kvn::test
