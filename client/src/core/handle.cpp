/*
 * Implements the client handle, which owns the credentials, the security options, the broker built
 * over them, the ring client and the node directory, and serves the C entry points at the end.
 * Construction allocates the keys and makes them read-only before starting the broker, and
 * registers the handle last; destruction unregisters first, then stops the broker. Connecting is
 * serialized: callers under _attempt_mutex join a running attempt for the same endpoint set, and
 * the attempt itself runs under _connection_mutex. The key and credential setters take that same
 * mutex before dropping all pooled sessions and the directory. Node choices and shuffles come from
 * lock-free congruential generators seeded per handle.
 */
#include "kvn/client/core/handle.hpp"

#include "../admin/entry.hpp"
#include "handle_registry.hpp"

#include "kvn/client/core/api_translate.hpp"
#include "kvn/client/config/node_config_json.hpp"
#include "kvn/json/document.hpp"
#include "kvn/log/logger.hpp"
#include "kvn/sys/process.hpp"
#include "kvn/sys/request_deadline.hpp"
#include "kvn/time/clock.hpp"

#include <rapidjson/document.h>

#include <new>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <variant>

namespace kvn::client {

namespace {

using boost::system::errc::errc_t;

// 2^31 - 1, the minstd modulus; a minstd state must stay in 1..2^31-2.
constexpr std::uint32_t minstd_modulus = 0x7FFFFFFFu;


// std::random_device may throw where no entropy source is available; the clock's nanoseconds stand
// in then.
std::uint32_t random_device_draw() noexcept
{
    try
    {
        std::random_device device;
        return device();
    }
    catch (...)
    {
        return static_cast<std::uint32_t>(kvn::sys::next_timestamp().tv_nsec);
    }
}

// The process id goes into the upper 32 bits, above the nanoseconds, so handles made at the same
// instant by different processes get different seeds.
std::uint64_t shuffle_seed() noexcept
{
    const auto now = kvn::sys::next_timestamp();
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(kvn::sys::current_process_id()) << 32);
}

error_code allocate_key_pair(kvn::crypto::key_pair & keys) noexcept { return keys.allocate(); }

// Atomic so set_key_allocator can swap it while handles are built on other threads; each
// constructor loads it once.
std::atomic<key_allocator> current_key_allocator{&allocate_key_pair};

void throw_on_failure(const error_code & ec, const char * what)
{
    if (ec) throw std::system_error(static_cast<std::error_code>(ec), what);
}

} // namespace

// A null allocator restores the default. The previous one is returned so a caller can put it back.
key_allocator set_key_allocator(key_allocator allocator) noexcept
{
    return current_key_allocator.exchange(allocator != nullptr ? allocator : &allocate_key_pair);
}

// Maps any draw into 1..2^31-2. A zero state would stay zero under multiplication, so 0 becomes 1.
// Example: a draw of 0x7FFFFFFF gives 0 and then 1; a draw of 5 stays 5.
std::uint32_t node_choice_seed(std::uint32_t random_draw) noexcept
{
    const std::uint32_t seed = random_draw % minstd_modulus;
    return seed == 0 ? 1 : seed;
}

// No error is never a failure. Network and protocol category errors always count; other errors
// count only when their portable condition is an aborted, refused or reset connection or an
// unreachable host.
bool is_connection_failure(const error_code & ec) noexcept
{
    if (!ec) return false;
    const auto & category = ec.category();
    if (category == network_category() || category == protocol_category()) return true;
    const auto condition = ec.default_error_condition();
    return condition == errc_t::connection_aborted || condition == errc_t::connection_refused
        || condition == errc_t::connection_reset || condition == errc_t::host_unreachable;
}

