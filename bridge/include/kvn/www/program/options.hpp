#pragma once

// The command line of kvn_httpd: option groups, the two passes around the configuration file, and
// the informational options.

#include "kvn/www/program/bridge_config.hpp"

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvn::www {

inline constexpr const char * httpd_program_name = "kvn_httpd";
inline constexpr const char * httpd_caption = "kelvarin http daemon";

// The value of --threads: decimal digits only, at most max_threads (0 passes here and is refused
// with the other start-up checks). The library's own conversion would take "-1" as 65535.
struct thread_count
{
    std::uint16_t value{0};
};

void validate(boost::any & v, const std::vector<std::string> & values, thread_count *, int);

// The value of a memory option: decimal MiB from 1 to bridge_config::max_memory_mib.
struct memory_mib
{
    std::uint32_t value{0};
};

void validate(boost::any & v, const std::vector<std::string> & values, memory_mib *, int);

// The value of --log-flush-interval: decimal seconds, digits alone, from 1 to
// kvn::config::logger::max_flush_interval; a refusal says what a value looks like.
struct flush_seconds
{
    std::chrono::seconds value{0};
};

void validate(boost::any & v, const std::vector<std::string> & values, flush_seconds *, int);

// Where the web console's files are looked for beside a program: <dir>/../share/kvn/www when that
// directory exists (the installed layout, bin/ and share/), else <dir>/www.
std::string default_doc_root(const boost::filesystem::path & program_path);

// The absolute path of the running program's file, links resolved, whatever name it was started by;
// argv[0] made absolute against the current directory only where the system does not tell it.
boost::filesystem::path program_path_of(const char * argv0);

// A secret value in an argument list: the argument that holds it and where in that argument it
// begins ("--password=x" holds it from 11 on, the "x" after "--password" from 0).
struct secret_span
{
    int argument{0};
    std::size_t offset{0};
};

class bridge_options
{
public:
    explicit bridge_options(std::string caption = httpd_caption, bridge_config defaults = {});

    bridge_options(const bridge_options &) = delete;
    bridge_options & operator=(const bridge_options &) = delete;

    void set_program_path(const char * argv0);

    // First pass: checks the whole command line and loads the file named by --config into the
    // configuration (std::runtime_error "invalid configuration file" when it does not load).
    void read_config_file_option(int argc, const char * const * argv);
    // Second pass: the options over the configuration as the file left it; values given on the
    // command line are written into the configuration.
    void parse_command_line(int argc, const char * const * argv);

    void add_general_options();
    void add_networking_options();
    void add_bridge_options();
    void add_logging_options();
    void add_performance_options();
    void add_security_options();

    // Overwrites with 'x' the secret values (--password's) in the argument list that the second pass
    // read, in place, so that other users who list the processes do not see them; what the pass
    // read from them is kept. Given any other list it changes nothing but those places.
    void hide_secret_arguments(int argc, char ** argv) const noexcept;

    // The version banner, an empty line and the allowed options, on standard output.
    void print_help(const char * argv0);

    // Throws a start-up check's refusal of `final` in the words of where the refused value came
    // from: startup_error "Invalid configuration file <path>: <why>" when the file gave it (it is
    // not overridden on the command line), else the refusal itself.
    [[noreturn]] void rethrow_refusal(const setting_error & e, const bridge_config & final) const;

    const boost::program_options::variables_map & variables() const noexcept { return *_variables; }
    const boost::program_options::options_description & allowed_options() const noexcept { return *_allowed; }
    const std::string & caption() const noexcept { return _caption; }
    bridge_config & configuration() noexcept { return _configuration; }
    const bridge_config & configuration() const noexcept { return _configuration; }
    const boost::filesystem::path & program_path() const noexcept { return _program_path; }

private:
    // Fresh "Allowed options" and "Hidden options" with the six groups, defaults taken from the
    // configuration as it is now.
    void build_descriptions();
    // `secrets`, when given, receives where the secret values are in the list.
    boost::program_options::variables_map parse(int argc, const char * const * argv,
                                                std::vector<secret_span> * secrets = nullptr) const;

    std::unique_ptr<boost::program_options::variables_map> _variables;
    std::unique_ptr<boost::program_options::options_description> _allowed;
    std::unique_ptr<boost::program_options::options_description> _hidden;
    std::string _caption;
    bridge_config _configuration;
    boost::filesystem::path _program_path;
    // The file named by --config (empty when none), and the values it gave the settings that are
    // checked once the command line is read (empty when it left them as they were).
    std::string _config_file;
    std::string _file_doc_root;
    boost::filesystem::path _file_log_directory;
    std::vector<secret_span> _secret_spans;
};

// Both passes, then the settings derived and checked at start-up; the result goes into `final`.
// Throws std::exception (option errors, the file, the checks); startup_error for what the file holds.
void read_configuration(bridge_config & final, bridge_options & holder, int argc, const char * const * argv);

// check_document_root, with a refusal of the file's root told as the file's (rethrow_refusal).
void check_document_root(const bridge_config & final, const bridge_options & holder);

// Answers --version, --help or --gen-config (the first given, in this order); true when one was.
bool handle_info_options(bridge_config & final, bridge_options & holder, const char * argv0);

// The holder's configuration as indented JSON and a line end on standard output; when it holds a
// password, a warning on standard error that the file it goes to must be its owner's alone.
bool generate_config(bridge_options & holder);

} // namespace kvn::www
