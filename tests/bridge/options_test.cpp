/*
 * Tests for how the bridge daemon reads its options, at three levels. The thread_count validator
 * and the path helpers are called directly. read_configuration runs in process over built argument
 * vectors, with a scratch directory as the program's home. The kvn_httpd executable runs as a
 * child through run_httpd, which gives its exit status, standard output and standard error. Most
 * tests walk a table of cases and attach the case's text to each expectation, so one bad case does
 * not hide the others.
 */
#include "kvn/www/options.hpp"

#include "httpd_process.hpp"

#include "kvn/network/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvn::test::httpd::exited_with;
using kvn::test::httpd::run_httpd;
using kvn::test::httpd::scratch_dir;
using kvn::www::bridge_config;

// Each text is paired with the value it must give, or with nullopt where validate must throw
// invalid_option_value. "65535" is the largest accepted value and "65536" is one past 16 bits;
// signs, spaces, the empty text, suffixes and fractions are all refused.
TEST(ThreadsOption, DecimalDigitsFitting16Bits)
{
    const struct
    {
        const char * text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"0004", 4}, {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt},
        {"+1", std::nullopt}, {"", std::nullopt}, {"1x", std::nullopt}, {" 1", std::nullopt}, {"1.5", std::nullopt},
    };
    for (const auto & c : cases)
    {
        // Starts empty; on success validate stores the parsed thread_count in it.
        boost::any v;
        try
        {
            // The typed null pointer only picks the thread_count overload of validate, as
            // Boost.Program_options does for user types.
            kvn::www::validate(v, {c.text}, static_cast<kvn::www::thread_count *>(nullptr), 0);
            // ASSERT rather than EXPECT: if a text meant to be refused is accepted, the case stops
            // here, before the next line dereferences an empty optional.
            ASSERT_TRUE(c.value) << c.text << " was accepted";
            EXPECT_EQ(boost::any_cast<kvn::www::thread_count>(v).value, *c.value) << c.text;
        }
        catch (const boost::program_options::invalid_option_value &)
        {
            // Reaching this catch means a refusal, which is right only for the nullopt cases. Any
            // other exception type escapes the loop and fails the test.
            EXPECT_FALSE(c.value) << c.text << " was refused";
        }
    }
}

TEST(DocumentRoot, InstalledLayoutFirstThenBesideTheProgram)
{
    scratch_dir dir;
    // The program file itself is never created; only its bin directory is.
    const fs::path program = dir.path() / "bin" / "kvn_httpd";
    fs::create_directories(program.parent_path());
    EXPECT_EQ(kvn::www::default_doc_root(program.string()), (dir.path() / "bin" / "www").string());

    // Once <dir>/share/kvn/www exists, it is preferred over the directory beside the program.
    fs::create_directories(dir.path() / "share" / "kvn" / "www");
    EXPECT_EQ(kvn::www::default_doc_root(program.string()), (dir.path() / "share" / "kvn" / "www").string());
}

TEST(ProgramPath, RelativeMadeAbsoluteAndBareNameIsTheExecutable)
{
    // A path with a slash but no leading slash is resolved against the current working directory.
    EXPECT_EQ(kvn::www::program_path_of("bin/kvn_httpd"), boost::filesystem::path(fs::current_path().string()) / "bin/kvn_httpd");
    EXPECT_EQ(kvn::www::program_path_of("/opt/kvn/bin/kvn_httpd"), "/opt/kvn/bin/kvn_httpd");
    // A bare name is expected to resolve to the running executable, the target of /proc/self/exe,
    // which here is the test binary.
    EXPECT_EQ(kvn::www::program_path_of("kvn_httpd").string(), fs::read_symlink("/proc/self/exe").string());
}

// read_configuration over argument lists, in process: the final record, or the exception's text.
class ReadConfiguration : public ::testing::Test
{
protected:
    // _program points at a file under bin that need not exist, so default_doc_root resolves within
    // the scratch directory.
    ReadConfiguration() : _program((_dir.path() / "bin" / "kvn_httpd").string())
    {
        fs::create_directories(_dir.path() / "bin");
    }

