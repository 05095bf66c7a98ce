// The HTTP server and its connections over loopback: framing of requests across reads, one
// request per connection, deadlines, caps, accept failures, start-up failures and stopping.

#include "../http_test_client.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/endpoints.hpp"
#include "../../shared/sanitizers.hpp"

#include "kvn/network/endpoint.hpp"
#include "kvn/www/program/bridge_startup.hpp"
#include "kvn/www/program/console.hpp"
#include "kvn/www/program/startup_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <sodium.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvn::test::http_connection;
using kvn::test::http_reply;
using kvn::test::running_server;

class server_test : public kvn::test::logged_test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(sodium_init(), 0);
        start();
        // A server built here listens where the system chooses, never on the default port, which a
        // bridge running on this machine may hold.
        config.listen_on = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        // The node refuses every connection: the routes that ask the cluster answer with an error.
        config.remote_node = node.endpoint();
        config.threads = 2;
    }

    kvn::testing::refusing_port node;
    kvn::www::bridge_config config;

    // The configuration, on a port of the system's choice.
    kvn::www::bridge_config on_any_port() const
    {
        kvn::www::bridge_config c = config;
        c.listen_on = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        return c;
    }
};

TEST_F(server_test, logs_the_port_the_system_chose)
{
    running_server s(config);
    ASSERT_NE(s.endpoint().port(), 0);
    const std::string expected = "kvn http bridge listening on 127.0.0.1:" + std::to_string(s.endpoint().port())
                                 + " started with 2 threads";
    EXPECT_TRUE(kvn::test::eventually([&] { return !lines_about(expected).empty(); }));
    s.stop();
    EXPECT_EQ(lines_about("kvn httpd bridge shutting down").size(), 1u);
}

