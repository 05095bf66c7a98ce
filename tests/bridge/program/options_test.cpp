/*
 * Tests kvn_httpd's option handling at two levels: in process, by calling validate,
 * default_doc_root, program_path_of, read_configuration, check_document_root and
 * hide_secret_arguments directly; and as a child process, through run_httpd and httpd_process, by
 * checking its exit status, standard output and standard error. The ReadConfiguration fixture
 * builds an argv whose argv[0] lies in a scratch bin directory. It hands that argv to
 * read_configuration together with a fresh bridge_options kept in _holder, so a test can then ask
 * the holder for the shown configuration or pass it to later checks. The HttpdProgram fixture
 * writes JSON configuration files into a scratch directory and runs the built program at
 * KVN_HTTPD_PATH. Most tests are tables looped over, with each failure message naming its row.
 */
#include "kvn/www/program/options.hpp"

#include "../http_test_client.hpp"
#include "httpd_process.hpp"
#include "../../shared/address_space.hpp"
#include "../../shared/file_size_limit.hpp"
#include "../../shared/sanitizers.hpp"
#include "../../shared/socket_file.hpp"

#include "kvn/network/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Each row pairs a --threads text with the count validate must produce, or with nullopt where it
// must throw a program_options error. The rows fix the rules: plain decimal digits from 0 to 1024,
// leading zeros allowed ("0004" gives 4). Signs, spaces, fractions, trailing letters, the empty
// text and anything past 1024, including values beyond 16 bits, are refused.
TEST(ThreadsOption, DecimalDigitsFitting16Bits)
{
    const struct
    {
        const char * text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"0004", 4}, {"1024", 1024}, {"1025", std::nullopt}, {"40000", std::nullopt},
        {"65536", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"-1", std::nullopt},
        {"+1", std::nullopt}, {"", std::nullopt}, {"1x", std::nullopt}, {" 1", std::nullopt}, {"1.5", std::nullopt},
    };
    for (const auto & c : cases)
    {
        boost::any v;
        try
        {
            // The null thread_count pointer carries no data; it only selects the validate overload
            // for that type, as program_options itself does. {c.text} is the one-element token
            // list.
            kvn::www::validate(v, {c.text}, static_cast<kvn::www::thread_count *>(nullptr), 0);
            // A text that was accepted must have a value in the table; ASSERT stops the test at
            // the first wrongly accepted text rather than dereferencing an empty optional below.
            ASSERT_TRUE(c.value) << c.text << " was accepted";
            EXPECT_EQ(boost::any_cast<kvn::www::thread_count>(v).value, *c.value) << c.text;
        }
        catch (const boost::program_options::error &)
        {
            // A throw is right only for rows without a value. Validate accepts "0" here; the
            // read_configuration tests below show that "--threads 0" is refused later, as "invalid
            // threads count".
            EXPECT_FALSE(c.value) << c.text << " was refused";
        }
    }
}

// For <dir>/bin/kvn_httpd, default_doc_root first answers <dir>/bin/www, even though that
// directory does not exist. Once <dir>/share/kvn/www exists, that installed layout wins over the
// directory beside the program.
TEST(DocumentRoot, InstalledLayoutFirstThenBesideTheProgram)
{
    scratch_dir dir;
    const fs::path program = dir.path() / "bin" / "kvn_httpd";
    fs::create_directories(program.parent_path());
    EXPECT_EQ(kvn::www::default_doc_root(program.string()), (dir.path() / "bin" / "www").string());

    fs::create_directories(dir.path() / "share" / "kvn" / "www");
    EXPECT_EQ(kvn::www::default_doc_root(program.string()), (dir.path() / "share" / "kvn" / "www").string());
}

// The running file, whatever name the program was started by.
TEST(ProgramPath, IsTheRunningFileWhateverItWasCalled)
{
    // /proc/self/exe is this test binary, so program_path_of must ignore the argv[0] text:
    // relative, absolute, bare name, empty and null all give that same file.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char * argv0 :
         {"bin/kvn_httpd", "/opt/kvn/bin/kvn_httpd", "kvn_httpd", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(kvn::www::program_path_of(argv0).string(), self) << (argv0 ? argv0 : "(null)");
}

// The running program's default root, in process: the test program's.
std::string own_default_root()
{
    // The expected doc_root wherever read_configuration falls back to its default, since that
    // default follows the running test program and not the argv[0] that the fixture passes.
    return kvn::www::default_doc_root(fs::read_symlink("/proc/self/exe").string());
}

// read_configuration over argument lists, in process: the final record, or the exception's text.
class ReadConfiguration : public ::testing::Test
{
protected:
    // _program can be built from _dir in the initializer list because _dir is declared first and
    // so is constructed first. The bin directory is then created so that argv[0]'s parent exists.
    ReadConfiguration() : _program((_dir.path() / "bin" / "kvn_httpd").string())
    {
        fs::create_directories(_dir.path() / "bin");
    }

    // Runs with argv[0] <dir>/bin/kvn_httpd (the default root is still the running program's);
    // "{dir}" in an argument stands for the directory.
    bridge_config read(std::vector<std::string> arguments)
    {
        // argv[0] comes first, as a program receives it, followed by the test's arguments in
        // order.
        std::vector<std::string> all{_program};
        for (auto & a : arguments)
        {
            // Only the first "{dir}" in each argument is replaced; 5 is the length of "{dir}". The
            // arguments are taken by value, so editing them in place touches no caller data.
            if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, _dir.path().string());
            all.push_back(a);
        }
        // These pointers point into `all`, which lives until the function returns, past the
        // read_configuration call that uses them.
        std::vector<const char *> argv;
        for (const auto & a : all) argv.push_back(a.c_str());
        // Each call creates a new bridge_options and drops the old one, so after a read _holder
        // reflects only the last argument list. Tests query it with configuration() or pass it to
        // check_document_root.
        bridge_config final;
        _holder = std::make_unique<kvn::www::bridge_options>();
        kvn::www::read_configuration(final, *_holder, static_cast<int>(argv.size()), argv.data());
        return final;
    }

    // Turns any std::exception from read into its message. "(accepted)" marks an argument list
    // that read took without throwing, and the tables compare against that text.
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

    // Writes the JSON into the scratch directory and returns the file's path as text, ready to
    // follow "--config".
    std::string write(const std::string & name, const std::string & json) { return _dir.write(name, json).string(); }

    scratch_dir _dir;
    std::string _program;
    std::unique_ptr<kvn::www::bridge_options> _holder;
};

