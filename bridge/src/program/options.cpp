/*
 * Builds one bridge_config from an optional JSON configuration file and the command line.
 * read_configuration sets the program path first, because the default document root comes from it.
 * A first parse only looks for --config and loads that file into the held configuration. The
 * descriptions are then rebuilt so each option's default is the value now held, and the command
 * line is parsed and notified on top. Number options go through wrapper types whose validate
 * overloads take digits only, within a range. Secret values are found in argv during the parse so
 * that hide_secret_arguments can overwrite them, and a refused doc_root or log directory that came
 * from the file is reported against the file.
 */
#include "kvn/www/program/options.hpp"

#include "kvn/log/level.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/sys/crash.hpp"
#include "kvn/util/options.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>
#include <utility>

namespace po = boost::program_options;

namespace kvn::www {

namespace {

// Width of the help text, and the least width left for descriptions, passed to every
// options_description.
constexpr unsigned line_length = 80;
constexpr unsigned min_description_length = 40;

// Shown as the default of --password instead of the password itself.
constexpr const char * hidden_secret = "********";

// The options whose values are secrets: kept out of the help text and of the process's argument list.
constexpr std::string_view secret_options[] = {"password"};

// Compared with the option's long name as the parser reports it in string_key.
bool is_secret_option(const std::string & key)
{
    return std::find(std::begin(secret_options), std::end(secret_options), key) != std::end(secret_options);
}

// Where the secret values sit in the argument list the parser read. The parser hands back each
// option with the arguments it took, in their order ("--password=x" alone, or "--password" and "x";
// a long name shortened or a short alias alike), so walking them finds each option's arguments;
// the value is the end of its option's last argument.
std::vector<secret_span> find_secret_spans(const po::parsed_options & parsed, int argc, const char * const * argv)
{
    std::vector<secret_span> spans;
    // argv[0] is the program, so matching starts at 1; `next` only moves forward, so each argument
    // matches at most one token.
    int next = 1;
    for (const po::option & o : parsed.options)
    {
        for (std::size_t i = 0; i < o.original_tokens.size(); ++i)
        {
            const std::string & token = o.original_tokens[i];
            // Only the "--" that ends the options is taken without being handed back.
            while (next < argc && token != argv[next]) ++next;
            // A token not found further on ends the search with the spans found so far.
            if (next >= argc) return spans;
            const bool last = i + 1 == o.original_tokens.size();
            // Only the last token carries the value. For "--password=abc" the token has 14
            // characters and the value 3, so the span starts at 11. For "--password" "abc" the
            // last token is "abc" itself, so the offset is 0.
            if (last && is_secret_option(o.string_key) && !o.value.empty() && token.ends_with(o.value.back()))
                spans.push_back(secret_span{next, token.size() - o.value.back().size()});
            ++next;
        }
    }
    return spans;
}

std::string quoted(const boost::filesystem::path & p)
{
    // Quotes make an empty path show in the help as "" instead of nothing.
    return "\"" + p.string() + "\"";
}

// The single value of an option read as decimal digits only, from `least` to `most` `unit`: the
// library's own conversion would take "-1" as the type's largest value, and a larger figure is
// refused, not cut to the member's bits. A refusal of a figure outside the range names the range;
// with a `rule`, every refusal, of any text, says that rule instead.
std::uint64_t decimal_option(const boost::any & v, const std::vector<std::string> & values, std::uint64_t least,
                             std::uint64_t most, const char * unit, const std::string & rule = {})
{
    // A second occurrence of the option, or anything other than one value, is refused by the
    // library before any digit is read.
    po::validators::check_first_occurrence(v);
    const std::string & text = po::validators::get_single_string(values);
    const auto refuse = [&text](const std::string & why) {
        po::error_with_option_name refusal("the argument ('%value%') for option '%canonical_option%' is invalid: "
                                           + why);
        refusal.set_substitute("value", text);
        throw refusal;
    };
    std::uint64_t parsed = 0;
    const char * const first = text.data();
    const char * const last = first + text.size();
    // Digits only: an empty value, "-1", "+3", " 3" and "3s" all fail here.
    const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const auto [end, error] = std::from_chars(first, last, parsed);
    // For example "12abc" fails the digit test and, without a rule, is refused as an invalid value
    // with no range named.
    if (!digits_only || (error != std::errc{} && error != std::errc::result_out_of_range) || end != last)
    {
        if (!rule.empty()) refuse(rule);
        throw po::invalid_option_value(text);
    }
    // A figure beyond 64 bits comes back from from_chars as out of range and gets the same message
    // as one past `most`. With least 1 and most 10, "20" reads "from 1 to 10 <unit>"; with least 0
    // it reads "at most 10 <unit>".
    if (error == std::errc::result_out_of_range || parsed < least || parsed > most)
    {
        if (!rule.empty()) refuse(rule);
        refuse(least == 0 ? fmt::format("at most {} {}", most, unit)
                          : fmt::format("from {} to {} {}", least, most, unit));
    }
    return parsed;
}

} // namespace

void validate(boost::any & v, const std::vector<std::string> & values, thread_count *, int)
{
    // Zero passes here because the range starts at 0; check_startup_settings refuses it later with
    // "invalid threads count".
    v = boost::any(thread_count{static_cast<std::uint16_t>(decimal_option(v, values, 0, max_threads, "threads"))});
}

void validate(boost::any & v, const std::vector<std::string> & values, memory_mib *, int)
{
    // Memory figures start at 1, so 0 is refused here with the range in the message.
    v = boost::any(memory_mib{static_cast<std::uint32_t>(decimal_option(v, values, 1, bridge_config::max_memory_mib, "MiB"))});
}

void validate(boost::any & v, const std::vector<std::string> & values, flush_seconds *, int)
{
    const auto most = static_cast<std::uint64_t>(kvn::config::logger::max_flush_interval.count());
    // Because a rule is given, every refusal ("3s", "-1" or "0" alike) reads the same sentence,
    // which shows the expected form.
    const std::uint64_t seconds = decimal_option(
        v, values, 1, most, "s",
        fmt::format("a number of seconds from 1 to {} (a day), in digits without a unit, such as 3", most));
    v = boost::any(flush_seconds{std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))});
}

