#pragma once

// A failure to start the bridge, worded for the person who started it: what() is the one line that
// kvn_httpd writes to standard error (what failed, on what, and why), and the line the service
// writes to its event log.

#include "kvn/util/error_category.hpp"

#include <stdexcept>
#include <string>

namespace kvn::www {

class startup_error : public std::runtime_error
{
public:
    // `status` is the process's exit status for this failure (never 0).
    explicit startup_error(const std::string & line, int status = 1);

    int exit_status() const noexcept { return _status; }

private:
    int _status;
};

// The system's words for an error, to follow a colon in a line of ours: "Address already in use"
// becomes "address already in use" (a word in capitals, such as "EOF", is kept as it is).
std::string reason_text(const error_code & ec);

} // namespace kvn::www
