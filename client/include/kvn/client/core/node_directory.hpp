#pragma once

// The handle's cache of the ring: the arcs that nodes reported, sorted by center id, and the
// endpoints to ask when the cache cannot answer.
//
// Locking: every member below expects the caller to hold mutex() in the mode its comment names,
// except invalidate() and ring_snapshot(), which take it themselves. Ring queries run with the
// exclusive lock held, so concurrent lookups on one handle wait for them, asleep:
//
//     {
//         kvn::client::node_directory::mutex_type::scoped_lock lock(directory.mutex(), true);
//         const auto found = directory.find_node(key, 0, false);
//     }

#include "kvn/buffer.hpp"
#include "kvn/chord/messages.hpp"
#include "kvn/client/core/api_error.hpp"
#include "kvn/client/core/uri.hpp"
#include "kvn/network/completion.hpp"
#include "kvn/sys/fair_rw_admission.hpp"

#include <oneapi/tbb/queuing_rw_mutex.h>
#include <oneapi/tbb/scalable_allocator.h>
#include <oneapi/tbb/spin_rw_mutex.h>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvn::chord {

class ring_client;

// No endpoint is IPv4 0.0.0.0 with port 0, and a predecessor equal to the center (a ring of one)
// comes with a successor equal to them too, while otherwise center and successor differ.
bool is_valid(const arc & a) noexcept;

// The id lies in (predecessor, center], wrapping around zero; a ring of one owns every id.
bool in_arc_range(const arc & a, const kvn::id & id) noexcept;

// Validity and ownership together.
bool contains(const arc & a, const kvn::id & id) noexcept;

// The answer of the first endpoint, in the set's order, that answers a get-successor-of request
// for the id without error; `answered` false and the last endpoint's error when none did.
struct successor_answer
{
    bool answered{false};
    error_code error{};
    chord_message reply{};
    shared_buffer buffer;
    // The node that answered.
    kvn::network::endpoint node{};
};
successor_answer find_successor(ring_client & ring, const kvn::network::endpoint_set & endpoints, const kvn::id & id);

} // namespace kvn::chord

namespace kvn::client {

using arc_vector = std::vector<kvn::chord::arc, tbb::scalable_allocator<kvn::chord::arc>>;

// The arc of a vector sorted by center id that owns the id, or null.
const kvn::chord::arc * ring_find_owner(const arc_vector & arcs, const kvn::id & id) noexcept;

// Arcs sorted by center id that close into a ring: each names the next as its successor and is
// named by it as its predecessor. An empty list is not a ring.
bool ring_is_complete(const arc_vector & arcs) noexcept;

// A key that no arc of the ring owns (chord error 1).
inline error_code no_owner_error() noexcept { return error_code(1, chord_category()); }

// A copy of the arcs and the code of the refresh that preceded it.
struct directory_snapshot
{
    arc_vector arcs;
    kvn_error_t error{kvn_e_ok};
};

// A node found for an id: the center of the arc that owns it.
struct located_node
{
    error_code error{};
    kvn::chord::node_info node{};
    // The node asked, when one was: it need not be the one located.
    kvn::network::endpoint asked{};
};

// The directory's lock: the queuing reader-writer lock, entered through a fair admission where
// waiting threads sleep. Its holders keep it across ring queries (network round trips that may
// last a session time-out); the queuing lock alone would have every waiter spin and yield for that
// long. Admission keeps the queuing lock's order (first come, first served; readers together) and
// lets a thread at the lock only once the holders before it have left, so it never spins.
class directory_mutex
{
public:
#if defined(__SANITIZE_THREAD__)
    // The queuing lock takes and hands over its queue inside the threading library, where the
    // thread sanitizer cannot see it; the spin lock, with the same scoped-lock interface, is all
    // inline atomics the sanitizer follows.
    using inner_type = tbb::spin_rw_mutex;
#else
    using inner_type = tbb::queuing_rw_mutex;
#endif