// Argument lists that each change one thing: the whole final record, and the console setting that
// gen-config shows (the file's or the default, before daemonizing turns it off).
TEST_F(ReadConfiguration, FinalRecords)
{
    // The directory the log-directory row names. It does not exist beforehand; the check after the
    // loop shows that reading the configuration creates it.
    const fs::path logs = _dir.path() / "logs" / "a";
    const struct
    {
        const char * what;
        std::vector<std::string> arguments;
        // change edits the baseline built in the loop into the expected record, and a null change
        // means the baseline is expected unchanged. shown_console is what
        // bridge_options::configuration reports for log_to_console.
        std::function<void(bridge_config &)> change; // from the defaults with the default root, console on
        bool shown_console;
    } cases[] = {
        {"no arguments", {}, nullptr, false},
        {"empty root in the file gets the default", {"--config", write("root.json", R"({"doc_root": ""})")}, nullptr,
         false},
        {"daemonizing turns console logging off",
         {"--config", write("daemon.json", R"({"daemonize": true, "logger": {"log_to_console": true}})")},
         [](bridge_config & c) {
             // With daemonize set, the final record has console logging off even though the file
             // asked for it, while the shown configuration keeps the file's true (the row's last
             // field).
             c.daemonize = true;
             c.logger.log_to_console = false;
         },
         true},
        {"log directory", {"-l", "{dir}/logs/a"},
         [&](bridge_config & c) { c.logger.log_directory = logs.string(); }, false},
    };
    for (const auto & c : cases)
    {
        // Baseline: a default bridge_config with the running program's default root and console
        // logging on, since nothing here daemonises.
        bridge_config expected;
        expected.doc_root = own_default_root();
        expected.logger.log_to_console = true; // not daemonised
        if (c.change) c.change(expected);
        // The whole record is compared, so any field a row does not mention must keep its default.
        EXPECT_EQ(read(c.arguments), expected) << c.what;
        EXPECT_EQ(_holder->configuration().logger.log_to_console, c.shown_console) << c.what;
    }
    // Checked after every row has run: the "log directory" row left the directory behind.
    EXPECT_TRUE(fs::is_directory(logs)); // created

    const bridge_config defaults = read({});
    EXPECT_EQ(kvn::network::endpoint_to_string(defaults.listen_on), "127.0.0.1:8080");
    EXPECT_EQ(kvn::network::endpoint_to_string(defaults.remote_node), "127.0.0.1:2836");
    EXPECT_EQ(defaults.threads, 1);
}

TEST_F(ReadConfiguration, CommandLineOverridesTheFileWhichOverridesTheDefaults)
{
    // The file sets six kinds of value. The reads below layer command-line options over some of
    // them and leave the rest to come from the file.
    const std::string file = write("c.json", R"({"threads": 2, "remote_node": "10.0.0.2:2900", "user": "file-user",
        "password": "file-password", "doc_root": "/from/file", "logger": {"log_level": 4, "flush_interval": 5}})");

    const bridge_config from_file = read({"--config", file});
    EXPECT_EQ(from_file.threads, 2);
    EXPECT_EQ(kvn::network::endpoint_to_string(from_file.remote_node), "10.0.0.2:2900");
    EXPECT_EQ(from_file.user, "file-user");
    EXPECT_EQ(from_file.doc_root, "/from/file");
    // In the file, log_level is the number 4; the record holds it as kvn::log::level::error.
    EXPECT_EQ(from_file.logger.log_level, kvn::log::level::error);
    EXPECT_EQ(from_file.logger.flush_interval.count(), 5);

    // Short and long forms are mixed: "--user=cli" with an equals sign, and "-r/cli/root" with the
    // value attached to the short option.
    const bridge_config both = read({"-c", file, "--threads", "4", "--user=cli", "-a", "[::1]:9090", "--log-level",
                                     "debug", "-r/cli/root"});
    EXPECT_EQ(both.threads, 4);
    EXPECT_EQ(both.user, "cli");
    EXPECT_EQ(kvn::network::endpoint_to_string(both.listen_on), "[::1]:9090");
    EXPECT_EQ(kvn::network::endpoint_to_string(both.remote_node), "10.0.0.2:2900");
    EXPECT_EQ(both.logger.log_level, kvn::log::level::debug);
    EXPECT_EQ(both.doc_root, "/cli/root");
    EXPECT_EQ(both.logger.flush_interval.count(), 5);
    // 86400 is the top of the flush interval's range and is accepted; "007" is read as decimal 7.
    EXPECT_EQ(read({"-c", file, "--log-flush-interval", "86400"}).logger.flush_interval.count(), 86400);
    EXPECT_EQ(read({"--log-flush-interval", "007"}).logger.flush_interval.count(), 7);

    // A long option may be shortened as long as the prefix names only one option.
    EXPECT_EQ(read({"--thr", "5"}).threads, 5); // an unambiguous prefix
    EXPECT_EQ(read({"-t7"}).threads, 7);
}

TEST_F(ReadConfiguration, AllowedNodesRepeatAndReplaceTheFilesList)
{
    // The file lists two endpoints; the command-line list below does not add to these.
    const std::string file = write("a.json", R"({"allowed_nodes": ["10.0.0.3:1", "10.0.0.4:2"]})");
    const auto texts = [](const bridge_config & c) {
        std::vector<std::string> out;
        for (const auto & e : c.allowed_nodes) out.push_back(kvn::network::endpoint_to_string(e));
        return out;
    };
    // With no file and no option the list is empty: no node is allowed by default.
    EXPECT_TRUE(read({}).allowed_nodes.empty());
    EXPECT_EQ(texts(read({"-c", file})), (std::vector<std::string>{"10.0.0.3:1", "10.0.0.4:2"}));
    // Two --allowed-node options, in either form, give exactly those two endpoints in order, and
    // the file's entries are dropped.
    EXPECT_EQ(texts(read({"-c", file, "--allowed-node", "[::1]:7", "--allowed-node=10.0.0.5:2836"})),
              (std::vector<std::string>{"[::1]:7", "10.0.0.5:2836"}));
    // An endpoint without a port, and the option without any value, are both refused.
    for (const char * bad : {"--allowed-node=10.0.0.5", "--allowed-node"}) EXPECT_NE(failure({bad}), "(accepted)") << bad;
}

