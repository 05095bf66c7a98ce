#pragma once

// One accepted TCP connection: it reads one request head, has the request handler answer it,
// writes the reply and shuts down. Its completions run through its own strand; every pending
// operation holds a shared reference, so the connection lives exactly as long as one is pending.
// A request whose route waits on the cluster is finished on the server's cluster threads, which
// hold the connection until they have handed it its reply. Nothing else of the connection runs
// meanwhile (no read, no deadline), so the cluster thread writes what the socket takes at once
// itself, and only the rest, when the peer is slow to take it, waits through the strand: the
// reply does not cost a wake-up of a worker.
//
// The workers share one I/O context, and every completion queued there is a hand-off that wakes
// another worker and contends for the context's lock. So a connection reads the bytes that are
// already there, and writes as much of its reply as the socket takes, in the handler it runs in
// (its socket is non-blocking); it waits through the I/O context only for what is not there yet.
// The request that arrives with its connection is read, answered and written by the thread that
// accepted it, right after the accept, or handed from there to its cluster thread: the event loop
// sees only the connections that have to wait for their peer.

// Nothing from outside may hold a connection open. A deadline covers the whole read of the head:
// a peer still silent or still sending when it passes is closed without a reply, and a head too
// long for the parser's caps is answered with 400. The wait on the cluster in between is not the
// peer's doing and is bounded by the handle's session time-out, so no deadline runs then. A failed
// read or write (a peer gone: a broken pipe, a reset) closes the socket at once.
//
// From the reply's first byte that the socket does not take at once, the connection looks, every
// quarter of a deadline, at how many bytes of it the peer has acknowledged: the bytes its kernel
// took, which is what a peer that reads shows of itself, whether the bridge still writes or all of
// the reply is with the kernel already. A write's completion tells nothing of the kind: a write
// waits for a third of a send buffer of up to megabytes to be free, which a slow reader takes
// minutes to read. A peer that keeps taking bytes keeps its connection until it has the whole reply,
// however long that takes. One that has taken no byte for a span is let go: unproven_reader_span
// deadlines for a peer not yet seen reading, proven_reader_span for one whose kernel took bytes
// again after a look that found it taking none. A kernel whose program reads nothing takes bytes
// only while its receive buffer has room, and that room only shrinks: once it stopped taking, only
// its program's reads make room again. A slow reader's kernel may well stop for longer than a
// deadline: on loopback it counts its memory in blocks of 64 KiB that a read frees only once it
// reaches their end, and it opens its window again only once some 64 KiB are free (a reader at
// 1 KiB/s goes 64 s, then some 94 to 128 s at a time, without taking a byte).
//
// A peer let go with bytes it has not acknowledged is reset: closed in order, the kernel would keep
// those bytes, and keep offering them, for as long as the peer keeps its end open -- megabytes of
// kernel memory per peer that reads nothing. A peer that has taken everything gets the orderly end.
//
// Once the reply is handed over whole, the connection closes at once only when nothing can still
// go wrong with it: every byte of it has been taken by the peer (none is in flight) and the peer
// sent nothing after its head. Otherwise closing would make the kernel reset the
// connection -- at once for bytes left unread, or when the peer's next bytes arrive -- and drop the
// part of the reply still on its way, leaving the peer a complete status line over a cut body. So
// the connection lingers instead: it shuts its sending side (the peer sees the end of the reply
// after its last byte), reads and drops whatever the peer still sends, and closes once the peer
// closes its side. The linger is bounded by linger_input_limit on what it drops, by the spans above
// while bytes of the reply are unacknowledged, and by one deadline once the peer has taken all of it
// and keeps the connection open (it is closed in order then). On loopback a small reply is taken by
// the peer within its own write, so that path costs one more system call (the kernel's count of
// what is in flight and what came in) and no wake-up.
//
// The deadlines and the looks of all of a server's connections are kept in lists
// (connection_deadlines) that the server sweeps a few times per deadline, instead of a timer per
// connection: arming and disarming a timer costs the I/O context a system call and a cancelled
// completion per request. A connection is closed at most one sweep interval after its deadline.

#include "kvn/www/cluster/cluster_work.hpp"
#include "kvn/www/http/reply.hpp"
#include "kvn/www/http/request.hpp"
#include "kvn/www/http/request_parser.hpp"
#include "kvn/www/routes/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace http::server3 {