TEST_F(server_test, a_request_in_single_bytes_is_answered_as_one_sent_whole)
{
    running_server s(config);
    const std::string request = kvn::test::get_request("/view");
    const http_reply whole = s.get("/view");
    ASSERT_EQ(whole.status, 302);

    http_connection c(s.endpoint());
    c.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    for (char byte : request)
    {
        ASSERT_FALSE(c.send(std::string(1, byte)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(kvn::test::parse_http_reply(c.read_all()).raw, whole.raw);
}

TEST_F(server_test, one_request_per_connection)
{
    running_server s(config);
    http_connection c(s.endpoint());
    const std::string raw = [&] {
        c.send(kvn::test::get_request("/") + kvn::test::get_request("/foo"));
        return c.read_all();
    }();
    const http_reply r = kvn::test::parse_http_reply(raw);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(raw.find("HTTP/1.0", 1), std::string::npos) << raw;
}

TEST_F(server_test, idle_and_unfinished_requests_are_closed_at_the_deadline)
{
    running_server s(config, std::chrono::milliseconds(200));
    http_connection idle(s.endpoint());
    http_connection partial(s.endpoint());
    partial.send("GET / HTTP/1.0\r\nHost: x\r\n");
    // Closed without a reply: the read ends with the end of the stream, long before the client's
    // own time-out.
    EXPECT_EQ(idle.read_all(), "");
    EXPECT_EQ(partial.read_all(), "");
    // The server still serves.
    EXPECT_EQ(s.get("/").status, 302);
}

// The process's open descriptors; with a kind ("socket:"), those of that kind alone.
std::size_t open_descriptors(const std::string & kind = "")
{
    std::size_t n = 0;
    for (auto it = boost::filesystem::directory_iterator("/proc/self/fd"); it != boost::filesystem::directory_iterator(); ++it)
    {
        boost::system::error_code ec;
        if (kind.empty() || boost::filesystem::read_symlink(it->path(), ec).string().rfind(kind, 0) == 0) ++n;
    }
    return n;
}

// The server's listener and connections, and the test's clients.
std::size_t open_sockets() { return open_descriptors("socket:"); }

// Small socket buffers at both ends, so that what a reader has not taken yet stays in the
// server's hands: the reader's receive buffer, and the send buffer of every connection the server
// accepts (otherwise it grows with the traffic, to megabytes on loopback).
constexpr int small_receive_buffer = 4096;
constexpr int small_send_buffer = 64 << 10;

// Accepted sockets take their send buffer from the listening one, found among the process's
// descriptors by its address; set there, the size is locked (the kernel doubles it).
::testing::AssertionResult lock_send_buffers(const running_server & s, int bytes)
{
    const boost::asio::ip::tcp::endpoint listening = s.endpoint();
    for (auto it = boost::filesystem::directory_iterator("/proc/self/fd"); it != boost::filesystem::directory_iterator(); ++it)
    {
        const int fd = std::stoi(it->path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sin_family != AF_INET
            || ntohs(address.sin_port) != listening.port() || ntohl(address.sin_addr.s_addr) != INADDR_LOOPBACK)
            continue;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
            return ::testing::AssertionFailure() << "cannot set the listening socket's send buffer";
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no listening socket on " << listening;
}

// Content whose every byte tells its place, so that a lost or repeated piece shows.
std::string patterned(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 31 + i / 251) % 26);
    return content;
}

// Far more than the small buffers of both ends hold.
constexpr std::size_t reply_beyond_the_buffers = 2u << 20;

// The deadline of a reply's write counts from the last bytes that left: a peer that takes nothing
// for a whole deadline is dropped, with the rest of its reply.
TEST_F(server_test, a_peer_that_does_not_take_its_reply_is_closed_at_the_deadline)
{
    std::ofstream((dir.path() / "big.bin").string(), std::ios::binary) << std::string(reply_beyond_the_buffers, 'b');
    config.doc_root = dir.path().string();
    running_server s(config, std::chrono::milliseconds(200));
    ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));
    const std::size_t baseline = open_sockets();

    http_connection c(s.endpoint(), 30, small_receive_buffer);
    ASSERT_FALSE(c.send(kvn::test::get_request("/view/big.bin")));
    // The reply has begun: the server has taken the connection, and holds it while the reader
    // takes nothing. Once it lets go, only the reader's own socket is left.
    ASSERT_TRUE(kvn::test::eventually([&] { return c.answered(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline + 1; }, std::chrono::seconds(10)))
        << "the server still holds a peer that reads nothing";

    const std::string raw = c.read_all();
    EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw.substr(0, 100);
    EXPECT_LT(raw.size(), reply_beyond_the_buffers);
    EXPECT_EQ(s.get("/").status, 302);
}

// The kernel's entry of a loopback TCP socket, from /proc/net/tcp: its state (as the kernel numbers
// them: 4 waits for its end to be taken, 5 for the peer's end) and the bytes it holds to send.
struct kernel_socket
{
    int state{0};
    std::size_t queued{0};
};

std::optional<kernel_socket> kernel_socket_of(unsigned short local_port, unsigned short remote_port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line))
    {
        // "  12: 0100007F:8D7B 0100007F:1F90 04 0001E240:00000000 ..."
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto port = [](const std::string & address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
        if (port(local) != local_port || port(remote) != remote_port) continue;
        return kernel_socket{static_cast<int>(std::stoul(state, nullptr, 16)),
                             static_cast<std::size_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16))};
    }
    return std::nullopt;
}