TEST_F(ReadConfiguration, Refusals)
{
    const std::string blocker = write("plain", "x");
    const std::string key = "the cluster public key file and the user credentials file must be given together";
    // Zero threads passes validate but is refused once the configuration is read.
    EXPECT_EQ(failure({"--threads", "0"}), "invalid threads count");
    // The thread check runs even when --help is present, so help does not hide an invalid count.
    EXPECT_EQ(failure({"--threads", "0", "--help"}), "invalid threads count");
    // A refusal from the file names the file by its full path and states the allowed range, 1 to
    // 1024, with the value that was given.
    EXPECT_EQ(failure({"--config", write("t.json", R"({"threads": 65536})")}),
              "Invalid configuration file " + _dir.path().string() + "/t.json: \"threads\" must be a number from 1 to "
              "1024, not 65536");
    // blocker is a regular file, so no path beneath it can be a directory, and the log path is
    // refused.
    EXPECT_EQ(failure({"-l", blocker + "/sub"}), "Invalid log file path " + blocker + "/sub: not a directory");

    // The key file and the credentials file form a pair: either one alone is refused, whether it
    // comes from the command line or the file.
    EXPECT_EQ(failure({"--cluster-public-key-file", "/k.pub"}), key);
    EXPECT_EQ(failure({"--user-credentials-file", "/u.json"}), key);
    EXPECT_EQ(failure({"--config", write("k.json", R"({"cluster_public_key_file": "/k.pub"})")}), key);
    // With both given, the read succeeds even though neither file exists, so the files are not
    // opened here.
    EXPECT_EQ(read({"--cluster-public-key-file", "/k.pub", "--user-credentials-file", "/u.json"}).threads, 1);

    // Half a login, from either source, is refused by name.
    const std::string no_password = "a user is set without a password: authentication needs both --user and "
                                    "--password (\"user\" and \"password\" in a configuration file), or neither";
    const std::string no_user = "a password is set without a user: authentication needs both --user and "
                                "--password (\"user\" and \"password\" in a configuration file), or neither";
    // The message names whichever half is missing, whether the lone value came from an option or
    // from a file.
    EXPECT_EQ(failure({"--user", "bob"}), no_password);
    EXPECT_EQ(failure({"--password", "s3cret"}), no_user);
    EXPECT_EQ(failure({"--config", write("u.json", R"({"user": "bob"})")}), no_password);
    EXPECT_EQ(failure({"--config", write("p.json", R"({"password": "s3cret"})")}), no_user);
    // The empty --password on the command line replaces the file's password, so neither half of a
    // login remains, and the list is accepted.
    EXPECT_EQ(failure({"--config", write("p2.json", R"({"password": "s3cret"})"), "--password", ""}), "(accepted)");
    // A user from the command line and a password from the file complete each other, and --user
    // coming before --config changes nothing.
    EXPECT_EQ(read({"--user", "bob", "--config", write("p3.json", R"({"password": "s3cret"})")}).user, "bob");

    // Errors of the command line come from the first pass, before the file is read.
    EXPECT_NE(failure({"--config", "{dir}/missing.json", "--bogus"}).find("unrecognised option '--bogus'"),
              std::string::npos);
    // The program takes no positional arguments at all.
    EXPECT_NE(failure({"positional"}).find("too many positional options"), std::string::npos);
    // Repeating a single-valued option is refused, even when both values are valid.
    EXPECT_NE(failure({"--threads", "1", "--threads", "2"}).find("cannot be specified more than once"),
              std::string::npos);
    // Each value is refused alone: a level name in capitals, a zero flush interval, negative and
    // over-limit thread counts, an address without a port, --node with no value, and --gen-config
    // given a value.
    for (const char * bad : {"--log-level=INFO", "--log-flush-interval=0", "--threads=-1", "--threads=1025",
                             "--address=127.0.0.1", "--node", "--gen-config=1"})
    {
        EXPECT_NE(failure({bad}), "(accepted)") << bad;
    }
}

// A value the start-up checks refuse is told as the configuration file's when the file gave it, as
// the command line's when the command line did (also over the file's), whatever the check.
TEST_F(ReadConfiguration, ARefusedValueIsToldAsItsSources)
{
    // Each check is set off once from a file and once from the command line, and then the command
    // line overrides the file with a good value.
    const std::string blocker = write("plain", "x");
    const std::string none = (_dir.path() / "none").string();
    // A log directory below the regular file blocker, which therefore cannot be a directory.
    const std::string logs_file = write("logs.json", R"({"logger": {"log_directory": ")" + blocker + R"(/sub"}})");
    // A document root naming a path in the scratch directory that was never created.
    const std::string root_file = write("root.json", R"({"doc_root": ")" + none + R"("})");
    const std::string zero_file = write("zero.json", R"({"threads": 0})");
    const std::string flush_file = write("flush.json", R"({"logger": {"flush_interval": 0}})");
    const std::string bad_log = "Invalid log file path " + blocker + "/sub: not a directory";
    const std::string bad_root = "cannot serve the document root " + none + ": no such file or directory";
    // Wraps a reason in the file's prefix. The same reason without the prefix is what the command
    // line's refusal must read.
    const auto of = [](const std::string & file, const std::string & why) {
        return "Invalid configuration file " + file + ": " + why;
    };

    const struct
    {
        std::vector<std::string> arguments;
        // Each row is an argument list and the exact text it must produce.
        std::string refusal; // the exception's text; "(accepted)" for none
    } cases[] = {
        {{"-c", logs_file}, of(logs_file, bad_log)},
        {{"-c", logs_file, "-l", blocker + "/sub"}, bad_log},
        {{"-c", logs_file, "-l", "{dir}/logs"}, "(accepted)"},
        {{"-l", blocker + "/sub"}, bad_log},
        {{"-c", root_file}, of(root_file, bad_root)},
        {{"-c", root_file, "-r", none}, bad_root},
        {{"-c", root_file, "-r", "{dir}"}, "(accepted)"},
        {{"-r", none}, bad_root},
        {{"-c", zero_file}, of(zero_file, R"("threads" must be a number from 1 to 1024, not 0)")},
        {{"--threads", "0"}, "invalid threads count"},
        {{"-c", flush_file},
         of(flush_file, R"("logger"."flush_interval" must be a number of seconds from 1 to 86400, not 0)")},
    };
    for (const auto & c : cases)
    {
        std::string said = "(accepted)";
        try
        {
            // read_configuration itself refuses the bad log directory and the zero counts, but a
            // bad root shows up only through the separate check_document_root call. That call
            // takes _holder, and its file-row message carries the file's prefix.
            const bridge_config final = read(c.arguments);
            // The test program has no console pages beside it: its own default root is not checked.
            if (final.doc_root != own_default_root()) kvn::www::check_document_root(final, *_holder);
        }
        catch (const std::exception & e)
        {
            said = e.what();
        }
        // The first and last argument are enough to identify each row.
        EXPECT_EQ(said, c.refusal) << c.arguments.front() << " " << c.arguments.back();
    }
}

