/*
 * Checks how the bridge's settings are read from JSON, written back to JSON, and loaded from
 * files. It covers the plain loader and the service loader. Parameterised snippets run through
 * bridge_config_from_json to check the values and error codes it yields. Other tables check the
 * one-line reasons, the writer's text and a round trip through a file. Further tables cover read
 * failures on files that are missing, empty, malformed or not regular. The ServiceConfig fixture
 * writes one scratch file per case, then checks that load_service_config overrides settings and
 * reports each refusal or warning both in the record and on standard error.
 */
#include "kvn/www/program/bridge_config.hpp"

#include "../../shared/endpoints.hpp"
#include "../../shared/socket_file.hpp"
#include "httpd_process.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kvn::www::bridge_config;
using kvn::test::httpd::scratch_dir;
namespace errc = boost::system::errc;

// Error code that every refused snippet and file below is expected to yield.
const kvn::error_code invalid = kvn::make_generic_error(errc::invalid_argument);

using kvn::testing::endpoint_of;

// One parameterised case: the JSON text, the code the reader must return, and how the expected
// record differs from a default one.
struct snippet_case
{
    // Also the gtest case name, via the name generator below, so it must be unique and hold only
    // letters, digits and underscores.
    const char * name;
    std::string json;
    kvn::error_code expected_error;
    // Left empty (nullptr) when the expected record is the default one, whether the snippet was
    // accepted or refused before anything was set.
    std::function<void(bridge_config &)> expected_change; // applied to the defaults
};

// Lets gtest print a failing parameter by its name instead of dumping its bytes.
std::ostream & operator<<(std::ostream & os, const snippet_case & c) { return os << c.name; }

// Empty fixture; its only role is to carry the snippet_case parameter type.
class ConfigSnippet : public ::testing::TestWithParam<snippet_case>
{
};

// Each snippet is parsed and applied to the defaults: the error and the resulting record must be
// exactly those expected (on failure, the members read before the refused one keep their values).
TEST_P(ConfigSnippet, AppliesToTheDefaults)
{
    // The reference stays valid for the whole test because gtest owns the parameter.
    const snippet_case & c = GetParam();
    std::string text = c.json;
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    // Guards the snippet itself: a JSON syntax error here is the case's fault, not the reader's,
    // so the test stops before judging the reader.
    ASSERT_FALSE(document.HasParseError()) << c.json;

    bridge_config config;
    // The reader fills the record in place, so members it reached before a refusal keep the values
    // it gave them.
    EXPECT_EQ(kvn::www::bridge_config_from_json(document, config), c.expected_error);

    // Built from the same defaults, so a case only has to spell out what the reader changed.
    bridge_config expected;
    if (c.expected_change) c.expected_change(expected);
    EXPECT_EQ(config, expected);
}

using namespace std::string_literals;