// The state of a connected socket as its own kernel sees it (TCP_CLOSE once a reset came).
int tcp_state(int fd)
{
    ::tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

// A peer that takes nothing of what the server sent for its span -- in the middle of a reply larger
// than the socket buffers, or after the last write of one they hold; one that never read, or one
// that read once and then stopped -- is reset when the server lets it go: the kernel keeps nothing
// for it. Closed in order, the server's socket would stay with the kernel, the unsent bytes queued,
// for as long as the peer keeps its end open. A peer that has taken its whole reply and keeps its
// end open gets the orderly end.
TEST_F(server_test, a_peer_that_takes_nothing_is_reset_and_the_kernel_keeps_nothing_for_it)
{
    std::ofstream((dir.path() / "big.bin").string(), std::ios::binary) << std::string(reply_beyond_the_buffers, 'b');
    // Held whole by the server's send buffer, but not by the reader's window.
    std::ofstream((dir.path() / "held.bin").string(), std::ios::binary) << std::string(32u << 10, 'h');
    config.doc_root = dir.path().string();

    enum class reading
    {
        nothing,
        // What has come, after a pause of two deadlines, once: it has shown that it reads.
        once,
        everything,
    };
    const struct
    {
        const char * what;
        const char * path;
        // What follows the head: a stray byte keeps a reply that was taken whole lingering.
        const char * after_head;
        reading reads;
        // A peer that does nothing cannot be late; one that reads is given a deadline it meets
        // however late the machine lets it run.
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"takes nothing while the reply is written", "/view/big.bin", "", reading::nothing, std::chrono::milliseconds(200)},
        {"takes nothing while the reply is written, after a stray byte", "/view/big.bin", "x", reading::nothing,
         std::chrono::milliseconds(200)},
        {"takes nothing of a reply handed over whole", "/view/held.bin", "x", reading::nothing,
         std::chrono::milliseconds(200)},
        {"reads once, then nothing, while the reply is written", "/view/big.bin", "", reading::once,
         std::chrono::milliseconds(200)},
        {"reads once, then nothing, after the last write", "/view/held.bin", "x", reading::once,
         std::chrono::milliseconds(200)},
        {"takes its whole reply and keeps its end open", "/view/held.bin", "x", reading::everything, std::chrono::seconds(2)},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.what);
        running_server s(config, c.deadline);
        ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));
        const std::size_t baseline = open_sockets();
        http_connection client(s.endpoint(), 30, small_receive_buffer);
        ASSERT_FALSE(client.send(kvn::test::get_request(c.path) + c.after_head));
        const unsigned short client_port = client.socket().local_endpoint().port();
        if (c.reads == reading::once)
        {
            ASSERT_TRUE(kvn::test::eventually([&] { return client.answered(); }, std::chrono::seconds(10)));
            std::this_thread::sleep_for(c.deadline * 2);
            std::vector<char> chunk(small_receive_buffer);
            ASSERT_GT(client.socket().read_some(boost::asio::buffer(chunk)), 0u);
        }
        else if (c.reads == reading::everything)
        {
            // Up to the reply's end, which the server sends once the reply is all taken.
            const http_reply r = kvn::test::parse_http_reply(client.read_all());
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.size(), 32u << 10);
        }
        else
        {
            ASSERT_TRUE(kvn::test::eventually([&] { return client.answered(); }, std::chrono::seconds(10)));
        }
        ASSERT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline + 1; }, std::chrono::seconds(10)))
            << "the server still holds the connection";

        // The server's socket is closed: what the kernel still has of it is final.
        const std::optional<kernel_socket> left = kernel_socket_of(s.endpoint().port(), client_port);
        EXPECT_EQ(s.get("/").status, 302);
        if (c.reads == reading::everything)
        {
            // Closed in order: it waits for the peer's end, holding nothing.
            ASSERT_TRUE(left.has_value());
            EXPECT_EQ(left->state, 5);
            EXPECT_EQ(left->queued, 0u);
            EXPECT_EQ(tcp_state(client.socket().native_handle()), TCP_CLOSE_WAIT);
            continue;
        }
        EXPECT_FALSE(left.has_value()) << "the kernel keeps the socket in state " << left->state << " with "
                                       << left->queued << " bytes queued for a peer that reads nothing";
        EXPECT_TRUE(kvn::test::eventually([&] { return tcp_state(client.socket().native_handle()) == TCP_CLOSE; },
                                          std::chrono::seconds(10)))
            << "the peer was not reset";
    }
}

// A peer that goes away in the middle of its reply (its unread bytes make the close a reset) fails
// the server's next write, with a reset or a broken pipe: the server lets go of the connection at
// once, not when the deadline passes, and serves on.
TEST_F(server_test, a_peer_that_leaves_mid_reply_gives_its_socket_back_at_once)
{
    std::ofstream((dir.path() / "big.bin").string(), std::ios::binary) << std::string(reply_beyond_the_buffers, 'b');
    config.doc_root = dir.path().string();
    running_server s(config); // the deadline is half a minute
    ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));
    const std::size_t baseline = open_sockets();
    for (int i = 0; i < 3; ++i)
    {
        http_connection c(s.endpoint(), 30, small_receive_buffer);
        ASSERT_FALSE(c.send(kvn::test::get_request("/view/big.bin")));
        char some[1024];
        ASSERT_GT(c.socket().read_some(boost::asio::buffer(some)), 0u);
    }
    EXPECT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline; }, std::chrono::seconds(10)))
        << "the server still holds peers that have gone";
    EXPECT_EQ(s.get("/").status, 302);
}