    // Runs with the program at <dir>/bin/kvn_httpd; "{dir}" in an argument stands for the directory.
    bridge_config read(std::vector<std::string> arguments)
    {
        // argv[0] is the program path, as in a real launch.
        std::vector<std::string> all{_program};
        for (auto & a : arguments)
        {
            // Only the first "{dir}" in each argument is replaced; "{dir}/logs/a" becomes
            // "<dir>/logs/a". The vector is taken by value, so the caller's strings stay
            // unchanged.
            if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, _dir.path().string());
            all.push_back(a);
        }
        // The pointers point into all, which must outlive the call; both vectors are local to this
        // function.
        std::vector<const char *> argv;
        for (const auto & a : all) argv.push_back(a.c_str());
        bridge_config final;
        // A fresh holder is made for each read and kept after it returns, so a test can inspect
        // the configuration of the last read. The previous holder is dropped.
        _holder = std::make_unique<kvn::www::bridge_options>();
        kvn::www::read_configuration(final, *_holder, static_cast<int>(argv.size()), argv.data());
        return final;
    }

    // Gives the exception's text, or the marker "(accepted)" when read returns normally.
    std::string failure(std::vector<std::string> arguments)
    {
        try
        {
            read(std::move(arguments));
        }
        catch (const std::exception & e)
        {
            return e.what();
        }
        return "(accepted)";
    }

    std::string write(const std::string & name, const std::string & json) { return _dir.write(name, json).string(); }

    scratch_dir _dir;
    std::string _program;
    std::unique_ptr<kvn::www::bridge_options> _holder;
};

// Argument lists that each change one thing: the whole final record, and the console setting that
// gen-config shows (the file's or the default, before daemonizing turns it off).
TEST_F(ReadConfiguration, FinalRecords)
{
    // This directory does not exist yet; the "log directory" case must create it, as checked after
    // the loop.
    const fs::path logs = _dir.path() / "logs" / "a";
    const struct
    {
        const char * what;
        std::vector<std::string> arguments;
        std::function<void(bridge_config &)> change; // from the defaults with the default root, console on
        // What the holder's configuration reports for console logging, which can differ from the
        // final record.
        bool shown_console;
    } cases[] = {
        {"no arguments", {}, nullptr, false},
        {"empty root in the file gets the default", {"--config", write("root.json", R"({"doc_root": ""})")}, nullptr,
         false},
        {"daemonizing turns console logging off",
         {"--config", write("daemon.json", R"({"daemonize": true, "logger": {"log_to_console": true}})")},
         [](bridge_config & c) {
             // The file asks for console logging, yet the final record has it off because of
             // daemonizing. shown_console is true for this case, since the holder keeps the file's
             // setting.
             c.daemonize = true;
             c.logger.log_to_console = false;
         },
         true},
        {"log directory", {"-l", "{dir}/logs/a"},
         [&](bridge_config & c) { c.logger.log_directory = logs.string(); }, false},
    };
    for (const auto & c : cases)
    {
        // The baseline is a default bridge_config with the root beside the program and console
        // logging on, because nothing daemonizes.
        bridge_config expected;
        expected.doc_root = (_dir.path() / "bin" / "www").string();
        expected.logger.log_to_console = true; // not daemonised
        if (c.change) c.change(expected);
        // The whole record is compared with operator==, so any field changed unexpectedly fails
        // the case.
        EXPECT_EQ(read(c.arguments), expected) << c.what;
        EXPECT_EQ(_holder->configuration().logger.log_to_console, c.shown_console) << c.what;
    }
    EXPECT_TRUE(fs::is_directory(logs)); // created

    const bridge_config defaults = read({});
    EXPECT_EQ(kvn::network::endpoint_to_string(defaults.listen_on), "127.0.0.1:8080");
    EXPECT_EQ(kvn::network::endpoint_to_string(defaults.remote_node), "127.0.0.1:2836");
    EXPECT_EQ(defaults.threads, 1);
}

