#include "kvn/platform/thread.hpp"

#include <cstring>

#include <pthread.h>

namespace kvn::platform {

bool set_thread_name(const char * name) noexcept
{
    if (name == nullptr) return false;
    // The kernel refuses names longer than 15 characters instead of cutting them.
    char cut[16];
    std::strncpy(cut, name, sizeof(cut) - 1);
    cut[sizeof(cut) - 1] = '\0';
    return ::pthread_setname_np(::pthread_self(), cut) == 0;
}

} // namespace kvn::platform