// Each case pairs a snippet with the code bridge_config_from_json must return. The cases map out
// the bounds: threads accepts 1 to 1024 and truncates fractions, so 4.9 gives 4. flush_interval
// accepts 1 to 86400 seconds, so 7.99 gives 7. An integer log level keeps its low 8 bits, so 259
// gives 3 (warning) and -1 gives 255. Wrong JSON types, levels given as floats, and values too
// large for 64 bits are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSnippet,
    ::testing::Values(
        snippet_case{"empty_object", "{}", {}, nullptr},
        snippet_case{"unknown_members_ignored", R"({"Threads": 5, "extra": [1, 2], "logger": {"colour": true}})", {},
                     nullptr},
        snippet_case{"every_member",
                     R"({"doc_root": "/srv/www", "daemonize": true, "listen_on": "[::1]:9000", "threads": 8,
                         "remote_node": "10.1.2.3:2837", "user": "alice", "password": "p\"w",
                         "logger": {"log_level": 4, "flush_interval": 10, "log_directory": "/var/log/kvn",
                                    "log_to_console": true, "log_to_syslog": true},
                         "cluster_public_key_file": "/etc/kvn/cluster.pub",
                         "user_credentials_file": "/etc/kvn/user.json",
                         "allowed_nodes": ["10.1.2.4:2836", "[::1]:7"]})",
                     {},
                     [](bridge_config & c) {
                         // Filled in the writer's member order, which is also the order in which
                         // the reader consults keys.
                         c.doc_root = "/srv/www";
                         c.daemonize = true;
                         c.listen_on = endpoint_of("::1", 9000);
                         c.threads = 8;
                         c.remote_node = endpoint_of("10.1.2.3", 2837);
                         c.user = "alice";
                         c.password = "p\"w";
                         // The snippet's log_level 4 is read as level::error.
                         c.logger.log_level = kvn::log::level::error;
                         // The snippet's bare 10 is a count of seconds.
                         c.logger.flush_interval = std::chrono::seconds(10);
                         c.logger.log_directory = "/var/log/kvn";
                         c.logger.log_to_console = true;
                         c.logger.log_to_syslog = true;
                         c.cluster_public_key_file = "/etc/kvn/cluster.pub";
                         c.user_credentials_file = "/etc/kvn/user.json";
                         // The bracketed form "[::1]:7" yields the IPv6 address ::1 with port 7,
                         // the same as endpoint_of("::1", 7).
                         c.allowed_nodes = {endpoint_of("10.1.2.4", 2836), endpoint_of("::1", 7)};
                     }},
        // No worker is no bridge: refused where it is read, as the command line's 0 is at start-up.
        snippet_case{"threads_zero_refused", R"({"threads": 0})", invalid, nullptr},
        snippet_case{"threads_below_one_refused", R"({"threads": 0.9})", invalid, nullptr},
        snippet_case{"threads_at_the_bound", R"({"threads": 1024})", {},
                     [](bridge_config & c) { c.threads = 1024; }},
        // A count over the bound is refused, never cut to 16 bits (65537 would be 1 thread).
        snippet_case{"threads_over_the_bound", R"({"threads": 1025})", invalid, nullptr},
        snippet_case{"threads_past_16_bits_refused", R"({"threads": 65537})", invalid, nullptr},
        snippet_case{"threads_float_truncated", R"({"threads": 4.9})", {},
                     [](bridge_config & c) { c.threads = 4; }},
        snippet_case{"threads_huge_float_refused", R"({"threads": 1e30})", invalid, nullptr},
        snippet_case{"threads_negative", R"({"threads": -1})", invalid, nullptr},
        snippet_case{"threads_negative_float", R"({"threads": -2.5})", invalid, nullptr},
        snippet_case{"threads_string", R"({"threads": "4"})", invalid, nullptr},
        snippet_case{"error_in_threads_stops_reading",
                     R"({"user": "u", "remote_node": "10.0.0.1:1", "threads": -1, "doc_root": "d", "daemonize": true})",
                     invalid,
                     [](bridge_config & c) {
                         // Only doc_root and daemonize survive, although they come after threads
                         // in the text, while user and remote_node come before it. So the reader
                         // works through its own fixed key order (doc_root, daemonize, listen_on,
                         // threads, ...) and stops at threads, never reaching the later keys.
                         c.doc_root = "d";
                         c.daemonize = true;
                     }},
        snippet_case{"level_name_refused", R"({"logger": {"log_level": "info"}})", invalid, nullptr},
        snippet_case{"level_float_refused", R"({"logger": {"log_level": 2.0}})", invalid, nullptr},
        snippet_case{"level_low_8_bits", R"({"logger": {"log_level": 259}})", {},
                     [](bridge_config & c) { c.logger.log_level = kvn::log::level::warning; }},
        snippet_case{"level_above_panic_kept", R"({"logger": {"log_level": 9}})", {},
                     [](bridge_config & c) { c.logger.log_level = static_cast<kvn::log::level>(9); }},
        snippet_case{"level_negative", R"({"logger": {"log_level": -1}})", {},
                     [](bridge_config & c) { c.logger.log_level = static_cast<kvn::log::level>(255); }},
        snippet_case{"level_too_large_for_int64", R"({"logger": {"log_level": 18446744073709551615}})", invalid,
                     nullptr},
        // One rule with the command line: a period from one second to a day.
        snippet_case{"flush_interval_zero_refused", R"({"logger": {"flush_interval": 0}})", invalid, nullptr},
        snippet_case{"flush_interval_below_one_refused", R"({"logger": {"flush_interval": 0.5}})", invalid, nullptr},
        snippet_case{"flush_interval_one", R"({"logger": {"flush_interval": 1}})", {},
                     [](bridge_config & c) { c.logger.flush_interval = std::chrono::seconds(1); }},
        snippet_case{"flush_interval_a_day", R"({"logger": {"flush_interval": 86400}})", {},
                     [](bridge_config & c) { c.logger.flush_interval = std::chrono::seconds(86400); }},
        snippet_case{"flush_interval_past_a_day", R"({"logger": {"flush_interval": 86401}})", invalid, nullptr},
        // Past what the steady clock can add to now: the flush would run back to back.
        snippet_case{"flush_interval_past_the_clock", R"({"logger": {"flush_interval": 9999999999}})", invalid,
                     nullptr},
        snippet_case{"flush_interval_past_signed_64_bits", R"({"logger": {"flush_interval": 9223372036854775808}})",
                     invalid, nullptr},
        snippet_case{"flush_interval_float", R"({"logger": {"flush_interval": 7.99}})", {},
                     [](bridge_config & c) { c.logger.flush_interval = std::chrono::seconds(7); }},
        snippet_case{"flush_interval_negative", R"({"logger": {"flush_interval": -3}})", invalid, nullptr},
        snippet_case{"daemonize_number_refused", R"({"daemonize": 1})", invalid, nullptr},
        snippet_case{"console_string_refused", R"({"logger": {"log_to_console": "true"}})", invalid, nullptr},
        snippet_case{"first_of_twice_given_name", R"({"user": "first", "user": "second"})", {},
                     [](bridge_config & c) { c.user = "first"; }},
        snippet_case{"names_are_case_sensitive", R"({"User": "x", "USER": "y"})", {}, nullptr},
        snippet_case{"embedded_nul_kept", R"({"password": "a\u0000b"})", {},
                     [](bridge_config & c) { c.password = "a\0b"s; }},
        snippet_case{"endpoint_without_port", R"({"listen_on": "127.0.0.1"})", invalid, nullptr},
        snippet_case{"endpoint_not_a_string", R"({"remote_node": 2836})", invalid, nullptr},
        snippet_case{"ipv6_remote_node", R"({"remote_node": "[::1]:2836"})", {},
                     [](bridge_config & c) { c.remote_node = endpoint_of("::1", 2836); }},
        snippet_case{"logger_not_an_object", R"({"logger": [1, 2], "user_credentials_file": "x"})", invalid,
                     nullptr},
        snippet_case{"logger_error_stops_later_members",
                     R"({"user": "u", "logger": {"log_directory": "/l", "log_to_console": 0, "log_to_syslog": true},
                         "cluster_public_key_file": "k"})",
                     invalid,
                     [](bridge_config & c) {
                         // The reader checks user before logger and, inside logger, log_directory
                         // before log_to_console. The 0 given for log_to_console then stops it, so
                         // log_to_syslog and cluster_public_key_file keep their defaults.
                         c.user = "u";
                         c.logger.log_directory = "/l";
                     }},
        snippet_case{"root_array_refused", R"([{"threads": 4}])", invalid, nullptr},
        snippet_case{"root_string_refused", R"("threads")", invalid, nullptr},
        snippet_case{"path_number_refused", R"({"cluster_public_key_file": 1})", invalid, nullptr},
        snippet_case{"allowed_nodes_empty", R"({"allowed_nodes": []})", {}, nullptr},
        snippet_case{"allowed_nodes_not_an_array", R"({"allowed_nodes": "10.0.0.1:1"})", invalid, nullptr},
        snippet_case{"allowed_node_without_port", R"({"allowed_nodes": ["10.0.0.1:1", "10.0.0.2"]})", invalid,
                     [](bridge_config & c) { c.allowed_nodes = {endpoint_of("10.0.0.1", 1), {}}; }}),
    [](const ::testing::TestParamInfo<snippet_case> & info) { return std::string(info.param.name); });