TEST_F(ReadConfiguration, CommandLineOverridesTheFileWhichOverridesTheDefaults)
{
    const std::string file = write("c.json", R"({"threads": 2, "remote_node": "10.0.0.2:2900", "user": "file-user",
        "doc_root": "/from/file", "logger": {"log_level": 4, "flush_interval": 0}})");

    const bridge_config from_file = read({"--config", file});
    EXPECT_EQ(from_file.threads, 2);
    EXPECT_EQ(kvn::network::endpoint_to_string(from_file.remote_node), "10.0.0.2:2900");
    EXPECT_EQ(from_file.user, "file-user");
    EXPECT_EQ(from_file.doc_root, "/from/file");
    EXPECT_EQ(from_file.logger.log_level, kvn::log::level::error);
    EXPECT_EQ(from_file.logger.flush_interval.count(), 0); // the file may set 0, the option may not

    // Mixed forms: short -c, an attached "--user=cli", an attached short value "-r/cli/root", and
    // a bracketed IPv6 address.
    const bridge_config both = read({"-c", file, "--threads", "4", "--user=cli", "-a", "[::1]:9090", "--log-level",
                                     "debug", "-r/cli/root"});
    EXPECT_EQ(both.threads, 4);
    EXPECT_EQ(both.user, "cli");
    EXPECT_EQ(kvn::network::endpoint_to_string(both.listen_on), "[::1]:9090");
    // remote_node is not on the command line, so the file's value survives.
    EXPECT_EQ(kvn::network::endpoint_to_string(both.remote_node), "10.0.0.2:2900");
    EXPECT_EQ(both.logger.log_level, kvn::log::level::debug);
    EXPECT_EQ(both.doc_root, "/cli/root");

    // "--thr" is accepted as an abbreviation of --threads, and "-t7" attaches the value to the
    // short option.
    EXPECT_EQ(read({"--thr", "5"}).threads, 5); // an unambiguous prefix
    EXPECT_EQ(read({"-t7"}).threads, 7);
}

TEST_F(ReadConfiguration, AllowedNodesRepeatAndReplaceTheFilesList)
{
    const std::string file = write("a.json", R"({"allowed_nodes": ["10.0.0.3:1", "10.0.0.4:2"]})");
    const auto texts = [](const bridge_config & c) {
        std::vector<std::string> out;
        for (const auto & e : c.allowed_nodes) out.push_back(kvn::network::endpoint_to_string(e));
        return out;
    };
    EXPECT_TRUE(read({}).allowed_nodes.empty());
    EXPECT_EQ(texts(read({"-c", file})), (std::vector<std::string>{"10.0.0.3:1", "10.0.0.4:2"}));
    // Command-line nodes replace the file's list, keeping their order, rather than being added to
    // it.
    EXPECT_EQ(texts(read({"-c", file, "--allowed-node", "[::1]:7", "--allowed-node=10.0.0.5:2836"})),
              (std::vector<std::string>{"[::1]:7", "10.0.0.5:2836"}));
    // A node without a port and the option without a value are both refused.
    for (const char * bad : {"--allowed-node=10.0.0.5", "--allowed-node"}) EXPECT_NE(failure({bad}), "(accepted)") << bad;
}

TEST_F(ReadConfiguration, Refusals)
{
    // A regular file, so no log directory can be created below it.
    const std::string blocker = write("plain", "x");
    const std::string key = "the cluster public key file and the user credentials file must be given together";
    EXPECT_EQ(failure({"--threads", "0"}), "invalid threads count");
    // The threads check still fails when --help is also given; help does not skip validation.
    EXPECT_EQ(failure({"--threads", "0", "--help"}), "invalid threads count");
    // A count over 16 bits in the file gets the same message as 0 on the command line.
    EXPECT_EQ(failure({"--config", write("t.json", R"({"threads": 65536})")}), "invalid threads count");
    EXPECT_EQ(failure({"-l", blocker + "/sub"}), "Invalid log file path");
    EXPECT_EQ(failure({"--cluster-public-key-file", "/k.pub"}), key);
    EXPECT_EQ(failure({"--user-credentials-file", "/u.json"}), key);
    // Giving one of the pair only in the file is refused too.
    EXPECT_EQ(failure({"--config", write("k.json", R"({"cluster_public_key_file": "/k.pub"})")}), key);
    // With both files given, reading succeeds and the thread count keeps its default of 1.
    EXPECT_EQ(read({"--cluster-public-key-file", "/k.pub", "--user-credentials-file", "/u.json"}).threads, 1);

    // Errors of the command line come from the first pass, before the file is read.
    EXPECT_NE(failure({"--config", "{dir}/missing.json", "--bogus"}).find("unrecognised option '--bogus'"),
              std::string::npos);
    EXPECT_NE(failure({"positional"}).find("too many positional options"), std::string::npos);
    // A single-valued option given twice is refused.
    EXPECT_NE(failure({"--threads", "1", "--threads", "2"}).find("cannot be specified more than once"),
              std::string::npos);
    // Each is refused: an uppercase level, a zero flush interval, counts outside 1..65535, an
    // address without a port, --node without a value, and a value for the --gen-config flag.
    for (const char * bad : {"--log-level=INFO", "--log-flush-interval=0", "--threads=-1", "--threads=65536",
                             "--address=127.0.0.1", "--node", "--gen-config=1"})
    {
        EXPECT_NE(failure({bad}), "(accepted)") << bad;
    }
}

