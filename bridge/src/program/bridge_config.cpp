#include "kvn/www/program/bridge_config.hpp"

#include "kvn/client/config/logger_json.hpp"
#include "kvn/client/config/node_config_json.hpp"
#include "kvn/json/document.hpp"
#include "kvn/client/config/json_read_string.hpp"
#include "kvn/sys/probe.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvn::www {

namespace {

using allocator_type = rapidjson::Document::AllocatorType;

error_code invalid_argument()
{
    return make_generic_error(static_cast<int>(boost::system::errc::invalid_argument));
}

using kvn::json::find_member;

using kvn::config::read_value;

// What a member must hold, in the words of a refusal.
constexpr const char * expected_kind(const bool &) { return "true or false"; }
constexpr const char * expected_kind(const std::string &) { return "a string"; }
constexpr const char * expected_kind(const boost::filesystem::path &) { return "a string (a path)"; }
constexpr const char * expected_kind(const kvn::network::endpoint &) { return "a string \"address:port\""; }
constexpr const char * expected_kind(const kvn::log::level &) { return "an integer (0 detailed to 5 panic)"; }
constexpr const char * expected_kind(const kvn::config::logger &) { return "an object"; }
constexpr const char * expected_kind(const std::vector<kvn::network::endpoint> &)
{
    return "an array of strings \"address:port\"";
}
template <typename T>
    requires std::unsigned_integral<T>
constexpr const char * expected_kind(const T &)
{
    return "a number, not negative";
}

// What reading a document found besides the values: the reason of a refusal, in words, and every
// key the reader knows, so that the others can be named.
struct reading_notes
{
    std::string reason;
    std::vector<std::string> known;
};

// Threads one error code through the member steps: after the first failure nothing more is read.
// Every key goes through it, so that the keys it was asked for are the keys a file may hold.
class member_reader
{
public:
    member_reader(const rapidjson::Value & object, error_code & ec, reading_notes & notes, std::string prefix = {})
        : _object(object), _ec(ec), _notes(notes), _prefix(std::move(prefix))
    {
    }

    template <typename T>
    void operator()(std::string_view key, T & member) const
    {
        const rapidjson::Value * value = find(key);
        if (value == nullptr) return;
        _ec = read_value(*value, member);
        if (!_ec) return;
        if constexpr (std::is_same_v<T, kvn::network::endpoint>)
        {
            if (value->IsString())
            {
                refuse(key, fmt::format("cannot be \"{}\": {}", value->GetString(), reason_text(_ec)));
                return;
            }
        }
        refuse(key, fmt::format("must be {}", expected_kind(member)));
    }

    // A section: an object whose members are read as the section lists them.
    void operator()(std::string_view key, kvn::config::logger & section) const
    {
        static const rapidjson::Value no_members(rapidjson::kObjectType);
        const rapidjson::Value * value = find(key);
        if (value != nullptr && !value->IsObject())
        {
            _ec = invalid_argument();
            refuse(key, fmt::format("must be {}", expected_kind(section)));
            return;
        }
        // Walked when absent too: its keys are known all the same.
        kvn::config::for_each_member(section, member_reader{value ? *value : no_members, _ec, _notes, name_of(key) + "."});
    }

    // The logger's flush period: whole seconds from 1 to a day, as the command line takes it. A
    // period of 0 would have the logger's writer flush back to back, a core kept busy for nothing.
    void operator()(std::string_view key, std::chrono::seconds & member) const
    {
        constexpr auto most = static_cast<std::uint64_t>(kvn::config::logger::max_flush_interval.count());
        auto count = static_cast<std::uint64_t>(member.count());
        bounded(key, count, std::uint64_t{1}, most, fmt::format("must be a number of seconds from 1 to {}", most));
        member = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(count));
    }

    // An unsigned count from `least` to `most`: another is refused, not cut to the member's bits.
    // `expected` words the rule when "must be a number from <least> to <most>" would not read well.
    template <typename T>
    void bounded(std::string_view key, T & member, T least, T most, std::string expected = {}) const
    {
        const rapidjson::Value * value = find(key);
        if (value == nullptr) return;
        std::uint64_t wide = 0;
        _ec = kvn::json::read_unsigned(*value, wide);
        if (!_ec && wide >= least && wide <= most)
        {
            member = static_cast<T>(wide);
            return;
        }
        if (expected.empty()) expected = fmt::format("must be a number from {} to {}", least, most);
        if (_ec)
        {
            refuse(key, expected);
            return;
        }
        _ec = invalid_argument();
        // As the file writes it: a huge floating-point number is not told by its low 64 bits.
        refuse(key, value->IsUint64() ? fmt::format("{}, not {}", expected, wide)
                                      : fmt::format("{}, not {}", expected, value->GetDouble()));
    }

private:
    std::string name_of(std::string_view key) const { return _prefix + "\"" + std::string(key) + "\""; }

