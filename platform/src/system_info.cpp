/*
 * Reads memory figures and an OS description for the calling process from Linux sources.
 * read_memory_figures reads /proc/meminfo and then /proc/self/status into one stack buffer through
 * read_small_file, and picks kB fields out of each with find_kib_field. The virtual total comes
 * from the address-space rlimit. os_version_text joins the uname fields into the caller's buffer
 * with append, which truncates to fit.
 */
#include "kvn/platform/system_info.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kvn::platform {

namespace {

// The value of a "Key:   <number> kB" line, in bytes.
bool find_kib_field(const char * text, const char * key, std::uint64_t & bytes) noexcept
{
    const std::size_t key_length = std::strlen(key);
    for (const char * line = text; line && *line;)
    {
        // The key must start the line and be followed directly by a colon, so "MemTotal" does not
        // match a "MemTotalX:" line.
        if (std::strncmp(line, key, key_length) == 0 && line[key_length] == ':')
        {
            const char * p = line + key_length + 1;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p < '0' || *p > '9') return false;
            std::uint64_t value = 0;
            while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
            // For example, "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216 bytes.
            bytes = value * 1024;
            return true;
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return false;
}

// Size of the user part of the address space when no limit is set.
#if defined(__x86_64__)
constexpr std::uint64_t user_address_space = 0x00007FFFFFFFF000ull;
#else
// With this value and no limit set, the check in read_memory_figures leaves the virtual figures at
// zero unless VmSize is 0.
constexpr std::uint64_t user_address_space = 0;
#endif

std::size_t append(char * out, std::size_t capacity, std::size_t length, const char * text) noexcept
{
    while (*text && length + 1 < capacity) out[length++] = *text++;
    out[length] = '\0';
    return length;
}

} // namespace

int read_small_file(const char * path, char * buffer, std::size_t capacity) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // Returns an errno value on failure, or 0 on success.
    if (fd < 0) return errno;
    std::size_t length = 0;
    // One byte is kept for the terminator, so a longer file is cut off silently and the call still
    // returns 0.
    while (length + 1 < capacity)
    {
        const ssize_t n = ::read(fd, buffer + length, capacity - 1 - length);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    buffer[length] = '\0';
    ::close(fd);
    return 0;
}

int read_memory_figures(memory_figures & out) noexcept
{
    // Clearing the output first means every error return leaves the fields at zero.
    out = memory_figures{};
    char text[8192];

    int error = read_small_file("/proc/meminfo", text, sizeof(text));
    if (error != 0) return error;
    std::uint64_t physical_total = 0;
    std::uint64_t physical_available = 0;
    if (!find_kib_field(text, "MemTotal", physical_total) || !find_kib_field(text, "MemAvailable", physical_available))
    {
        return ENODATA;
    }

    error = read_small_file("/proc/self/status", text, sizeof(text));
    if (error != 0) return error;
    std::uint64_t virtual_used = 0;
    if (!find_kib_field(text, "VmSize", virtual_used)) return ENODATA;

    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return errno;
    const std::uint64_t virtual_total =
        limit.rlim_cur == RLIM_INFINITY ? user_address_space : static_cast<std::uint64_t>(limit.rlim_cur);

    // A pair that does not fit together stays at zero, and the call still returns 0.
    if (virtual_used <= virtual_total)
    {
        out.virtual_used = virtual_used;
        out.virtual_total = virtual_total;
    }
    if (physical_available <= physical_total)
    {
        // For example, a total of 16 GiB with 10 GiB available gives 6 GiB used.
        out.physical_used = physical_total - physical_available;
        out.physical_total = physical_total;
    }
    return 0;
}

std::size_t os_version_text(char * out, std::size_t capacity) noexcept
{
    if (out == nullptr || capacity == 0) return 0;
    out[0] = '\0';
    utsname name{};
    // Returns the length of the fallback text.
    if (::uname(&name) != 0) return append(out, capacity, 0, "Linux unknown version");

    std::size_t length = append(out, capacity, 0, name.sysname);
    length = append(out, capacity, length, " ");
    length = append(out, capacity, length, name.release);
    length = append(out, capacity, length, " ");
    length = append(out, capacity, length, name.version);
    length = append(out, capacity, length, " (");
    length = append(out, capacity, length, name.machine);
    // The result is the text length without the terminator.
    return append(out, capacity, length, ")");
}

} // namespace kvn::platform