// kvn_httpd itself, over argument tables: exit code, standard output and standard error.
class HttpdProgram : public ::testing::Test
{
protected:
    std::string write(const std::string & name, const std::string & json) { return _dir.write(name, json).string(); }
    // The root the daemon computes for its own location, KVN_HTTPD_PATH, which the expected
    // gen-config text contains.
    static std::string doc_root() { return kvn::www::default_doc_root(KVN_HTTPD_PATH); }
    scratch_dir _dir;
};

TEST_F(HttpdProgram, InformationalOptions)
{
    const std::string banner_start = "kelvarin http daemon version ";

    // --version takes precedence over --help and --gen-config: only the banner is printed, with no
    // option list.
    const auto version = run_httpd({"--version", "--help", "--gen-config"});
    EXPECT_TRUE(exited_with(version.status, 0));
    EXPECT_EQ(version.out.rfind(banner_start, 0), 0u) << version.out;
    EXPECT_EQ(version.out.find("Allowed options"), std::string::npos) << version.out;
    EXPECT_EQ(version.err, "");

    // --help takes precedence over --gen-config. The user value shows up as the displayed default,
    // but the password given must not.
    const auto help = run_httpd({"-h", "--gen-config", "--password", "s3cr3t-value", "--user", "bob"});
    EXPECT_TRUE(exited_with(help.status, 0));
    EXPECT_EQ(help.out.rfind(banner_start, 0), 0u) << help.out;
    for (const char * expected : {"\n\nAllowed options:\n", "\nGeneral:\n", "  -h [ --help ]", "--gen-config",
                                  "\nNetworking:\n", "\nBridge:\n", "\nLogging options:\n", "\nPerformance:\n",
                                  "\nsecurity:\n", "--user arg (=bob)", "--log-flush-interval arg (=3 s)",
                                  "--log-level arg (=info)", "-r [ --root ] arg (=", "--allowed-node arg"})
    {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
    // Checks that the password value is absent from everything printed.
    EXPECT_EQ(help.out.find("s3cr3t-value"), std::string::npos) << "the password reached the help text";
    EXPECT_EQ(help.out.find("\"doc_root\""), std::string::npos) << "gen-config answered after help";
    EXPECT_EQ(help.err, "");
}

TEST_F(HttpdProgram, GenConfigPrintsTheConfigurationInForce)
{
    // The helper's default text plus the newline the program ends its output with.
    const std::string expected_defaults = kvn::test::httpd::default_config_text(doc_root()) + "\n";
    const auto defaults = run_httpd({"--gen-config"});
    EXPECT_TRUE(exited_with(defaults.status, 0));
    EXPECT_EQ(defaults.out, expected_defaults);
    EXPECT_EQ(defaults.err, "");

    // The file's values, then the command line's; the password is written as the file would hold it.
    const std::string file = write("c.json", R"({"threads": 2, "user": "u", "password": "p",
        "logger": {"log_to_console": true, "log_level": 9}, "doc_root": ""})");
    const auto loaded = run_httpd({"--gen-config", "--config", file, "--threads", "4", "--node", "[::1]:3000"});
    EXPECT_TRUE(exited_with(loaded.status, 0)) << loaded.err;
    // The file's empty doc_root comes back as the default root, and --threads 4 overrides the
    // file's 2. The file's log_level 9 and console setting pass through as written.
    for (const std::string & expected :
         {"\"doc_root\": \"" + doc_root() + "\",", std::string("\"threads\": 4,"), std::string("\"user\": \"u\","),
          std::string("\"password\": \"p\","), std::string("\"remote_node\": \"[::1]:3000\","),
          std::string("\"log_level\": 9,"), std::string("\"log_to_console\": true,")})
    {
        EXPECT_NE(loaded.out.find(expected), std::string::npos) << expected << "\n" << loaded.out;
    }

    // What gen-config writes is a configuration file the program takes back.
    const std::string round = write("round.json", loaded.out);
    // Feeding the printed configuration back in must reproduce it byte for byte.
    EXPECT_EQ(run_httpd({"--gen-config", "-c", round}).out, loaded.out);
}