// A negative timeout is clamped to 0 before it reaches the broker.
handle::handle(std::int64_t timeout_seconds)
    : _credentials{}
    , _security{}
    , _broker(static_cast<std::uint64_t>(timeout_seconds < 0 ? 0 : timeout_seconds), &_credentials, &_security)
    , _ring(_broker)
    , _directory(_ring)
    , _node_choice(node_choice_seed(random_device_draw()))
    , _shuffle(shuffle_seed())
{
    // The user's keys get their blocks now and their contents with the credentials; the session
    // keys are drawn now. A handle without them would hand sessions missing or all-zero keys, so
    // it is not built at all (before the broker starts, so nothing is left running).
    const key_allocator allocate = current_key_allocator.load();
    throw_on_failure(allocate(_credentials.user_keys), "cannot allocate the user keys");
    _credentials.user_keys.public_key.protect();
    _credentials.user_keys.secret_key.protect();
    throw_on_failure(allocate(_credentials.session_keys), "cannot allocate the session keys");
    // Generated before being made read-only, as protecting first would leave them unwritable.
    throw_on_failure(_credentials.session_keys.generate_session_keys(), "cannot generate the session keys");
    _credentials.session_keys.public_key.protect();
    _credentials.session_keys.secret_key.protect();
    // A start failure is stored, not thrown; asynchronous_ready reports it later.
    _broker_start_error = _broker.start();
    // Last: the handle passes the handle check only once it is whole.
    detail::register_handle(this);
}

handle::~handle()
{
    // First: from here on the handle check refuses it, and nothing reads through this pointer.
    detail::unregister_handle(this);
    _broker.stop();
    _bootstrap.clear();
    // The tracker, the directory and the broker (which stops again) go with the members; the magic
    // is marked first, as nothing may use a handle being destroyed.
    _magic = handle_destroyed_magic;
}

// Tells whether asynchronous work can run: ok while the broker runs, otherwise the stored start
// error or an internal error.
kvn_error_t handle::asynchronous_ready() const
{
    if (_broker.running()) return kvn_e_ok;
    if (_broker_start_error) return local_api_error(_broker_start_error);
    // Started once and stopped since: nothing would carry the work.
    return kvn_e_internal_local;
}

