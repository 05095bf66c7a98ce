// kvn_simcluster: a simulated cluster of nodes on consecutive ports, for the demo and manual runs.

#include "kvn/id_text.hpp"
#include "kvn/time/clock.hpp"
#include "kvn/network/endpoint.hpp"
#include "kvn/simcluster/cluster.hpp"
#include "kvn/simcluster/demo_data.hpp"
#include "kvn/simcluster/security.hpp"
#include "kvn/simcluster/statistics.hpp"

#include <boost/program_options.hpp>

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>

namespace po = boost::program_options;

namespace {

// Printed before the option table, both for --help and after a command-line error.
constexpr const char * usage_text = R"(Usage: kvn_simcluster [options]

Plays a ring of cluster nodes on consecutive ports P ... P+N-1 and prints one line per node,
"node <id> listening on <host>:<port>", once every node listens. Stops on SIGINT or SIGTERM.
The ring starts with a few demo blobs (demo_greeting, demo_table, demo_json, demo_bytes,
demo_empty) and the time series "demo_ts" (columns value, payload, counter and stamp of
each type, over eight one-day buckets around 1970) unless --no-demo-data is given.
Every node keeps its statistics history (the series kvn.statistics.<node id>, column snapshot):
the last 48 hours at one status a minute from the start, then one more status every minute.
--large-table N adds the table "demo_large" (columns value and counter) with N points one second
apart, for benchmarks.

Security (both files or neither): every connection must then start with the handshake.
  cluster key file  the cluster's secret key text: the letter S followed by the 32-byte key in
                    standard Base64 with padding (44 characters); blanks and line breaks are
                    skipped. Clients need the matching public key text ('P' and Base64).
  users file        JSON: {"users": [{"username": "alice", "public_key": "P<Base64>"}, ...]},
                    each name 1 to 120 bytes and listed once.

Options)";

} // namespace