std::string default_doc_root(const boost::filesystem::path & program_path)
{
    const boost::filesystem::path dir = program_path.parent_path();
    const boost::filesystem::path installed = dir.parent_path() / "share" / "kvn" / "www";
    boost::system::error_code ec;
    if (boost::filesystem::is_directory(installed, ec)) return installed.string();
    return (dir / "www").string();
}

boost::filesystem::path program_path_of(const char * argv0)
{
    // The running file itself: argv[0] is only what the caller typed, which may be a link elsewhere,
    // a name found through the search path, or anything a launcher chose.
    boost::system::error_code ec;
    boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self;
    // A null argv0 gives an empty name; if absolute() fails, the name is returned as typed.
    const std::string_view name = argv0 ? argv0 : "";
    boost::filesystem::path absolute = boost::filesystem::absolute(boost::filesystem::path(std::string(name)), ec);
    return ec ? boost::filesystem::path(std::string(name)) : absolute;
}

// The map and both descriptions exist from the start, empty; `defaults` seeds the configuration
// that options and the file write into.
bridge_options::bridge_options(std::string caption, bridge_config defaults)
    : _variables(std::make_unique<po::variables_map>())
    , _allowed(std::make_unique<po::options_description>("Allowed options", line_length, min_description_length))
    , _hidden(std::make_unique<po::options_description>("Hidden options", line_length, min_description_length))
    , _caption(std::move(caption))
    , _configuration(std::move(defaults))
{
}

void bridge_options::set_program_path(const char * argv0)
{
    _program_path = program_path_of(argv0);
}

void bridge_options::build_descriptions()
{
    // Rebuilt from scratch on every call. Each option stores into a member of _configuration and
    // takes that member's current value as its default, so descriptions built after the file is
    // loaded default to the file's values, and options left untyped keep those values when
    // notified.
    _allowed = std::make_unique<po::options_description>("Allowed options", line_length, min_description_length);
    _hidden = std::make_unique<po::options_description>("Hidden options", line_length, min_description_length);
    add_general_options();
    add_networking_options();
    add_bridge_options();
    add_logging_options();
    add_performance_options();
    add_security_options();
}