// A reader that keeps taking its reply, each piece well within the deadline, gets all of it
// although the whole takes several deadlines.
TEST_F(server_test, a_slow_reader_gets_its_whole_reply)
{
    // At 1 MiB/s the server finds room for more every few tens of milliseconds, and the whole
    // takes about two seconds, most of them while the server still writes.
    constexpr std::chrono::milliseconds deadline{300};
    constexpr std::chrono::duration<double> per_byte{1.0 / (1 << 20)};
    const std::string content = patterned(reply_beyond_the_buffers);
    std::ofstream((dir.path() / "big.txt").string(), std::ios::binary) << content;
    config.doc_root = dir.path().string();
    running_server s(config, deadline);
    ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));

    http_connection c(s.endpoint(), 30, small_receive_buffer);
    ASSERT_FALSE(c.send(kvn::test::get_request("/view/big.txt")));
    std::string raw;
    std::vector<char> chunk(64u << 10);
    const auto started = std::chrono::steady_clock::now();
    for (;;)
    {
        boost::system::error_code ec;
        const std::size_t n = c.socket().read_some(boost::asio::buffer(chunk), ec);
        raw.append(chunk.data(), n);
        if (ec) break;
        // A steady pace: the next piece is taken when the rate allows it.
        std::this_thread::sleep_until(started + per_byte * static_cast<double>(raw.size()));
    }
    const http_reply r = kvn::test::parse_http_reply(raw);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content);
}

// Once the last bytes of a reply are handed over, the connection stays while they are still on
// their way and its peer takes them: a reader that takes the end of its reply slowly, over several
// deadlines, each piece within one, gets all of it.
TEST_F(server_test, a_slow_reader_gets_the_end_of_its_reply_after_the_last_write)
{
    constexpr std::chrono::milliseconds deadline{1000};
    const std::string content = patterned(512u << 10);
    std::ofstream((dir.path() / "end.txt").string(), std::ios::binary) << content;
    config.doc_root = dir.path().string();
    running_server s(config, deadline);
    ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));

    http_connection c(s.endpoint(), 30, small_receive_buffer);
    ASSERT_FALSE(c.send(kvn::test::get_request("/view/end.txt")));
    // Read at once until less is left than the server's send buffer holds (its last write is then
    // behind it, or has room at once), then the last 64 KiB at 48 KiB/s: some 1.3 s, more than a
    // deadline, at over twice the pace the wait after the last write asks.
    constexpr std::size_t slow_end = 64u << 10;
    constexpr std::chrono::duration<double> per_byte{1.0 / (48 << 10)};
    std::string raw;
    std::vector<char> chunk(small_receive_buffer);
    std::optional<std::chrono::steady_clock::time_point> slow_since;
    for (;;)
    {
        boost::system::error_code ec;
        const std::size_t n = c.socket().read_some(boost::asio::buffer(chunk), ec);
        raw.append(chunk.data(), n);
        if (ec) break;
        if (raw.size() + slow_end < content.size()) continue;
        if (!slow_since) slow_since = std::chrono::steady_clock::now();
        const std::size_t slowly = raw.size() + slow_end - content.size();
        std::this_thread::sleep_until(*slow_since + per_byte * static_cast<double>(slowly));
    }
    const http_reply r = kvn::test::parse_http_reply(raw);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), content.size());
    EXPECT_TRUE(r.body == content);
}

// A reader whose kernel takes bytes less often than once a deadline, but keeps taking them, gets
// its whole reply and the end of the stream: while the reply is written (a body far larger than
// both ends' buffers) and after its last write (a body the server's send buffer holds whole, but
// not the reader's window). It reads what has come, then nothing for twice a deadline, and so on:
// its kernel takes nothing in between, and a write finds room only after each of its reads. The
// first pause, a deadline and a half, comes before the reader's program has shown that it reads at
// all.
TEST_F(server_test, a_reader_whose_kernel_takes_bytes_less_often_than_a_deadline_gets_its_whole_reply)
{
    constexpr std::chrono::milliseconds deadline{500};
    const struct
    {
        const char * what;
        std::size_t size;
        int receive_buffer;
    } cases[] = {
        {"while the reply is written", 1u << 20, 128 << 10},
        {"after the last write", 24u << 10, small_receive_buffer},
    };
    for (const auto & c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string content = patterned(c.size);
        std::ofstream((dir.path() / "paced.txt").string(), std::ios::binary) << content;
        config.doc_root = dir.path().string();
        running_server s(config, deadline);
        ASSERT_TRUE(lock_send_buffers(s, small_send_buffer));

        http_connection client(s.endpoint(), 60, c.receive_buffer);
        ASSERT_FALSE(client.send(kvn::test::get_request("/view/paced.txt")));
        std::this_thread::sleep_for(deadline * 3 / 2);
        std::string raw;
        std::vector<char> chunk(64u << 10);
        boost::system::error_code ec;
        while (!ec)
        {
            // All that has come, then a pause.
            do
            {
                const std::size_t n = client.socket().read_some(boost::asio::buffer(chunk), ec);
                raw.append(chunk.data(), n);
            } while (!ec && client.socket().available() > 0);
            if (!ec) std::this_thread::sleep_for(deadline * 2);
        }
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        const http_reply r = kvn::test::parse_http_reply(raw);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), content.size());
        EXPECT_TRUE(r.body == content);
    }
}

