#include "kvn/www/routes/client_pool.hpp"

#include <optional>

namespace kvn::www {

client_pool::~client_pool() = default;

client_pool::handle_ptr client_pool::find_or_insert(std::string uri)
{
    {
        map_type::const_accessor found;
        if (_handles.find(found, uri)) return found->second;
    }

    // The element is claimed first and a slot only then: a request for the same URI waits on the
    // element's lock and takes its handle, instead of meeting a slot already taken for it and
    // being refused as though the pool had no room.
    map_type::accessor element;
    if (!_handles.insert(element, std::move(uri))) return element->second;
    const bool counts = counted(element->first);

    std::size_t held = _count.load();
    while (counts)
    {
        if (held >= _max_handles)
        {
            _handles.erase(element);
            return nullptr;
        }
        if (_count.compare_exchange_weak(held, held + 1)) break;
    }

    try
    {
        element->second = std::make_shared<kvn::client::handle>(_timeout_seconds);
    }
    catch (...)
    {
        _handles.erase(element);
        if (counts) _count.fetch_sub(1);
        throw;
    }
    return element->second;
}

client_pool::handle_ptr client_pool::find(const std::string & uri) const
{
    map_type::const_accessor found;
    if (!_handles.find(found, uri)) return nullptr;
    return found->second;
}

void client_pool::drop(const std::string & uri, const handle_ptr & h)
{
    map_type::accessor element;
    if (!_handles.find(element, uri) || element->second != h) return;
    _handles.erase(element);
    if (counted(uri)) _count.fetch_sub(1);
}

void client_pool::forget_failed(const std::string & uri, kvn_error_t code)
{
    // A full pool is the bridge's state, not the cluster's: its code has the same origin.
    if ((code & 0xF0000000u) != kvn_e_origin_connection || code == kvn_e_try_again) return;
    if (const handle_ptr h = find(uri)) drop(uri, h);
}

std::pair<client_pool::handle_ptr, kvn_error_t> client_pool::get(std::string uri, std::string_view cluster_public_key,
                                                                 std::string_view user_name,
                                                                 std::string_view user_secret_key)
{
    handle_ptr h = find_or_insert(uri);
    if (!h) return {nullptr, kvn_e_try_again};
    // Another request is setting the handle up: its outcome is this one's too, failure included.
    // Trying again behind it would cost a node that never answers one more time-out per request.
    if (const std::optional<kvn_error_t> attempt = h->await_connection_attempt())
    {
        if (kvn_is_failure(*attempt)) return {nullptr, *attempt};
        return {std::move(h), *attempt};
    }
    if (h->connected()) return {std::move(h), kvn_e_ok};

    // A handle that cannot be set up is not kept: an address that never answers must not hold a
    // broker thread for the life of the server.
    const auto refuse = [&](kvn_error_t code) -> std::pair<handle_ptr, kvn_error_t> {
        drop(uri, h);
        return {nullptr, code};
    };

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
