// The memory of kvn_httpd's replies, as the system sees it from outside: the resident memory of the
// program while peers that read nothing keep their connections.

#include "../http_test_client.hpp"
#include "httpd_process.hpp"

#include "../../foundation/log_capture.hpp"
#include "../../shared/sanitizers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvn::test::http_connection;
using kvn::test::httpd::httpd_process;
using kvn::test::httpd::scratch_dir;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when the process is gone.
std::size_t status_kib(pid_t pid, const std::string & field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        std::size_t kib = 0;
        value >> kib;
        return kib;
    }
    return 0;
}

// Peers that ask for a file and read none of it, each with a stray byte after its head: the kernel
// takes the whole reply at once, and the connection lingers while the peer takes nothing, for
// minutes. The bodies are the program's to give back as soon as they are handed over, not when the
// peers go: held with the connections, 20 peers cost the program 40 MB for as long as they stay, and
// freed without the rest that gives freed memory back to the system, the program keeps those pages
// after the peers are gone too.
TEST(HttpdMemory, ARepliesMemoryGoesBackOnceTheKernelHasItWhileItsPeerHoldsTheConnection)
{
#if defined(KVN_TEST_ADDRESS_SANITIZER) || defined(KVN_TEST_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
    constexpr std::size_t file_size = 2u << 20;
    constexpr int peers = 20;
    constexpr std::size_t mib = 1024;
    scratch_dir dir;
    dir.write("big.bin", std::string(file_size, 'm'));
    httpd_process p({"-a", "127.0.0.1:0", "--root", dir.path().string(), "--node", "127.0.0.1:1", "--threads", "4"});
    const std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    const boost::asio::ip::tcp::endpoint bridge(boost::asio::ip::make_address("127.0.0.1"), port);
    const std::size_t start = status_kib(p.pid(), "VmRSS");

    std::vector<std::unique_ptr<http_connection>> holding;
    for (int i = 0; i < peers; ++i)
    {
        holding.push_back(std::make_unique<http_connection>(bridge, 30, 4096));
        ASSERT_FALSE(holding.back()->send(kvn::test::get_request("/view/big.bin") + "x"));
    }
    for (const auto & c : holding)
    {
        ASSERT_TRUE(kvn::test::eventually([&] { return c->answered(); }, 30s));
        // Looked at, not taken: the peer still reads nothing.
        char status[12];
        ASSERT_EQ(::recv(c->socket().native_handle(), status, sizeof status, MSG_PEEK), 12);
        ASSERT_EQ(std::string(status, sizeof status), "HTTP/1.0 200");
    }

    std::size_t resident = 0;
    EXPECT_TRUE(kvn::test::eventually(
        [&] {
            resident = status_kib(p.pid(), "VmRSS");
            return resident < start + 16 * mib;
        },
        30s))
        << "resident " << resident / mib << " MiB, " << start / mib << " MiB at the start, while " << peers
        << " peers hold replies of " << file_size / (1024 * mib) << " MiB that the kernel took whole";
}

} // namespace