    // The member to read; null when it is absent, or when an earlier one was refused.
    const rapidjson::Value * find(std::string_view key) const
    {
        _notes.known.push_back(name_of(key));
        if (_ec) return nullptr;
        return find_member(_object, key);
    }

    void refuse(std::string_view key, const std::string & why) const { _notes.reason = name_of(key) + " " + why; }

    const rapidjson::Value & _object;
    error_code & _ec;
    reading_notes & _notes;
    std::string _prefix;
};

error_code read_document(const rapidjson::Value & document, bridge_config & config, reading_notes & notes)
{
    if (!document.IsObject())
    {
        notes.reason = "the file must hold a JSON object";
        return invalid_argument();
    }

    error_code ec;
    const member_reader read{document, ec, notes};
    read("doc_root", config.doc_root);
    read("daemonize", config.daemonize);
    read("listen_on", config.listen_on);
    // No worker at all is no bridge: refused here with the others, in the file's words.
    read.bounded("threads", config.threads, std::uint16_t{1}, max_threads);
    read("remote_node", config.remote_node);
    read("user", config.user);
    read("password", config.password);
    read("logger", config.logger);
    read("cluster_public_key_file", config.cluster_public_key_file);
    read("user_credentials_file", config.user_credentials_file);
    read("allowed_nodes", config.allowed_nodes);
    read.bounded("query_memory_mib", config.query_memory_mib, 1u, bridge_config::max_memory_mib);
    read.bounded("total_memory_mib", config.total_memory_mib, 1u, bridge_config::max_memory_mib);
    return ec;
}

// The members the reader does not know, and the known names given more than once (the reader
// takes the first), in sections too ("section"."name"): each name once, in file order.
void odd_keys(const rapidjson::Value & object, const std::string & prefix, const std::vector<std::string> & known,
              std::vector<std::string> & warnings)
{
    std::vector<std::string> seen;
    std::vector<std::string> repeated;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m)
    {
        const std::string name = prefix + "\"" + std::string(m->name.GetString(), m->name.GetStringLength()) + "\"";
        const bool is_known = std::find(known.begin(), known.end(), name) != known.end();
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
        {
            if (is_known && std::find(repeated.begin(), repeated.end(), name) == repeated.end())
            {
                repeated.push_back(name);
                warnings.push_back(fmt::format("key {} is given more than once: only the first is used", name));
            }
            continue;
        }
        seen.push_back(name);
        if (!is_known)
            warnings.push_back(fmt::format("unknown key {} is ignored", name));
        else if (m->value.IsObject())
            odd_keys(m->value, name + ".", known, warnings);
    }
}

// What a file read without a refusal should still tell: the keys that are ignored, and a log level
// that is none of the six (its low 8 bits are kept unchecked, and compared as a signed byte).
std::vector<std::string> file_warnings(const rapidjson::Value & document, const std::vector<std::string> & known)
{
    std::vector<std::string> warnings;
    odd_keys(document, "", known, warnings);

    const rapidjson::Value * logger = find_member(document, "logger");
    const rapidjson::Value * level =
        logger != nullptr && logger->IsObject() ? find_member(*logger, "log_level") : nullptr;
    const auto highest = static_cast<std::int64_t>(kvn::log::level::panic);
    if (level != nullptr && level->IsInt64() && (level->GetInt64() < 0 || level->GetInt64() > highest))
    {
        const std::int64_t given = level->GetInt64();
        const auto kept = static_cast<kvn::log::level>(static_cast<std::uint8_t>(given));
        const int rank = kvn::log::level_rank(kept);
        std::string outcome;
        if (rank < 0)
            outcome = fmt::format("its low 8 bits, {}, count as {}, below detailed: everything will be logged",
                                  static_cast<unsigned>(kept), rank);
        else if (rank > highest)
            outcome = "nothing will be logged";
        else
            outcome = fmt::format("its low 8 bits, {} ({}), are used", rank, kvn::log::level_name(kept));
        warnings.push_back(
            fmt::format("\"logger\".\"log_level\" {} is not a level (0 detailed to 5 panic): {}", given, outcome));
    }
    return warnings;
}