// Parses and checks the options, sets up security, builds and seeds the ring, starts it and prints
// the endpoints, then appends statistics once a minute until SIGINT or SIGTERM. Exits with 2 for
// usage errors, 1 for startup failures and 0 after a signal.
int main(int argc, char ** argv)
{
    std::size_t nodes = 3;
    std::string host;
    // Parsed as unsigned so that a value such as 70000 is still read and then rejected below, not
    // cut to 16 bits.
    unsigned port = 2836;
    std::string cluster_key_file;
    std::string users_file;
    std::size_t large_rows = 0;

    po::options_description options;
    options.add_options()
        ("help,h", "print this help and exit")
        ("nodes", po::value(&nodes)->default_value(3), "number of nodes (1 to 1024)")
        ("host", po::value(&host)->default_value("127.0.0.1"), "numeric address to listen on")
        ("port", po::value(&port)->default_value(2836), "port of the first node; 0: any free range")
        ("cluster-key", po::value(&cluster_key_file), "cluster key file (see above)")
        ("users", po::value(&users_file), "users file (see above)")
        ("no-demo-data", "start with no entries")
        ("large-table", po::value(&large_rows), "add the table demo_large with this many rows");

    po::variables_map values;
    try
    {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    }
    catch (const std::exception & e)
    {
        // Parse errors and bad option values end here with the usage text.
        std::cerr << "kvn_simcluster: " << e.what() << "\n" << usage_text << "\n" << options;
        return 2;
    }
    if (values.count("help"))
    {
        std::cout << usage_text << "\n" << options;
        return 0;
    }
    // Example: 3 nodes from 65534 need ports 65534 to 65536 and are refused. With port 0 the range
    // check is skipped, because the ring picks its own range.
    if (nodes == 0 || nodes > kvn::simcluster::max_nodes || port > 65535 || (port != 0 && port + nodes - 1 > 65535))
    {
        std::cerr << "kvn_simcluster: the node count must be 1 to 1024 and the ports must fit below 65536\n";
        return 2;
    }
    // Security is either fully on (both files) or off (neither); exactly one file is refused.
    if (cluster_key_file.empty() != users_file.empty())
    {
        std::cerr << "kvn_simcluster: --cluster-key and --users go together\n";
        return 2;
    }
    // `sodium_init` returns 0 or 1 on success and -1 on failure. It runs before the key files are
    // read and before any node starts.
    if (sodium_init() < 0)
    {
        std::cerr << "kvn_simcluster: cannot initialize libsodium\n";
        return 1;
    }

    kvn::simcluster::cluster_options settings;
    settings.nodes = nodes;
    settings.host = host;
    // The check above keeps the port within 16 bits, so the cast keeps its value.
    settings.base_port = static_cast<std::uint16_t>(port);
    // With port 0 the ring asks the system for a first port and binds the other nodes right after
    // it.
    settings.consecutive_ports = true;
    if (!cluster_key_file.empty())
    {
        auto loaded = kvn::simcluster::load_security_files(cluster_key_file, users_file);
        // `message` describes the failure without key material; nothing has started yet.
        if (loaded.error)
        {
            std::cerr << "kvn_simcluster: " << loaded.message << "\n";
            return 1;
        }
        settings.security = std::move(loaded.keys);
    }

    // The signals are taken by sigwait below; blocked before the nodes' threads start, so that they
    // (and the threads they start) inherit the mask and never receive them themselves.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    kvn::simcluster::cluster ring(settings);
    // Seeding runs before `start`, so the data is there when the first client connects.
    if (!values.count("no-demo-data")) kvn::simcluster::seed_demo_data(ring);
    if (large_rows > 0) kvn::simcluster::seed_large_time_series(ring, large_rows);
    if (auto ec = ring.start())
    {
        // The port that could not be had, not only where the range starts: with the first one free,
        // which one of the others is taken is what the user must know.
        const auto refused = ring.refused_endpoint();
        // No refused endpoint means the failure came before any port was bound, such as a host
        // that is not a numeric address.
        if (!refused)
        {
            std::cerr << "kvn_simcluster: cannot listen on " << host << ": " << ec.message() << "\n";
            return 1;
        }
        std::cerr << "kvn_simcluster: cannot listen on " << kvn::network::endpoint_to_string(*refused) << ": "
                  << ec.message();
        // Example: 3 nodes from 2836 add "(the 3 nodes take the ports 2836 to 2838)".
        if (nodes > 1 && port != 0)
            std::cerr << " (the " << nodes << " nodes take the ports " << port << " to " << port + nodes - 1 << ")";
        std::cerr << "\n";
        return 1;
    }
    // Printed only after `start`, so nodes bound to port 0 show the port they really got.
    for (std::size_t i = 0; i < ring.size(); ++i)
    {
        const auto & n = ring.at(i);
        std::printf("node %s listening on %s\n", kvn::id_to_string(n.id()).c_str(),
                    kvn::network::endpoint_to_string(n.listening_endpoint()).c_str());
    }
    // Flushed at once, so a process reading stdout through a pipe gets the lines without waiting
    // for the buffer to fill.
    std::fflush(stdout);

    // Every node keeps its statistics history: the last 48 hours at once, then a record a minute.
    const auto now_ticks = [] {
        const kvn::timespec t = kvn::sys::precise_clock_now();
        // 100-ns ticks since 1970: 1.5 s gives 1 × 10,000,000 + 500,000,000 / 100 = 15,000,000.
        return t.tv_sec * 10'000'000 + t.tv_nsec / 100;
    };
    // Fills about 48 × 60 records per node, ending at the current minute.
    kvn::simcluster::seed_statistics_history(ring, now_ticks(), std::chrono::hours(48));
    const timespec minute{kvn::simcluster::statistics_step_seconds, 0};
    for (;;)
    {
        // Returns the signal number, or -1 when the minute ran out (EAGAIN) or the wait was
        // interrupted (EINTR).
        const int received = sigtimedwait(&stop_signals, nullptr, &minute);
        if (received == SIGINT || received == SIGTERM) break;
        // Only a full minute without a signal appends one record per node; an interrupted wait
        // just loops.
        if (received < 0 && errno == EAGAIN) kvn::simcluster::append_statistics_records(ring, now_ticks());
    }
    // Closes every connection and joins the node threads before exiting.
    ring.stop();
    return 0;
}