// A request that announces a body is not closed on before its body could come: the peer's kernel
// would answer the body with a reset, and a peer may drop what it has not read of its reply then.
TEST_F(server_test, a_request_that_announces_a_body_waits_for_the_peers_end)
{
    running_server s(config);
    ASSERT_EQ(s.get("/").status, 302);
    const std::size_t baseline = open_sockets();
    for (const char * announced : {"Content-Length: 10", "content-length:  7", "Transfer-Encoding: chunked"})
    {
        SCOPED_TRACE(announced);
        {
            http_connection c(s.endpoint());
            // The reply's end comes before any of the body was sent: a server that closed at once
            // let its socket go before that end was sent.
            EXPECT_EQ(c.exchange(kvn::test::get_request("/", {announced})).status, 302);
            EXPECT_EQ(open_sockets(), baseline + 2) << "the server did not wait for the body";
            EXPECT_FALSE(c.send("0123456789"));
        }
        EXPECT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline; }, std::chrono::seconds(10)))
            << "the server still holds a peer that has ended";
    }
    // Without a body the server lets go as soon as its peer has the reply, not when the peer ends.
    for (const char * announced : {"Content-Length: 0", "Accept: */*"})
    {
        SCOPED_TRACE(announced);
        http_connection c(s.endpoint());
        EXPECT_EQ(c.exchange(kvn::test::get_request("/", {announced})).status, 302);
        EXPECT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline + 1; }, std::chrono::seconds(10)))
            << "the server waits for the end of a peer that has its reply and sends nothing";
    }
}

// The wait after a reply is bounded whatever the peer does: one that has its whole reply and keeps
// the connection open is closed at the deadline, one that keeps sending is closed once it has sent
// more than linger_input_limit after its head, and their sockets go.
TEST_F(server_test, the_wait_for_the_peers_end_is_bounded)
{
    running_server s(config, std::chrono::milliseconds(200));
    ASSERT_EQ(s.get("/").status, 302);
    const std::size_t baseline = open_sockets();

    // A stray byte after the head: the connection waits for the peer's end.
    http_connection open(s.endpoint());
    const http_reply r = open.exchange(kvn::test::get_request("/") + "x");
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(kvn::test::eventually([&] { return open_sockets() <= baseline + 1; }, std::chrono::seconds(10)))
        << "the server still holds a peer that has its reply";

    // The default deadline, so that only the limit can end the wait.
    running_server patient(config);
    http_connection sending(patient.endpoint());
    EXPECT_EQ(sending.exchange(kvn::test::get_request("/") + "x").status, 302);
    const std::string junk(64u << 10, 'j');
    boost::system::error_code ec;
    std::size_t sent = 0;
    while (!ec && sent <= 256 * http::server3::linger_input_limit)
    {
        ec = sending.send(junk);
        if (!ec) sent += junk.size();
    }
    EXPECT_TRUE(ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe) << ec.message();
    EXPECT_GE(sent, http::server3::linger_input_limit);
    EXPECT_TRUE(kvn::test::eventually([&] { return !lines_about("(linger_input_limit)").empty(); }));
}

// A reply is written at once as far as the socket takes it and the rest when the peer reads: a
// reply far larger than the socket buffers arrives whole, every byte in its place.
TEST_F(server_test, a_reply_larger_than_the_socket_buffers_arrives_whole)
{
    constexpr std::size_t size = 12u << 20;
    const std::string content = patterned(size);
    std::ofstream((dir.path() / "big.txt").string(), std::ios::binary) << content;
    config.doc_root = dir.path().string();
    running_server s(config);

    for (const bool late_reader : {false, true})
    {
        SCOPED_TRACE(late_reader);
        http_connection c(s.endpoint());
        ASSERT_FALSE(c.send(kvn::test::get_request("/view/big.txt")));
        // Reading only later: the server's first write fills the buffers and the rest waits.
        if (late_reader) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const http_reply r = kvn::test::parse_http_reply(c.read_all());
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
        EXPECT_TRUE(r.body == content);
    }
}

