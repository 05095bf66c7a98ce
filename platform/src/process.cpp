#include "kvn/sys/process.hpp"

#include "kvn/platform/system_info.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvn::sys {

namespace {

// The process id, asked of the kernel once (a system call each time otherwise: every log line asks
// for it) and again in a forked child. Zero until the process's static objects are made.
std::atomic<std::uint32_t> g_process_id{0};

void remember_process_id() noexcept
{
    g_process_id.store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed);
}

const struct process_id_cache
{
    process_id_cache() noexcept
    {
        remember_process_id();
        ::pthread_atfork(nullptr, nullptr, remember_process_id);
    }
} g_process_id_cache;

} // namespace

std::uint32_t current_process_id() noexcept
{
    const std::uint32_t id = g_process_id.load(std::memory_order_relaxed);
    return id != 0 ? id : static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_thread_id() noexcept
{
    // The kernel's thread id, as debuggers and /proc show it.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

bool is_debugger_present() noexcept
{
    // A tracer shows in /proc/self/status as a non-zero TracerPid. Read with plain system calls:
    // this is asked on every guarded scope and must not allocate.
    char text[4096];
    if (platform::read_small_file("/proc/self/status", text, sizeof(text)) != 0) return false;

    const char * field = std::strstr(text, "\nTracerPid:");
    if (field == nullptr) return false;
    field += std::strlen("\nTracerPid:");
    while (*field == ' ' || *field == '\t') ++field;
    return *field >= '1' && *field <= '9';
}

void fail_writes_at_file_size_limit() noexcept
{
    // The write past the limit fails with EFBIG only when the signal it raises is ignored: blocked,
    // it would stay pending and end the process once unblocked.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

} // namespace kvn::sys