// How long a peer has to send its request head; the unit of the spans below.
inline constexpr std::chrono::milliseconds default_io_deadline{30'000};

// How long, in io deadlines, a peer may take no byte of its reply before it is let go: 90 s by
// default for one not yet seen reading (a peer that reads nothing is let go then, and the kernel
// keeps nothing for it), 180 s for one seen reading (its kernel took bytes again after a pause). On
// loopback with default buffers, a reader keeps its connection as long as it reads some 64 KiB
// within the first span, and some 94 to 128 KiB within each next one: about 0.7 KiB/s.
inline constexpr int unproven_reader_span = 3;
inline constexpr int proven_reader_span = 6;

// How many times per io deadline a connection looks at what its peer took of the reply.
inline constexpr int progress_looks_per_deadline = 4;

// What a peer may send after its request head while the end of its reply drains, read and dropped:
// a body nobody asked for, a second request, stray bytes. Past it the connection is closed, and
// what the peer has not received of its reply by then may be lost.
inline constexpr std::size_t linger_input_limit = 1u << 20;

class connection;

// The completion of an operation that continues a chain of one connection (or of the acceptor)
// from inside one of its own completions. It runs on the I/O object's executor -- a connection's
// socket is made on its strand, so its completions run there -- and tells the I/O context that it
// continues the current handler: an operation that finishes at once (a read whose bytes are
// there, a write that fits the socket's buffer, an accept with a peer waiting) is completed on the
// thread that started it, after the current handler, instead of being queued for another worker
// and waking it.
template <typename Function>
struct chained_completion
{
    Function function;

    template <typename... Args>
    void operator()(Args &&... args)
    {
        function(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(chained_completion *) noexcept { return true; }
};
template <typename Function>
chained_completion(Function) -> chained_completion<Function>;

// The armed deadlines of a server's connections, oldest first: the deadlines of request heads, and
// the next looks at the progress of replies. Every wait of one kind is the same span after its
// arming, so appending keeps a chain in order and a sweep stops at the first one not yet due. Every
// connection arms and disarms its deadline a few times per request, from whichever worker runs it:
// the connections are spread over several lists, each with its own lock, so that the workers seldom
// wait for one another there. Safe from any thread.
class connection_deadlines
{
public:
    using clock = std::chrono::steady_clock;

    // What a hook waits for: the end of the deadline of a request head, or the next look at what the
    // peer took of its reply (a quarter of a deadline).
    enum class wait : unsigned char
    {
        deadline,
        look,
    };

    // Where a connection sits in its list; guarded by the list's mutex. `linked` may also be read
    // without it, by the connection's destructor, which needs the lock only while a sweep can still
    // reach the hook.
    struct hook
    {
        hook * prev = nullptr;
        hook * next = nullptr;
        connection * owner = nullptr;
        clock::time_point expiry{};
        std::atomic<bool> linked{false};
        // The chain the hook is in, while linked.
        wait kind = wait::deadline;
        // Set by a sweep that found the wait over; the connection's strand acts on it unless it was
        // armed again since.
        bool due = false;
    };

    explicit connection_deadlines(std::chrono::milliseconds deadline) : _deadline(deadline) {}
    connection_deadlines(const connection_deadlines &) = delete;
    connection_deadlines & operator=(const connection_deadlines &) = delete;

    std::chrono::milliseconds deadline() const noexcept { return _deadline; }

    // How often the server sweeps: an eighth of the deadline, between 10 ms and 250 ms.
    std::chrono::milliseconds sweep_interval() const noexcept;

    // (Re)starts the hook's wait of that kind from now, ending any other.
    void arm(hook & h, wait kind = wait::deadline);
    // Takes the hook out of its list, and clears a sweep's finding.
    void disarm(hook & h);
    // What a connection's destructor calls: waits for the lock only when the hook is in the list.
    void forget(hook & h);
    // True once when a sweep found the hook due and nothing armed or disarmed it since.
    bool take_due(hook & h);
    // Takes every hook due at `now` out of the lists and has its connection act on it on its strand.
    void sweep(clock::time_point now);

private:
    static constexpr std::size_t list_count = 16;

    struct chain
    {
        hook * head = nullptr;
        hook * tail = nullptr;
    };

    // One list and its lock, on a cache line of its own: a chain per kind of wait.
    struct alignas(64) list
    {
        std::mutex mutex;
        std::array<chain, 2> chains;
    };

    // The list of a hook: always the same one, from the hook's address.
    list & list_of(const hook & h) noexcept;
    std::chrono::milliseconds span(wait kind) const noexcept;
    static void unlink(list & l, hook & h) noexcept;

    const std::chrono::milliseconds _deadline;
    std::array<list, list_count> _lists;
};

class connection : public std::enable_shared_from_this<connection>
{
public:
    static constexpr std::size_t buffer_size = 8192;

    // `protocol`: that of the sockets the server accepts.
    connection(boost::asio::io_context & io, const boost::asio::ip::tcp & protocol, const request_handler & handler,
               cluster_work & cluster, connection_deadlines & deadlines);
    ~connection();

    connection(const connection &) = delete;
    connection & operator=(const connection &) = delete;

    // Called once, on the thread that accepted the connection, right after the accept, with the
    // accepted descriptor (non-blocking), which the connection owns from then on: reads the request
    // that came with it and answers it there, or hands it to a cluster thread when its route waits
    // on the cluster; leaves only the rest of a head not all there to the event loop.
    //
    // The descriptor is registered with no event loop until the connection has to wait for its
    // peer (the rest of a head, or a reply larger than the socket takes): the request that came with
    // the connection is read, and the reply that fits the socket written, with plain system calls.
    // Registering a socket whose bytes are already there would raise an event on the workers' loop,
    // which wakes a worker, and that worker another to take its place, for nothing; and each
    // registration, its undoing and the switch to non-blocking cost a system call of their own.
    void start(int fd);

private:
    friend class connection_deadlines;

    void read_some();
    // Takes the bytes already there, in this handler; true when the head needs more of them.
    bool read_what_is_there();
    // Moves the socket to the workers' event loop, once; false (the socket closed) when that fails.
    bool watch();
    // The descriptor, registered with the workers' loop or not yet.
    int descriptor() noexcept;
    // Takes what a read gave; true when the request needs more bytes.
    bool handle_read(const boost::system::error_code & ec, std::size_t bytes_transferred);
    void answer();
    void write_reply();
    // The reply is handed over whole: closes now when that is safe, or lingers.
    void end_reply();
    // Shuts the sending side and waits for the peer's end, dropping what it sends.
    void linger();
    // Drops what the peer has sent; true when the linger goes on (no end, no error, within the limit).
    bool drop_input();
    void linger_on();
    // Waits for the peer to take more of the reply.
    void write_rest();
    // From the first byte of the reply the socket did not take at once: looks at what the peer
    // takes, every quarter of a deadline, until the connection ends.
    void watch_progress();
    // Drops the first `written` bytes of the sequence.
    static void drop_written(std::vector<boost::asio::const_buffer> & buffers, std::size_t written) noexcept;
    void arm_deadline();
    void disarm_deadline();
    // A sweep found the hook due: closes a head not read in time, or looks at the reply's progress.
    void check_deadline();
    // Lets the peer go when it took no byte for its span (or, lingering, has taken everything);
    // otherwise arms the next look.
    void look_at_progress();
    void close();
    // Closes with a reset: the kernel lets go of what it still holds for the peer.
    void reset();

    boost::asio::strand<boost::asio::io_context::executor_type> _strand;
    // Opened from _fd by watch().
    boost::asio::ip::tcp::socket _socket;
    const boost::asio::ip::tcp _protocol;
    // The descriptor while no event loop watches it; -1 once the socket holds it, or closed.
    int _fd = -1;
    const request_handler & _handler;
    cluster_work & _cluster;
    bool _watched = false;
    std::array<char, buffer_size> _buffer{};
    request _request;
    request_parser _parser;
    reply _reply;
    // What of the reply's buffers is not written yet.
    std::vector<boost::asio::const_buffer> _unsent;
    // The peer sent bytes after its head (or a head refused before its end).
    bool _input_after_head = false;
    // Set once the reply is written and the connection waits for its peer's end.
    bool _lingering = false;
    // Bytes of the request read from the socket.
    std::uint64_t _received = 0;
    // Bytes the peer sent after its head, dropped while lingering.
    std::size_t _dropped = 0;
    // Set once the connection looks at what its peer takes of the reply.
    bool _watching_progress = false;
    // Bytes of the reply the peer had acknowledged at the last look, and when that count last rose
    // (or the watch began).
    std::uint64_t _acknowledged = 0;
    std::chrono::steady_clock::time_point _last_taken{};
    // The last look found the peer taking nothing; once it takes bytes again, it has shown that its
    // program reads.
    bool _paused = false;
    bool _seen_reading = false;
    connection_deadlines & _deadlines;
    connection_deadlines::hook _deadline_hook;
};

using connection_ptr = std::shared_ptr<connection>;

} // namespace http::server3
