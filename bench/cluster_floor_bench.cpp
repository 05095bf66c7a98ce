// The floor under the bridge's cluster routes: the round trips that /cluster_status and
// /global_status make to the nodes, made by the plainest loop there is. Blocking sockets kept
// open, one per node and thread, request frames built once; a round trip is one send and the
// receives of one reply frame. What the bridge spends per request beyond this (and beyond serving
// the same bytes as a static file) is its own.
//
//     cluster_status  the ring walk (a get-successor-of for the id past each node, to the
//                     configured node, until the walk is back at its start), then a ping and a
//                     status request to every node
//     global_status   a ping and a status request to the configured node
//
// Each runs on 1 and 16 threads, each thread with its own sockets. The counter cpu_us_per_request
// is the process's CPU time (user + system) over the requests of every thread; with the nodes in
// this process, their thread's time is left out.
//
// The nodes: KVN_FLOOR_NODE=address:port names the configured node of a running ring (the one a
// bridge beside it asks: bench/cluster_sweep.sh); without it a simulated ring of three starts in
// this process.

#include "kvn/chord/messages.hpp"
#include "kvn/client/core/carrier_request.hpp"
#include "kvn/protocol/frame.hpp"
#include "kvn/simcluster/cluster.hpp"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using tcp_endpoint = boost::asio::ip::tcp::endpoint;

double cpu_seconds(clockid_t clock)
{
    ::timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A connected blocking socket, with no delay on small writes as the sessions have.
class plain_socket
{
public:
    explicit plain_socket(const tcp_endpoint & to) : _fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (_fd < 0) throw std::runtime_error("socket");
        const int on = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(_fd, to.data(), static_cast<socklen_t>(to.size())) != 0)
        {
            ::close(_fd);
            throw std::runtime_error("cannot connect to " + to.address().to_string() + ":" + std::to_string(to.port()));
        }
    }
    ~plain_socket() { ::close(_fd); }
    plain_socket(const plain_socket &) = delete;
    plain_socket & operator=(const plain_socket &) = delete;

    // Sends the frame, then reads one reply frame into `reply` (kept, so that it is sized once).
    void round_trip(const std::string & request, std::vector<std::uint8_t> & reply)
    {
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("short send");
        std::size_t have = 0;
        std::size_t total = 0;
        for (;;)
        {
            if (reply.size() < have + 1500) reply.resize(have + 65536);
            const ssize_t n = ::recv(_fd, reply.data() + have, reply.size() - have, 0);
            if (n <= 0) throw std::runtime_error("the node closed the connection");
            have += static_cast<std::size_t>(n);
            if (total == 0) total = frame_size(reply.data(), have);
            if (total != 0 && have >= total) return;
        }
    }

private:
    // The whole frame's size once its head is there (version, LEB128 length), else 0.
    static std::size_t frame_size(const std::uint8_t * p, std::size_t have)
    {
        std::uint64_t length = 0;
        for (std::size_t i = 2, shift = 0; i < have && i < 12; ++i, shift += 7)
        {
            length |= static_cast<std::uint64_t>(p[i] & 0x7f) << shift;
            if ((p[i] & 0x80) == 0) return static_cast<std::size_t>(length) + i + 1;
        }
        return 0;
    }

    int _fd;
};

std::string frame_of(const kvn::chord::chord_message & message)
{
    kvn::network::client::send_buffers buffers;
    kvn::serialization::gather_buffers g;
    if (kvn::network::client::encode_message(buffers, g, message)) throw std::runtime_error("cannot encode");
    std::string bytes;
    for (const auto & piece : g.pieces()) bytes.append(reinterpret_cast<const char *>(piece.data()), piece.size());
    return bytes;
}

// The reply's views point into the frame.
kvn::chord::chord_message decode(const std::vector<std::uint8_t> & frame)
{
    kvn::serialization::input_range in(frame.data(), frame.size());
    kvn::serialization::const_range payload;
    if (kvn::protocol::read_plain_frame(in, payload)) throw std::runtime_error("not a frame");
    kvn::serialization::input_range message(payload);
    kvn::chord::chord_message reply;
    if (kvn::chord::read_message(message, reply)) throw std::runtime_error("not a chord message");
    return reply;
}

// One round trip of a request: to which node (an index into the plan's nodes), which frame.
struct step
{
    std::size_t node;
    std::string request;
};

// The round trips of each route, learned once from the ring.
struct plan
{
    std::vector<tcp_endpoint> nodes; // the configured node first
    std::vector<step> cluster_status;
    std::vector<step> global_status;
};

std::size_t index_of(std::vector<tcp_endpoint> & nodes, const tcp_endpoint & node)
{
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i] == node) return i;
    nodes.push_back(node);
    return nodes.size() - 1;
}

std::vector<step> node_status_steps(std::size_t node, const kvn::id & id)
{
    const kvn::client::built_carrier_request status =
        kvn::client::make_status_carrier_request(id, 0, kvn::uuid{}, 0, kvn::chord::node_info{}, 1);
    if (status.error) throw std::runtime_error("cannot make the status request");
    return {{node, frame_of(kvn::chord::chord_message(kvn::chord::chord_request_ping{}))},
            {node, frame_of(kvn::chord::chord_message(status.request))}};
}

