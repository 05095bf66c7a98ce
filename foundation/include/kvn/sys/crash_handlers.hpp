#pragma once

namespace kvn::sys {

// Installs the terminate handler. The C++ runtime of this platform has no settable hook for a
// pure virtual call: its own handler writes a line to standard error and calls std::terminate,
// which reaches terminate_handler. There is no abort message or fault report to switch off.
void install_crash_handlers() noexcept;

// Both log their line at panic level (nothing when no logger exists), push every queued log
// record to the outputs, then abort the process. No error dump is written.
[[noreturn]] void terminate_handler() noexcept;
[[noreturn]] void pure_call_handler() noexcept;

// The process exit status for an error value: 0 stays 0; any other value keeps its low 8 bits,
// except that a value whose low 8 bits are all 0 becomes 1 (a process only reports those 8 bits,
// and a failure must never read as success).
constexpr int exit_status(int value) noexcept
{
    if (value == 0) return 0;
    const int low = static_cast<int>(static_cast<unsigned>(value) & 0xFFu);
    return low != 0 ? low : 1;
}

} // namespace kvn::sys
