/*
 * Keeps, per thread, the endpoint of the last failed exchange, cleared by a success;
 * failed_node_scope empties it for its lifetime and restores the earlier value on exit.
 */
#include "kvn/client/core/failed_node.hpp"

#include <utility>

namespace kvn::client {

namespace {

thread_local std::optional<kvn::network::endpoint> last_failed;

} // namespace

void note_exchange(const kvn::network::endpoint & node, bool failed) noexcept
{
    if (failed)
        last_failed = node;
    else
        last_failed.reset();
}

std::optional<kvn::network::endpoint> failed_node() noexcept { return last_failed; }

failed_node_scope::failed_node_scope() noexcept : _previous(std::exchange(last_failed, std::nullopt)) {}

failed_node_scope::~failed_node_scope() { last_failed = _previous; }

} // namespace kvn::client