// A file too large to hold in memory is refused with 500, and its descriptor is not left open.
TEST_F(server_test, a_file_too_large_to_hold_is_refused_and_closed)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizers end the process on an allocation this large instead of throwing";
#else
    // The allocation must fail, not be promised and then filled: that needs the kernel to refuse
    // what no memory can hold (heuristic or strict overcommit).
    std::string overcommit;
    std::ifstream("/proc/sys/vm/overcommit_memory") >> overcommit;
    if (overcommit != "0" && overcommit != "2") GTEST_SKIP() << "the kernel grants any allocation";
    const auto huge = dir.path() / "huge.bin";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sparse: nothing is written; far beyond any memory.
        const bool sized = ::ftruncate(fd, off_t{1} << 43) == 0;
        ::close(fd);
        if (!sized) GTEST_SKIP() << "the file system holds no file this large";
    }
    config.doc_root = dir.path().string();
    running_server s(config);
    ASSERT_EQ(s.get("/").status, 302);
    const std::size_t baseline = open_descriptors();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get("/view/huge.bin").status, 500);
    EXPECT_TRUE(kvn::test::eventually([&] { return open_descriptors() <= baseline; }, std::chrono::seconds(10)))
        << open_descriptors() << " descriptors open, " << baseline << " before";
#endif
}

// Connections armed, re-armed, disarmed and closed by the sweep on several workers at once, some
// of them going away as the sweep finds them due: every socket is given back, and the replies that
// were given are whole.
TEST_F(server_test, deadlines_swept_while_connections_come_and_go)
{
    config.threads = 4;
    running_server s(config, std::chrono::milliseconds(100));
    const std::size_t baseline = open_descriptors();

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
    {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 24; ++i)
            {
                http_connection c(s.endpoint(), 20);
                switch ((t + i) % 4)
                {
                case 0: // a whole request: answered unless the machine is slower than the deadline
                {
                    const std::string raw = c.exchange_raw(kvn::test::get_request("/"));
                    if (!raw.empty())
                    {
                        EXPECT_EQ(kvn::test::parse_http_reply(raw).status, 302) << raw;
                        answered.fetch_add(1);
                    }
                    break;
                }
                case 1: // silent until closed
                    EXPECT_EQ(c.read_all(), "");
                    break;
                case 2: // half a head, then silent
                    c.send("GET / HTTP/1.0\r\nHost: x");
                    EXPECT_EQ(c.read_all(), "");
                    break;
                default: // gone at about the deadline
                    std::this_thread::sleep_for(std::chrono::milliseconds(90 + 5 * (i % 5)));
                    break;
                }
            }
        });
    }
    for (auto & c : clients) c.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(kvn::test::eventually([&] { return open_descriptors() <= baseline; }, std::chrono::seconds(10)))
        << open_descriptors() << " descriptors open, " << baseline << " before";
    EXPECT_EQ(s.get("/").status, 302);
}

TEST_F(server_test, a_head_past_the_parsers_caps_is_answered_400)
{
    running_server s(config);
    // Header lines that never end the head, up to the cap on the whole head.
    std::string endless = "GET / HTTP/1.0\r\n";
    while (endless.size() < http::server3::request_parser::max_head) endless += "X-Filler: " + std::string(90, 'f') + "\r\n";
    endless.resize(http::server3::request_parser::max_head + 1);

    const struct
    {
        const char * what;
        std::string bytes;
    } cases[] = {
        // One byte more than a request line may hold, and nothing after it.
        {"request line", "GET /" + std::string(http::server3::request_parser::max_request_line + 1 - 5, 'a')},
        {"head", endless},
    };
    for (const auto & c : cases)
    {
        http_connection connection(s.endpoint());
        const http_reply r = connection.exchange(c.bytes);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.raw.substr(0, 200);
    }
}

TEST_F(server_test, a_client_that_leaves_early_gets_nothing_and_leaves_no_log)
{
    running_server s(config);
    {
        http_connection c(s.endpoint());
        c.send("GET /view/ HT");
    }
    EXPECT_EQ(s.get("/").status, 302);
    for (const auto & line : lines()) EXPECT_NE(line.level, "error") << line.text;
}