po::variables_map bridge_options::parse(int argc, const char * const * argv, std::vector<secret_span> * secrets) const
{
    po::options_description all;
    all.add(*_allowed).add(*_hidden);
    // No positional argument is taken: with an empty positional description the parser refuses one
    // (without any, it would pass it by unnoticed).
    const po::positional_options_description no_positional;
    const po::parsed_options parsed = po::command_line_parser(argc, argv)
                                          .options(all)
                                          .positional(no_positional)
                                          .style(po::command_line_style::default_style)
                                          .run();
    po::variables_map map;
    // store converts each value through its validator, so a refused value throws here; notifiers
    // and the writes into _configuration wait for po::notify.
    po::store(parsed, map);
    // The spans are found in the same argv the parser read, before any of it is overwritten.
    if (secrets != nullptr) *secrets = find_secret_spans(parsed, argc, argv);
    return map;
}

void bridge_options::read_config_file_option(int argc, const char * const * argv)
{
    build_descriptions();
    // A scratch pass only to find --config. It is never notified, so it leaves _configuration
    // untouched, but a refused value on the command line already throws here.
    const po::variables_map scratch = parse(argc, argv);
    if (!scratch.count("config")) return;
    _config_file = scratch["config"].as<std::string>();
    // Only values the file changes are remembered. If the file sets the value already held,
    // nothing is remembered, and a later refusal of it is rethrown as it was.
    const bridge_config before = _configuration;
    load_config_file_or_throw(_configuration, _config_file);
    if (_configuration.doc_root != before.doc_root) _file_doc_root = _configuration.doc_root;
    if (_configuration.logger.log_directory != before.logger.log_directory)
        _file_log_directory = _configuration.logger.log_directory;
}

void bridge_options::rethrow_refusal(const setting_error & e, const bridge_config & final) const
{
    const auto on_command_line = [this](const char * option) {
        // Every option with a default_value is in the map either way, so only a stored value that
        // is not a default counts as typed.
        return _variables->count(option) && !(*_variables)[option].defaulted();
    };
    // The file is blamed only when the option was not typed, the file set it, and the final value
    // is still the file's. For example, doc_root from the file with no --root gives "Invalid
    // configuration file <path>: ...".
    bool from_file = false;
    if (e.key() == "doc_root")
        from_file = !on_command_line("root") && !_file_doc_root.empty() && _file_doc_root == final.doc_root;
    else if (e.key() == "log_directory")
        from_file = !on_command_line("log-directory") && !_file_log_directory.empty()
                    && _file_log_directory == final.logger.log_directory;
    if (from_file) throw startup_error("Invalid configuration file " + _config_file + ": " + e.what());
    throw e;
}

void bridge_options::parse_command_line(int argc, const char * const * argv)
{
    build_descriptions();
    // Descriptions are rebuilt first so that defaults are what the file left. notify then writes
    // every stored and defaulted value into _configuration and runs the number options' notifiers.
    _variables = std::make_unique<po::variables_map>(parse(argc, argv, &_secret_spans));
    po::notify(*_variables);
}

void bridge_options::hide_secret_arguments(int argc, char ** argv) const noexcept
{
    for (const secret_span & span : _secret_spans)
    {
        // Spans past argc or on a null argument are skipped, and an offset at or past the
        // argument's length writes nothing.
        if (span.argument >= argc || argv[span.argument] == nullptr) continue;
        char * const argument = argv[span.argument];
        const std::size_t length = std::strlen(argument);
        // Overwritten in place with 'x', keeping the length, so the argument list shown by tools
        // such as ps holds x's instead of the value.
        if (span.offset < length) std::memset(argument + span.offset, 'x', length - span.offset);
    }
}

void bridge_options::add_general_options()
{
    po::options_description group("General", line_length, min_description_length);
    group.add_options()
        ("help,h", "Display this help information.")
        ("version,v", "Display version information.")
        ("gen-config", po::bool_switch(), "Generates default config file to output and exits.")
        ("config,c", po::value<std::string>(), "Load configuration from a file. Command line options will be ignored.");
    _allowed->add(group);
}

