#pragma once

// The settings one instance of the bridge runs with, their JSON file form and its writer.

#include "kvn/config/logger.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/util/error_category.hpp"

#include <boost/filesystem/path.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvn::www {

// Worker threads one bridge runs at most, whether the command line or a file asks. The workers
// only parse, route and write (they never wait on the cluster), so a handful keep every core busy;
// a count far beyond that only costs stacks and, past what the machine can start, ends the process
// while it starts them. Also the largest "threads" a configuration file may hold.
inline constexpr std::uint16_t max_threads = 1024;

struct bridge_config
{
    // Listens on 127.0.0.1:8080 with one worker and asks the node at 127.0.0.1:2836.
    bridge_config();

    std::string doc_root;
    bool daemonize{false};
    kvn::network::endpoint listen_on;
    std::uint16_t threads{1};
    kvn::network::endpoint remote_node;
    std::string user;
    std::string password;
    kvn::config::logger logger;
    boost::filesystem::path cluster_public_key_file;
    boost::filesystem::path user_credentials_file;
    // What one query may hold at once (the rows it builds and the document it writes), and what all
    // queries and replies together may, in MiB. Past either the query ends with an error.
    std::uint32_t query_memory_mib{default_query_memory_mib};
    std::uint32_t total_memory_mib{default_total_memory_mib};

    static constexpr std::uint32_t default_query_memory_mib = 256;
    static constexpr std::uint32_t default_total_memory_mib = 1024;
    // 1 TiB: a larger figure is a typing mistake, not a machine.
    static constexpr std::uint32_t max_memory_mib = 1u << 20;
    // Nodes outside the configured cluster that a request may name with daemon=; none by default.
    std::vector<kvn::network::endpoint> allowed_nodes;
    // What reading the configuration file found to warn about (keys it ignores, a log level that is
    // none of the six), each a line naming the file. Not a setting: the console program writes them
    // to standard error as it reads the file, and the server logs them when it starts.
    std::vector<std::string> file_warnings;

    friend bool operator==(const bridge_config &, const bridge_config &) = default;
};

// The whole file; an empty string with `ec` set on failure (an empty file is an I/O error, a
// directory "is a directory", anything else that is not a regular file, a named pipe or a UNIX
// socket say, "invalid argument": refused at once, without waiting for a writer).
std::string read_file_to_string(const boost::filesystem::path & path, error_code & ec);

// Reads, parses and applies the file. On failure the members applied so far keep their new values:
// the caller discards the record; `reason`, when given, then tells why in words: the line and column
// of a syntax error, or the key refused and what it must hold. On success the file's warnings are
// added to config.file_warnings.
error_code load_json_config(const boost::filesystem::path & path, bridge_config & config,
                            std::string * reason = nullptr);

// Applies the members present, in file order, up to the first refused value, whose error is
// returned (and told in `reason`, as above). A root (or "logger" member) that is not an object is an
// invalid argument. Members with other names are ignored here.
error_code bridge_config_from_json(const rapidjson::Value & document, bridge_config & config,
                                   std::string * reason = nullptr);

// Adds every member to `object`, in file order; the logger section as a nested object.
void bridge_config_to_json(const bridge_config & config, rapidjson::Value & object,
                           rapidjson::Document::AllocatorType & allocator);

// The whole configuration as indented JSON text (what gen-config prints, without the line end).
std::string bridge_config_to_pretty_string(const bridge_config & config);

// A start-up check's refusal of one setting, which it names by its key in a configuration file
// ("threads", "doc_root", "log_directory"): the caller that knows where the value came from says so.
class setting_error : public std::runtime_error
{
public:
    setting_error(std::string key, const std::string & what);

    const std::string & key() const noexcept { return _key; }

private:
    std::string _key;
};

// A cluster key without user credentials, or credentials without a key, would give a bridge whose
// every cluster request fails: refused at start-up.
void check_security_files(const bridge_config & config);

// Loads the file into `config`. On failure throws startup_error "Invalid configuration file <path>:
// <reason>", the line the user is shown. Each warning of the file goes to standard error, as
// "warning: <warning>".
void load_config_file_or_throw(bridge_config & config, const std::string & path);

// The service's configuration: defaults, then the file, then daemonize on and console logging off,
// then the start-up checks and the document root's. Every value comes from the file, so every
// refusal is the file's: startup_error "Invalid configuration file <path>: <why>", also written to
// standard error (the service's output file), as the file's warnings are.
bridge_config load_service_config(const std::string & path);

// The start-up checks shared by the programs, each a std::runtime_error whose text names what is
// wrong: no threads ("invalid threads count") or more than max_threads, unpaired security files, a
// user without a password or the reverse, and a log directory that cannot be created or written
// ("Invalid log file path <path>: <why>"). The threads and the log directory are refused as
// setting_error.
void check_startup_settings(const bridge_config & config);

// A document root that is set must be a directory that can be read (setting_error "cannot serve
// the document root <path>: <why>"); an empty one serves nothing. Apart from the checks above, so that --help
// and --version answer wherever the program lies.
void check_document_root(const bridge_config & config);

} // namespace kvn::www
