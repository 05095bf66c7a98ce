/*
 * Reads the bridge's JSON configuration file into a bridge_config and writes a bridge_config back
 * out as JSON. read_file_to_string loads the whole file, load_json_config parses it, and
 * bridge_config_from_json copies each known key through a member_reader. That reader stops at the
 * first failed read, so later fields keep their defaults. The check functions throw
 * std::runtime_error on settings the bridge cannot start with. load_service_config chains loading,
 * the service overrides and those checks.
 */
#include "kvn/www/bridge_config.hpp"

#include "kvn/client/config/logger_json.hpp"
#include "kvn/client/config/node_config_json.hpp"
#include "kvn/json/document.hpp"
#include "kvn/client/config/json_read_string.hpp"
#include "kvn/sys/probe.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kvn::www {

namespace {

using allocator_type = rapidjson::Document::AllocatorType;

// Every validation failure in this file reports this same errc value, whichever member was wrong.
error_code invalid_argument()
{
    return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

using kvn::json::find_member;

using kvn::config::read_value;

// Threads one error code through the member steps: after the first failure nothing more is read.
class member_reader
{
public:
    // Holds references only, so the JSON object and the error code must outlive the reader.
    member_reader(const rapidjson::Value & object, error_code & ec) : _object(object), _ec(ec) {}

    // A missing key leaves the member untouched, so the constructor's default stays; a value that
    // read_value rejects sets the shared error.
    template <typename T>
    void operator()(std::string_view key, T & member) const
    {
        if (_ec) return;
        const rapidjson::Value * value = find_member(_object, key);
        if (value == nullptr) return;
        _ec = read_value(*value, member);
    }

private:
    const rapidjson::Value & _object;
    error_code & _ec;
};

// A memory setting in MiB: from 1 to max_memory_mib, never wrapped.
error_code read_mebibytes(const rapidjson::Value & value, std::uint32_t & out)
{
    // Read into 64 bits and range-checked first, so the narrowing cast below only ever sees values
    // from 1 to max_memory_mib.
    std::uint64_t wide = 0;
    if (auto ec = kvn::json::read_unsigned(value, wide)) return ec;
    if (wide == 0 || wide > bridge_config::max_memory_mib) return invalid_argument();
    out = static_cast<std::uint32_t>(wide);
    return {};
}

// A non-object logger value is refused; each logger field that is absent keeps whatever out
// already held.
error_code read_logger(const rapidjson::Value & value, kvn::config::logger & out)
{
    if (!value.IsObject()) return invalid_argument();
    error_code ec;
    kvn::config::for_each_member(out, member_reader{value, ec});
    return ec;
}

// The allocator-taking rapidjson constructor copies the characters, so the value stays valid after
// the viewed string is gone.
rapidjson::Value string_value(std::string_view text, allocator_type & allocator)
{
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

rapidjson::Value endpoint_value(const kvn::network::endpoint & ep, allocator_type & allocator)
{
    return string_value(kvn::network::endpoint_to_string(ep), allocator);
}

// Closes the descriptor on every return path of read_file_to_string; a negative descriptor from a
// failed open is never closed, and copying is deleted so no two owners close it.
class descriptor
{
public:
    explicit descriptor(int fd) noexcept : _fd(fd) {}
    ~descriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    descriptor(const descriptor &) = delete;
    descriptor & operator=(const descriptor &) = delete;
    int get() const noexcept { return _fd; }

private:
    int _fd;
};

} // namespace

// Defaults for any key absent from the file: listen on loopback port 8080, and reach the node on
// loopback port 2836.
bridge_config::bridge_config()
    : listen_on(boost::asio::ip::make_address_v4("127.0.0.1"), 8080)
    , remote_node(boost::asio::ip::make_address_v4("127.0.0.1"), 2836)
{
}

std::string read_file_to_string(const boost::filesystem::path & path, error_code & ec)
{
    // O_CLOEXEC keeps the descriptor out of any program started by exec.
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
    {
        ec = last_system_error();
        return {};
    }
    // The size comes from seeking to the end, then back to offset 0 so that the reads start at the
    // beginning.
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(file.get(), 0, SEEK_SET) < 0)
    {
        ec = last_system_error();
        return {};
    }
    // An empty file is reported as io_error rather than returned as an empty string, so the parser
    // never sees empty input.
    if (end == 0)
    {
        ec = make_generic_error(static_cast<int>(boost::system::errc::io_error));
        return {};
    }

    std::string content;
    try
    {
        // A size too large to allocate becomes a not_enough_memory code instead of an exception.
        content.resize(static_cast<std::size_t>(end));
    }
    catch (const std::bad_alloc &)
    {
        ec = make_generic_error(static_cast<int>(boost::system::errc::not_enough_memory));
        return {};
    }

    std::size_t done = 0;
    while (done < content.size())
    {
        const ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        // An interrupted read is retried without advancing `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            // A file that shrank ends early without any errno: that is still a failed read.
            ec = n < 0 ? last_system_error() : make_generic_error(static_cast<int>(boost::system::errc::io_error));
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    // Cleared on success, so an error the caller left in ec is not mistaken for this read's.
    ec = {};
    return content;
}

error_code load_json_config(const boost::filesystem::path & path, bridge_config & config)
{
    error_code ec;
    std::string text = read_file_to_string(path, ec);
    if (ec) return ec;

    rapidjson::Document document;
    // A parse failure's code is returned as is, and config is left unchanged.
    if (auto parsed = kvn::json::parse_document(text.data(), document)) return parsed;
    return bridge_config_from_json(document, config);
}

error_code bridge_config_from_json(const rapidjson::Value & document, bridge_config & config)
{
    if (!document.IsObject()) return invalid_argument();

    error_code ec;
    // Once ec is set, every later read is skipped, so the first failing key's error is the one
    // returned.
    const member_reader read{document, ec};
    read("doc_root", config.doc_root);
    read("daemonize", config.daemonize);
    read("listen_on", config.listen_on);
    read("threads", config.threads);
    read("remote_node", config.remote_node);
    read("user", config.user);
    read("password", config.password);
    if (!ec)
    {
        // The logger needs read_logger rather than the generic reader; the explicit !ec check
        // gives it the same stop-at-first-failure rule.
        if (const rapidjson::Value * logger = find_member(document, "logger")) ec = read_logger(*logger, config.logger);
    }
    read("cluster_public_key_file", config.cluster_public_key_file);
    read("user_credentials_file", config.user_credentials_file);
    read("allowed_nodes", config.allowed_nodes);
    // The memory limits go through read_mebibytes for its range check, and the loop breaks on any
    // earlier error.
    for (const auto & [key, member] : {std::pair{"query_memory_mib", &config.query_memory_mib},
                                       std::pair{"total_memory_mib", &config.total_memory_mib}})
    {
        if (ec) break;
        if (const rapidjson::Value * value = find_member(document, key)) ec = read_mebibytes(*value, *member);
    }
    return ec;
}

void bridge_config_to_json(const bridge_config & config, rapidjson::Value & object, allocator_type & allocator)
{
    object.AddMember("doc_root", string_value(config.doc_root, allocator), allocator);
    object.AddMember("daemonize", rapidjson::Value(config.daemonize), allocator);
    object.AddMember("listen_on", endpoint_value(config.listen_on, allocator), allocator);
    // Cast to unsigned so it picks a rapidjson integer constructor.
    object.AddMember("threads", rapidjson::Value(static_cast<unsigned>(config.threads)), allocator);
    object.AddMember("remote_node", endpoint_value(config.remote_node, allocator), allocator);
    object.AddMember("user", string_value(config.user, allocator), allocator);
    object.AddMember("password", string_value(config.password, allocator), allocator);
    // The logger is written as a nested object that logger_to_json fills.
    rapidjson::Value logger(rapidjson::kObjectType);
    kvn::config::logger_to_json(config.logger, logger, allocator);
    object.AddMember("logger", logger, allocator);
    object.AddMember("cluster_public_key_file", string_value(config.cluster_public_key_file.string(), allocator),
                     allocator);
    object.AddMember("user_credentials_file", string_value(config.user_credentials_file.string(), allocator),
                     allocator);
    rapidjson::Value allowed(rapidjson::kArrayType);
    for (const kvn::network::endpoint & node : config.allowed_nodes) allowed.PushBack(endpoint_value(node, allocator), allocator);
    object.AddMember("allowed_nodes", allowed, allocator);
    object.AddMember("query_memory_mib", rapidjson::Value(config.query_memory_mib), allocator);
    object.AddMember("total_memory_mib", rapidjson::Value(config.total_memory_mib), allocator);
}

std::string bridge_config_to_pretty_string(const bridge_config & config)
{
    rapidjson::Document document(rapidjson::kObjectType);
    // The document serves as its own allocator, so every value added is owned by it.
    bridge_config_to_json(config, document, document.GetAllocator());
    return kvn::json::document_to_pretty_string(document);
}

void check_security_files(const bridge_config & config)
{
    // The two paths must both be set or both be empty; exactly one of them set throws.
    if (config.cluster_public_key_file.empty() != config.user_credentials_file.empty())
    {
        throw std::runtime_error("the cluster public key file and the user credentials file must be given together");
    }
}

void check_startup_settings(const bridge_config & config)
{
    if (config.threads == 0) throw std::runtime_error("invalid threads count");
    check_security_files(config);
    // A nonzero result from probe_directory counts as failure; an empty log directory skips the
    // probe.
    if (!config.logger.log_directory.empty() && kvn::sys::probe_directory(config.logger.log_directory, 3))
    {
        throw std::runtime_error("Invalid log file path");
    }
}

void load_config_file_or_throw(bridge_config & config, const std::string & path)
{
    if (const error_code ec = load_json_config(boost::filesystem::path(path), config))
    {
        // The path and the error message go to stderr, because the exception carries only a
        // generic text.
        std::cerr << "Invalid configuration file " << path << ": " << ec.message() << std::endl;
        throw std::runtime_error("invalid configuration file");
    }
}

bridge_config load_service_config(const std::string & path)
{
    bridge_config loaded;
    load_config_file_or_throw(loaded, path);

    // The overrides apply to the copy, so a service always daemonizes and never logs to the
    // console, whatever the file says; the checks run on these overridden values.
    bridge_config config = loaded;
    config.daemonize = true;
    config.logger.log_to_console = false;
    check_startup_settings(config);
    return config;
}

} // namespace kvn::www