// A refusal names the key, in its section, and what it must hold.
TEST(BridgeConfigRefusal, NamesTheKeyAndWhatItMustHold)
{
    // Each case pairs a refused snippet with the exact reason text filled in through the optional
    // third argument.
    const struct
    {
        std::string json;
        std::string reason;
    } cases[] = {
        {R"({"daemonize": "yes"})", R"("daemonize" must be true or false)"},
        {R"({"doc_root": 1})", R"("doc_root" must be a string)"},
        {R"({"threads": "4"})", R"("threads" must be a number from 1 to 1024)"},
        {R"({"threads": -1})", R"("threads" must be a number from 1 to 1024)"},
        {R"({"threads": 0})", R"("threads" must be a number from 1 to 1024, not 0)"},
        {R"({"threads": 100000})", R"("threads" must be a number from 1 to 1024, not 100000)"},
        {R"({"threads": 1e30})", R"("threads" must be a number from 1 to 1024, not 1e+30)"},
        {R"({"remote_node": 2836})", R"("remote_node" must be a string "address:port")"},
        {R"({"listen_on": "127.0.0.1"})", R"("listen_on" cannot be "127.0.0.1": invalid argument)"},
        {R"({"logger": [1]})", R"("logger" must be an object)"},
        {R"({"logger": {"log_level": 2.0}})", R"("logger"."log_level" must be an integer (0 detailed to 5 panic))"},
        {R"({"logger": {"flush_interval": -3}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400)"},
        {R"({"logger": {"flush_interval": 0}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 0)"},
        {R"({"logger": {"flush_interval": 0.5}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 0.5)"},
        {R"({"logger": {"flush_interval": 86401}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 86401)"},
        {R"({"logger": {"flush_interval": 9223372036854775808}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 9223372036854775808)"},
        {R"({"logger": {"log_directory": false}})", R"("logger"."log_directory" must be a string (a path))"},
        {R"({"user_credentials_file": {}})", R"("user_credentials_file" must be a string (a path))"},
        {R"([1])", "the file must hold a JSON object"},
    };
    // Every case is a document the reader must refuse with invalid. Only the wording of the reason
    // varies.
    for (const auto & c : cases)
    {
        rapidjson::Document document;
        document.Parse(c.json.c_str(), c.json.size());
        ASSERT_FALSE(document.HasParseError()) << c.json;
        bridge_config config;
        std::string reason;
        // A non-null reason pointer makes the reader write the human-readable refusal into it.
        EXPECT_EQ(kvn::www::bridge_config_from_json(document, config, &reason), invalid) << c.json;
        EXPECT_EQ(reason, c.reason) << c.json;
    }
}