    class scoped_lock
    {
    public:
        // Exclusive when `write`, shared otherwise; held until the scope ends or release().
        explicit scoped_lock(directory_mutex & m, bool write = true) : _write(write)
        {
            m._admission.enter(write);
            _inner.acquire(m._inner, write);
            _mutex = &m;
        }
        ~scoped_lock() { release(); }

        scoped_lock(const scoped_lock &) = delete;
        scoped_lock & operator=(const scoped_lock &) = delete;

        void release() noexcept
        {
            if (_mutex == nullptr) return;
            _inner.release();
            _mutex->_admission.leave(_write);
            _mutex = nullptr;
        }

    private:
        directory_mutex * _mutex{nullptr};
        bool _write;
        inner_type::scoped_lock _inner;
    };

    directory_mutex() = default;
    directory_mutex(const directory_mutex &) = delete;
    directory_mutex & operator=(const directory_mutex &) = delete;

    // Threads waiting for the lock right now.
    std::size_t waiting() const { return _admission.waiting(); }

private:
    kvn::sys::fair_rw_admission _admission;
    inner_type _inner;
};

class node_directory
{
public:
    using mutex_type = directory_mutex;

    // A walk of the ring asks at most this many nodes; a ring that has not closed by then (a node
    // that keeps answering with new ids) is taken as unstable.
    static constexpr std::size_t max_walk_rounds = 4096;

    explicit node_directory(kvn::chord::ring_client & ring) noexcept;

    node_directory(const node_directory &) = delete;
    node_directory & operator=(const node_directory &) = delete;

    mutex_type & mutex() noexcept { return _mutex; }

    // Without the lock: whether the arcs were there when a writer last changed them, and a number
    // that is new (among every directory of the process) each time they change. A reader that
    // needs no more than these does not queue behind a ring walk, which holds the lock across its
    // round trips.
    bool holds_arcs() const noexcept { return _arc_count.load(std::memory_order_acquire) != 0; }
    std::uint64_t version() const noexcept { return _version.load(std::memory_order_acquire); }

    // Shared or exclusive.
    bool empty() const noexcept { return _arcs.empty(); }
    const arc_vector & arcs() const noexcept { return _arcs; }
    const kvn::network::endpoint_set & endpoints() const noexcept { return _endpoints; }
    bool is_complete() const noexcept;

    // Exclusive. Internal error codes: the last endpoint's error when the ring cannot be asked,
    // the error of an unexpected reply, chord 1 for an arc that does not own the id.
    located_node find_node(const kvn::id & id, std::uint16_t flags, bool refresh);
    bool insert_arc(const kvn::chord::arc & a);
    kvn::chord::arc erase_node(const kvn::id & id);
    void clear() noexcept;
    void set_endpoints(const kvn::network::endpoint_set & endpoints);
    // A full walk of the ring; API codes. `last_answer`, when given, gets the node whose answer the
    // walk took last (left as it was when none answered).
    kvn_error_t refresh(kvn::network::endpoint * last_answer = nullptr);
    // A ring that does not close (0xd2000012) is noted as the failure of the node whose answer the
    // walk took last (kvn::client::failed_node): its answer is what showed it.
    directory_snapshot copy(bool refresh);

    // Take the exclusive lock themselves.
    void invalidate(const kvn::id & id);
    // Forgets the ring, so that the next request connects again from the endpoints.
    void reset();
    directory_snapshot ring_snapshot(bool refresh);

private:
    // Exclusive: publishes what holds_arcs and version tell after the arcs changed.
    void arcs_changed() noexcept;

    arc_vector _arcs;
    std::atomic<std::size_t> _arc_count{0};
    std::atomic<std::uint64_t> _version;
    kvn::network::endpoint_set _endpoints;
    kvn::chord::ring_client & _ring;
    mutex_type _mutex;
};

} // namespace kvn::client