TEST_F(HttpdProgram, FailuresAndTheirExitCodes)
{
    const std::string missing = (_dir.path() / "missing.json").string();
    // Cut-off JSON; the next file is well formed but has a number where a boolean belongs.
    const std::string broken = write("broken.json", "{\"threads\": ");
    const std::string wrong_kind = write("kind.json", R"({"daemonize": 1})");
    const std::string daemon = write("daemon.json", R"({"daemonize": true})");
    const std::string blocker = write("plain", "x");
    // Both the broken file and the wrong-kind file are expected to report this errno text.
    const std::string invalid_text = std::strerror(EINVAL);

    const struct
    {
        std::vector<std::string> arguments;
        std::string err; // exact, or a prefix when it ends with '*'
    } cases[] = {
        {{"--bogus"}, "Invalid command line: unrecognised option '--bogus'\n"},
        {{"extra"}, "Invalid command line: too many positional options have been specified on the command line\n"},
        {{"--threads", "0"}, "Invalid command line: invalid threads count\n"},
        {{"--threads", "0", "--help"}, "Invalid command line: invalid threads count\n"},
        {{"--threads", "70000"}, "Invalid command line: *"},
        {{"--log-level", "INFO"}, "Invalid command line: *"},
        {{"--log-flush-interval", "0"}, "Invalid command line: *"},
        {{"--address", "nocolon"}, "Invalid command line: *"},
        {{"--config", missing},
         "Invalid configuration file " + missing + ": " + std::strerror(ENOENT)
             + "\nInvalid command line: invalid configuration file\n"},
        {{"--config", broken},
         "Invalid configuration file " + broken + ": " + invalid_text
             + "\nInvalid command line: invalid configuration file\n"},
        {{"-c", wrong_kind},
         "Invalid configuration file " + wrong_kind + ": " + invalid_text
             + "\nInvalid command line: invalid configuration file\n"},
        {{"-l", blocker + "/logs"}, "Invalid command line: Invalid log file path\n"},
        {{"--cluster-public-key-file", "/k.pub"},
         "Invalid command line: the cluster public key file and the user credentials file must be given together\n"},
        {{"--user-credentials-file", "/u.json"},
         "Invalid command line: the cluster public key file and the user credentials file must be given together\n"},
        {{"--config", daemon}, "Could not daemonize"},
    };
    // Every case must exit with status 1 and print nothing to standard output.
    for (const auto & c : cases)
    {
        const auto r = run_httpd(c.arguments);
        // Only the first argument labels the failure; every case has at least one argument.
        const std::string shown = c.arguments.front();
        EXPECT_TRUE(exited_with(r.status, 1)) << shown << " status " << r.status;
        EXPECT_EQ(r.out, "") << shown;
        if (!c.err.empty() && c.err.back() == '*')
        {
            const std::string prefix = c.err.substr(0, c.err.size() - 1);
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << shown << ": " << r.err;
            // For prefix cases, the only newline must be the last character, so the message is
            // exactly one line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
        }
        else
        {
            // Exact match; the daemonize case expects "Could not daemonize" with no trailing
            // newline.
            EXPECT_EQ(r.err, c.err) << shown;
        }
    }
}

} // namespace
