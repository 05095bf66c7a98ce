#include "kvn/platform/backtrace.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace kvn::platform {

void preload_backtrace() noexcept
{
    void * frame[1];
    ::backtrace(frame, 1);
}

std::size_t capture_backtrace(void ** addresses, std::size_t capacity) noexcept
{
    if (addresses == nullptr || capacity == 0) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    const int count = ::backtrace(addresses, size);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::string symbol_name(const void * address)
{
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_sname == nullptr) return {};

    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : std::string(info.dli_sname);
    if (name.size() > max_symbol_name) name.resize(max_symbol_name);
    return name;
}

} // namespace kvn::platform
