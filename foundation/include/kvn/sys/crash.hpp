#pragma once

#include "kvn/platform/fault.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kvn::sys {

// The exception that stands for a hardware or system exception. On this platform a fault
// cannot be resumed, so faults end the process after their dump instead of being thrown; the
// type stays for code that catches it.
class seh_error : public std::exception
{
public:
    seh_error(std::string description, std::shared_ptr<char[]> buffer);
    const char * what() const noexcept override;

private:
    std::string _description;
    std::shared_ptr<char[]> _buffer;
};

// While error handling is initialised, a fault on any thread of the process (and a fault signal
// sent to it) appends an error dump to the crash-dump file, then the process ends by the fault's
// signal. Only the first fault of a process is reported; one that comes while its dump is written
// ends with it. Before initialisation, after shutdown and under a debugger (which then sees the
// raw fault), faults take their default course.
//
// Scope bookkeeping: a guard gives its thread an alternate signal stack, so that a stack overflow
// is reported too (a thread without one can report any other fault), and a description buffer of
// its own; the last one puts the thread's previous alternate stack back. A guard made while error
// handling is not initialised, or while a debugger is attached, does nothing, and neither does its
// destructor.
class seh_translator_guard
{
public:
    seh_translator_guard() noexcept;
    ~seh_translator_guard();
    seh_translator_guard(const seh_translator_guard &) = delete;
    seh_translator_guard & operator=(const seh_translator_guard &) = delete;

private:
    // Whether the constructor counted this guard: the destructor undoes exactly that, even when
    // a debugger came or went, or error handling was initialised, in between.
    bool _engaged{false};
};

// Size of a thread's description buffer.
inline constexpr std::size_t description_size = 1024;

// The longest a fault's report may take. Past it (the dump file a pipe whose reader stalls, a disk
// that hangs, a lock that a faulted thread holds) the process ends by the fault's signal all the
// same, keeping what of the dump was written. The terminate handler's flush of the log has the same
// bound before the process aborts.
inline constexpr std::chrono::seconds fault_report_bound{5};

// The crash-dump path is checked (its directory created, the file created and removed) when not
// empty; an empty path reports faults without writing a dump. Calling it again while initialised
// changes nothing.
error_code init_error_handling(const boost::filesystem::path & crash_dump_path);
void shutdown_error_handling() noexcept;

// The description of a fault: one sentence per known code, "SEH UNKNOWN EXCEPTION." for any
// other. An access violation with a buffer is formatted into it (access kind, address, rip and
// the register line); without a buffer it is a constant sentence. Returns the text (the buffer,
// or a constant).
const char * seh_exception_text(std::uint32_t code, const platform::fault_record * fault, char * buffer,
                                std::size_t size) noexcept;

std::uint16_t capture_backtrace(void ** addresses, std::uint32_t capacity) noexcept;
error_code symbolize(void * const * addresses, std::size_t count, std::vector<std::string> & names);

struct memory_status_record
{
    std::uint64_t virtual_used;
    std::uint64_t virtual_total;
    std::uint64_t physical_used;
    std::uint64_t physical_total;
};

error_code memory_status(memory_status_record & out);
std::string os_version_string();

} // namespace kvn::sys

namespace kvn {

// "<name> version <product version> build <build text>\n" on standard output.
void print_version(const char * program_name);

const char * product_version() noexcept;
const char * build_text() noexcept;

} // namespace kvn
