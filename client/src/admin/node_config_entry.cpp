#include "kvn/client/admin/node_config_entry.hpp"

#include "entry.hpp"

#include "kvn/client/config/node_config_json.hpp"

#include <string>

namespace kvn::admin {

kvn_error_t node_config_json(kvn_handle_t handle, const kvn::network::endpoint & node, const char ** content,
                             std::size_t * size)
{
    // Running out of memory while the text is written is not a code here: it leaves as std::bad_alloc.
    const bool outputs_given = content != nullptr && size != nullptr;
    return kvn::client::detail::with_node_arc(
        handle, node, outputs_given, [&](kvn::client::handle & h, const kvn::chord::arc & node_arc) {
            kvn::config::node_config config;
            if (const kvn_error_t read = h.request_node_config(node_arc, config)) return read;
            const std::string text = kvn::config::node_config_to_json(config);
            if (text.empty()) return kvn_e_internal_local;
            return h.copy_to_api_buffer(text, content, size);
        });
}

} // namespace kvn::admin