// Walks the ring as the node directory does, and checks every answer it will ask for again.
plan learn(const tcp_endpoint & configured)
{
    plan p;
    p.nodes.push_back(configured);
    plain_socket asked(configured);
    std::vector<std::uint8_t> frame;

    std::set<kvn::id> visited{kvn::id{}};
    std::vector<kvn::chord::node_info> ring;
    kvn::id current{};
    for (std::size_t round = 0; round < 4096; ++round)
    {
        kvn::id next = current;
        next += kvn::id{1, 0, 0, 0};
        const std::string request = frame_of(kvn::chord::chord_message(kvn::chord::chord_request_get_successor_of{next}));
        p.cluster_status.push_back({0, request});
        asked.round_trip(request, frame);
        const kvn::chord::chord_message reply = decode(frame);
        const auto * a = std::get_if<kvn::chord::arc>(&reply.as_variant());
        if (a == nullptr) throw std::runtime_error("the walk got no arc");
        if (!visited.insert(a->center.id).second) break;
        ring.push_back(a->center);
        current = a->center.id;
    }
    for (const kvn::chord::node_info & n : ring)
    {
        for (step & s : node_status_steps(index_of(p.nodes, n.endpoint), n.id)) p.cluster_status.push_back(std::move(s));
    }
    const auto own = std::find_if(ring.begin(), ring.end(), [&](const auto & n) { return n.endpoint == configured; });
    if (own == ring.end()) throw std::runtime_error("the configured node is not on its ring");
    p.global_status = node_status_steps(0, own->id);

    // Every node answers the status request with a carrier reply.
    std::vector<std::unique_ptr<plain_socket>> sockets;
    for (const tcp_endpoint & n : p.nodes) sockets.push_back(std::make_unique<plain_socket>(n));
    for (const step & s : p.cluster_status)
    {
        sockets[s.node]->round_trip(s.request, frame);
        const kvn::chord::chord_message reply = decode(frame);
        if (std::holds_alternative<kvn::chord::chord_carrier_reply>(reply.as_variant())
            && std::get<kvn::chord::chord_carrier_reply>(reply.as_variant()).result.error)
            throw std::runtime_error("a node refused its status");
    }
    return p;
}

// The nodes asked, and the plan learned from them; made once per process.
struct setup
{
    std::unique_ptr<kvn::simcluster::cluster> ring;
    plan routes;

    setup()
    {
        tcp_endpoint configured;
        if (const char * named = std::getenv("KVN_FLOOR_NODE"); named != nullptr && *named != '\0')
        {
            const std::string text(named);
            const auto colon = text.rfind(':');
            if (colon == std::string::npos) throw std::runtime_error("KVN_FLOOR_NODE is not address:port");
            configured = tcp_endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                                      static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
        }
        else
        {
            ring = std::make_unique<kvn::simcluster::cluster>(3);
            if (ring->start()) throw std::runtime_error("the simulated cluster did not start");
            configured = ring->at(0).listening_endpoint();
        }
        routes = learn(configured);
    }

    double cpu() const
    {
        const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        return ring ? process - std::chrono::duration<double>(ring->cpu_time()).count() : process;
    }
};

setup & the_setup()
{
    static setup s;
    return s;
}

// What the threads of one run share: its start, the requests they made, and a barrier so that the
// first thread reads the CPU time once all have counted theirs.
struct run_totals
{
    double cpu_at_start{0};
    std::atomic<std::int64_t> requests{0};
    std::unique_ptr<std::barrier<>> counted;
};
run_totals g_run;

void floor_loop(benchmark::State & state, std::vector<step> plan::*route)
{
    const setup & s = the_setup();
    const std::vector<step> & steps = s.routes.*route;
    std::vector<std::unique_ptr<plain_socket>> sockets;
    for (const tcp_endpoint & n : s.routes.nodes) sockets.push_back(std::make_unique<plain_socket>(n));
    std::vector<std::uint8_t> reply;

    if (state.thread_index() == 0)
    {
        g_run.requests = 0;
        g_run.counted = std::make_unique<std::barrier<>>(state.threads());
        g_run.cpu_at_start = s.cpu();
    }
    for (auto _ : state)
    {
        for (const step & st : steps) sockets[st.node]->round_trip(st.request, reply);
    }
    g_run.requests += static_cast<std::int64_t>(state.iterations());
    g_run.counted->arrive_and_wait();
    if (state.thread_index() == 0)
    {
        const double cpu = s.cpu() - g_run.cpu_at_start;
        const auto requests = static_cast<double>(g_run.requests.load());
        state.counters["requests"] = requests;
        state.counters["cpu_us_per_request"] = requests > 0 ? cpu * 1e6 / requests : 0;
        state.counters["round_trips"] = static_cast<double>(steps.size());
    }
}

void floor_cluster_status(benchmark::State & state)
{
    floor_loop(state, &plan::cluster_status);
}
BENCHMARK(floor_cluster_status)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void floor_global_status(benchmark::State & state)
{
    floor_loop(state, &plan::global_status);
}
BENCHMARK(floor_global_status)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