void bridge_options::add_networking_options()
{
    po::options_description group("Networking", line_length, min_description_length);
    auto & c = _configuration;
    group.add_options()
        ("address,a",
         po::value<kvn::network::endpoint>(&c.listen_on)
             ->default_value(c.listen_on, kvn::network::endpoint_to_string(c.listen_on)),
         "The address the server listens on. Addresses may be specified in either IPv4 or IPv6 format.\n"
         "You can also specify a network interface (e.g. eth0).\n"
         "The server listens on 127.0.0.1:8080 if this option is not specified.");
    _allowed->add(group);
}

void bridge_options::add_bridge_options()
{
    auto & c = _configuration;
    // Needs set_program_path first: with an empty program path, both candidate roots are relative
    // to the working directory.
    if (c.doc_root.empty()) c.doc_root = default_doc_root(_program_path);

    po::options_description group("Bridge", line_length, min_description_length);
    // composing lets repeated --allowed-node options add to one list instead of being refused as a
    // second occurrence.
    group.add_options()
        ("root,r", po::value<std::string>(&c.doc_root)->default_value(c.doc_root), "Document root")
        ("node",
         po::value<kvn::network::endpoint>(&c.remote_node)
             ->default_value(c.remote_node, kvn::network::endpoint_to_string(c.remote_node)),
         "node's address and port to collect information from")
        ("allowed-node", po::value<std::vector<kvn::network::endpoint>>(&c.allowed_nodes)->composing(),
         "A node outside the configured cluster that requests may name with daemon= (address:port); repeat "
         "for more. None by default: a request naming a node that is neither one of these nor a node of the "
         "configured cluster is answered 403.");
    _allowed->add(group);
}

void bridge_options::add_logging_options()
{
    auto & l = _configuration.logger;
    po::options_description group("Logging options", line_length, min_description_length);
    // --log-flush-interval goes through flush_seconds and a notifier, so its validate overload
    // checks the range before the logger's member is written.
    group.add_options()
        ("log-directory,l",
         po::value<boost::filesystem::path>(&l.log_directory)->default_value(l.log_directory, quoted(l.log_directory)),
         "Directory where to log.")
        ("log-level",
         po::value<kvn::log::level>(&l.log_level)
             ->default_value(l.log_level, std::string(kvn::log::level_name(l.log_level))),
         "Maximum detail level of log output. Must be one of:\n"
         "    detailed  (most output)\n"
         "    debug\n"
         "    info\n"
         "    warning\n"
         "    error\n"
         "    panic     (least output)")
        // The default is shown as a value is typed: a count of seconds, no unit.
        ("log-flush-interval",
         po::value<flush_seconds>()
             ->default_value(flush_seconds{l.flush_interval}, std::to_string(l.flush_interval.count()))
             ->notifier([&l](const flush_seconds & s) { l.flush_interval = s.value; }),
         ("How frequently log messages are flushed to output, in seconds, from 1 to "
          + std::to_string(kvn::config::logger::max_flush_interval.count()) + " (a day).")
             .c_str());
    _allowed->add(group);
}

void bridge_options::add_performance_options()
{
    auto & c = _configuration;
    po::options_description group("Performance", line_length, min_description_length);
    // thread_count and memory_mib wrap the members so that the validate overloads above are chosen
    // instead of the library's own conversion; each notifier copies the checked value back.
    group.add_options()
        ("threads,t",
         po::value<thread_count>()
             ->default_value(thread_count{c.threads}, std::to_string(c.threads))
             ->notifier([&c](const thread_count & t) { c.threads = t.value; }),
         ("Number of threads to use (at most " + std::to_string(max_threads) + ")").c_str())
        ("query-memory-mib",
         po::value<memory_mib>()
             ->default_value(memory_mib{c.query_memory_mib}, std::to_string(c.query_memory_mib))
             ->notifier([&c](const memory_mib & m) { c.query_memory_mib = m.value; }),
         "Memory one query may hold at once, in MiB (1 to 1048576): the rows it builds and the document "
         "it writes. A query that needs more is answered HTTP 500; the log says \"The query has been refused "
         "as it would result in excessive server load.\"")
        ("total-memory-mib",
         po::value<memory_mib>()
             ->default_value(memory_mib{c.total_memory_mib}, std::to_string(c.total_memory_mib))
             ->notifier([&c](const memory_mib & m) { c.total_memory_mib = m.value; }),
         "Memory all queries and replies may hold at once, in MiB (1 to 1048576). A query that would "
         "pass it is answered HTTP 503 (the log says \"A temporary error occurred. Please try again.\"), "
         "a static file 503, or 500 when it is larger than the whole budget.");
    _allowed->add(group);
}