// "line 3, column 14" of a byte offset into the text; a column counts characters, not bytes.
std::string text_position(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
        {
            ++line;
            column = 1;
        }
        else if ((c & 0xC0) != 0x80)
        {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

rapidjson::Value string_value(std::string_view text, allocator_type & allocator)
{
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

rapidjson::Value endpoint_value(const kvn::network::endpoint & ep, allocator_type & allocator)
{
    return string_value(kvn::network::endpoint_to_string(ep), allocator);
}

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

// A directory whose entries can be listed and whose files can be opened.
error_code readable_directory(const std::string & path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return last_system_error();
    if (!S_ISDIR(info.st_mode)) return make_generic_error(ENOTDIR);
    if (::access(path.c_str(), R_OK | X_OK) != 0) return last_system_error();
    return {};
}

// The log directory, made when missing, must take a file. A file in its place is named as such:
// the probe alone says only "invalid argument" of it.
error_code usable_log_directory(const boost::filesystem::path & path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return make_generic_error(ENOTDIR);
    return kvn::sys::probe_directory(path, 3);
}

} // namespace

setting_error::setting_error(std::string key, const std::string & what) : std::runtime_error(what), _key(std::move(key))
{
}

bridge_config::bridge_config()
    : listen_on(boost::asio::ip::make_address_v4("127.0.0.1"), 8080)
    , remote_node(boost::asio::ip::make_address_v4("127.0.0.1"), 2836)
{
}

namespace {

// False, with `ec` and `why` (when given) set, for a mode that is not a regular file's.
bool regular_file(mode_t mode, error_code & ec, std::string * why)
{
    if (S_ISREG(mode)) return true;
    // A directory's size is no length to read (it was taken for one, and its allocation failed).
    const bool directory = S_ISDIR(mode);
    ec = make_generic_error(directory ? EISDIR : EINVAL);
    if (why != nullptr) *why = directory ? "is a directory" : "not a regular file";
    return false;
}

// The whole content of a regular file; `why`, when given, gets the words for a path that names
// something else. Opened without waiting, so that a named pipe is refused at once instead of holding
// the start-up in open() until something writes to it.
std::string read_regular_file(const boost::filesystem::path & path, error_code & ec, std::string * why)
{
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info{};
    if (file.get() < 0)
    {
        ec = last_system_error();
        // A UNIX socket, or a device with nothing behind it, cannot even be opened ("No such device
        // or address"): that it is no file to read says more.
        if (::stat(path.c_str(), &info) == 0) regular_file(info.st_mode, ec, why);
        return {};
    }
    if (::fstat(file.get(), &info) != 0)
    {
        ec = last_system_error();
        return {};
    }
    if (!regular_file(info.st_mode, ec, why)) return {};
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(file.get(), 0, SEEK_SET) < 0)
    {
        ec = last_system_error();
        return {};
    }
    if (end == 0)
    {
        ec = make_generic_error(static_cast<int>(boost::system::errc::io_error));
        return {};
    }

    std::string content;
    try
    {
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
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            // A file that shrank ends early without any errno: that is still a failed read.
            ec = n < 0 ? last_system_error() : make_generic_error(static_cast<int>(boost::system::errc::io_error));
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    ec = {};
    return content;
}

} // namespace

std::string read_file_to_string(const boost::filesystem::path & path, error_code & ec)
{
    return read_regular_file(path, ec, nullptr);
}

error_code load_json_config(const boost::filesystem::path & path, bridge_config & config, std::string * reason)
{
    std::string ignored;
    std::string & why = reason != nullptr ? *reason : ignored;

    error_code ec;
    std::string not_a_file;
    std::string text = read_regular_file(path, ec, &not_a_file);
    if (ec)
    {
        const bool empty = ec == make_generic_error(static_cast<int>(boost::system::errc::io_error));
        why = !not_a_file.empty() ? not_a_file : empty ? std::string("the file is empty") : ec.message();
        return ec;
    }

    // The parse works in place: the position of a syntax error is counted in the text as it was.
    const std::string original = text;
    rapidjson::Document document;
    if (const error_code parsed = kvn::json::parse_document(text.data(), document))
    {
        why = fmt::format("{}: {}", text_position(original, document.GetErrorOffset()),
                          rapidjson::GetParseError_En(document.GetParseError()));
        return parsed;
    }

    reading_notes notes;
    if ((ec = read_document(document, config, notes)))
    {
        why = notes.reason.empty() ? ec.message() : notes.reason;
        return ec;
    }
    for (const std::string & warning : file_warnings(document, notes.known))
        config.file_warnings.push_back(fmt::format("configuration file {}: {}", path.string(), warning));
    return {};
}

error_code bridge_config_from_json(const rapidjson::Value & document, bridge_config & config, std::string * reason)
{
    reading_notes notes;
    const error_code ec = read_document(document, config, notes);
    if (ec && reason != nullptr) *reason = notes.reason.empty() ? ec.message() : notes.reason;
    return ec;
}

void bridge_config_to_json(const bridge_config & config, rapidjson::Value & object, allocator_type & allocator)
{
    object.AddMember("doc_root", string_value(config.doc_root, allocator), allocator);
    object.AddMember("daemonize", rapidjson::Value(config.daemonize), allocator);
    object.AddMember("listen_on", endpoint_value(config.listen_on, allocator), allocator);
    object.AddMember("threads", rapidjson::Value(static_cast<unsigned>(config.threads)), allocator);
    object.AddMember("remote_node", endpoint_value(config.remote_node, allocator), allocator);
    object.AddMember("user", string_value(config.user, allocator), allocator);
    object.AddMember("password", string_value(config.password, allocator), allocator);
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
    bridge_config_to_json(config, document, document.GetAllocator());
    return kvn::json::document_to_pretty_string(document);
}

void check_security_files(const bridge_config & config)
{
    if (config.cluster_public_key_file.empty() != config.user_credentials_file.empty())
    {
        throw std::runtime_error("the cluster public key file and the user credentials file must be given together");
    }
}

void check_startup_settings(const bridge_config & config)
{
    if (config.threads == 0) throw setting_error("threads", "invalid threads count");
    if (config.threads > max_threads)
    {
        throw setting_error("threads",
                            fmt::format("invalid threads count {}: at most {}", config.threads, max_threads));
    }
    check_security_files(config);
    // Half a login would leave every page open to anyone while its owner believes it closed.
    if (config.user.empty() != config.password.empty())
    {
        throw std::runtime_error(fmt::format("a {} is set without a {}: authentication needs both --user and --password "
                                             "(\"user\" and \"password\" in a configuration file), or neither",
                                             config.user.empty() ? "password" : "user",
                                             config.user.empty() ? "user" : "password"));
    }
    if (!config.logger.log_directory.empty())
    {
        if (const error_code ec = usable_log_directory(config.logger.log_directory))
        {
            throw setting_error("log_directory", fmt::format("Invalid log file path {}: {}",
                                                             config.logger.log_directory.string(), reason_text(ec)));
        }
    }
}

void check_document_root(const bridge_config & config)
{
    // Refused at start rather than found out page by page: every console page would be 404.
    if (config.doc_root.empty()) return;
    if (const error_code ec = readable_directory(config.doc_root))
    {
        throw setting_error("doc_root",
                            fmt::format("cannot serve the document root {}: {}", config.doc_root, reason_text(ec)));
    }
}

void load_config_file_or_throw(bridge_config & config, const std::string & path)
{
    std::string reason;
    if (load_json_config(boost::filesystem::path(path), config, &reason))
        throw startup_error("Invalid configuration file " + path + ": " + reason);
    for (const std::string & warning : config.file_warnings) std::cerr << "warning: " << warning << std::endl;
}

bridge_config load_service_config(const std::string & path)
{
    bridge_config config;
    try
    {
        load_config_file_or_throw(config, path);
        config.daemonize = true;
        config.logger.log_to_console = false;
        check_startup_settings(config);
        check_document_root(config);
    }
    catch (const startup_error & e)
    {
        std::cerr << e.what() << std::endl;
        throw;
    }
    catch (const std::runtime_error & e)
    {
        const startup_error refused("Invalid configuration file " + path + ": " + e.what());
        std::cerr << refused.what() << std::endl;
        throw refused;
    }
    return config;
}

} // namespace kvn::www
