#pragma once

#include <cstdint>

namespace kvn::sys {

// Operating-system ids of the calling process and thread (32 bits, as every log call passes them).
std::uint32_t current_process_id() noexcept;
std::uint32_t current_thread_id() noexcept;

// Whether a debugger (a tracer) is attached to the process.
bool is_debugger_present() noexcept;

} // namespace kvn::sys