// The password's characters are overwritten in the argument list once it is read, in every form the
// command line takes it; the value read is the password, and every other argument stays as it was.
TEST_F(ReadConfiguration, ThePasswordIsHiddenInTheArgumentList)
{
    // hidden is what argv must read after hide_secret_arguments. Each character of the password
    // becomes 'x', so "S3cretPw" becomes eight x's and "a=b c" becomes five. An empty password
    // stays empty.
    const struct
    {
        std::vector<std::string> arguments;
        std::string password;
        std::vector<std::string> hidden;
    } cases[] = {
        {{"--user", "S3cretPw", "--password", "S3cretPw"}, "S3cretPw", {"--user", "S3cretPw", "--password", "xxxxxxxx"}},
        {{"--password=S3cretPw", "--user=u"}, "S3cretPw", {"--password=xxxxxxxx", "--user=u"}},
        {{"--pass", "S3cretPw", "--user", "u"}, "S3cretPw", {"--pass", "xxxxxxxx", "--user", "u"}},
        {{"-t", "2", "--passw=S3cretPw", "--user", "u"}, "S3cretPw", {"-t", "2", "--passw=xxxxxxxx", "--user", "u"}},
        // A value that is the end of the option's own name, and one with an equals sign in it.
        {{"--user", "u", "--password", "word"}, "word", {"--user", "u", "--password", "xxxx"}},
        {{"--user", "u", "--password=a=b c"}, "a=b c", {"--user", "u", "--password=xxxxx"}},
        {{"--user", "u", "--password", "a=b c"}, "a=b c", {"--user", "u", "--password", "xxxxx"}},
        {{"--password", "", "-t", "1"}, "", {"--password", "", "-t", "1"}},
    };
    for (const auto & c : cases)
    {
        // argv holds pointers into storage's own strings, so hide_secret_arguments writes into
        // storage. Storage must not grow after this point, or the pointers would dangle.
        std::vector<std::string> storage{_program};
        storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        for (auto & a : storage) argv.push_back(a.data());
        bridge_config final;
        _holder = std::make_unique<kvn::www::bridge_options>();
        kvn::www::read_configuration(final, *_holder, static_cast<int>(argv.size()), argv.data());
        // Hiding runs after reading, so the record read before it must already hold the plain
        // password, as the last two checks confirm.
        _holder->hide_secret_arguments(static_cast<int>(argv.size()), argv.data());

        // argv[0] is skipped; the remaining arguments are compared as the program would leave
        // them.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), c.hidden) << c.arguments.front();
        EXPECT_EQ(final.password, c.password) << c.arguments.front();
        // The holder's shown configuration keeps the real password too, which is what gen-config
        // prints.
        EXPECT_EQ(_holder->configuration().password, c.password) << c.arguments.front();
    }
}

// kvn_httpd itself, over argument tables: exit code, standard output and standard error.
class HttpdProgram : public ::testing::Test
{
protected:
    // Writes a configuration file into the scratch directory and returns its path for the program
    // to read.
    std::string write(const std::string & name, const std::string & json) { return _dir.write(name, json).string(); }
    // The root the built program falls back to, which is the expected doc_root value in gen-config
    // output.
    static std::string doc_root() { return kvn::www::default_doc_root(KVN_HTTPD_PATH); }
    scratch_dir _dir;
};

TEST_F(HttpdProgram, InformationalOptions)
{
    const std::string banner_start = "kelvarin http daemon version ";

    // With --version present, only the banner is printed: the help text and the generated
    // configuration do not appear.
    const auto version = run_httpd({"--version", "--help", "--gen-config"});
    EXPECT_TRUE(exited_with(version.status, 0));
    // rfind with position 0 returning 0 means the output begins with the banner.
    EXPECT_EQ(version.out.rfind(banner_start, 0), 0u) << version.out;
    EXPECT_EQ(version.out.find("Allowed options"), std::string::npos) << version.out;
    EXPECT_EQ(version.err, "");

    // --help wins over --gen-config. The help text shows defaults as they stand after the command
    // line, so --user appears with bob, while the password given alongside must not appear.
    const auto help = run_httpd({"-h", "--gen-config", "--password", "s3cr3t-value", "--user", "bob"});
    EXPECT_TRUE(exited_with(help.status, 0));
    EXPECT_EQ(help.out.rfind(banner_start, 0), 0u) << help.out;
    for (const char * expected : {"\n\nAllowed options:\n", "\nGeneral:\n", "  -h [ --help ]", "--gen-config",
                                  "\nNetworking:\n", "\nBridge:\n", "\nLogging options:\n", "\nPerformance:\n",
                                  "\nsecurity:\n", "--user arg (=bob)", "--log-flush-interval arg (=3)",
                                  "--log-level arg (=info)", "-r [ --root ] arg (=", "--allowed-node arg"})
    {
        EXPECT_NE(help.out.find(expected), std::string::npos) << expected << "\n" << help.out;
    }
    EXPECT_EQ(help.out.find("s3cr3t-value"), std::string::npos) << "the password reached the help text";
    // No JSON key in the output means gen-config did not also run after help.
    EXPECT_EQ(help.out.find("\"doc_root\""), std::string::npos) << "gen-config answered after help";
    EXPECT_EQ(help.err, "");
}