// A client that goes away before its request is complete, by closing or by a reset, takes the
// server's socket with it at once, not when the read deadline passes.
TEST_F(server_test, clients_that_leave_early_give_their_sockets_back_at_once)
{
    running_server s(config); // the deadline is half a minute
    // Before any request: a socket just served may not be closed yet when its client has read all.
    const std::size_t baseline = open_descriptors();

    // Plain sockets, one descriptor each, so that the count shows when the server holds all of them.
    constexpr std::size_t clients = 200;
    std::vector<int> leaving;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string partial = "GET /view/ HTTP/1.0\r\nHost: lo";
    for (std::size_t i = 0; i < clients; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        leaving.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        if (i % 2 == 0)
        {
            ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
        }
        if (i % 3 == 0)
        {
            const linger reset{1, 0}; // closing sends a reset
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
    }
    ASSERT_TRUE(kvn::test::eventually([&] { return open_descriptors() >= baseline + 2 * clients; }, std::chrono::seconds(20)))
        << "the server did not take every connection";
    for (int fd : leaving) ::close(fd);

    EXPECT_TRUE(kvn::test::eventually([&] { return open_descriptors() <= baseline; }, std::chrono::seconds(10)))
        << open_descriptors() << " descriptors open, " << baseline << " before";
    EXPECT_EQ(s.get("/").status, 302);
}

// Whichever way a connection ends -- answered at once, refused as malformed, answered by a cluster
// thread, left by its client before or after its head -- its descriptor is closed once, by the
// server: none is left open after a few hundred of each.
TEST_F(server_test, every_connection_gives_its_descriptor_back)
{
    running_server s(config);
    EXPECT_EQ(s.get("/").status, 302);
    // The configured node's handle, made by the first request that asks the cluster, stays in the
    // pool with its broker whether or not the node answers.
    EXPECT_GE(s.get("/global_status").status, 500);
    const std::size_t baseline = open_descriptors();
    for (int i = 0; i < 200; ++i)
    {
        EXPECT_EQ(s.get("/").status, 302);
        EXPECT_EQ(s.get("/view/../../etc/passwd").status, 400);
        // The node refuses: the cluster thread answers with an error page.
        EXPECT_GE(s.get("/global_status").status, 500);
        {
            http_connection c(s.endpoint());
            c.send("GET /vi");
        }
        {
            http_connection c(s.endpoint());
        }
    }
    EXPECT_TRUE(kvn::test::eventually([&] { return open_descriptors() <= baseline; }, std::chrono::seconds(10)))
        << open_descriptors() << " descriptors open, " << baseline << " before";
    EXPECT_EQ(s.get("/").status, 302);
}

TEST_F(server_test, stop_from_any_thread_at_any_time)
{
    // Before run: run returns at once.
    {
        http::server3::server s(on_any_port());
        s.stop();
        s.stop();
        s.run();
    }
    // During run, from several threads at once, with a connection waiting for its request.
    {
        running_server s(config);
        http_connection waiting(s.endpoint());
        waiting.send("GET / HTTP/1.0\r\n");
        ASSERT_EQ(s.get("/").status, 302);
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { s.server().stop(); });
        for (auto & t : stoppers) t.join();
        // Stopped, the port refuses: no connection waits in its backlog for an accept to come.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket late(io);
        boost::system::error_code refused;
        late.connect(s.endpoint(), refused);
        EXPECT_EQ(refused, boost::asio::error::connection_refused) << refused.message();
        s.stop(); // joins run, destroys the server
        EXPECT_EQ(waiting.read_all(), "");
    }
    // After run has returned.
    {
        running_server s(config);
        s.server().stop();
        s.server().stop();
    }
}

// Started without run, a server serves, and its end ends its threads: the service starts them where
// it learns whether they all started, and runs them on a thread of its own, which may never start.
TEST_F(server_test, started_serves_until_its_end_without_run)
{
    http::server3::server s(on_any_port());
    s.start();
    http_connection c(s.local_endpoint());
    EXPECT_EQ(c.exchange(kvn::test::get_request("/")).status, 302);
}