// One minstd step, x * 48271 mod 2^31-1, computed in 64 bits so the product cannot overflow. The
// CAS loop gives each concurrent caller its own step without a lock; relaxed order is enough
// because only the value is shared. Example: from 1 the next value is 48271.
std::uint32_t handle::next_node_choice() noexcept
{
    std::uint32_t current = _node_choice.load(std::memory_order_relaxed);
    std::uint32_t next = 0;
    do
    {
        next = static_cast<std::uint32_t>((static_cast<std::uint64_t>(current) * 48271u) % minstd_modulus);
    } while (!_node_choice.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

// A 64-bit congruential step, x * 214013 + 2531011, wrapping mod 2^64 through unsigned overflow,
// with the same CAS loop as next_node_choice. Example: from 0 the next value is 2531011.
std::uint64_t handle::next_shuffle() noexcept
{
    std::uint64_t current = _shuffle.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do
    {
        next = current * 214013u + 2531011u;
    } while (!_shuffle.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

bool handle::connected()
{
    // Asked by every request: a directory with arcs answers without queuing behind a ring walk.
    // An empty one may be being filled by a connection under way, which the lock waits for.
    if (_directory.holds_arcs()) return true;
    node_directory::mutex_type::scoped_lock lock(_directory.mutex(), false);
    return !_directory.empty();
}

void handle::clear_directory() { _directory.reset(); }

// Returns a copy taken under the lock, so a caller never sees a set while connect is replacing it.
kvn::network::endpoint_set handle::bootstrap_endpoints() const
{
    std::lock_guard lock(_bootstrap_mutex);
    return _bootstrap;
}

kvn_error_t handle::connect(const char * uri)
{
    // Names are resolved before any lock: a slow resolver holds up no other connection.
    cluster_uri parsed = parse_cluster_uri(uri);
    kvn::network::endpoint_set endpoints;
    try
    {
        // The old set is cleared even when the URI fails to parse, so a later reconnect returns
        // kvn_e_not_connected rather than reusing stale endpoints.
        std::lock_guard lock(_bootstrap_mutex);
        _bootstrap.clear();
        if (parsed.error) return local_api_error(parsed.error);
        _bootstrap = std::move(parsed.endpoints);
        // The attempt works on this copy, so _bootstrap_mutex is not held during it.
        endpoints = _bootstrap;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    return connect_once(endpoints);
}

kvn_error_t handle::connect_endpoints(const kvn::network::endpoint_set & endpoints)
{
    return connect_once(endpoints);
}

kvn_error_t handle::reconnect()
{
    kvn::network::endpoint_set endpoints;
    try
    {
        endpoints = bootstrap_endpoints();
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    // With no endpoints from an earlier connect, no attempt is made.
    if (endpoints.empty()) return kvn_e_not_connected;
    return connect_once(endpoints);
}

// Waits for whichever attempt is running, up to the request deadline: nullopt when none is,
// kvn_e_timeout when the deadline passes first. The shared_ptr copy keeps the attempt readable
// after connect_once resets _attempt.
std::optional<kvn_error_t> handle::await_connection_attempt()
{
    std::unique_lock lock(_attempt_mutex);
    if (!_attempt) return std::nullopt;
    const std::shared_ptr<connection_attempt> current = _attempt;
    if (!kvn::sys::wait_until_deadline(_attempt_ended, lock, kvn::sys::request_deadline(),
                                       [&] { return current->ended; }))
        return kvn_e_timeout;
    return current->code;
}

kvn_error_t handle::connect_once(const kvn::network::endpoint_set & endpoints)
{
    std::shared_ptr<connection_attempt> mine;
    {
        std::unique_lock lock(_attempt_mutex);
        while (_attempt)
        {
            // Another request is connecting: a second attempt behind it would only repeat its
            // round trips (against a node that does not answer, a whole time-out each), so its
            // outcome is everyone's.
            const std::shared_ptr<connection_attempt> current = _attempt;
            if (!kvn::sys::wait_until_deadline(_attempt_ended, lock, kvn::sys::request_deadline(),
                                               [&] { return current->ended; }))
                return kvn_e_timeout;
            // Only an attempt with the same endpoints lends its result; for a different set, the
            // loop waits out any newer attempt and then starts its own.
            if (current->endpoints == endpoints) return current->code;
        }
        try
        {
            // Shared with _attempt, so waiters can still read code and ended after _attempt is
            // reset.
            mine = std::make_shared<connection_attempt>();
            mine->endpoints = endpoints;
        }
        catch (const std::bad_alloc &)
        {
            return kvn_e_no_memory_local;
        }
        _attempt = mine;
    }

    // Stays kvn_e_timeout when _connection_mutex is not won before the request deadline, for
    // example while a credential setter holds it.
    kvn_error_t code = kvn_e_timeout;
    {
        std::unique_lock connection(_connection_mutex, std::defer_lock);
        if (kvn::sys::lock_until_deadline(connection, kvn::sys::request_deadline())) code = connect_locked(endpoints);
    }

    // code and ended are written under _attempt_mutex before notify_all, so a woken waiter's
    // predicate sees both.
    const std::lock_guard lock(_attempt_mutex);
    mine->code = code;
    mine->ended = true;
    _attempt.reset();
    _attempt_ended.notify_all();
    return code;
}

// Needs _connection_mutex held. A user name with a secret key and a cluster public key must come
// together. Example: a user and key set but no cluster key gives has_user true and has_cluster_key
// false, so the result is kvn_e_login_failed before any traffic.
kvn_error_t handle::connect_locked(const kvn::network::endpoint_set & endpoints)
{
    if (endpoints.empty()) return kvn_e_host_not_found;

    const bool has_user = !_credentials.user_name.empty() && _credentials.user_keys.secret_key.size() != 0;
    const bool has_cluster_key = _security.cluster_public_key.size() != 0;
    if (has_user != has_cluster_key) return kvn_e_login_failed;

    kvn_error_t refreshed = kvn_e_ok;
    try
    {
        node_directory::mutex_type::scoped_lock lock(_directory.mutex(), true);
        _directory.set_endpoints(endpoints);
        refreshed = _directory.refresh();
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    // An unstable cluster still counts as a successful refresh.
    if (refreshed == kvn_e_unstable_cluster) refreshed = kvn_e_ok;
    if (refreshed != kvn_e_ok) return refreshed;

    // The replication factor is read from the first arc's centre. Failing to read it is only
    // logged, the stored factor stays as it was, and the connection still succeeds.
    kvn_error_t working = kvn_e_internal_local;
    kvn::chord::node_info first;
    {
        node_directory::mutex_type::scoped_lock lock(_directory.mutex(), false);
        if (!_directory.empty())
        {
            first = _directory.arcs().front().center;
            working = kvn_e_ok;
        }
    }
    if (working == kvn_e_ok)
    {
        std::uint32_t factor = 1;
        const error_code ec = _ring.get_replication_factor(first, factor);
        working = remote_api_error(ec);
        if (!ec) _replication_factor.store(factor, std::memory_order_relaxed);
    }
    if (kvn_is_failure(working))
    {
        log::write(log::level::error, "could not update replication factor: {}", kvn_error_message(working));
    }
    return kvn_e_ok;
}

// The buffer must hold one byte more than text, and *size counts that byte; example: "abc" gives
// *size 4. The tracker keeps the buffer under its data pointer, so *data stays usable after the
// call returns.
kvn_error_t handle::copy_to_api_buffer(std::string_view text, const char ** data, std::size_t * size)
{
    try
    {
        kvn::writable_shared_buffer buffer = kvn::make_shared_buffer_from_string(text);
        if (!buffer || buffer->size() != text.size() + 1) return kvn_e_no_memory_local;
        const auto * first = reinterpret_cast<const char *>(buffer->data());
        const std::size_t n = buffer->size();
        _tracker.track(first, std::move(buffer));
        *data = first;
        *size = n;
        return kvn_e_ok;
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

// Asks the node at the arc's centre for its configuration. A reply that is not a result, or one
// with empty content, counts as a protocol mismatch.
kvn_error_t handle::request_node_config(const kvn::chord::arc & node_arc, kvn::config::node_config & config)
{
    kvn::chord::chord_message reply;
    const operation_result sent =
        send_client_request(node_arc.center, kvn::chord::chord_message(kvn::chord::chord_request_config{}), reply);
    if (sent.error) return local_api_error(sent.error);

    const auto * result = std::get_if<kvn::protocol::result>(&reply.as_variant());
    if (result == nullptr) return kvn_e_remote_protocol_mismatch;
    if (result->error) return remote_api_error(result->error);
    if (result->content.empty()) return kvn_e_remote_protocol_mismatch;

    try
    {
        // The reply's bytes are shared and read-only; the parser works in place on its own copy.
        std::string text(reinterpret_cast<const char *>(result->content.data()), result->content.size());
        rapidjson::Document document;
        if (const error_code ec = kvn::json::parse_document(text.data(), document)) return local_api_error(ec);
        // The local read's error is handed to the global read, and the error left after both is
        // returned.
        error_code ec = kvn::config::read_json_local(document, {}, config);
        ec = kvn::config::read_json_global(document, ec, config);
        return local_api_error(ec);
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
}

// Each caller shown holds _connection_mutex, so no connect runs while sessions and the directory
// are dropped.
void handle::forget_sessions_and_ring()
{
    _broker.asynchronous_pool().clear();
    _broker.synchronous_pool().clear();
    clear_directory();
}

kvn_error_t handle::forget_cluster()
{
    std::unique_lock lock(_connection_mutex, std::defer_lock);
    if (!kvn::sys::lock_until_deadline(lock, kvn::sys::request_deadline())) return kvn_e_timeout;
    forget_sessions_and_ring();
    return kvn_e_ok;
}

// The key is decoded and made read-only in a local pair first; the handle's cluster key changes
// under keys_mutex only after that succeeds. Sessions and the directory are then dropped, as they
// were set up under the old key.
kvn_error_t handle::set_cluster_public_key(std::string_view key_text)
{
    std::unique_lock lock(_connection_mutex, std::defer_lock);
    if (!kvn::sys::lock_until_deadline(lock, kvn::sys::request_deadline())) return kvn_e_timeout;
    kvn::crypto::key_pair decoded;
    if (const error_code ec = decoded.allocate()) return local_api_error(ec);
    if (const error_code ec = decoded.from_public_key_text(key_text)) return local_api_error(ec);
    decoded.public_key.protect();
    {
        std::unique_lock keys(_credentials.keys_mutex);
        if (const error_code ec = _security.cluster_public_key.assign(decoded.public_key)) return local_api_error(ec);
    }
    forget_sessions_and_ring();
    return kvn_e_ok;
}

kvn_error_t handle::set_user_credentials(std::string_view user_name, std::string_view secret_key_text)
{
    std::unique_lock lock(_connection_mutex, std::defer_lock);
    if (!kvn::sys::lock_until_deadline(lock, kvn::sys::request_deadline())) return kvn_e_timeout;
    // The name must be 1..max_user_name_length characters; an empty or longer one is an invalid
    // argument.
    if (user_name.empty() || user_name.size() > max_user_name_length)
        return local_api_error(make_generic_error(static_cast<int>(errc_t::invalid_argument)));

    // Decoded aside: the handle's keys change only once the new ones are whole, so a text that
    // fails leaves the old pair as it was, read-only.
    kvn::crypto::key_pair decoded;
    if (const error_code ec = decoded.from_secret_key_text(secret_key_text)) return local_api_error(ec);
    decoded.public_key.protect();
    decoded.secret_key.protect();
    try
    {
        // Copied before keys_mutex is taken, so a bad_alloc from the copy comes before anything is
        // swapped.
        std::string name(user_name);
        std::unique_lock keys(_credentials.keys_mutex);
        std::swap(_credentials.user_keys, decoded);
        _credentials.user_name.swap(name);
    }
    catch (const std::bad_alloc &)
    {
        return kvn_e_no_memory_local;
    }
    forget_sessions_and_ring();
    return kvn_e_ok;
}

} // namespace kvn::client

using kvn::client::handle;
using kvn::client::is_valid_handle;

kvn_error_t kvn_connect(kvn_handle_t h, const char * uri)
{
    if (!is_valid_handle(h)) return kvn_e_invalid_handle;
    return h->connect(uri);
}

kvn_error_t kvn_node_topology(kvn_handle_t h, const kvn::network::endpoint & node, kvn::chord::arc * out)
{
    return kvn::client::detail::with_node_arc(h, node, out != nullptr, [&](handle &, const kvn::chord::arc & a) {
        *out = a;
        return kvn_e_ok;
    });
}

kvn_error_t kvn_node_config(kvn_handle_t h, const kvn::network::endpoint & node, kvn::config::node_config * out)
{
    return kvn::client::detail::with_node_arc(h, node, out != nullptr, [&](handle & live, const kvn::chord::arc & a) {
        return live.request_node_config(a, *out);
    });
}

kvn_error_t kvn_set_cluster_public_key(kvn_handle_t h, const char * key_text, std::size_t key_length)
{
    if (!is_valid_handle(h)) return kvn_e_invalid_handle;
    // A null pointer is accepted only with length 0, and then stands for an empty text; the same
    // rule holds in kvn_set_user_credentials.
    if (key_text == nullptr && key_length != 0) return kvn_e_invalid_argument;
    return h->set_cluster_public_key(std::string_view(key_text == nullptr ? "" : key_text, key_length));
}

kvn_error_t kvn_set_user_credentials(kvn_handle_t h, const char * user_name, std::size_t user_name_length,
                                     const char * secret_key_text, std::size_t key_length)
{
    if (!is_valid_handle(h)) return kvn_e_invalid_handle;
    if ((user_name == nullptr && user_name_length != 0) || (secret_key_text == nullptr && key_length != 0))
        return kvn_e_invalid_argument;
    return h->set_user_credentials(std::string_view(user_name == nullptr ? "" : user_name, user_name_length),
                                   std::string_view(secret_key_text == nullptr ? "" : secret_key_text, key_length));
}
