/*
 * Returns a node's configuration as JSON text, copied into a buffer owned by the handle. It checks
 * the handle and the output pointers, fetches the configuration, renders it with
 * node_config_to_json and copies it out.
 */
#include "kvn/admin/node_config.hpp"

#include "kvn/config/node_config_json.hpp"

#include <string>

namespace kvn::admin {

kvn_error_t node_config_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                             std::size_t * size)
{
    if (!kvn::client::is_valid_handle(handle)) return kvn_e_invalid_handle;
    if (content == nullptr || size == nullptr) return kvn_e_invalid_argument;

    kvn::config::node_config config;
    if (const kvn_error_t read = kvn_node_config(handle, node, &config)) return read;

    const std::string text = kvn::config::node_config_to_json(config);
    // An empty rendering is reported as a local internal error instead of being returned as empty
    // text.
    if (text.empty()) return kvn_e_internal_local;
    return handle->copy_to_api_buffer(text, content, size);
}

} // namespace kvn::admin