// What an informational option writes is all it does: standard output that cannot take it whole (a
// file at the process's file-size limit, the program started as a shell starts it with SIGXFSZ at
// its default action; a full disk) makes the program fail and say why.
TEST_F(HttpdProgram, InformationalOutputThatCannotBeWrittenIsAFailure)
{
    // Every informational option is tried against each output that unwritable_outputs produces
    // from a file and a 16-byte limit.
    const std::string file = (_dir.path() / "out.txt").string();
    for (const char * option : {"--help", "--version", "--gen-config"})
    {
        for (const auto & o : kvn::test::unwritable_outputs(file, 16))
        {
            SCOPED_TRACE(std::string(option) + " > " + o.path);
            // The hook given to httpd_start runs output_under_limit in the child before the
            // program starts, so that the standard output is the case's path under its limit.
            kvn::test::httpd::httpd_process p(
                {option}, {"", "", [&o] { kvn::test::output_under_limit(o.path.c_str(), o.limit); }, "", {}});
            const auto r = p.finish();
            // Exit status 1 and one line on standard error naming the cause: the program does not
            // report success for output it could not write.
            EXPECT_TRUE(exited_with(r.status, 1)) << "status " << r.status;
            EXPECT_EQ(r.err, "cannot write the standard output: " + o.why + "\n");
            // When the output is the plain file, it ends exactly at the limit: the program wrote
            // everything that fit before failing.
            if (o.path == file) { EXPECT_EQ(fs::file_size(file), o.limit); }
        }
    }
}

TEST_F(HttpdProgram, GenConfigPrintsTheConfigurationInForce)
{
    // The defaults are the built program's standard configuration text for its own root, followed
    // by a newline.
    const std::string expected_defaults = kvn::test::httpd::default_config_text(doc_root()) + "\n";
    const auto defaults = run_httpd({"--gen-config"});
    EXPECT_TRUE(exited_with(defaults.status, 0));
    EXPECT_EQ(defaults.out, expected_defaults);
    EXPECT_EQ(defaults.err, "");

    // The file's values, then the command line's; the password is written as the file would hold it.
    const std::string file = write("c.json", R"({"threads": 2, "user": "u", "password": "p",
        "logger": {"log_to_console": true, "log_level": 9}, "doc_root": ""})");
    // threads comes from the file as 2 and the command line as 4; the node comes only from the
    // command line. The file's empty doc_root gets the default root, and its log level 9 is
    // printed as given.
    const auto loaded = run_httpd({"--gen-config", "--config", file, "--threads", "4", "--node", "[::1]:3000"});
    EXPECT_TRUE(exited_with(loaded.status, 0)) << loaded.err;
    for (const std::string & expected :
         {"\"doc_root\": \"" + doc_root() + "\",", std::string("\"threads\": 4,"), std::string("\"user\": \"u\","),
          std::string("\"password\": \"p\","), std::string("\"remote_node\": \"[::1]:3000\","),
          std::string("\"log_level\": 9,"), std::string("\"log_to_console\": true,")})
    {
        EXPECT_NE(loaded.out.find(expected), std::string::npos) << expected << "\n" << loaded.out;
    }

    // What gen-config writes is a configuration file the program takes back.
    const std::string round = write("round.json", loaded.out);
    // The output, written back as a configuration file, reproduces itself exactly when read and
    // generated again.
    EXPECT_EQ(run_httpd({"--gen-config", "-c", round}).out, loaded.out);

    // Output that holds a password, from the file or the command line, comes with a word on who
    // may read the file it goes to.
    const std::string owner_only = "warning: this configuration holds the password: make the file it is kept in "
                                   "readable by its owner only (chmod 600 FILE)\n";
    // Level 9 gets a warning that nothing will be logged; the password warning comes last on
    // standard error.
    EXPECT_TRUE(loaded.err.ends_with("nothing will be logged\n" + owner_only)) << loaded.err;
    const auto given = run_httpd({"--gen-config", "--user", "u", "--password", "p"});
    EXPECT_TRUE(exited_with(given.status, 0)) << given.err;
    // A password given only on the command line still gets the warning, and it is the only text on
    // standard error.
    EXPECT_EQ(given.err, owner_only);
}

