// TEMPORARY: stand-ins for the logger's entry points, so that the terminate handler links and
// its tests run before the logger exists. Delete once it is in.

#include "kvn/log/logger.hpp"

namespace kvn::log {

void flush() {}
void start_logger(level, std::chrono::seconds) {}
void stop_logger() {}
void add_file_output(const std::string &) {}

} // namespace kvn::log
