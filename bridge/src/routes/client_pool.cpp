#include "kvn/www/routes/client_pool.hpp"

#include <algorithm>
#include <optional>

namespace kvn::www {

client_pool::~client_pool() = default;

client_pool::handle_ptr client_pool::find_or_insert(std::string uri)
{
    for (;;)
    {
        {
            map_type::const_accessor found;
            if (_handles.find(found, uri))
            {
                found->second.ask();
                return found->second.handle;
            }
        }
        {
            // The element is claimed first and a place only then: a request for the same URI waits
            // on the element's lock and takes its handle, instead of meeting a place already taken
            // for it and being refused as though the pool had no room.
            map_type::accessor element;
            if (!_handles.insert(element, uri))
            {
                element->second.ask();
                return element->second.handle;
            }
            const bool counts = counted(uri);
            if (!counts || claim_place(uri))
            {
                try
                {
                    element->second.handle = std::make_shared<kvn::client::handle>(_timeout_seconds);
                }
                catch (...)
                {
                    if (counts) release_place(uri);
                    _handles.erase(element);
                    throw;
                }
                element->second.ask();
                return element->second.handle;
            }
            _handles.erase(element);
        }
        // Full: a handle that failed gives its place up, however recently it was asked for. It is
        // looked for with no element held, so that no two threads can each hold an element the
        // other waits for; the place it frees may go to another URI meanwhile, in which case the
        // next one that failed gives its place up.
        if (take_failed(clock::time_point::max(), 1).empty()) return nullptr;
    }
}

bool client_pool::claim_place(const std::string & uri)
{
    const std::lock_guard lock(_places_mutex);
    if (_places.size() >= _max_handles) return false;
    _places.push_back(uri);
    return true;
}

void client_pool::release_place(const std::string & uri)
{
    const std::lock_guard lock(_places_mutex);
    const auto it = std::find(_places.begin(), _places.end(), uri);
    if (it != _places.end()) _places.erase(it);
}

std::vector<client_pool::handle_ptr> client_pool::take_failed(clock::time_point asked_before, std::size_t count)
{
    std::vector<handle_ptr> taken;
    std::vector<std::string> candidates;
    {
        const std::lock_guard lock(_places_mutex);
        candidates = _places;
    }
    for (const std::string & uri : candidates)
    {
        if (taken.size() >= count) break;
        map_type::accessor element;
        if (!_handles.find(element, uri)) continue;
        const handle_ptr & h = element->second.handle;
        // With the element locked no request can take the handle, nor note that it asked for it,
        // meanwhile: held by the pool alone, it is in no request's hands. One that is connected and
        // not marked keeps its place.
        if (!h || h.use_count() != 1) continue;
        if (!h->set_up_due() && h->directory().holds_arcs()) continue;
        if (element->second.asked_after(asked_before)) continue;
        taken.push_back(std::move(element->second.handle));
        release_place(uri);
        _handles.erase(element);
    }
    return taken;
}

std::size_t client_pool::evict_idle_failed(clock::time_point now)
{
    // Destroyed on return, out of every lock.
    return take_failed(now - failed_handle_idle_time, evictions_per_call).size();
}

void client_pool::note_asked(const std::string & uri)
{
    map_type::const_accessor found;
    if (_handles.find(found, uri)) found->second.ask();
}

client_pool::handle_ptr client_pool::find(const std::string & uri) const
{
    map_type::const_accessor found;
    if (!_handles.find(found, uri)) return nullptr;
    return found->second.handle;
}

void client_pool::forget_failed(const std::string & uri, kvn_error_t code)
{
    // A full pool is the bridge's state, not the cluster's: its code has the same origin.
    if ((code & 0xF0000000u) != kvn_e_origin_connection || code == kvn_e_try_again) return;
    map_type::const_accessor found;
    if (!_handles.find(found, uri) || !found->second.handle) return;
    found->second.handle->mark_for_set_up();
    // Its idle time starts as its request lets it go, not as it asked for it: a request that waited
    // out its deadline on a silent node leaves a handle asked for a minute ago.
    found->second.ask();
}

std::pair<client_pool::handle_ptr, kvn_error_t> client_pool::get(std::string uri, std::string_view cluster_public_key,
                                                                 std::string_view user_name,
                                                                 std::string_view user_secret_key, bool * full)
{
    handle_ptr h = find_or_insert(uri);
    if (full != nullptr) *full = !h;
    if (!h) return {nullptr, kvn_e_try_again};
    // Another request is setting the handle up: its outcome is this one's too, failure included.
    // Trying again behind it would cost a node that never answers one more time-out per request.
    if (const std::optional<kvn_error_t> attempt = h->await_connection_attempt())
    {
        if (kvn_is_failure(*attempt)) return {nullptr, *attempt};
        return {std::move(h), *attempt};
    }
    const bool set_up_again = h->take_set_up_mark();
    if (!set_up_again && h->connected()) return {std::move(h), kvn_e_ok};

    // A handle that cannot be set up keeps its place and its broker, marked: the next request for
    // the URI starts it afresh, whatever this attempt left in its ring.
    const auto refuse = [&](kvn_error_t code) -> std::pair<handle_ptr, kvn_error_t> {
        h->mark_for_set_up();
        note_asked(uri);
        return {nullptr, code};
    };

    if (set_up_again)
    {
        if (const kvn_error_t code = h->forget_cluster(); kvn_is_failure(code)) return refuse(code);
    }
    if (!cluster_public_key.empty())
    {
        const kvn_error_t code = kvn_set_cluster_public_key(h.get(), cluster_public_key.data(), cluster_public_key.size());
        if (kvn_is_failure(code)) return refuse(code);
    }
    if (!user_name.empty() && !user_secret_key.empty())
    {
        const kvn_error_t code = kvn_set_user_credentials(h.get(), user_name.data(), user_name.size(),
                                                          user_secret_key.data(), user_secret_key.size());
        if (kvn_is_failure(code)) return refuse(code);
    }
    const kvn_error_t code = kvn_connect(h.get(), uri.c_str());
    if (kvn_is_failure(code)) return refuse(code);
    return {std::move(h), code};
}

} // namespace kvn::www
