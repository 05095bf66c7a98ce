#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kvn::sys {

// Thrown in place of a hardware or system exception on a thread that holds a guard.
class seh_error : public std::exception
{
public:
    seh_error(std::string description, std::shared_ptr<char[]> buffer);
    const char * what() const noexcept override;

private:
    std::string _description;
    std::shared_ptr<char[]> _buffer;
};

// Scope bookkeeping: while a thread holds at least one guard, a fault on it is reported
// (crash dump) before the process ends.
class seh_translator_guard
{
public:
    seh_translator_guard() noexcept;
    ~seh_translator_guard();
    seh_translator_guard(const seh_translator_guard &) = delete;
    seh_translator_guard & operator=(const seh_translator_guard &) = delete;
};

// The crash-dump path is checked (its directory created, the file created and removed) when not empty.
error_code init_error_handling(const boost::filesystem::path & crash_dump_path);
void shutdown_error_handling() noexcept;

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