// Checks the writer's indented text against the helper's fixed default text, with only doc_root
// set.
TEST(BridgeConfigWriter, DefaultsAsIndentedText)
{
    bridge_config config;
    config.doc_root = "/opt/kvn/share/kvn/www";
    // Any change to the writer's layout, key order or defaults has to be matched in
    // default_config_text.
    EXPECT_EQ(kvn::www::bridge_config_to_pretty_string(config), kvn::test::httpd::default_config_text("/opt/kvn/share/kvn/www"));
}

// Out-of-range values are written as stored bits: the level as a signed byte and the interval as
// an unsigned count.
TEST(BridgeConfigWriter, LevelSignExtendedAndIntervalUnsigned)
{
    bridge_config config;
    // 200 does not fit a signed byte, so it is written as 200 - 256 = -56.
    config.logger.log_level = static_cast<kvn::log::level>(200);
    // -1 second, written unsigned, wraps to 2^64 - 1.
    config.logger.flush_interval = std::chrono::seconds(-1);
    rapidjson::Document d(rapidjson::kObjectType);
    kvn::www::bridge_config_to_json(config, d, d.GetAllocator());
    EXPECT_EQ(d["logger"]["log_level"].GetInt64(), -56);
    EXPECT_EQ(d["logger"]["flush_interval"].GetUint64(), 18446744073709551615ULL);
}

