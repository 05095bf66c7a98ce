/*
 * Tests the simcluster program end to end by starting it as a child process, reading what it
 * prints, and talking to its nodes over TCP. program_run forks and executes the program with
 * standard output on a pipe, and line() splits the piped bytes into lines under a deadline. wait()
 * records the exit status, so the destructor kills and reaps only a program nobody waited on.
 * free_port_range picks consecutive free ports for --port, and tests that can race other processes
 * for those ports retry a few times with a fresh range. The cases cover the startup lines,
 * shutdown on a signal, a taken port, argument checks and a full handshake with generated key
 * files.
 */
#include "raw_client.hpp"

#include "kvn/crypto/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvn::test::from_hex;
using kvn::test::hex;
using kvn::test::raw_client;

// The program sits beside the test programs' folder in the build tree.
fs::path program_path()
{
    // /proc/self/exe is the running test binary, so two parent_path calls climb from it to the
    // build folder above its own, as /build/tests/program_test gives
    // /build/simcluster/kvn_simcluster.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "simcluster" / "kvn_simcluster";
}

// A run of the program with its standard output on a pipe, and its standard error too when asked
// (else it is dropped).
class program_run
{
public:
    explicit program_run(const std::vector<std::string> & arguments, bool errors_too = false)
    {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const std::string path = program_path().string();
        // The argv pointers point into path and arguments, which live until this constructor
        // returns, long after execv has used them in the child.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto & a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0)
        {
            ::dup2(out[1], 1);
            // The child sends standard error to the pipe only when asked, else to /dev/null.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(errors_too ? out[1] : null, 2);
            ::close(out[0]);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The write end is closed just above so that, once the child has ended, read returns 0 and
        // line() reports end of output instead of waiting out its time.
        _out = out[0];
    }
    ~program_run()
    {
        // Only a program not yet waited on is killed and reaped, so a test that stops early leaves
        // no child running and never waits twice on one pid.
        if (_pid > 0 && !_status)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_out);
    }

