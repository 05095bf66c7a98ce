#pragma once

#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>

namespace kvn::sys {

// Probe modes: 0 exists, 1 readable, 2 writable, 3 writable and a missing directory is created.
error_code probe_directory(const boost::filesystem::path & directory, int mode);
error_code probe_file(const boost::filesystem::path & file, int mode);
error_code probe_writable_file(const boost::filesystem::path & file);

// Daemonising is not supported: always "function not supported".
error_code daemonize() noexcept;

} // namespace kvn::sys