// What the writer produces, the loader reads back to the same record, odd values included.
TEST(BridgeConfigWriter, RoundTripThroughAFile)
{
    // Temporary directory that holds each written file for the length of the test.
    scratch_dir dir;
    // Three records: defaults with only doc_root set, every member set to an edge value, and an
    // odd level of 255 with syslog on.
    std::vector<bridge_config> configs(3);
    configs[0].doc_root = "/srv/www";
    // Blanks and quotes check that the writer escapes strings so the loader reads them back
    // unchanged.
    configs[1].doc_root = "dir with blanks/\"quoted\"";
    configs[1].daemonize = true;
    configs[1].listen_on = endpoint_of("::1", 65535);
    configs[1].threads = kvn::www::max_threads;
    configs[1].remote_node = endpoint_of("10.20.30.40", 1);
    configs[1].user = "user";
    // The s suffix keeps the embedded NUL and the bytes after it, which a plain char pointer would
    // cut off.
    configs[1].password = "secret\0with nul"s;
    configs[1].logger.log_level = static_cast<kvn::log::level>(9);
    configs[1].logger.flush_interval = std::chrono::seconds(1);
    configs[1].logger.log_directory = "/var/log/kvn";
    configs[1].logger.log_to_console = true;
    configs[1].cluster_public_key_file = "/k.pub";
    configs[1].user_credentials_file = "/u.json";
    configs[1].allowed_nodes = {endpoint_of("10.0.0.9", 2836), endpoint_of("fe80::1", 1)};
    // 255 is the stored form of -1, which the service test below says lets everything be logged.
    configs[2].logger.log_level = static_cast<kvn::log::level>(255);
    configs[2].logger.log_to_syslog = true;

    for (const bridge_config & original : configs)
    {
        // Each pass overwrites config.json with the next record's text.
        const auto file = dir.write("config.json", kvn::www::bridge_config_to_pretty_string(original));
        bridge_config read;
        // Non-default starting values prove that the loader overwrites every member from the file
        // rather than leaving what was there.
        read.doc_root = "something else";
        read.threads = 7;
        // load_json_config returns an error code, so a false value means success.
        ASSERT_FALSE(kvn::www::load_json_config(file.string(), read));
        // A level none of the six comes back with its warning, and only that.
        const bool odd_level = static_cast<int>(original.logger.log_level) > 5;
        EXPECT_EQ(read.file_warnings.size(), odd_level ? 1u : 0u);
        // Cleared so that the equality below compares only the settings. The original never has
        // warnings.
        read.file_warnings.clear();
        // On mismatch, prints the read record in the writer's format, which makes the differing
        // member easy to spot.
        EXPECT_EQ(read, original) << kvn::www::bridge_config_to_pretty_string(read);
    }
}

TEST(BridgeConfigFile, ReadsTheWholeFileByteForByte)
{
    scratch_dir dir;
    // A NUL, a high byte, a newline and 100000 more bytes, so a reader that stops early or treats
    // the file as text would fail.
    const std::string content = "x\0y\xff\n"s + std::string(100000, 'z');
    // Starting with an error shows that a successful read clears ec rather than leaving it
    // untouched.
    kvn::error_code ec = kvn::make_generic_error(errc::io_error);
    EXPECT_EQ(kvn::www::read_file_to_string(dir.write("f", content).string(), ec), content);
    EXPECT_FALSE(ec);
}

