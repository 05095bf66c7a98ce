/*
 * Turns a language-REGION locale name into the POSIX language_REGION.UTF-8 form and makes it the
 * process's locale for every category, falling back to C.UTF-8 when the system does not accept
 * that name.
 */
#include "kvn/platform/locale.hpp"

#include <clocale>
#include <cstring>

namespace kvn::platform {

namespace {

constexpr const char fallback_locale[] = "C.UTF-8";
constexpr const char utf8_suffix[] = ".UTF-8";

} // namespace

bool posix_locale_name(const char * windows_name, char * out, std::size_t capacity) noexcept
{
    if (windows_name == nullptr || out == nullptr || capacity == 0) return false;
    const std::size_t length = std::strlen(windows_name);

    // "" (the environment's locale) and names already in POSIX form go through unchanged.
    const bool windows_form = std::strchr(windows_name, '-') != nullptr && std::strchr(windows_name, '.') == nullptr &&
                              std::strchr(windows_name, '_') == nullptr;
    if (!windows_form)
    {
        if (length + 1 > capacity) return false;
        std::memcpy(out, windows_name, length + 1);
        return true;
    }

    // language-REGION -> language_REGION.UTF-8
    const std::size_t needed = length + sizeof(utf8_suffix);
    // Example: "en-US" has length 5, so needed is 5 + 7 (".UTF-8" and its terminator) = 12 bytes,
    // and the output is "en_US.UTF-8".
    if (needed > capacity) return false;
    for (std::size_t i = 0; i < length; ++i) out[i] = windows_name[i] == '-' ? '_' : windows_name[i];
    std::memcpy(out + length, utf8_suffix, sizeof(utf8_suffix));
    return true;
}

bool set_locale(const char * windows_name) noexcept
{
    char name[128];
    if (posix_locale_name(windows_name, name, sizeof(name)) && std::setlocale(LC_ALL, name) != nullptr)
    {
        return true;
    }
    // A null name is refused outright; any other name that does not convert, is too long for the
    // 128 bytes, or is rejected by the system ends in the fallback.
    return windows_name != nullptr && std::setlocale(LC_ALL, fallback_locale) != nullptr;
}

} // namespace kvn::platform