    // The next line of output, or nothing when the program ends its output or the time runs out.
    std::optional<std::string> line(int timeout_ms = kvn::test::patient_ms)
    {
        // One deadline covers the whole call, however many polls and reads it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            // Lines already buffered are handed out before any new read, so one read holding
            // several lines serves several calls.
            if (const auto end = _buffer.find('\n'); end != std::string::npos)
            {
                std::string text = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{_out, POLLIN, 0};
            // A poll that times out or is interrupted loops back to the deadline check rather than
            // reading.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[1024];
            const auto n = ::read(_out, chunk, sizeof chunk);
            // Read returning 0 means the program closed its output; a last fragment with no
            // newline stays in _buffer and is never returned.
            if (n <= 0) return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Gathers every remaining line, each ended by a newline, until end of output or a wait of
    // patient_ms with no complete line.
    std::string rest()
    {
        std::string all;
        while (auto l = line()) all += *l + "\n";
        return all;
    }

    void signal(int s) { ::kill(_pid, s); }

    // The wait status once the program has ended.
    int wait()
    {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _status = status;
        return status;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _buffer;
    // Set only by wait(); the destructor reads it to tell whether the child is already reaped.
    std::optional<int> _status;
};

// A base port whose next ones are free right now: bind port 0, then check the following ports.
std::uint16_t free_port_range(std::size_t count)
{
    // Port 0 lets the system choose the base; the following ports are then bound one by one, and
    // all acceptors in held are released when the attempt ends, so the range is free but not
    // reserved.
    boost::asio::io_context io;
    using tcp = boost::asio::ip::tcp;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::vector<tcp::acceptor> held;
        held.emplace_back(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        const auto base = held.front().local_endpoint().port();
        // A range must fit below 65536: base 65534 with count 3 would need 65536, so that attempt
        // is dropped.
        bool free = base + count - 1 <= 65535;
        for (std::size_t i = 1; free && i < count; ++i)
        {
            tcp::acceptor a(io);
            boost::system::error_code ec;
            a.open(tcp::v4(), ec);
            a.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(base + i)), ec);
            free = !ec;
            if (free) held.push_back(std::move(a));
        }
        if (free) return base;
    }
    throw std::runtime_error("no free port range");
}

// A program ended by a signal gives -1, so only a real exit can match the codes the tests expect.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::uint16_t port_of(const std::string & line)
{
    return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

TEST(program, serves_nodes_on_consecutive_ports_and_stops_on_a_signal)
{
    ASSERT_TRUE(fs::exists(program_path())) << program_path();
    // The program must end with exit code 0 on either signal.
    for (const int s : {SIGTERM, SIGINT})
    {
        // Someone may take a port between our check and the program's bind: try another range then.
        for (int attempt = 0;; ++attempt)
        {
            const std::uint16_t base = free_port_range(3);
            program_run run({"--nodes", "3", "--port", std::to_string(base)});
            const auto first = run.line();
            // Retries only when the program printed nothing and exited with 1, the code it gives
            // for a port it cannot listen on, at most five times.
            if (!first && attempt < 5 && exit_code(run.wait()) == 1) continue;
            ASSERT_TRUE(first);
            const std::vector<std::string> expected = {
                "node 0-0-0-1 listening on 127.0.0.1:" + std::to_string(base),
                "node 5555555500000000-0-0-1 listening on 127.0.0.1:" + std::to_string(base + 1),
                "node aaaaaaaa00000000-0-0-1 listening on 127.0.0.1:" + std::to_string(base + 2),
            };
            EXPECT_EQ(*first, expected[0]);
            EXPECT_EQ(run.line(), expected[1]);
            EXPECT_EQ(run.line(), expected[2]);

            // The client talks to the third node at base + 2, so its port must be serving too.
            raw_client c({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(base + 2)});
            c.send_hex("14 00 01 00");
            const auto arc = c.read_frame();
            ASSERT_GE(arc.size(), 4u);
            EXPECT_EQ(hex(kvn::test::bytes(arc.begin(), arc.begin() + 4)), "14 00 76 0D");

            run.signal(s);
            EXPECT_EQ(exit_code(run.wait()), 0) << "signal " << s;
            break;
        }
    }
}

TEST(program, port_zero_takes_any_free_range)
{
    // With port 0 the program chooses the range itself, so only the step of one between the two
    // printed ports is checked.
    program_run run({"--nodes", "2", "--port", "0"});
    const auto a = run.line();
    const auto b = run.line();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(port_of(*b), port_of(*a) + 1);
    run.signal(SIGTERM);
    EXPECT_EQ(exit_code(run.wait()), 0);
}

// With its first port free and a later one taken, the program names the port it could not have.
TEST(program, names_the_port_it_cannot_listen_on)
{
    for (int attempt = 0;; ++attempt)
    {
        const std::uint16_t base = free_port_range(3);
        // The middle of the three ports is held listening by this test, while the first stays
        // free.
        const boost::asio::ip::tcp::endpoint taken(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<std::uint16_t>(base + 1));
        boost::asio::io_context io;
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor hold(io);
        hold.open(taken.protocol(), ec);
        if (!ec) hold.bind(taken, ec);
        if (!ec) hold.listen(1, ec);
        // If this test cannot take that port itself, it retries with a new range up to five times,
        // then fails.
        if (ec && attempt < 5) continue;
        ASSERT_FALSE(ec) << ec.message();

        // Standard error goes to the same pipe so the error message can be compared in full.
        program_run run({"--nodes", "3", "--port", std::to_string(base)}, true);
        const std::string said = run.rest();
        EXPECT_EQ(exit_code(run.wait()), 1);
        const std::string expected = "kvn_simcluster: cannot listen on 127.0.0.1:" + std::to_string(base + 1)
                                     + ": Address already in use (the 3 nodes take the ports " + std::to_string(base)
                                     + " to " + std::to_string(base + 2) + ")\n";
        // Another program may have taken one of the other two ports meanwhile: try another range.
        if (said != expected && attempt < 5) continue;
        EXPECT_EQ(said, expected);
        break;
    }
}

TEST(program, refuses_bad_arguments_and_documents_its_files)
{
    const struct
    {
        std::vector<std::string> arguments;
        // The exit code the program must give for these arguments; the first argument names the
        // case when it fails.
        int code;
    } cases[] = {
        {{"--nodes", "0"}, 2},
        {{"--nodes", "1025"}, 2},
        {{"--port", "65535", "--nodes", "2"}, 2},
        {{"--bogus"}, 2},
        {{"--cluster-key", "/nonexistent"}, 2},
        {{"--port", "0", "--cluster-key", "/nonexistent/key", "--users", "/nonexistent/users"}, 1},
        {{"--port", "0", "--host", "localhost"}, 1},
    };
    for (const auto & k : cases)
    {
        program_run run(k.arguments);
        EXPECT_EQ(exit_code(run.wait()), k.code) << k.arguments.front();
    }
    program_run help({"--help"});
    const std::string text = help.rest();
    EXPECT_EQ(exit_code(help.wait()), 0);
    // The help text must show the users file format.
    EXPECT_NE(text.find(R"({"users": [{"username": "alice", "public_key": "P<Base64>"}, ...]})"), std::string::npos) << text;
    EXPECT_NE(text.find("--cluster-key"), std::string::npos);
}

TEST(program, runs_the_handshake_with_its_key_files)
{
    ASSERT_GE(sodium_init(), 0);
    if (!kvn::crypto::aes256gcm_available()) GTEST_SKIP() << "no AES-256-GCM on this processor";

    // mkdtemp replaces the XXXXXX in place, so pattern afterwards names the folder it created.
    std::string pattern = (fs::temp_directory_path() / "kvn_simcluster_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir(pattern);
    // Removes the folder even when an ASSERT ends the test early.
    struct cleanup
    {
        fs::path dir;
        ~cleanup() { fs::remove_all(dir); }
    } remove_dir{dir};

    // A key's text form is a letter followed by the Base64 of its 32 bytes; the buffer size
    // includes the terminating NUL, which the std::string stops at.
    auto text = [](char letter, const unsigned char * key) {
        char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, key, 32, sodium_base64_VARIANT_ORIGINAL);
        return letter + std::string(b64);
    };
    unsigned char cluster_pk[32], cluster_sk[32], user_pk[32], user_sk[32];
    crypto_box_keypair(cluster_pk, cluster_sk);
    crypto_box_keypair(user_pk, user_sk);
    // The program gets the cluster secret key, while alice is known to it only by her public key.
    std::ofstream(dir / "cluster.key") << text('S', cluster_sk) << "\n";
    std::ofstream(dir / "users.json") << R"({"users": [{"username": "alice", "public_key": ")" << text('P', user_pk) << "\"}]}\n";

    program_run run({"--nodes", "1", "--port", "0", "--cluster-key", (dir / "cluster.key").string(), "--users",
                     (dir / "users.json").string()});
    const auto line = run.line();
    ASSERT_TRUE(line);

    kvn::crypto::credentials alice;
    alice.user_name = "alice";
    // These calls return a falsy value on success, hence ASSERT_FALSE.
    ASSERT_FALSE(alice.user_keys.from_secret_key_text(text('S', user_sk)));
    ASSERT_FALSE(alice.session_keys.generate_session_keys());
    kvn::crypto::key_pair cluster;
    ASSERT_FALSE(cluster.from_public_key_text(text('P', cluster_pk)));
    const auto request = kvn::crypto::make_handshake_request(alice, cluster.public_key.bytes());
    ASSERT_FALSE(request.error);

    raw_client c({boost::asio::ip::make_address("127.0.0.1"), port_of(*line)});
    // Fixed frame bytes come first, then the handshake request is appended as the frame's payload.
    auto frame = from_hex("14 00 FA 01 F8 01");
    frame.insert(frame.end(), request.buffer->begin(), request.buffer->end());
    c.send(frame);
    const auto reply = c.read_frame();
    // The reply must be 254 bytes; its first 6 are skipped before the rest is checked with alice's
    // keys and the cluster public key.
    ASSERT_EQ(reply.size(), 254u);
    kvn::crypto::channel_state state;
    EXPECT_FALSE(kvn::crypto::check_handshake_reply(alice, state, cluster.public_key,
                                                    kvn::serialization::const_range(reply).subspan(6))
                     .error);

    run.signal(SIGTERM);
    EXPECT_EQ(exit_code(run.wait()), 0);
}

} // namespace