// Every failing path must give an error code of the expected kind, and a reason worded as in the
// tables below.
TEST(BridgeConfigFile, LoadFailures)
{
    scratch_dir dir;
    struct failure
    {
        const char * name;
        std::filesystem::path path;
        // A predicate rather than one code, because the directory case only requires some error.
        std::function<bool(const kvn::error_code &)> check;
    };
    // An empty file is reported as io_error, not as a JSON syntax error.
    const std::vector<failure> failures = {
        {"missing", dir.path() / "missing.json",
         [](const kvn::error_code & ec) { return ec == errc::no_such_file_or_directory; }},
        {"empty", dir.write("empty.json", ""),
         [](const kvn::error_code & ec) { return ec == kvn::make_generic_error(errc::io_error); }},
        {"not_json", dir.write("bad.json", "{\"threads\": 2,"),
         [](const kvn::error_code & ec) { return ec == invalid; }},
        {"directory", dir.path(), [](const kvn::error_code & ec) { return static_cast<bool>(ec); }},
        {"wrong_kind", dir.write("kind.json", R"({"doc_root": "d", "daemonize": "yes"})"),
         [](const kvn::error_code & ec) { return ec == invalid; }},
    };
    for (const auto & f : failures)
    {
        bridge_config config;
        const kvn::error_code ec = kvn::www::load_json_config(f.path.string(), config);
        // The message is printed so that a failing case shows which error it got.
        EXPECT_TRUE(f.check(ec)) << f.name << ": " << ec.message();
    }

    // The reasons, as the user reads them; a syntax error by its line and column (in characters).
    const struct
    {
        // Content of the file that is written before each load. For example, "{\"threads\": 2," is
        // 14 characters long, so column 15 is one past its end, where a member name was due. In
        // the user cases, columns count characters rather than bytes, which is why they have
        // escaped non-ASCII bytes before the error.
        std::string content;
        std::string reason;
    } reasons[] = {
        {"", "the file is empty"},
        {"{\"threads\": 2,", "line 1, column 15: Missing a name for object member."},
        {"{\n  \"user\": \"\xc3\xa9t\xc3\xa9\"\n  \"password\": \"p\"\n}",
         "line 3, column 3: Missing a comma or '}' after an object member."},
        {"{\"user\": \"\xc3\xa9\" \"x\": 1}", "line 1, column 14: Missing a comma or '}' after an object member."},
        {"{\"doc_root\": \"d\", \"daemonize\": \"yes\"}", "\"daemonize\" must be true or false"},
    };
    // Every pass reuses reason.json, so each file replaces the one before.
    for (const auto & r : reasons)
    {
        bridge_config config;
        std::string reason;
        // EXPECT_TRUE because a failed load returns a set error code.
        EXPECT_TRUE(kvn::www::load_json_config(dir.write("reason.json", r.content).string(), config, &reason));
        EXPECT_EQ(reason, r.reason) << r.content;
    }
    // A path that names no regular file, in words (a directory was read as a file of its size).
    const struct
    {
        // Fields: the path to load, the reason expected in words, and the errno value the returned
        // code must carry.
        std::filesystem::path path;
        std::string reason;
        int value;
    } not_files[] = {
        {dir.path() / "missing.json", std::strerror(ENOENT), ENOENT},
        {dir.path(), "is a directory", EISDIR},
        {"/dev/null", "not a regular file", EINVAL},
        // Which open() refuses ("No such device or address").
        {dir.path() / "asock", "not a regular file", EINVAL},
    };
    // The socket has to exist before the loop, so that the asock case reaches open() and not the
    // missing-file check.
    kvn::testing::make_socket_file(dir.path() / "asock");
    for (const auto & n : not_files)
    {
        std::string reason;
        bridge_config config;
        // value() compares the raw number, so a directory must yield EISDIR, and /dev/null and the
        // socket must yield EINVAL.
        EXPECT_EQ(kvn::www::load_json_config(n.path.string(), config, &reason).value(), n.value) << n.path;
        EXPECT_EQ(reason, n.reason) << n.path;
    }

    // Read straight, a missing file gives an empty string and sets ec, with no exception thrown.
    kvn::error_code ec;
    EXPECT_EQ(kvn::www::read_file_to_string((dir.path() / "missing.json").string(), ec), "");
    EXPECT_EQ(ec, errc::no_such_file_or_directory);
}

