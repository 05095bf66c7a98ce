/*
 * Keeps idle client sessions per endpoint in a concurrent map of bounded queues. acquire pops a
 * session that keeps accepts, or else creates one stamped with the generation current when
 * creation began; release pushes a session back, creating the endpoint's queue on first use. clear
 * bumps the generation and erases the queues of every endpoint recorded in _known_endpoints, and
 * sessions that keeps rejects are dropped when popped or released. Creation statistics are
 * gathered only while debug logging is on.
 */
#include "kvn/network/pool.hpp"

#include "kvn/log/logger.hpp"
#include "kvn/network/endpoint.hpp"

#include <boost/system/system_error.hpp>

#include <new>

namespace kvn::network::client {

namespace {

bool is_unspecified(const endpoint & node) noexcept
{
    return node.port() == 0 || node.address().is_unspecified();
}

bool statistics_on() noexcept { return log::logs_at(log::level::debug); }

} // namespace

// Sessions run on the given io_context, or on the multiplexer's when none is given, so multiplexer
// must be non-null whenever sockets is null.
pool::pool(const char * name, kvn::sys::multiplexer * multiplexer, std::uint64_t timeout_seconds,
           const credentials * creds, const security_options * security, boost::asio::io_context * sockets)
    : _name(name)
    , _sockets(sockets != nullptr ? *sockets : multiplexer->context())
    , _timeout(timeout_seconds)
    , _credentials(creds)
    , _security(security)
{
}

pool::~pool() { clear(); }

// Returns an empty pointer with ec set on failure; on success ec is left as the caller passed it.
client_ptr pool::acquire(const endpoint & node, const char * context, error_code & ec)
{
    if (is_unspecified(node))
    {
        ec = make_generic_error(EINVAL);
        return {};
    }

    {
        // The read accessor is scoped so that it is released before the slow creation below.
        queue_map::const_accessor entry;
        if (_queues.find(entry, node))
        {
            client_ptr session;
            while (entry->second->try_pop(session))
            {
                // A session from before the last clear may have slipped in beside it; it is dropped.
                if (keeps(*session)) return session;
                session.reset();
            }
        }
    }

    log::write(log::level::detailed, "{} - creating a new client for {} - context {}", _name, endpoint_to_string(node),
               context);
    // Read before construction: a clear that runs while the session is being created leaves it
    // stamped with the older generation.
    const std::uint64_t generation = _generation.load();
    client_ptr session;
    try
    {
        // Only allocation failures and system errors are turned into ec; any other exception
        // leaves acquire.
        session = client::make(node, _sockets, static_cast<std::int64_t>(_timeout), _use_own_channel,
                               _credentials, _security != nullptr ? &_security->cluster_public_key : nullptr, context);
        session->set_pool_generation(generation);
    }
    catch (const std::bad_alloc &)
    {
        ec = make_generic_error(ENOMEM);
        return {};
    }
    catch (const boost::system::system_error & e)
    {
        ec = e.code();
        return {};
    }
    count_creation(node, context);
    return session;
}

// A null session is ignored. The common case takes only a read accessor; the write path below runs
// when the endpoint has no queue yet.
void pool::release(client_ptr session)
{
    if (!session) return;
    const endpoint node = session->node();
    {
        queue_map::const_accessor entry;
        if (_queues.find(entry, node))
        {
            // Checked while the entry is held: a clear that starts now waits for us, then drops it.
            if (!keeps(*session)) return;
            // A full queue does not take the session, so the caller's reference is the last one
            // the pool holds.
            if (!entry->second->try_push(session))
            {
                log::write(log::level::debug, "{} - client pool size maximum reached for {} ({}), not returning client from context {}",
                           _name, endpoint_to_string(node), max_idle_per_endpoint, session->context());
            }
            return;
        }
    }

    // Recorded before the queue exists, so that clear, which erases only queues of known
    // endpoints, can reach every queue.
    _known_endpoints.insert(node);
    queue_map::accessor entry;
    // When another thread inserted the queue first, insert returns false and the existing queue is
    // used.
    if (_queues.insert(entry, node))
    {
        entry->second = std::make_unique<queue>();
        entry->second->set_capacity(static_cast<std::ptrdiff_t>(max_idle_per_endpoint));
    }
    // Checked while the write accessor is held, for the same reason as the check in the read path.
    if (!keeps(*session)) return;
    (void)entry->second->try_push(session);
}

// Endpoints stay in _known_endpoints after a clear, so a later release recreates their queues.
void pool::clear()
{
    _generation.fetch_add(1);
    for (const endpoint & node : _known_endpoints) _queues.erase(node);
}

std::size_t pool::idle_count(const endpoint & node) const
{
    queue_map::const_accessor entry;
    if (!_queues.find(entry, node)) return 0;
    const std::ptrdiff_t n = entry->second->size();
    // A negative size is reported as 0.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// n is the running total counting this creation; only when it is a multiple of statistics_period
// are the per-context counts and the idle size of each known endpoint's queue logged.
void pool::count_creation(const endpoint & node, const char * context)
{
    if (!statistics_on()) return;
    const std::int32_t n = _creations.fetch_add(1) + 1;
    auto [it, inserted] = _creations_by_context.emplace(context, 0);
    (void)inserted;
    it->second.fetch_add(1);

    if (n % statistics_period != 0) return;
    log::write(log::level::debug, "{} - created {}th client (now for {} - context {})", _name, n, endpoint_to_string(node),
               context);
    for (const auto & [name, count] : _creations_by_context)
    {
        log::write(log::level::debug, "{} - context {} - {} creations", _name, name, count.load());
    }
    for (const endpoint & known : _known_endpoints)
    {
        queue_map::const_accessor entry;
        if (!_queues.find(entry, known)) continue;
        log::write(log::level::debug, "{} - endpoint {} - {} entries", _name, endpoint_to_string(known),
                   entry->second->size());
    }
}

} // namespace kvn::network::client