void bridge_options::add_security_options()
{
    auto & c = _configuration;
    po::options_description group("security", line_length, min_description_length);
    group.add_options()
        ("user", po::value<std::string>(&c.user)->default_value(c.user), "User for authentication")
        // The help text never shows a configured password.
        ("password",
         po::value<std::string>(&c.password)->default_value(c.password, c.password.empty() ? "" : hidden_secret),
         "Password for authentication")
        ("cluster-public-key-file",
         po::value<boost::filesystem::path>(&c.cluster_public_key_file)
             ->default_value(c.cluster_public_key_file, quoted(c.cluster_public_key_file)),
         "Daemon public key file to connect to the daemon")
        ("user-credentials-file",
         po::value<boost::filesystem::path>(&c.user_credentials_file)
             ->default_value(c.user_credentials_file, quoted(c.user_credentials_file)),
         "User credentials file to connect to the daemon");
    _allowed->add(group);
}

void bridge_options::print_help(const char * argv0)
{
    // Setting the path and rebuilding here lets help work before any parse; the defaults shown are
    // the configuration as it stands.
    set_program_path(argv0);
    build_descriptions();
    kvn::print_version(_caption.c_str());
    std::cout << "\n" << *_allowed << std::endl;
}

void read_configuration(bridge_config & final, bridge_options & holder, int argc, const char * const * argv)
{
    // The file is read before the command line is parsed, so options given on the command line are
    // applied over the file's values.
    holder.set_program_path(argc > 0 ? argv[0] : nullptr);
    holder.read_config_file_option(argc, argv);
    holder.parse_command_line(argc, argv);

    final = holder.configuration();
    // Console logging is on unless daemonize is set.
    final.logger.log_to_console = !final.daemonize;
    try
    {
        // Only a setting_error goes through rethrow_refusal. Other errors, such as only one of the
        // key files given or half a login, propagate as thrown.
        check_startup_settings(final);
    }
    catch (const setting_error & e)
    {
        holder.rethrow_refusal(e, final);
    }
}

void check_document_root(const bridge_config & final, const bridge_options & holder)
{
    try
    {
        // Kept apart from read_configuration so the caller chooses when the root is checked; a
        // refusal is blamed on the file under the same test.
        check_document_root(final);
    }
    catch (const setting_error & e)
    {
        holder.rethrow_refusal(e, final);
    }
}

bool handle_info_options(bridge_config &, bridge_options & holder, const char * argv0)
{
    const po::variables_map & map = holder.variables();
    // When several are given, version wins over help and help over --gen-config; true tells the
    // caller there is nothing more to run.
    if (map.count("version"))
    {
        kvn::print_version(holder.caption().c_str());
        return true;
    }
    if (map.count("help"))
    {
        holder.print_help(argv0);
        return true;
    }
    if (map.count("gen-config") && map["gen-config"].as<bool>()) return generate_config(holder);
    return false;
}

bool generate_config(bridge_options & holder)
{
    // Prints the configuration as the file and the command line left it, so --gen-config together
    // with other options writes those options' values.
    std::cout << bridge_config_to_pretty_string(holder.configuration()) << std::endl;
    if (!holder.configuration().password.empty())
    {
        // The file keeps the password in the clear: whoever can read it can log in.
        std::cerr << "warning: this configuration holds the password: make the file it is kept in readable by its "
                     "owner only (chmod 600 FILE)"
                  << std::endl;
    }
    return true;
}

} // namespace kvn::www