TEST_F(HttpdProgram, FailuresAndTheirExitCodes)
{
    const std::string missing = (_dir.path() / "missing.json").string();
    const std::string broken = write("broken.json", "{\"threads\": ");
    const std::string broken_later = write("later.json", "{\n    \"threads\": 2,\n    \"user\" \"x\"\n}\n");
    const std::string empty = write("empty.json", "");
    // 1 where a boolean belongs: the file's types are checked strictly.
    const std::string wrong_kind = write("kind.json", R"({"daemonize": 1})");
    const std::string level_name = write("level.json", R"({"logger": {"log_level": "info"}})");
    const std::string not_endpoint = write("endpoint.json", R"({"listen_on": "nocolon"})");
    const std::string too_many = write("threads.json", R"({"threads": 100000})");
    const std::string user_only = write("user.json", R"({"user": "bob"})");
    const std::string daemon = write("daemon.json", R"({"daemonize": true})");
    const std::string blocker = write("plain", "x");
    const std::string root_file = write("root.json", R"({"doc_root": ")" + (_dir.path() / "none").string() + R"("})");
    const std::string logs_file = write("logs.json", R"({"logger": {"log_directory": ")" + blocker + R"(/logs"}})");
    const std::string logs_at_file = write("logs_at.json", R"({"logger": {"log_directory": ")" + blocker + R"("}})");
    const std::string folder = (_dir.path() / "folder").string();
    fs::create_directories(folder);
    const std::string pipe = (_dir.path() / "pipe").string();
    // A named pipe. The program must refuse it as not being a regular file, rather than wait for a
    // writer.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    const std::string asock = (_dir.path() / "asock").string();
    kvn::testing::make_socket_file(asock);
    // 40000 fits in 16 bits but is still past the limit of 1024.
    const std::string at_most = "Invalid command line: the argument ('40000') for option '--threads' is invalid: at most "
                                "1024 threads\n";
    // Every refused flush interval gets the same rule text with the given value echoed back:
    // spaces, zero, past a day, past 32 and 64 bits, and negative.
    const auto flush_rule = [](const std::string & value) {
        return "Invalid command line: the argument ('" + value + "') for option '--log-flush-interval' is invalid: a "
               "number of seconds from 1 to 86400 (a day), in digits without a unit, such as 3\n";
    };

    const struct
    {
        std::vector<std::string> arguments;
        std::string err; // exact, or a prefix when it ends with '*'
    } cases[] = {
        {{"--bogus"}, "Invalid command line: unrecognised option '--bogus'\n"},
        {{"extra"}, "Invalid command line: too many positional options have been specified on the command line\n"},
        {{"--threads", "0"}, "Invalid command line: invalid threads count\n"},
        {{"--threads", "0", "--help"}, "Invalid command line: invalid threads count\n"},
        {{"--threads", "40000"}, at_most},
        {{"--threads", "70000"}, "Invalid command line: the argument ('70000') for option '--threads' is invalid: at "
                                 "most 1024 threads\n"},
        {{"--log-level", "INFO"}, "Invalid command line: *"},
        // The refusal says what a value looks like, whatever the text (the help shows the default as 3).
        {{"--log-flush-interval", "3 s"}, flush_rule("3 s")},
        {{"--log-flush-interval", "0"}, flush_rule("0")},
        {{"--log-flush-interval", "86401"}, flush_rule("86401")},
        {{"--log-flush-interval", "9999999999"}, flush_rule("9999999999")},
        {{"--log-flush-interval", "18446744073709551616"}, flush_rule("18446744073709551616")},
        {{"--log-flush-interval=-3"}, flush_rule("-3")},
        {{"--address", "nocolon"}, "Invalid command line: *"},
        {{"--config", missing}, "Invalid configuration file " + missing + ": No such file or directory\n"},
        {{"--config", empty}, "Invalid configuration file " + empty + ": the file is empty\n"},
        // Refused at once: no writer is waited for on a pipe, no directory is read as a file.
        {{"--config", folder}, "Invalid configuration file " + folder + ": is a directory\n"},
        {{"--config", pipe}, "Invalid configuration file " + pipe + ": not a regular file\n"},
        {{"--config", "/dev/null"}, "Invalid configuration file /dev/null: not a regular file\n"},
        {{"--config", asock}, "Invalid configuration file " + asock + ": not a regular file\n"},
        {{"--config", broken}, "Invalid configuration file " + broken + ": line 1, column 13: Invalid value.\n"},
        {{"--config", broken_later},
         "Invalid configuration file " + broken_later + ": line 3, column 12: Missing a colon after a name of object "
         "member.\n"},
        {{"-c", wrong_kind}, "Invalid configuration file " + wrong_kind + ": \"daemonize\" must be true or false\n"},
        {{"-c", level_name},
         "Invalid configuration file " + level_name
             + ": \"logger\".\"log_level\" must be an integer (0 detailed to 5 panic)\n"},
        {{"-c", not_endpoint},
         "Invalid configuration file " + not_endpoint + ": \"listen_on\" cannot be \"nocolon\": invalid argument\n"},
        {{"-c", too_many},
         "Invalid configuration file " + too_many + ": \"threads\" must be a number from 1 to 1024, not 100000\n"},
        {{"-c", root_file},
         "Invalid configuration file " + root_file + ": cannot serve the document root "
             + (_dir.path() / "none").string() + ": no such file or directory\n"},
        {{"-c", logs_file},
         "Invalid configuration file " + logs_file + ": Invalid log file path " + blocker + "/logs: not a directory\n"},
        {{"-c", user_only}, "Invalid command line: a user is set without a password: *"},
        {{"--password", "s3cret"}, "Invalid command line: a password is set without a user: *"},
        {{"-l", blocker + "/logs"}, "Invalid command line: Invalid log file path " + blocker + "/logs: not a directory\n"},
        {{"-l", blocker}, "Invalid command line: Invalid log file path " + blocker + ": not a directory\n"},
        {{"-c", logs_at_file},
         "Invalid configuration file " + logs_at_file + ": Invalid log file path " + blocker + ": not a directory\n"},
        {{"-r", (_dir.path() / "none").string()},
         "Invalid command line: cannot serve the document root " + (_dir.path() / "none").string()
             + ": no such file or directory\n"},
        {{"-r", blocker}, "Invalid command line: cannot serve the document root " + blocker + ": not a directory\n"},
        {{"--cluster-public-key-file", "/k.pub"},
         "Invalid command line: the cluster public key file and the user credentials file must be given together\n"},
        {{"--user-credentials-file", "/u.json"},
         "Invalid command line: the cluster public key file and the user credentials file must be given together\n"},
        {{"--config", daemon}, "Could not daemonize"},
    };
    // Every failure in the table exits with 1 and prints nothing on standard output, whatever its
    // cause.
    for (const auto & c : cases)
    {
        const auto r = run_httpd(c.arguments);
        // First and last argument, to name the failing row.
        const std::string shown = c.arguments.front() + " " + c.arguments.back();
        EXPECT_TRUE(exited_with(r.status, 1)) << shown << " status " << r.status;
        EXPECT_EQ(r.out, "") << shown;
        // For a prefix row the rest of the text may vary, but the message must still be a single
        // line: its only newline is its last character.
        if (!c.err.empty() && c.err.back() == '*')
        {
            const std::string prefix = c.err.substr(0, c.err.size() - 1);
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << shown << ": " << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
        }
        else
        {
            EXPECT_EQ(r.err, c.err) << shown;
        }
    }

    // The bound is the one that --help states; help answers whatever the root.
    const auto help = run_httpd({"--help", "-r", (_dir.path() / "none").string()});
    EXPECT_TRUE(exited_with(help.status, 0)) << help.err;
    EXPECT_NE(help.out.find("Number of threads to use (at most 1024)"), std::string::npos) << help.out;
}

