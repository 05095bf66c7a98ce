#pragma once

#include <cstddef>

namespace kvn::platform {

// Sets the C runtime's locale (all categories) from a Windows-style name such as "en-US",
// which becomes "en_US.UTF-8". A name already in the POSIX form ("en_US.UTF-8", "C") is used
// as it is. When the mapped locale is not installed, "C.UTF-8" is used instead (a fresh
// system often has no other). Returns false only when neither can be set.
bool set_locale(const char * windows_name) noexcept;

// The POSIX locale name set_locale tries first for a given name ("en-US" -> "en_US.UTF-8").
// Writes at most capacity bytes including the terminating NUL; returns false when it does not fit.
bool posix_locale_name(const char * windows_name, char * out, std::size_t capacity) noexcept;

} // namespace kvn::platform
