// TEMPORARY stand-in until crash handling lands; delete then.
#include "kvn/sys/crash.hpp"

namespace kvn::sys {

seh_translator_guard::seh_translator_guard() noexcept = default;
seh_translator_guard::~seh_translator_guard() = default;

} // namespace kvn::sys