TEST_F(server_test, key_files_are_loaded_before_listening)
{
    const auto key = dir.path() / "cluster.key";
    const auto user = dir.path() / "user.json";
    {
        std::ofstream(key.string()) << "PUsCa7sAYUr5e6LfaFQTjOgmVGvhPMW9BbJ5cZaNoDNQ=";
        std::ofstream(user.string()) << R"({"username":"alice","secret_key":"SsomeSecret="})";
    }

    kvn::www::bridge_config only_user = config;
    only_user.user_credentials_file = user;
    kvn::www::bridge_config bad_user = config;
    bad_user.cluster_public_key_file = key;
    bad_user.user_credentials_file = dir.path() / "missing.json";
    const struct
    {
        const char * what;
        kvn::www::bridge_config config;
        std::string error;
    } refusals[] = {
        {"no cluster key", only_user, "Could not load cluster public key file: no file is given"},
        {"missing credentials file", bad_user,
         "Could not load user credentials file " + (dir.path() / "missing.json").string()
             + ": no such file or directory"},
    };
    for (const auto & c : refusals)
    {
        try
        {
            http::server3::server s(c.config);
            ADD_FAILURE() << "constructed with " << c.what;
        }
        catch (const std::runtime_error & e)
        {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }

    kvn::www::bridge_config only_key = config;
    only_key.cluster_public_key_file = key;
    const kvn::www::credentials loaded = kvn::www::load_connection_credentials(only_key);
    EXPECT_EQ(loaded.cluster_public_key, "PUsCa7sAYUr5e6LfaFQTjOgmVGvhPMW9BbJ5cZaNoDNQ=");
    EXPECT_EQ(loaded.user_name, "");
    EXPECT_EQ(loaded.user_secret_key, "");
    running_server s(only_key);
    EXPECT_EQ(s.get("/").status, 302);

    kvn::www::bridge_config both = only_key;
    both.user_credentials_file = user;
    const kvn::www::credentials pair = kvn::www::load_connection_credentials(both);
    EXPECT_EQ(pair.user_name, "alice");
    EXPECT_EQ(pair.user_secret_key, "SsomeSecret=");
}

TEST_F(server_test, a_port_in_use_throws_the_bind_error)
{
    running_server first(config);
    kvn::www::bridge_config same = config;
    same.listen_on = first.endpoint();
    try
    {
        http::server3::server s(same);
        ADD_FAILURE() << "bound a port in use";
    }
    catch (const boost::system::error_code & ec)
    {
        EXPECT_EQ(ec, boost::asio::error::address_in_use);
    }

    // What both programs build: the failure names the address, and exits with the error's value.
    try
    {
        kvn::www::make_bridge_server(same);
        ADD_FAILURE() << "bound a port in use";
    }
    catch (const kvn::www::startup_error & e)
    {
        EXPECT_EQ(e.what(), "cannot listen on " + kvn::network::endpoint_to_string(same.listen_on)
                                + ": address already in use");
        EXPECT_EQ(e.exit_status(), EADDRINUSE);
    }
}

// Accepting goes on after the process ran out of descriptors for a while.
TEST_F(server_test, a_failed_accept_does_not_end_serving)
{
    running_server s(config);
    ASSERT_EQ(s.get("/").status, 302);

    constexpr int clients = 4;
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < clients; ++i)
    {
        ios.push_back(std::make_unique<boost::asio::io_context>());
        sockets.emplace_back(*ios.back());
        sockets.back().open(boost::asio::ip::tcp::v4());
        timeval tv{30, 0};
        ::setsockopt(sockets.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // No descriptor left: the lowest free numbers are taken, and the limit is put just above.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 2;
    for (const auto & entry : boost::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);

    for (auto & socket : sockets)
    {
        boost::system::error_code ec;
        socket.connect(s.endpoint(), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // The server tries its accept while nothing is left. Nothing can watch for that meanwhile
    // (reading the log needs a descriptor too); a second is ample for an idle reactor, and the log
    // read afterwards shows whether it happened.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Accepting failed while nothing was left (no accept can fail for want of descriptors now),
    // and it resumed: every client waiting meanwhile is served.
    const std::vector<std::string> failures = lines_about("could not accept a connection: ");
    ASSERT_FALSE(failures.empty()) << "no accept failed while the descriptors ran out";
    // A second of failing accepts may be more than the log keeps of one kind: the rest are counted.
    const std::regex left_out(R"(error\|\d+ lines like "could not accept a connection: \{\}" were left out )"
                              R"(\(over 10 of one kind at once, then 1 a second\))");
    for (const std::string & line : failures)
    {
        if (!std::regex_match(line, left_out))
        {
            EXPECT_EQ(line, "error|could not accept a connection: Too many open files");
        }
    }

    const std::string request = kvn::test::get_request("/");
    for (auto & socket : sockets)
    {
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(request), ec);
        ASSERT_FALSE(ec) << ec.message();
        std::string raw;
        char chunk[1024];
        for (;;)
        {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            raw.append(chunk, n);
            if (ec) break;
        }
        EXPECT_EQ(kvn::test::parse_http_reply(raw).status, 302) << raw;
    }
}

} // namespace