// Another user who lists the processes does not see the password (ps shows /proc/<pid>/cmdline):
// the running program has overwritten it in its argument list, and takes it all the same.
TEST_F(HttpdProgram, ThePasswordIsNotInTheProcessList)
{
    using namespace std::string_literals;
    // /proc/<pid>/cmdline separates arguments with NUL bytes. The expected texts include the NULs
    // on both sides, so the x's must be whole arguments; the "s" suffix keeps those embedded NULs
    // inside the strings.
    const struct
    {
        std::vector<std::string> given;
        std::string shown;
    } cases[] = {
        {{"--password", "S3cretPw"}, "\0--password\0xxxxxxxx\0"s},
        {{"--password=S3cretPw"}, "\0--password=xxxxxxxx\0"s},
        {{"--pass", "S3cretPw"}, "\0--pass\0xxxxxxxx\0"s},
    };
    for (const auto & c : cases)
    {
        // Port 0 lets the system pick a free port, and --user bob makes each row a complete login
        // together with its password.
        std::vector<std::string> arguments{"-a", "127.0.0.1:0", "--log-flush-interval", "1", "--user", "bob"};
        arguments.insert(arguments.end(), c.given.begin(), c.given.end());
        kvn::test::httpd::httpd_process p(arguments);
        const std::uint16_t port = p.listening_port();
        // A zero port means no listening port was learned, so the rest of the row cannot run.
        ASSERT_NE(port, 0) << c.given.front();

        // Read while the program is still running, after it has had the chance to overwrite its
        // arguments.
        const std::string listed = kvn::test::httpd::read_whole_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
        EXPECT_EQ(listed.find("S3cretPw"), std::string::npos) << c.given.front();
        EXPECT_NE(listed.find(c.shown), std::string::npos) << c.given.front();

        const boost::asio::ip::tcp::endpoint bridge(boost::asio::ip::make_address("127.0.0.1"), port);
        const auto status_with = [&](const std::vector<std::string> & headers) {
            kvn::test::http_connection connection(bridge);
            return kvn::test::parse_http_reply(connection.exchange_raw(kvn::test::get_request("/view/", headers))).status;
        };
        // "bob:S3cretPw" and "bob:xxxxxxxx".
        EXPECT_EQ(status_with({"Authorization: Basic Ym9iOlMzY3JldFB3"}), 200) << c.given.front();
        EXPECT_EQ(status_with({"Authorization: Basic Ym9iOnh4eHh4eHh4"}), 401) << c.given.front();
        // Each row stops its own process and expects a clean exit.
        p.signal(SIGTERM);
        EXPECT_TRUE(exited_with(p.finish().status, 0)) << c.given.front();
    }
}

// The default document root is found beside the program's own file, however the program was
// started: through a link, by a relative path, through the search path, or by a name that is no
// file at all.
TEST_F(HttpdProgram, DefaultRootFollowsTheProgramFile)
{
    // canonical resolves links, so the expected root comes from the real file, whichever way a
    // case starts the program.
    const fs::path program = fs::canonical(KVN_HTTPD_PATH);
    const std::string expected = "\"doc_root\": \"" + kvn::www::default_doc_root(program.string()) + "\",";
    fs::create_directories(_dir.path() / "links");
    // The link lives in its own directory; a root found beside the link rather than the real file
    // would fail the check.
    fs::create_symlink(program, _dir.path() / "links" / "kvn_httpd");
    const std::string link = (_dir.path() / "links" / "kvn_httpd").string();

    const struct
    {
        const char * how;
        kvn::test::httpd::httpd_start start;
    } cases[] = {
        {"the link by its path", {link, "", {}, "", {}}},
        {"the link by a relative path", {"links/kvn_httpd", _dir.path().string(), {}, "", {}}},
        {"the link through the search path", {link, "", {}, "kvn_httpd", {}}},
        {"under another name", {program.string(), "", {}, "/nowhere/bin/kvn_httpd", {}}},
    };
    for (const auto & c : cases)
    {
        // --gen-config prints the root in force and exits, so the root can be compared without
        // serving anything.
        kvn::test::httpd::httpd_process p({"--gen-config"}, c.start);
        const auto r = p.finish();
        EXPECT_TRUE(exited_with(r.status, 0)) << c.how << ": " << r.err;
        EXPECT_NE(r.out.find(expected), std::string::npos) << c.how << ":\n" << r.out;
    }
}