// Fixture giving each test a private scratch directory, and a helper that writes the JSON under
// test into it.
class ServiceConfig : public ::testing::Test
{
protected:
    // Always the same file name, so each call replaces the previous case's file and returns its
    // path.
    std::string write(const std::string & json) { return _dir.write("service.json", json).string(); }
    scratch_dir _dir;
};

// The service loader overrides the file: daemonize is forced on and console logging off. Syslog
// and threads keep the file's values.
TEST_F(ServiceConfig, ForcesDaemonizeAndNoConsole)
{
    const auto config = kvn::www::load_service_config(
        write(R"({"daemonize": false, "threads": 3, "logger": {"log_to_console": true, "log_to_syslog": true}})"));
    EXPECT_TRUE(config.daemonize);
    EXPECT_FALSE(config.logger.log_to_console);
    EXPECT_TRUE(config.logger.log_to_syslog);
    EXPECT_EQ(config.threads, 3);
    // The service loader leaves doc_root empty when the file gives none.
    EXPECT_EQ(config.doc_root, ""); // the service computes no document root
}

// Two levels of directory that do not exist yet, so the loader must create the missing parents
// too.
TEST_F(ServiceConfig, CreatesTheLogDirectory)
{
    const auto logs = _dir.path() / "logs" / "kvn";
    const auto config =
        kvn::www::load_service_config(write(R"({"logger": {"log_directory": ")" + logs.string() + R"("}})"));
    EXPECT_EQ(config.logger.log_directory, logs.string());
    // The directory exists after loading, so creating it is part of load_service_config.
    EXPECT_TRUE(std::filesystem::is_directory(logs));
}

