#pragma once

#include <cstdint>

namespace kvn::sys {

// Operating-system ids of the calling process and thread (32 bits, as every log call passes them).
std::uint32_t current_process_id() noexcept;
std::uint32_t current_thread_id() noexcept;

// Whether a debugger (a tracer) is attached to the process.
bool is_debugger_present() noexcept;

// From here on a write that meets the process's file-size limit (RLIMIT_FSIZE: `ulimit -f`, a
// unit's LimitFSIZE=) fails with EFBIG, for its writer to handle as a full disk, instead of ending
// the process by SIGXFSZ. Each program calls it before it writes anything, standard output
// included. The signal stays ignored across exec: a program that starts another must give that one
// the default back.
void fail_writes_at_file_size_limit() noexcept;

} // namespace kvn::sys