// Failures once the logger runs: one line on standard error names what failed, on what and why;
// the log keeps its panic line, and the exit status is the error's value where there is one.
TEST_F(HttpdProgram, StartFailuresNameTheirCause)
{
    // A port held bound (not listening, without address reuse) cannot be bound again.
    boost::asio::io_context io;
    // Opened and bound to port 0, which gives a free port, but never set listening. The socket is
    // held for the whole test, so the port stays taken.
    boost::asio::ip::tcp::acceptor held(io);
    held.open(boost::asio::ip::tcp::v4());
    held.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::string taken = "127.0.0.1:" + std::to_string(held.local_endpoint().port());

    const std::string key = (_dir.path() / "missing.pub").string();
    // The files hold content only so that each pair has one file that exists. In each row the
    // other file is missing, and the missing one is the one that fails.
    const std::string credentials = write("user.json", R"({"username": "alice", "secret_key": "SsomeSecret="})");
    const std::string cluster_key = write("cluster.pub", "PUsCa7sAYUr5e6LfaFQTjOgmVGvhPMW9BbJ5cZaNoDNQ=");
    const struct
    {
        std::vector<std::string> arguments;
        std::string err;
        int status;
    } cases[] = {
        {{"-a", taken}, "cannot listen on " + taken + ": address already in use\n", EADDRINUSE},
        {{"-a", "127.0.0.1:0", "--cluster-public-key-file", key, "--user-credentials-file", credentials},
         "Could not load cluster public key file " + key + ": no such file or directory\n", 1},
        {{"-a", "127.0.0.1:0", "--cluster-public-key-file", cluster_key, "--user-credentials-file", key},
         "Could not load user credentials file " + key + ": no such file or directory\n", 1},
    };
    for (const auto & c : cases)
    {
        const auto r = run_httpd(c.arguments);
        EXPECT_TRUE(exited_with(r.status, c.status)) << c.err << " status " << r.status;
        EXPECT_EQ(r.err, c.err);
        // Standard output carries the console log, where the panic line repeats the same message.
        EXPECT_NE(r.out.find("panic   exception caught: " + c.err), std::string::npos) << r.out;
    }

    // Without a log directory the crash dump goes to the working directory, which must take it.
    kvn::test::httpd::httpd_start in_proc;
    // No log directory is given, so the crash dump would go into /proc, where the file cannot be
    // created.
    in_proc.directory = "/proc";
    kvn::test::httpd::httpd_process p({"-a", "127.0.0.1:0"}, in_proc);
    const auto r = p.finish();
    // The exit status is the error value of the failed create, ENOENT, and standard error holds
    // one line naming the dump file.
    EXPECT_TRUE(exited_with(r.status, ENOENT)) << r.status;
    EXPECT_EQ(r.err.rfind("Cannot initialize error handling: cannot write the crash dump file /proc/kvn_httpd_", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("_crash_dump.log: no such file or directory\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// Keys a file holds that the program ignores, and a log level none of the six: each named on
// standard error as the file is read, and in the log once the bridge starts.
TEST_F(HttpdProgram, FileWarningsGoToStandardErrorAndTheLog)
{
    const fs::path logs = _dir.path() / "logs";
    // One misspelt key and a level of 258 that is not one of the six levels.
    const std::string file = write("c.json", R"({"listen_onn": "127.0.0.1:9", "logger": {"log_level": 258,
        "log_directory": ")" + logs.string() + R"("}})");
    const std::vector<std::string> warnings = {
        "configuration file " + file + ": unknown key \"listen_onn\" is ignored",
        "configuration file " + file
            + ": \"logger\".\"log_level\" 258 is not a level (0 detailed to 5 panic): its low 8 bits, 2 (info), "
              "are used"};

    kvn::test::httpd::httpd_process p({"-c", file, "-a", "127.0.0.1:0", "--log-flush-interval", "1"});
    ASSERT_NE(p.listening_port(), 0);
    p.signal(SIGTERM);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status;
    // Both warnings go to standard error, in this order and nothing else, and the program still
    // starts and stops cleanly.
    EXPECT_EQ(r.err, "warning: " + warnings[0] + "\nwarning: " + warnings[1] + "\n");
    const std::string log = kvn::test::httpd::read_whole_file(logs / "kvn_httpd.log");
    // The log holds the same texts after its warning field, written once the logger runs.
    for (const auto & w : warnings) EXPECT_NE(log.find(" warning \t" + w + "\n"), std::string::npos) << w << "\n" << log;
}

// More workers than the system starts: its address space is cut to 1 GiB, where the stacks of 1024
// threads do not fit. Every thread the program starts is held until the system has refused one, and
// finds no memory from then on (tests/shared/late_threads.c): the threads started are ended without
// touching anything that needs memory, the logger's among them, and the failure is one line.
TEST_F(HttpdProgram, WorkersTheSystemWillNotStartAreAStartFailure)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    // The cut address space cannot hold what a sanitizer reserves for itself, so the test does not
    // run there.
    GTEST_SKIP() << "a sanitizer's own reservations do not fit in the cut address space";
#else
    kvn::test::httpd::httpd_start small;
    // The hook cuts the child's address space, and the preloaded library holds threads back as the
    // comment above describes.
    small.in_child = kvn::test::cut_address_space;
    small.environment = {std::string("LD_PRELOAD=") + KVN_LATE_THREADS_PATH};
    kvn::test::httpd::httpd_process p({"-a", "127.0.0.1:0", "--threads", "1024"}, small);
    const auto r = p.finish();
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status << "\n" << r.err;
    // One line with the count asked for and the number started, and the system's reason after the
    // parenthesis.
    EXPECT_EQ(r.err.rfind("cannot start 1024 worker threads (started ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("): resource temporarily unavailable\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
#endif
}

// A port below 1024 for a user without the privilege. The test runs the program as "nobody" when
// it is root itself, with a log directory that user may write.
TEST_F(HttpdProgram, APrivilegedPortNamesThePermission)
{
    // The same number serves as both the group and the user id to switch to.
    constexpr uid_t nobody = 65534;
    const fs::path logs = _dir.path() / "logs";
    fs::create_directories(logs);
    // Open permissions on the scratch directory and on logs, so that the other user can reach and
    // write the log directory.
    fs::permissions(_dir.path(), fs::perms::all);
    fs::permissions(logs, fs::perms::all);
    kvn::test::httpd::httpd_start as_nobody;
    // The working directory is the writable log directory, so any crash dump file can be created
    // there as well.
    as_nobody.directory = logs.string();
    if (::geteuid() == 0)
    {
        as_nobody.in_child = [] {
            // setgroups runs first, while still root, and all three calls must succeed before the
            // program runs. Exit 125 marks a switch that failed, or a program that user cannot
            // execute.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
            if (::access(KVN_HTTPD_PATH, X_OK) != 0) ::_exit(125);
        };
    }
    // Port 1 lies below 1024, which needs privilege to bind.
    kvn::test::httpd::httpd_process p({"-a", "127.0.0.1:1", "-l", logs.string()}, as_nobody);
    const auto r = p.finish();
    // 125 comes only from the hook, so the test is skipped instead of failing on the environment.
    if (exited_with(r.status, 125)) GTEST_SKIP() << "the program cannot be run as nobody from here";
    // The exit status is EACCES, the listen error's value, and the message names the address and
    // the permission.
    EXPECT_TRUE(exited_with(r.status, EACCES)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "cannot listen on 127.0.0.1:1: permission denied\n");
}

} // namespace
