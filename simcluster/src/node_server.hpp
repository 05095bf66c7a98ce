#pragma once

// The network side of one node: its listener and its connections, on the node's own I/O thread, and
// the threads that answer its requests. Everything here runs on the I/O thread, except open(), which
// runs before the thread starts, and the answers, which run on the answering threads.

#include "kvn/simcluster/cluster.hpp"

#include "node_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::simcluster::detail {

class connection;

// The node's answer to a handshake request: the 248-byte reply, or the error that refuses it.
// `session` is the connection's own secure-channel state, made on first use.
struct handshake_session;
struct handshake_session_deleter
{
    void operator()(handshake_session * s) const noexcept;
};
using handshake_session_ptr = std::unique_ptr<handshake_session, handshake_session_deleter>;
inline constexpr std::size_t handshake_size = 248;
error_code answer_handshake(const security_keys & keys, handshake_session_ptr & session, const_range request,
                            std::array<std::uint8_t, handshake_size> & reply);

// A node's port while the node is down: a socket bound to it that never listens, so that
// connections are refused and no other socket can take the port (see node_server::hold_port).
class port_hold
{
public:
    explicit port_hold(int fd) noexcept : _fd(fd) {}
    ~port_hold();
    port_hold(const port_hold &) = delete;
    port_hold & operator=(const port_hold &) = delete;

private:
    int _fd;
};

// A node answers this many requests at once, each on a thread of its own (as many as a node of the
// cluster serves sessions); more wait for one of them.
inline constexpr std::size_t answering_threads = 64;

// A read of a table with at least this many rows is a heavy answer: it waits for one of its node's
// turns at the processors.
inline constexpr std::size_t heavy_read_rows = 65'536;

class node_server
{
public:
    node_server(node & self, cluster & ring, thread_clocks & clocks);
    ~node_server();

    // The I/O thread: runs the node's event loop until stop_thread. The pool's threads begin as
    // requests come.
    void start_thread();
    // Lets the event loop end once every handler queued so far has run, and waits for it; then
    // waits for the answers being made and drops those not begun.
    void stop_thread();
    bool on_thread() const noexcept { return _thread_id.load() == std::this_thread::get_id(); }

    // Binds and listens. Runs before the I/O thread starts, or on it for a restart, which binds
    // beside the node's hold of its port (`beside_hold`).
    error_code open(const endpoint & where, bool beside_hold = false);
    endpoint local_endpoint() const;
    void close_listener() noexcept;

    void start_accepting();
    // Closes the listener and every connection; the node keeps its port (node::_hold).
    void close_all();
    void close_idle_connections();
    void forget(connection * c);

    boost::asio::io_context io{1};
    node & self;
    cluster & ring;
    answer_pool answers;
    // The node's share of the processors the process may use (at least one turn): the heavy
    // answers of a node take turns, so that a node streaming large results meanwhile answers a
    // status or configuration request as a node on a machine of its own would, not from behind
    // every read the nodes make at once. Closed as the node stops.
    kvn::sys::turn_gate heavy;
    bool stopping = false;

private:
    void accept();
    void hold_port() noexcept;

    thread_clocks & _clocks;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::thread _thread;
    std::atomic<std::thread::id> _thread_id{};
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::steady_timer _retry;
    std::map<connection *, std::shared_ptr<connection>> _connections;
};

// Frame head: the version, then the LEB128 length of the content.
inline constexpr std::uint16_t frame_version = 20;

// The wire form of a frame around `content`, with the faults of the node applied.
std::vector<std::uint8_t> make_frame(const node & self, const_range content);

// The frame of a chord message (its index, then the alternative), as make_frame makes it.
std::vector<std::uint8_t> message_frame(const node & self, const kvn::chord::chord_message & message);

// The id of the request message a carrier request carries (its first two bytes); 0 when it has none.
std::uint16_t carried_message_id(const kvn::chord::chord_carrier_request & request) noexcept;

// Writes a failure of the cluster to the process log at error level, or to the standard error
// stream when the process has no logger, so that it is never lost.
void report_failure(std::string_view text) noexcept;

// The text of the exception being handled; call only inside a catch block.
std::string current_exception_text();

// Reports the exception being handled (call only inside a catch block) as
// "<context()> threw: <its text>; <outcome>". Never throws: when the text cannot be built, a
// shorter one without the context is written.
template <typename Context>
void report_current_exception(const Context & context, std::string_view outcome) noexcept
{
    try
    {
        std::string text = context();
        text += " threw: ";
        text += current_exception_text();
        text += "; ";
        text += outcome;
        report_failure(text);
    }
    catch (...)
    {
        report_failure("simulated cluster: a handler threw and the report could not be built");
    }
}

} // namespace kvn::simcluster::detail
