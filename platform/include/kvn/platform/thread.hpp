#pragma once

namespace kvn::platform {

// Names the calling thread for debuggers and tools (ps, top, /proc/<pid>/task/<tid>/comm).
// The kernel keeps at most 15 characters: a longer name is cut. Returns false when the name
// is null or the system refuses it.
bool set_thread_name(const char * name) noexcept;

} // namespace kvn::platform
