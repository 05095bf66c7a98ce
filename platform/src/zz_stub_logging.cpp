// TEMPORARY stand-in until the platform thread helper lands; delete then.
#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace kvn::platform {

void set_thread_name(const char * name) noexcept
{
    char cut[16] = {};
    std::memcpy(cut, name, std::min<std::size_t>(std::strlen(name), 15));
    ::pthread_setname_np(::pthread_self(), cut);
}

} // namespace kvn::platform