// Everything the service runs with comes from its file: each refusal is the file's, in one line
// that is thrown (for the event log) and written to standard error (the service's output file).
TEST_F(ServiceConfig, RefusalsAreTheFilesAndGoToStandardError)
{
    // A plain file used as a directory in the paths below, which gives a "not a directory"
    // failure.
    const std::string blocker = _dir.write("plain-file", "x").string();
    // Built to match the path that write() returns, so that the expected messages can name it.
    const std::string file = _dir.path().string() + "/service.json";
    const struct
    {
        std::string json;
        // Includes checks made across members after reading, such as a user given without a
        // password.
        std::string why; // after "Invalid configuration file <path>: "
    } cases[] = {
        {"{\"threads\": ", "line 1, column 13: Invalid value."},
        {"", "the file is empty"},
        {R"({"threads": 0})", R"("threads" must be a number from 1 to 1024, not 0)"},
        {R"({"threads": 65536})", R"("threads" must be a number from 1 to 1024, not 65536)"},
        {R"({"logger": {"flush_interval": 0}})",
         R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 0)"},
        {R"({"logger": {"log_directory": ")" + blocker + R"(/sub"}})",
         "Invalid log file path " + blocker + "/sub: not a directory"},
        {R"({"doc_root": ")" + blocker + R"("})", "cannot serve the document root " + blocker + ": not a directory"},
        {R"({"user": "admin"})",
         "a user is set without a password: authentication needs both --user and --password (\"user\" and "
         "\"password\" in a configuration file), or neither"},
        {R"({"cluster_public_key_file": "/k.pub"})",
         "the cluster public key file and the user credentials file must be given together"},
        {R"({"user_credentials_file": "/u.json"})",
         "the cluster public key file and the user credentials file must be given together"},
    };
    // Each case must both throw and print. Both carry the same line, with a newline added on
    // standard error.
    for (const auto & c : cases)
    {
        // 65536 is refused in its own digits: had it been cut to 16 bits it would read as 0.
        const std::string line = "Invalid configuration file " + file + ": " + c.why;
        ::testing::internal::CaptureStderr();
        try
        {
            kvn::www::load_service_config(write(c.json));
            // Reached only when load_service_config returns normally, which counts as a failure.
            ADD_FAILURE() << c.json << " was accepted";
        }
        catch (const kvn::www::startup_error & e)
        {
            EXPECT_EQ(e.what(), line) << c.json;
        }
        // The capture starts before the load, so whatever was printed before the throw is
        // included.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n") << c.json;
    }

    ::testing::internal::CaptureStderr();
    // A missing file has no JSON to blame, so the line ends with the system's text for ENOENT.
    const std::string missing = _dir.path().string() + "/missing.json";
    EXPECT_THROW(kvn::www::load_service_config(missing), kvn::www::startup_error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Invalid configuration file " + missing + ": " + std::strerror(ENOENT) + "\n");
}

// Keys the reader does not know are still ignored, and named; so is a log level none of the six.
TEST_F(ServiceConfig, IgnoredKeysAndOddLevelsAreWarnedOf)
{
    // Each case lists its warnings in order, after the fixed prefix. An empty list means the file
    // loads silently.
    const struct
    {
        std::string json;
        // A level's warning gives the byte actually used. 127 and 9 log nothing, while 128 and -1,
        // read as signed bytes, fall below detailed and let everything through.
        std::vector<std::string> warnings; // after "configuration file <path>: "
    } cases[] = {
        {R"({"threads": 2, "logger": {"log_level": 2}})", {}},
        {R"({"listen_onn": "127.0.0.1:9", "Threads": 4, "logger": {"colour": true, "log_level": 9}})",
         {R"(unknown key "listen_onn" is ignored)", R"(unknown key "Threads" is ignored)",
          R"(unknown key "logger"."colour" is ignored)",
          R"("logger"."log_level" 9 is not a level (0 detailed to 5 panic): nothing will be logged)"}},
        {R"({"logger": {"log_level": 258}})",
         {R"("logger"."log_level" 258 is not a level (0 detailed to 5 panic): its low 8 bits, 2 (info), are used)"}},
        // Levels compare as signed bytes: 255 is -1, below detailed, so everything passes.
        {R"({"logger": {"log_level": -1}})",
         {R"("logger"."log_level" -1 is not a level (0 detailed to 5 panic): its low 8 bits, 255, count as -1, )"
          R"(below detailed: everything will be logged)"}},
        {R"({"logger": {"log_level": 128}})",
         {R"("logger"."log_level" 128 is not a level (0 detailed to 5 panic): its low 8 bits, 128, count as -128, )"
          R"(below detailed: everything will be logged)"}},
        {R"({"logger": {"log_level": 127}})",
         {R"("logger"."log_level" 127 is not a level (0 detailed to 5 panic): nothing will be logged)"}},
        // A key given twice is read once, the first; an unknown one is named once however often.
        {R"({"user": "a", "x": 1, "user": "b", "password": "p", "x": 2, "user": "c",
             "logger": {"log_level": 2, "log_level": 3}})",
         {R"(unknown key "x" is ignored)", R"(key "user" is given more than once: only the first is used)",
          R"(key "logger"."log_level" is given more than once: only the first is used)"}},
    };
    for (const auto & c : cases)
    {
        // Written before the capture starts, so the expected text can name the exact path.
        const std::string path = write(c.json);
        std::vector<std::string> expected;
        std::string shown;
        for (const auto & w : c.warnings)
        {
            // Warnings kept in the record have no "warning: " prefix and no newline. Those two
            // appear only on standard error.
            expected.push_back("configuration file " + path + ": " + w);
            shown += "warning: configuration file " + path + ": " + w + "\n";
        }
        ::testing::internal::CaptureStderr();
        // A load that only warns returns the record rather than throwing.
        const bridge_config config = kvn::www::load_service_config(path);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), shown) << c.json;
        // The record keeps the warnings in the order they were printed, for the caller to use
        // later.
        EXPECT_EQ(config.file_warnings, expected) << c.json;
    }
}

} // namespace
